#include "Sonora/AudioFiles/AVAudioFileUtilities.h"

#include "Sonora/AudioFiles/AVAudioPCMBufferUtilities.h"
#include "Sonora/Internals/Utilities/Log.h"

#include <filesystem>

#include <algorithm>
#include <cctype>
#include <limits>

namespace sonora {

std::shared_ptr<AVAudioPCMBuffer> toAVAudioPCMBuffer(AVAudioFile& file) {
    const AVAudioFormat& format = file.processingFormat();
    const AVAudioFramePosition length = file.length();
    // A buffer counts frames in 32 bits; a longer file cannot be held and is not read at all.
    if (length < 0 || length > AVAudioFramePosition(std::numeric_limits<AVAudioFrameCount>::max())) {
        Log({"File is too long to read into one buffer:", file.url(), "frames:", length}, OSLog::fileHandling(),
            OSLogType::error);
        return nullptr;
    }
    auto buffer = AVAudioPCMBuffer::make(format, AVAudioFrameCount(length));
    if (!buffer) return nullptr;
    try {
        file.setFramePosition(0);
        file.read(*buffer);
    } catch (const platform::NSErrorException& e) {
        Log({"Cannot read into buffer " + e.error().localizedDescription}, OSLog::fileHandling(), OSLogType::error);
        return nullptr;
    }
    // A success is not logged: an export reads one buffer per clip, thousands in a large project.
    return buffer;
}

std::shared_ptr<AVAudioFile> makeAudioFile(const URL& url, const AVAudioPCMBuffer& fromBuffer) {
    auto file = AVAudioFile::forWriting(url, fromBuffer.format().settings());
    try {
        file->setFramePosition(0);
        file->write(fromBuffer);
    } catch (const platform::NSErrorException& e) {
        Log({e.error()}, OSLog::general(), OSLogType::error);
        throw;
    }
    return file;
}

std::optional<std::vector<std::vector<float>>> floatChannelData(AVAudioFile& file) {
    const auto buffer = toAVAudioPCMBuffer(file);
    if (!buffer) return std::nullopt;
    return toFloatChannelData(*buffer);
}

std::optional<Peak> peak(AVAudioFile& file) {
    const auto buffer = toAVAudioPCMBuffer(file);
    if (!buffer) return std::nullopt;
    return peak(*buffer);
}

AVAudioFramePosition readBlocks(AVAudioFile& file, AVAudioFramePosition start, AVAudioFramePosition frames,
                                const std::function<void(AVAudioPCMBuffer& block, AVAudioFramePosition offset)>& body) {
    const AVAudioFramePosition length = std::max<AVAudioFramePosition>(file.length(), 0);
    start = std::clamp<AVAudioFramePosition>(start, 0, length);
    frames = std::clamp<AVAudioFramePosition>(frames, 0, length - start);
    if (frames == 0) return 0;
    const auto blockFrames = AVAudioFrameCount(std::min<AVAudioFramePosition>(frames, kFileBlockFrames));
    auto block = AVAudioPCMBuffer::make(file.processingFormat(), blockFrames);
    if (!block)
        throw platform::NSErrorException(platform::NSError{"io.tamberlo.sonora", 1, "no buffer for reading the file"});

    // A seek into compressed data may land a few samples off what a decode from the start gives.
    const bool compressed = file.fileFormat().commonFormat() == platform::AVAudioCommonFormat::otherFormat;
    AVAudioFramePosition skip = compressed ? start : 0;
    file.setFramePosition(compressed ? 0 : start);
    AVAudioFramePosition done = 0;
    while (done < frames) {
        const AVAudioFramePosition wanted = skip > 0 ? skip : frames - done;
        file.read(*block, AVAudioFrameCount(std::min<AVAudioFramePosition>(wanted, blockFrames)));
        const AVAudioFrameCount got = block->frameLength();
        if (got == 0) break;
        if (skip > 0) {
            skip -= got;
            continue;
        }
        body(*block, done);
        done += got;
    }
    return done;
}

namespace {

// The destination of a range: `to`, with its extension replaced by "caf" unless it already is.
URL cafDestination(const URL& to) {
    std::string extension = to.pathExtension();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return extension == "caf" ? to : to.deletingPathExtension().appendingPathExtension("caf");
}

void removePartial(const URL& url) {
    std::error_code error;
    std::filesystem::remove(url.filePath(), error);
}

// `held` (nullptr: nothing yet) with room for `more` frames after its own: itself, or a copy with
// twice its capacity or more, never beyond `most` frames. Nothing when a buffer cannot hold that.
std::shared_ptr<AVAudioPCMBuffer> withRoomFor(std::shared_ptr<AVAudioPCMBuffer> held, const AVAudioFormat& format,
                                              AVAudioFramePosition more, AVAudioFramePosition most) {
    const AVAudioFramePosition needed = (held ? AVAudioFramePosition(held->frameLength()) : 0) + more;
    if (held && needed <= AVAudioFramePosition(held->frameCapacity())) return held;
    constexpr auto kMostFrames = AVAudioFramePosition(std::numeric_limits<AVAudioFrameCount>::max());
    if (needed > kMostFrames) return nullptr;
    const AVAudioFramePosition doubled = held ? 2 * AVAudioFramePosition(held->frameCapacity()) : kFileBlockFrames;
    const AVAudioFramePosition capacity = std::max(needed, std::min({doubled, most, kMostFrames}));
    auto grown = AVAudioPCMBuffer::make(format, AVAudioFrameCount(capacity));
    if (!grown && capacity > needed) grown = AVAudioPCMBuffer::make(format, AVAudioFrameCount(needed));
    if (grown && held) append(*grown, *held);
    return grown;
}

}  // namespace

std::shared_ptr<AVAudioFile> extract(AVAudioFile& file, const URL& to, double startTime, double endTime,
                                     double fadeInTime, double fadeOutTime, platform::NSError* writeError,
                                     platform::NSError* readError) {
    const AVAudioFormat format = file.processingFormat();
    const AVAudioFramePosition length = std::max<AVAudioFramePosition>(file.length(), 0);
    // A file open for writing, or without frames, has nothing to read a range from.
    if (file.isForWriting() || length == 0) {
        Log({"Error reading into input buffer"}, OSLog::general(), OSLogType::error);
        return nullptr;
    }
    const auto range = frameRange(startTime, endTime, format.sampleRate(), length);
    if (!range || range->start >= length) {
        Log({"Failed to create edited buffer"}, OSLog::general(), OSLogType::error);
        return nullptr;
    }
    const AVAudioFramePosition frames = std::min(range->end, length) - range->start;
    const URL destination = cafDestination(to);
    const auto writeFailed = [&](const platform::NSErrorException& e) -> std::shared_ptr<AVAudioFile> {
        Log({"Failed to write new file at", destination}, OSLog::general(), OSLogType::error);
        if (writeError) *writeError = e.error();
        return nullptr;
    };
    const auto readFailed = [&](const platform::NSErrorException& e) -> std::shared_ptr<AVAudioFile> {
        Log({"Cannot read into buffer " + e.error().localizedDescription}, OSLog::fileHandling(), OSLogType::error);
        Log({"Error reading into input buffer"}, OSLog::general(), OSLogType::error);
        if (readError) *readError = e.error();
        return nullptr;
    };

    // A length that is not a number counts as a fade to apply; fade() then refuses it. The fades
    // ramp over the whole range, which is therefore held at once: only the range, not the file. The
    // buffer grows with the frames the file gives, not with the length its header claims.
    if (fadeInTime != 0 || fadeOutTime != 0) {
        struct TooLong {};
        std::shared_ptr<AVAudioPCMBuffer> held;
        try {
            readBlocks(file, range->start, frames, [&](AVAudioPCMBuffer& block, AVAudioFramePosition) {
                held = withRoomFor(std::move(held), format, block.frameLength(), frames);
                if (!held) throw TooLong{};
                append(*held, block);
            });
        } catch (const platform::NSErrorException& e) {
            return readFailed(e);
        } catch (const TooLong&) {
            held = nullptr;
        }
        if (!held) {
            Log({"Failed to create edited buffer"}, OSLog::general(), OSLogType::error);
            return nullptr;
        }
        if (auto faded = fade(held, fadeInTime, fadeOutTime, false)) held = std::move(faded);
        try {
            return makeAudioFile(destination, *held);
        } catch (const platform::NSErrorException& e) {
            return writeFailed(e);
        }
    }

    std::shared_ptr<AVAudioFile> output;
    try {
        output = AVAudioFile::forWriting(destination, format.settings());
    } catch (const platform::NSErrorException& e) {
        Log({e.error()}, OSLog::general(), OSLogType::error);
        return writeFailed(e);
    }
    // The block being written, so that a throw tells a failed write from a failed read.
    bool writing = false;
    try {
        readBlocks(file, range->start, frames, [&](AVAudioPCMBuffer& block, AVAudioFramePosition) {
            writing = true;
            output->write(block);
            writing = false;
        });
    } catch (const platform::NSErrorException& e) {
        if (writing) {
            Log({e.error()}, OSLog::general(), OSLogType::error);
            return writeFailed(e);
        }
        output.reset();
        removePartial(destination);
        return readFailed(e);
    }
    return output;
}

}  // namespace sonora
