/*
 * Writes audio sample buffers to a new file on disk. A writer accepts one audio input, and both
 * share one mutex-guarded core that owns the status, the error and the encoder. `startWriting`
 * checks the input's settings and opens the sink: libsndfile for the PCM file types, an FFmpeg
 * encoder otherwise. Each append converts the incoming frames to a standard processing format in
 * chunks and writes them. `finishWriting` flushes and closes the sink on a global queue, and a
 * failed or cancelled write deletes the file it created. An input's request block is re-run on its
 * queue while the writer is writing, and a generation counter retires stale requests.
 */
#include "platform/avfoundation/AVAssetWriter.h"

#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioFormat.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"
#include "platform/avfoundation/AVError.h"
#include "platform/media/BufferListView.h"
#include "platform/media/FFmpegEncoder.h"
#include "platform/media/PCMConverter.h"
#include "platform/media/SndfileBackend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace platform {

namespace detail {

namespace {

// Frames converted at a time.
constexpr uint32_t kChunkFrames = 4096;

// Every error this file raises is in the AVFoundation domain; `writeError` is the one path that
// passes POSIX errors through unchanged.
NSError avError(int64_t code, const std::string& description) { return NSError{AVFoundationErrorDomain, code, description}; }

bool isPCMFileType(const AVFileType& type) {
    return type == AVFileTypeWAVE || type == AVFileTypeAIFF || type == AVFileTypeAIFC || type == AVFileTypeCoreAudioFormat;
}

// Settings are a key-to-number map; a missing key yields `fallback`, which lets the format hint or
// a default fill the gap.
double setting(const AVAudioSettings& settings, const char* key, double fallback) {
    const auto it = settings.find(key);
    return it == settings.end() ? fallback : it->second;
}

}  // namespace

// The writing state shared by a writer and its input.
class AssetWritingCore {
public:
    // Only the URL and file type are known here; nothing touches the disk until `start`.
    AssetWritingCore(URL url, AVFileType type) : url_(std::move(url)), type_(std::move(type)) {}

    AVAssetWriterStatus status() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::optional<NSError> error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

    // Whether the settings (with the hint for what they leave out) can be written to this file type.
    std::optional<NSError> checkSettings(const std::optional<AVAudioSettings>& settings,
                                         const std::optional<CMAudioFormatDescription>& hint) const {
        // An input made without output settings is rejected here, and so is `startWriting` with no
        // input, which passes nullopt.
        if (!settings) return avError(AVErrorOperationNotAllowed, "The input has no output settings.");
        const auto id = AudioFormatID(setting(*settings, AVFormatIDKey, 0));
        const bool m4a = type_ == AVFileTypeAppleM4A;
        // M4A accepts AAC or Apple Lossless; every other allowed type (WAVE, AIFF, AIFC, CAF)
        // accepts only linear PCM.
        if (m4a ? (id != kAudioFormatMPEG4AAC && id != kAudioFormatAppleLossless) : id != kAudioFormatLinearPCM)
            return avError(AVErrorEncoderNotFound, "The output settings cannot be written to this file type.");
        // Settings take priority over the hint. With neither, the rate falls back to 0 and the
        // check below fails.
        const double rate = setting(*settings, AVSampleRateKey, hint ? hint->streamBasicDescription.mSampleRate : 0);
        const double channels = setting(*settings, AVNumberOfChannelsKey, hint ? hint->streamBasicDescription.mChannelsPerFrame : 0);
        // The negated comparisons also reject NaN: `NaN > 0` is false, so `!(rate > 0)` holds.
        if (!(rate > 0) || !std::isfinite(rate) || !(channels >= 1))
            return avError(AVErrorOperationNotAllowed, "The output settings give no sample rate or channel count.");
        return std::nullopt;
    }

    bool start(const std::optional<AVAudioSettings>& settings, const std::optional<CMAudioFormatDescription>& hint) {
        std::lock_guard lock(mutex_);
        // `start` succeeds at most once. Any later call, including one after a failure, returns
        // false and leaves the state alone.
        if (status_ != AVAssetWriterStatus::unknown) return false;
        if (auto problem = checkSettings(settings, hint)) return failLocked(*problem);
        std::error_code ec;
        // An existing file is never overwritten. This returns before `createdFile_` is set, so the
        // cleanup below cannot delete a file the writer did not make.
        if (std::filesystem::exists(url_.filePath(), ec))
            return failLocked(avError(AVErrorFileAlreadyExists, "Cannot Save: the file \u201C" + url_.lastPathComponent() +
                                                                    "\u201D already exists."));
        const AudioStreamBasicDescription* hinted = hint ? &hint->streamBasicDescription : nullptr;
        const double rate = setting(*settings, AVSampleRateKey, hinted ? hinted->mSampleRate : 0);
        const auto channels = uint32_t(setting(*settings, AVNumberOfChannelsKey, hinted ? hinted->mChannelsPerFrame : 0));
        try {
            // This is set before the sink is created, so a partly created file is still removed
            // when a throw leads to the failed state.
            createdFile_ = true;
            if (isPCMFileType(type_)) {
                AVAudioSettings pcm = *settings;
                pcm[AVSampleRateKey] = rate;
                pcm[AVNumberOfChannelsKey] = channels;
                pcm[AVLinearPCMIsNonInterleaved] = 0;  // files hold interleaved frames
                const AVAudioFormat format(pcm);
                if (!format.isValid() || !format.isPCM())
                    throw NSErrorException(avError(AVErrorEncoderNotFound, "The linear PCM settings describe no format."));
                AudioStreamBasicDescription d = format.streamDescription();
                SndfileContainer container = SndfileContainer::caf;
                if (type_ == AVFileTypeWAVE) container = SndfileContainer::wav;
                // Only integer samples carry endianness; float data ignores the big-endian flag
                // for the AIFC choice below.
                const bool bigIntegers = !(d.mFormatFlags & kAudioFormatFlagIsFloat) && (d.mFormatFlags & kAudioFormatFlagIsBigEndian);
                if (type_ == AVFileTypeAIFF) container = SndfileContainer::aiff;
                // AIFC with big-endian integers is written as a plain AIFF container; other AIFC
                // data gets the AIFC container.
                if (type_ == AVFileTypeAIFC) container = bigIntegers ? SndfileContainer::aiff : SndfileContainer::aifc;
                sink_ = createSndfileForWriting(url_.path(), container, d);
            } else {
                AudioStreamBasicDescription d{};
                d.mSampleRate = rate;
                d.mChannelsPerFrame = channels;
                d.mFormatID = AudioFormatID(setting(*settings, AVFormatIDKey, 0));
                if (d.mFormatID == kAudioFormatAppleLossless) {
                    const double depth = setting(*settings, AVEncoderBitDepthHintKey, 16);
                    // The Apple Lossless flags depend only on whether the bit-depth hint exceeds
                    // 16 bits, and 16 is assumed when no hint is given.
                    d.mFormatFlags = depth > 16 ? 3 : 1;
                }
                // A missing or negative bit rate becomes 0 before it is passed to the encoder.
                const double bitRate = std::max(0.0, setting(*settings, AVEncoderBitRateKey, 0));
                sink_ = createFFmpegEncoderForWriting(url_.path(), FFmpegContainer::ipod, d, uint32_t(bitRate));
            }
        } catch (const NSErrorException& e) {
            sink_.reset();
            return failLocked(e.error());
        }
        // Processing uses the rate and channel count the sink reports, not the requested ones.
        const AudioStreamBasicDescription onDisk = sink_->fileDescription();
        processing_ = AVAudioFormat::standardFormatWithSampleRate(onDisk.mSampleRate, onDisk.mChannelsPerFrame);
        // The chunk holds twice the frames of one input chunk. When a conversion fills it exactly,
        // `append` drains the converter before moving on.
        chunk_ = AVAudioPCMBuffer::make(processing_, kChunkFrames * 2);
        status_ = AVAssetWriterStatus::writing;
        return true;
    }

    void startSession() {
        std::lock_guard lock(mutex_);
        sessionStarted_ = true;
    }

    bool append(const CMSampleBuffer& buffer) {
        std::lock_guard lock(mutex_);
        // Appends are refused until both `startWriting` succeeded and `startSession` was called.
        if (status_ != AVAssetWriterStatus::writing || !sessionStarted_) return false;
        const AudioStreamBasicDescription& format = buffer.formatDescription().streamBasicDescription;
        try {
            // A converter is built on the first append and rebuilt whenever the input's
            // description differs byte for byte from the last one.
            if (!converter_ || std::memcmp(&format, &converterInput_, sizeof format) != 0) {
                auto next = std::make_unique<PCMConverter>(format, processing_.streamDescription(), kChunkFrames);
                if (!next->isValid()) {
                    failLocked(avError(AVErrorOperationNotAllowed, "The sample buffer's format cannot be converted to the output."));
                    return false;
                }
                // The old converter is flushed first, so its buffered frames reach the file before
                // any frames in the new format.
                if (converter_) drain(true);
                converter_ = std::move(next);
                converterInput_ = format;
            }
            const AudioBufferList& list = buffer.audioBufferList();
            const auto frames = size_t(buffer.numSamples());
            const uint32_t bpf = format.mBytesPerFrame;
            const size_t capacity = chunk_->frameCapacity();
            // Example: 10000 frames go through as 4096, 4096, then 1808. `view_` points into the
            // caller's list at offset `done` without copying.
            for (size_t done = 0; done < frames;) {
                const size_t n = std::min<size_t>(frames - done, kChunkFrames);
                view_.point(list, bpf, done, n);
                const size_t out = converter_->convert(view_.list(), n, chunk_->mutableAudioBufferList(), capacity);
                if (out > 0) sink_->write(chunk_->floatChannelData(), uint32_t(out));
                // A full output may mean the converter still holds frames, so they are pulled out
                // before the next chunk goes in.
                if (out == capacity) drain(false);
                done += n;
            }
        } catch (const NSErrorException& e) {
            failLocked(writeError(e.error()));
            return false;
        }
        return true;
    }

    // Flushes the encoder and writes the trailer; a failed file is removed.
    void finish() {
        std::lock_guard lock(mutex_);
        if (status_ == AVAssetWriterStatus::writing) {
            try {
                if (converter_) drain(true);
                // The sink is moved out before `close`. If `close` throws, `sink_` is already
                // empty, so `removeOutput` does not close it a second time.
                auto sink = std::move(sink_);
                sink->close();
                status_ = AVAssetWriterStatus::completed;
            } catch (const NSErrorException& e) {
                failLocked(writeError(e.error()));
            }
        }
        // This also runs when `start` or `append` failed earlier, so a failed write never leaves a
        // partial file behind.
        if (status_ == AVAssetWriterStatus::failed) removeOutput();
    }

    void cancel() {
        std::lock_guard lock(mutex_);
        // A cancel after a failure still deletes the file, but a completed file is kept.
        if (status_ == AVAssetWriterStatus::completed || status_ == AVAssetWriterStatus::cancelled) return;
        status_ = AVAssetWriterStatus::cancelled;
        removeOutput();
    }

private:
    // Calls `convert` with no input (or `flush` at end of stream) until a pass returns fewer
    // frames than the chunk holds, which shows the converter is empty.
    void drain(bool endOfStream) {
        const size_t capacity = chunk_->frameCapacity();
        for (;;) {
            AudioBufferList* out = chunk_->mutableAudioBufferList();
            const size_t n = endOfStream ? converter_->flush(out, capacity) : converter_->convert(nullptr, 0, out, capacity);
            if (n > 0) sink_->write(chunk_->floatChannelData(), uint32_t(n));
            if (n < capacity) break;
        }
        // After a flush the converter is reset, which leaves it ready for the next stream.
        if (endOfStream) converter_->reset();
    }

    // A failed write keeps the system's reason (a full disk, the file-size limit) for the caller.
    static NSError writeError(const NSError& error) {
        // Other domains are rewrapped as `AVErrorUnknown`, keeping only the description.
        return error.domain == NSPOSIXErrorDomain ? error : avError(AVErrorUnknown, error.localizedDescription);
    }

    // Returns false so callers can write `return failLocked(...)`. The caller must already hold
    // `mutex_`.
    bool failLocked(const NSError& error) {
        status_ = AVAssetWriterStatus::failed;
        error_ = error;
        return false;
    }

    // Drops the encoder without finishing it and deletes what it wrote.
    void removeOutput() {
        // Close errors are swallowed because the file is deleted right after.
        if (sink_) {
            try {
                sink_->close();
            } catch (const NSErrorException&) {
                // The file goes anyway.
            }
            sink_.reset();
        }
        if (createdFile_) {
            std::error_code ec;
            std::filesystem::remove(url_.filePath(), ec);
            createdFile_ = false;
        }
    }

    URL url_;
    AVFileType type_;
    mutable std::mutex mutex_;
    // This is the only writer state the public API reads; every read and write of it happens under
    // `mutex_`.
    AVAssetWriterStatus status_ = AVAssetWriterStatus::unknown;
    std::optional<NSError> error_;
    bool sessionStarted_ = false;
    // This is true only after `start` got past the existence check, so only a file this writer
    // made is ever removed.
    bool createdFile_ = false;
    std::unique_ptr<AudioFileBackend> sink_;
    AVAudioFormat processing_;
    std::unique_ptr<PCMConverter> converter_;
    // This is the input description `converter_` was built for, compared by `memcmp` on each
    // append.
    AudioStreamBasicDescription converterInput_{};
    std::shared_ptr<AVAudioPCMBuffer> chunk_;
    BufferListView view_;
};

}  // namespace detail

// MARK: AVAssetWriter

std::shared_ptr<AVAssetWriter> AVAssetWriter::make(const URL& outputURL, const AVFileType& fileType) {
    // Unsupported types and URLs without a file name throw at construction rather than failing
    // later.
    if (fileType != AVFileTypeAppleM4A && !detail::isPCMFileType(fileType))
        throw NSErrorException(detail::avError(AVErrorFileFormatNotRecognized, "The file type " + fileType + " cannot be written."));
    if (outputURL.isEmpty() || outputURL.lastPathComponent().empty())
        throw NSErrorException(detail::avError(AVErrorOperationNotAllowed, "The output URL names no file."));
    return std::shared_ptr<AVAssetWriter>(new AVAssetWriter(outputURL, fileType));
}

AVAssetWriter::AVAssetWriter(URL outputURL, AVFileType fileType)
    : outputURL_(std::move(outputURL)), fileType_(std::move(fileType)),
      core_(std::make_shared<detail::AssetWritingCore>(outputURL_, fileType_)) {}

AVAssetWriter::~AVAssetWriter() = default;

bool AVAssetWriter::canAdd(const std::shared_ptr<AVAssetWriterInput>& input) const {
    // A non-null `core_` means the input already belongs to a writer. A writer takes one input,
    // and only before it starts.
    if (!input || input->core_ || !inputs_.empty() || core_->status() != AVAssetWriterStatus::unknown) return false;
    if (input->mediaType() != AVMediaType::audio) return false;
    return !core_->checkSettings(input->outputSettings(), input->sourceFormatHint());
}

void AVAssetWriter::add(const std::shared_ptr<AVAssetWriterInput>& input) {
    if (!input || input->core_ || !inputs_.empty() || core_->status() != AVAssetWriterStatus::unknown) return;
    input->core_ = core_;
    inputs_.push_back(input);
}

bool AVAssetWriter::startWriting() {
    if (inputs_.empty()) {
        // This call still moves the core to the failed state, recording the missing-settings
        // error.
        core_->start(std::nullopt, std::nullopt);
        return false;
    }
    return core_->start(inputs_.front()->outputSettings(), inputs_.front()->sourceFormatHint());
}

void AVAssetWriter::startSession(CMTime) { core_->startSession(); }

void AVAssetWriter::finishWriting(std::function<void()> completionHandler) {
    for (const auto& input : inputs_) input->markAsFinished();
    auto core = core_;
    // The shared core is captured so finishing completes even if the writer is released first; the
    // handler runs after `finish` returns.
    DispatchQueue::global().async([core, handler = std::move(completionHandler)] {
        core->finish();
        if (handler) handler();
    });
}

void AVAssetWriter::cancelWriting() {
    for (const auto& input : inputs_) input->markAsFinished();
    core_->cancel();
}

AVAssetWriterStatus AVAssetWriter::status() const { return core_->status(); }
std::optional<NSError> AVAssetWriter::error() const { return core_->error(); }

// MARK: AVAssetWriterInput

AVAssetWriterInput::AVAssetWriterInput(AVMediaType mediaType, std::optional<AVAudioSettings> outputSettings,
                                       std::optional<CMAudioFormatDescription> sourceFormatHint)
    : mediaType_(mediaType), outputSettings_(std::move(outputSettings)), sourceFormatHint_(std::move(sourceFormatHint)) {}

AVAssetWriterInput::~AVAssetWriterInput() = default;

bool AVAssetWriterInput::isReadyForMoreMediaData() const {
    {
        std::lock_guard lock(requestMutex_);
        // `requestMutex_` is released before the core's own mutex is taken, so the two locks are
        // never held together.
        if (finished_) return false;
    }
    if (!core_) return false;
    const AVAssetWriterStatus status = core_->status();
    // A failed writer still reports ready, so a pending request block keeps running, but `append`
    // then returns false.
    return status == AVAssetWriterStatus::writing || status == AVAssetWriterStatus::failed;
}

bool AVAssetWriterInput::append(const CMSampleBuffer& sampleBuffer) {
    {
        std::lock_guard lock(requestMutex_);
        if (finished_) return false;
    }
    return core_ && core_->append(sampleBuffer);
}

void AVAssetWriterInput::markAsFinished() {
    std::function<void()> block;
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard lock(requestMutex_);
        finished_ = true;
        block = std::move(requestBlock_);
        queue = std::move(requestQueue_);
        requestBlock_ = nullptr;
        // Bumping the generation makes any `serveRequest` already queued return without running
        // the block.
        ++requestGeneration_;
    }
    // The block and the queue are released here, outside the lock: what they hold may lead back
    // to this input.
}

void AVAssetWriterInput::requestMediaDataWhenReady(std::shared_ptr<DispatchQueue> queue, std::function<void()> block) {
    if (!queue || !block) return;
    std::function<void()> oldBlock;
    std::shared_ptr<DispatchQueue> oldQueue;
    uint64_t generation;
    {
        std::lock_guard lock(requestMutex_);
        // A finished input ignores new requests, and the supplied block and queue are dropped on
        // return.
        if (finished_) return;
        oldBlock = std::move(requestBlock_);
        oldQueue = std::move(requestQueue_);
        requestBlock_ = std::move(block);
        requestQueue_ = std::move(queue);
        // The new generation retires serves queued for the replaced block. The old block and queue
        // are freed only after the lock is released.
        generation = ++requestGeneration_;
    }
    scheduleRequest(generation, true);
}

void AVAssetWriterInput::scheduleRequest(uint64_t generation, bool soon) {
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard lock(requestMutex_);
        // A stale generation or a cleared block ends the loop of requests.
        if (generation != requestGeneration_ || !requestBlock_) return;
        queue = requestQueue_;
    }
    // The queued call holds a strong reference, which keeps the input alive until the request
    // runs.
    auto self = shared_from_this();
    auto serve = [self, generation] { self->serveRequest(generation); };
    // Before writing starts there is nothing to do yet: look again shortly rather than spin.
    if (soon) queue->async(serve);
    else queue->asyncAfter(0.002, serve);
}

void AVAssetWriterInput::serveRequest(uint64_t generation) {
    std::function<void()> block;
    {
        std::lock_guard lock(requestMutex_);
        if (generation != requestGeneration_ || !requestBlock_) return;
        block = requestBlock_;
    }
    const AVAssetWriterStatus status = core_ ? core_->status() : AVAssetWriterStatus::unknown;
    if (status == AVAssetWriterStatus::completed || status == AVAssetWriterStatus::cancelled) {
        // The writer is done with this input: stop asking and let the block go.
        std::function<void()> old;
        std::shared_ptr<DispatchQueue> oldQueue;
        // `old` and `oldQueue` are declared before the lock, so they are destroyed after it is
        // released.
        std::lock_guard lock(requestMutex_);
        if (generation == requestGeneration_) {
            old = std::move(requestBlock_);
            oldQueue = std::move(requestQueue_);
            requestBlock_ = nullptr;
        }
        return;
    }
    // The block runs only when the input is ready; while the writer is still unknown, nothing
    // runs.
    const bool ready = isReadyForMoreMediaData();
    if (ready) block();
    block = nullptr;
    // If the input is still ready after the block, the next serve is queued at once; otherwise it
    // is retried after a short delay.
    scheduleRequest(generation, isReadyForMoreMediaData());
}

}  // namespace platform
