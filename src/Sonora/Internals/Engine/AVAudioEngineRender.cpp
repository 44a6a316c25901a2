/*
 * Renders an engine's graph offline, faster than real time, in two forms. One form writes each
 * chunk to a file, optionally going on until the output falls silent; the other hands each chunk
 * to a consumer. Both switch the engine into offline manual rendering through beginOffline, which
 * also allocates the single reused chunk buffer, and leave that mode through endOffline. prerender
 * runs after the engine has started and before the first chunk.
 */
#include "Sonora/Internals/Engine/AVAudioEngineRender.h"

#include "Sonora/Internals/Utilities/Log.h"
#include "Sonora/Internals/Utilities/SecondsToFrame.h"
#include "platform/accelerate/vDSP.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"
#include "platform/foundation/NSError.h"

#include <algorithm>
#include <cmath>

namespace sonora {

using namespace platform;

namespace {

// The number of consecutive chunks below the threshold that ends a render-until-silent.
constexpr int kSilentChunksToStop = 3;

[[noreturn]] void fail(const char* description) {
    // Every failure here uses code 1 of this domain, and only the description differs.
    throw NSErrorException(NSError{kAVAudioEngineExtErrorDomain, 1, description});
}

// Mean over the channels of each channel's RMS; none when the buffer has no float data.
std::optional<float> meanChannelLevel(const AVAudioPCMBuffer& buffer) {
    float* const* data = buffer.floatChannelData();
    const AVAudioChannelCount channels = buffer.format().channelCount();
    if (!data || channels == 0) return std::nullopt;
    float sum = 0;
    for (AVAudioChannelCount c = 0; c < channels; ++c) {
        float rms = 0;
        // RMS over channel c's valid frames with stride 1. Example: two channels with RMS 0.1 and
        // 0.3 give a level of 0.2.
        vDSP_rmsqv(data[c], 1, &rms, buffer.frameLength());
        sum += std::fabs(rms);
    }
    return sum / float(channels);
}

// Offline manual rendering in `format`, started, with a buffer of the largest chunk.
std::shared_ptr<AVAudioPCMBuffer> beginOffline(AVAudioEngine& engine, const AVAudioFormat& format,
                                               AVAudioFrameCount maximumFrameCount) {
    // Manual rendering mode can only be enabled on a stopped engine, hence the stop.
    if (engine.isRunning()) engine.stop();
    engine.enableManualRenderingMode(AVAudioEngineManualRenderingMode::offline, format, maximumFrameCount);
    engine.reset();
    engine.start();
    // Sized to the engine's maximum frame count, so every chunk request fits it.
    const auto buffer = AVAudioPCMBuffer::make(engine.manualRenderingFormat(), engine.manualRenderingMaximumFrameCount());
    if (!buffer) fail("Couldn't create buffer in renderToFile");
    return buffer;
}

void endOffline(AVAudioEngine& engine) {
    engine.stop();
    engine.disableManualRenderingMode();
}

}  // namespace

void render(AVAudioEngine& engine, const AVAudioFormat& format, AVAudioFrameCount maximumFrameCount,
            AVAudioFramePosition frames, const std::function<void()>& prerender,
            const std::function<void(const AVAudioPCMBuffer&, AVAudioFramePosition)>& consume) {
    const auto buffer = beginOffline(engine, format, maximumFrameCount);
    // The engine leaves manual rendering however the render ends, a consumer's throw included.
    struct End {
        AVAudioEngine& engine;
        ~End() { endOffline(engine); }
    } end{engine};
    if (prerender) prerender();
    AVAudioFramePosition done = 0;
    while (done < frames) {
        // Example: 10000 frames with a capacity of 4096 render as 4096, 4096 and 1808 frames, and
        // consume receives first frames 0, 4096 and 8192.
        const auto chunk = AVAudioFrameCount(std::min<AVAudioFramePosition>(buffer->frameCapacity(), frames - done));
        const auto status = engine.renderOffline(chunk, *buffer);
        // The engine could not render at this moment, so the same chunk is requested again without
        // advancing.
        if (status == AVAudioEngineManualRenderingStatus::cannotDoInCurrentContext) continue;
        // A successful render of zero frames would never advance done, so it fails instead of
        // looping forever.
        if (status != AVAudioEngineManualRenderingStatus::success || buffer->frameLength() == 0) fail("render error");
        consume(*buffer, done);
        // Advances by what the engine actually produced, which may be less than the chunk
        // requested.
        done += buffer->frameLength();
    }
}

void render(AVAudioEngine& engine, AVAudioFile& file, AVAudioFrameCount maximumFrameCount, double duration,
            bool renderUntilSilent, float silenceThreshold, const std::function<void()>& prerender,
            const std::function<void(double)>& progress) {
    // The negated comparison also rejects NaN.
    if (!(duration >= 0)) fail("Seconds needs to be a positive value");
    const auto buffer = beginOffline(engine, file.processingFormat(), maximumFrameCount);
    if (prerender) prerender();

    // A duration that secondsToFrame cannot convert counts as 0 frames.
    const AVAudioFramePosition targetFrames =
        secondsToFrame(duration, engine.manualRenderingFormat().sampleRate()).value_or(0);
    int silentChunks = 0;
    bool rendering = true;
    while (rendering) {
        AVAudioFrameCount frames = engine.manualRenderingMaximumFrameCount();
        if (!renderUntilSilent) {
            // The stop test uses the file's write position, not a count of frames rendered in this
            // call.
            if (file.framePosition() >= targetFrames) break;
            frames = AVAudioFrameCount(std::min<AVAudioFramePosition>(buffer->frameCapacity(),
                                                                      targetFrames - file.framePosition()));
        }
        const auto status = engine.renderOffline(frames, *buffer);
        switch (status) {
        case AVAudioEngineManualRenderingStatus::success: {
            file.write(*buffer);
            // Progress is capped at 1, and silence is counted only once it reaches 1: for 2 s at
            // 44100 Hz, only chunks after frame 88200 are measured.
            const double done = std::min(1.0, double(file.framePosition()) / double(targetFrames));
            if (progress) progress(done);
            if (done == 1.0 && renderUntilSilent) {
                if (const auto level = meanChannelLevel(*buffer)) {
                    if (*level < silenceThreshold) {
                        // A loud chunk resets the run, so only consecutive quiet chunks stop the
                        // render. A chunk without float data leaves the count unchanged.
                        if (++silentChunks == kSilentChunksToStop) rendering = false;
                    } else {
                        silentChunks = 0;
                    }
                }
            }
            break;
        }
        case AVAudioEngineManualRenderingStatus::error:
        case AVAudioEngineManualRenderingStatus::insufficientDataFromInputNode:
            // fail never returns, so these cases cannot fall through into the next one.
            fail("render error");
        case AVAudioEngineManualRenderingStatus::cannotDoInCurrentContext:
            Log({"renderToFile cannotDoInCurrentContext"}, OSLog::general(), OSLogType::error);
            // Logged, then retried on the next pass of the loop.
            break;
        default:
            Log({"Unknown render result:", int(status)}, OSLog::general(), OSLogType::error);
            // An unexpected status ends the loop, and endOffline below still runs.
            rendering = false;
        }
    }
    endOffline(engine);
}

}  // namespace sonora
