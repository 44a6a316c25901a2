/*
 * Copies, cuts and inspects frames of PCM buffers. The general copy finds both buffers' raw sample
 * arrays through matchingArrays, which accepts Float32, Int16 or Int32 data only when both sides
 * share the type. It appends whole frames with memcpy at the destination's frameLength, then
 * raises that length. extract, copyFromFrame and copyTo size a new buffer and fill it through that
 * copy. The ranged append, isSilent and md5 read only Float32 samples, through FloatChannelView,
 * and frameRange turns seconds into a checked frame range for extract.
 */
#include "Sonora/AudioFiles/AVAudioPCMBufferUtilities.h"

#include "Sonora/AudioFiles/FloatChannelView.h"
#include "Sonora/Internals/Utilities/Log.h"
#include "Sonora/Internals/Utilities/SecondsToFrame.h"
#include "platform/foundation/MD5.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace sonora {

using detail::FloatChannelView;

namespace {

// The raw sample arrays of a buffer whose samples are one of the types the copy understands.
struct SampleArrays {
    // Only the first pointer is used for an interleaved buffer, and it holds every channel;
    // otherwise there is one pointer per channel.
    unsigned char* const* arrays = nullptr;
    size_t count = 0;           // arrays: 1 interleaved, else one per channel
    size_t bytesPerFrame = 0;   // bytes of one frame within one array
};

std::optional<SampleArrays> sampleArrays(const AVAudioPCMBuffer& buffer, size_t sampleSize, const void* data) {
    if (!data) return std::nullopt;
    const auto& format = buffer.format();
    const bool interleaved = format.isInterleaved();
    SampleArrays result;
    result.arrays = static_cast<unsigned char* const*>(data);
    result.count = interleaved ? 1 : format.channelCount();
    // Example: interleaved stereo Int16 gives 1 array with 4 bytes per frame, and the same buffer
    // non-interleaved gives 2 arrays with 2 bytes each.
    result.bytesPerFrame = sampleSize * (interleaved ? format.channelCount() : 1);
    return result;
}

// Float32, Int16 or Int32 arrays, tried in that order; nothing when the buffers differ in type.
std::optional<std::pair<SampleArrays, SampleArrays>> matchingArrays(const AVAudioPCMBuffer& a,
                                                                     const AVAudioPCMBuffer& b) {
    const auto pair = [&](size_t size, const void* x, const void* y)
        -> std::optional<std::pair<SampleArrays, SampleArrays>> {
        auto first = sampleArrays(a, size, x);
        auto second = sampleArrays(b, size, y);
        // Both buffers must expose the same sample type, so a Float32 buffer paired with an Int16
        // one fails every attempt.
        if (!first || !second) return std::nullopt;
        return std::make_pair(*first, *second);
    };
    // The first type that both buffers have wins; Int32 shares the 4-byte size with Float32 but is
    // tried only when float data is missing on one side.
    if (auto p = pair(4, a.floatChannelData(), b.floatChannelData())) return p;
    if (auto p = pair(2, a.int16ChannelData(), b.int16ChannelData())) return p;
    if (auto p = pair(4, a.int32ChannelData(), b.int32ChannelData())) return p;
    return std::nullopt;
}

}  // namespace

std::optional<FrameRange> frameRange(double startTime, double endTime, double sampleRate, AVAudioFramePosition endOfAudio) {
    const auto start = secondsToFrame(startTime, sampleRate);
    auto end = secondsToFrame(endTime, sampleRate);
    // Frames must be valid 32-bit positions; anything else would read outside a buffer.
    constexpr int64_t kFrameLimit = int64_t(std::numeric_limits<AVAudioFrameCount>::max()) + 1;
    // kFrameLimit is 2^32, so a frame of 4294967296 or more fails even though it fits int64_t; an
    // empty result from secondsToFrame fails too.
    if (!start || !end || *start < 0 || *end < 0 || *start >= kFrameLimit || *end >= kFrameLimit) {
        Log({"Time range is outside the frames a buffer can hold:", startTime, endTime}, OSLog::general(), OSLogType::error);
        return std::nullopt;
    }
    // An end at frame 0 stands for the end of the audio. Example: start 0.5 s, end 0 s, rate 44100
    // and endOfAudio 88200 give [22050, 88200).
    if (*end == 0) end = endOfAudio;
    // This check comes after the substitution, so a start at or past endOfAudio paired with an end
    // of 0 is rejected.
    if (*end <= *start) {
        Log({"startSample must be before endSample"}, OSLog::general(), OSLogType::error);
        return std::nullopt;
    }
    return FrameRange{*start, *end};
}

std::shared_ptr<AVAudioPCMBuffer> extract(const AVAudioPCMBuffer& buffer, double startTime, double endTime) {
    const auto range = frameRange(startTime, endTime, buffer.format().sampleRate(), buffer.frameLength());
    if (!range) return nullptr;
    // frameRange guarantees end > start with both below 2^32, so the difference fits
    // AVAudioFrameCount.
    const auto frames = AVAudioFrameCount(range->end - range->start);
    auto edited = AVAudioPCMBuffer::make(buffer.format(), frames);
    if (!edited) {
        Log({"Failed to create edited buffer"}, OSLog::general(), OSLogType::error);
        return nullptr;
    }
    // Capacity is the whole requested length, but copy stops at the source's end: from a
    // 1000-frame buffer at 1000 Hz, 0.5 s to 2.0 s gives capacity 1500 and frameLength 500. A
    // start at or past the source's end copies nothing, and the result is nullptr.
    if (copy(*edited, buffer, AVAudioFrameCount(range->start), frames) == 0) {
        Log({"Failed to write to edited buffer"}, OSLog::general(), OSLogType::error);
        return nullptr;
    }
    return edited;
}

AVAudioFrameCount copy(AVAudioPCMBuffer& destination, const AVAudioPCMBuffer& source, AVAudioFrameCount readOffset,
                       AVAudioFrameCount frames) {
    // New frames go after the destination's existing ones, so only the unused part of its capacity
    // is room.
    const AVAudioFrameCount room = destination.frameCapacity() - destination.frameLength();
    if (room == 0) {
        Log({"AVAudioBuffer copy(from) - no capacity!"}, OSLog::general(), OSLogType::info);
        return 0;
    }
    if (!(destination.format() == source.format())) {
        Log({"AVAudioBuffer copy(from) - formats must match!"}, OSLog::general(), OSLogType::info);
        return 0;
    }
    // frames 0 asks for the source's whole frameLength, not what remains after readOffset, and the
    // min below trims it. Example: source 1000 frames, readOffset 400, frames 0, room 2000 gives
    // wanted 1000, available 600 and count 600.
    const AVAudioFrameCount wanted = frames == 0 ? source.frameLength() : frames;
    // An offset at or past the source's end leaves 0 available instead of letting the unsigned
    // subtraction wrap.
    const AVAudioFrameCount available = readOffset < source.frameLength() ? source.frameLength() - readOffset : 0;
    const AVAudioFrameCount count = std::min({available, room, wanted});
    if (count == 0) {
        Log({"AVAudioBuffer copy(from) - No frames to copy!"}, OSLog::general(), OSLogType::info);
        return 0;
    }
    const auto arrays = matchingArrays(destination, source);
    // A format without Float32, Int16 or Int32 arrays copies nothing and returns 0, with no log.
    if (!arrays) return 0;
    const auto& [to, from] = *arrays;
    // Each array holds bytesPerFrame per frame: all channels when interleaved, one otherwise.
    for (size_t a = 0; a < to.count; ++a) {
        // The formats match, so to and from have the same bytesPerFrame, and one size serves both
        // offsets and the length.
        std::memcpy(to.arrays[a] + size_t(destination.frameLength()) * to.bytesPerFrame,
                    from.arrays[a] + size_t(readOffset) * from.bytesPerFrame, size_t(count) * to.bytesPerFrame);
    }
    // Raised only after the copy, because the write offset above must be the old length.
    destination.setFrameLength(destination.frameLength() + count);
    return count;
}

void append(AVAudioPCMBuffer& destination, const AVAudioPCMBuffer& source) {
    append(destination, source, 0, source.frameLength());
}

void append(AVAudioPCMBuffer& destination, const AVAudioPCMBuffer& source, AVAudioFramePosition startingFrame,
            AVAudioFrameCount frameCount) {
    // All three bounds are checked in int64_t, so startingFrame + frameCount cannot wrap. The copy
    // is all or nothing, never partial.
    const bool fits = startingFrame >= 0 && startingFrame + int64_t(frameCount) <= int64_t(source.frameLength()) &&
                      int64_t(destination.frameLength()) + frameCount <= int64_t(destination.frameCapacity());
    const auto to = FloatChannelView::of(destination);
    const auto from = FloatChannelView::of(source);
    if (!(destination.format() == source.format()) || !fits || !to || !from) {
        Log({"append: formats differ, samples are not Float32 or the frames do not fit; nothing copied"},
            OSLog::general(), OSLogType::error);
        return;
    }
    const size_t stride = to->stride();
    // Unlike copy, this accepts only Float32. The view's stride is counted in floats, and both the
    // frame offsets and the byte length scale with it.
    const size_t arrays = destination.format().isInterleaved() ? 1 : to->channelCount();
    for (size_t a = 0; a < arrays; ++a) {
        std::memcpy(to->channel(unsigned(a)) + size_t(destination.frameLength()) * stride,
                    from->channel(unsigned(a)) + size_t(startingFrame) * stride, size_t(frameCount) * stride * sizeof(float));
    }
    destination.setFrameLength(destination.frameLength() + frameCount);
}

std::shared_ptr<AVAudioPCMBuffer> copyFromFrame(const AVAudioPCMBuffer& buffer, AVAudioFrameCount frame) {
    // A frame equal to frameLength leaves no frames to copy, so it returns nullptr as well.
    if (buffer.frameLength() <= frame) return nullptr;
    auto tail = AVAudioPCMBuffer::make(buffer.format(), buffer.frameLength() - frame);
    // With frames 0, copy asks for the whole source, but both available and room equal frameLength
    // − frame: from a 1000-frame buffer, frame 300 copies 700.
    if (!tail || copy(*tail, buffer, frame, 0) == 0) return nullptr;
    return tail;
}

std::shared_ptr<AVAudioPCMBuffer> copyTo(const AVAudioPCMBuffer& buffer, AVAudioFrameCount count) {
    auto head = AVAudioPCMBuffer::make(buffer.format(), count);
    // Capacity is count even when the source is shorter: count 5000 on a 1000-frame buffer gives
    // capacity 5000 and frameLength 1000. A count of 0 yields nullptr, since nothing can be
    // copied.
    if (!head || copy(*head, buffer, 0, std::min(count, buffer.frameLength())) == 0) return nullptr;
    return head;
}

bool isSilent(const AVAudioPCMBuffer& buffer) {
    const auto samples = FloatChannelView::of(buffer);
    // A buffer without float data counts as silent, because there is nothing to read as floats.
    if (!samples) return true;
    // Only frames below frameLength are read, and the first nonzero sample ends the scan.
    for (unsigned c = 0; c < samples->channelCount(); ++c)
        for (AVAudioFrameCount i = 0; i < buffer.frameLength(); ++i)
            if (samples->at(c, i) != 0.0f) return false;  // NaN is not 0; -0.0 is
    return true;
}

std::string md5(const AVAudioPCMBuffer& buffer) {
    std::vector<float> bytes;
    if (const auto samples = FloatChannelView::of(buffer)) {
        bytes.reserve(size_t(buffer.frameCapacity()) * samples->channelCount());
        // Frames that lie past frameLength but within capacity are read too, so they change the
        // digest.
        for (AVAudioFrameCount i = 0; i < buffer.frameCapacity(); ++i)
            for (unsigned c = 0; c < samples->channelCount(); ++c) bytes.push_back(samples->at(c, i));
    }
    return platform::hexString(platform::MD5(bytes.data(), bytes.size() * sizeof(float)));
}

}  // namespace sonora
