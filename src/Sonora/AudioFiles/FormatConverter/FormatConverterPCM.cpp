/*
 * Converts an audio file to linear PCM in a CAF, WAV or AIFF container. convertToPCM validates its
 * inputs and derives the destination description from the options and the source's own
 * description. When nothing would change, it copies the file unchanged; otherwise it streams the
 * file through ExtAudioFile. The input's client format is set to the destination so that reading
 * converts, and frames are written in pieces of up to a mebibyte. PCMFiles holds both handles and
 * disposes them on every way out, and failures after the output may exist pass true to
 * completionProxy.
 */
#include "Sonora/AudioFiles/FormatConverter/FormatConverter.h"

#include "Sonora/AudioFiles/FormatConverter/FormatConverterDetail.h"
#include "Sonora/Internals/Utilities/Log.h"
#include "platform/audiotoolbox/ExtendedAudioFile.h"
#include "platform/foundation/FileManager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace sonora {

using namespace platform;

namespace {

// Frames pass from reader to writer in pieces this large: each write also rewrites the output's
// header, so small pieces cost many system calls.
constexpr uint32_t kTransferBytes = 1 << 20;

constexpr AudioFormatFlags kSignedPacked = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
constexpr AudioFormatFlags kSignedPackedBigEndian = kSignedPacked | kAudioFormatFlagIsBigEndian;

struct PCMFileKind {
    AudioFileTypeID fileType;
    AudioFormatFlags flags;         // when the bits are not 8
    AudioFormatFlags flagsAt8Bits;  // WAV's 8-bit samples are unsigned
};

std::optional<PCMFileKind> pcmFileKind(const std::string& format) {
    // AIFF stores signed big-endian samples at every depth, WAV stores signed little-endian
    // samples except for unsigned ones at 8 bits, and CAF stores signed little-endian samples.
    if (format == "aif") return PCMFileKind{kAudioFileAIFFType, kSignedPackedBigEndian, kSignedPackedBigEndian};
    if (format == "wav") return PCMFileKind{kAudioFileWAVEType, kSignedPacked, kAudioFormatFlagIsPacked};
    if (format == "caf") return PCMFileKind{kAudioFileCAFType, kSignedPacked, kSignedPacked};
    return std::nullopt;
}

// Used only in the creation error's message, so that a refused destination description can be read
// in full.
std::string describe(const AudioStreamBasicDescription& f) {
    return "mSampleRate: " + LogItem(f.mSampleRate).text() + " mFormatID: " + fourCharCodeString(f.mFormatID) +
           " mFormatFlags: " + std::to_string(f.mFormatFlags) + " mBytesPerPacket: " + std::to_string(f.mBytesPerPacket) +
           " mFramesPerPacket: " + std::to_string(f.mFramesPerPacket) + " mBytesPerFrame: " +
           std::to_string(f.mBytesPerFrame) + " mChannelsPerFrame: " + std::to_string(f.mChannelsPerFrame) +
           " mBitsPerChannel: " + std::to_string(f.mBitsPerChannel);
}

// The input and output of one run, closed by closeFiles() on every way out.
struct PCMFiles {
    ExtAudioFileRef input = nullptr;
    ExtAudioFileRef output = nullptr;

    // Each handle is set to null after disposal, so a second call, including the destructor's,
    // never disposes a handle twice; a failed disposal is only logged.
    void closeFiles() {
        if (input && ExtAudioFileDispose(input) != noErr) {
            Log({"Error disposing input file, could have a memory leak"});
        }
        input = nullptr;
        if (output && ExtAudioFileDispose(output) != noErr) {
            Log({"Error disposing output file, could have a memory leak"});
        }
        output = nullptr;
    }
    ~PCMFiles() { closeFiles(); }
};

}  // namespace

void FormatConverter::convertToPCM(const CompletionHandler& completionHandler) {
    // Reports without going through completionProxy. It is used for failures found before the
    // output is created, for the plain copy and for success.
    const auto direct = [&](const std::optional<NSError>& error) {
        if (completionHandler) completionHandler(error);
    };
    if (!inputURL_) return direct(createError("Input file can't be nil."));
    if (!outputURL_) return direct(createError("Output file can't be nil."));
    if (!options_ || !options_->format) return direct(createError("Options can't be nil."));
    const Options& options = *options_;
    const auto kind = pcmFileKind(*options.format);
    if (!kind) return direct(createError("Output file must be caf, wav or aif."));

    PCMFiles files;
    // The output is closed before a partial one is deleted, so that nothing can write it back.
    const auto failWithDeletion = [&](const NSError& error) {
        files.closeFiles();
        completionProxy(error, true, completionHandler);
    };

    // A call that succeeds but leaves no handle also counts as a failure.
    if (ExtAudioFileOpenURL(*inputURL_, &files.input) != noErr || !files.input) {
        files.closeFiles();
        return direct(createError("Unable to open the input file."));
    }
    AudioStreamBasicDescription srcFormat{};
    uint32_t size = sizeof srcFormat;
    if (ExtAudioFileGetProperty(files.input, kExtAudioFileProperty_FileDataFormat, &size, &srcFormat) != noErr) {
        files.closeFiles();
        return direct(createError("Unable to get the input file data format."));
    }

    AudioStreamBasicDescription dstFormat{};
    dstFormat.mSampleRate = options.sampleRate.value_or(srcFormat.mSampleRate);
    dstFormat.mChannelsPerFrame = options.channels.value_or(srcFormat.mChannelsPerFrame);
    // Options left unset fall back to the source's own sample rate, channel count and bit depth.
    const uint32_t requestedBits = options.bitDepth.value_or(srcFormat.mBitsPerChannel);
    // Unless the rule is any, the depth is never raised: a 16-bit source asked for 24 bits gets
    // 16, and asked for 8 bits gets 8.
    uint32_t bits = options.bitDepthRule == BitDepthRule::any ? requestedBits
                                                              : std::min(srcFormat.mBitsPerChannel, requestedBits);
    if (bits != 0) {
        // Example: 24 bits and 2 channels give 6 bytes per frame.
        dstFormat.mBytesPerFrame = bits * dstFormat.mChannelsPerFrame / 8;
        // The 8-bit choice matters only for WAV, the one kind whose 8-bit flags differ.
        dstFormat.mFormatFlags = bits == 8 ? kind->flagsAt8Bits : kind->flags;
    } else {
        // Compressed input reports 0 bits: write 16-bit samples.
        bits = 16;
        dstFormat.mBytesPerFrame = 2 * dstFormat.mChannelsPerFrame;
        // For all three kinds these flags equal kind->flags.
        dstFormat.mFormatFlags = *options.format == "aif" ? kSignedPackedBigEndian : kSignedPacked;
    }
    // One frame per packet: a packet is exactly one frame of the destination, whatever the source's
    // packets held (a channel change would otherwise leave the description inconsistent).
    dstFormat.mBytesPerPacket = dstFormat.mBytesPerFrame;
    dstFormat.mBitsPerChannel = bits;
    dstFormat.mFormatID = kAudioFormatLinearPCM;
    dstFormat.mFramesPerPacket = 1;
    dstFormat.mReserved = 0;

    // Only the input's extension is lowercased, and only sample rate, channels and bits are
    // compared. When all are equal, the bytes are copied instead of decoded.
    if (detail::lowercased(inputURL_->pathExtension()) == *options.format &&
        dstFormat.mSampleRate == srcFormat.mSampleRate && dstFormat.mChannelsPerFrame == srcFormat.mChannelsPerFrame &&
        dstFormat.mBitsPerChannel == srcFormat.mBitsPerChannel) {
        Log({"No conversion is needed, formats are the same. Copying to", *outputURL_});
        std::optional<NSError> copyError;
        try {
            // copyItem reports failure by throwing NSErrorException, and that error becomes the
            // handler's error.
            FileManager::defaultManager().copyItem(*inputURL_, *outputURL_);
        } catch (const NSErrorException& e) {
            Log({e.error()});
            copyError = e.error();
        }
        files.closeFiles();
        return direct(copyError);
    }

    // kAudioFileFlags_EraseFile replaces any file already at the output URL.
    if (ExtAudioFileCreateWithURL(*outputURL_, kind->fileType, &dstFormat, nullptr, kAudioFileFlags_EraseFile,
                                  &files.output) != noErr) {
        return failWithDeletion(createError("Unable to create output file at " + outputURL_->path() + ". " +
                                            "dstFormat " + describe(dstFormat)));
    }
    if (!files.output) return failWithDeletion(createError("Output file is nil."));
    // Once the input's client format is the destination, every read comes back already converted
    // to it, whatever the source's rate, channels or depth.
    if (ExtAudioFileSetProperty(files.input, kExtAudioFileProperty_ClientDataFormat, sizeof dstFormat, &dstFormat) !=
        noErr) {
        return failWithDeletion(createError("Unable to set data format on input file."));
    }
    // The output's client format equals its file format, so writes pass frames through without a
    // second conversion.
    if (ExtAudioFileSetProperty(files.output, kExtAudioFileProperty_ClientDataFormat, sizeof dstFormat, &dstFormat) !=
        noErr) {
        return failWithDeletion(createError("Unable to set the output file data format."));
    }

    std::vector<unsigned char> transfer(kTransferBytes, 0);
    AudioBufferList list;
    // Example: 6 bytes per frame gives 1048576 / 6 = 174762 frames per read. A frame size of 0
    // asks for 0 frames.
    const uint32_t framesPerRead = dstFormat.mBytesPerFrame ? kTransferBytes / dstFormat.mBytesPerFrame : 0;
    for (;;) {
        // The list describes the client format's frames, so it carries the destination's channels.
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = dstFormat.mChannelsPerFrame;
        // Reset on every pass, because a read lowers mDataByteSize to the bytes it returned, and a
        // stale small size would shrink later reads.
        list.mBuffers[0].mDataByteSize = kTransferBytes;
        list.mBuffers[0].mData = transfer.data();
        // frames goes in as the number requested and comes back as the number read.
        uint32_t frames = framesPerRead;
        if (ExtAudioFileRead(files.input, &frames, &list) != noErr) {
            return failWithDeletion(createError("Error reading from the input file."));
        }
        // Reading zero frames marks the end of the input.
        if (frames == 0) break;
        // Cleared first, so that a nonzero value after a failed write was set during that write,
        // for example ENOSPC when the disk fills.
        errno = 0;
        if (ExtAudioFileWrite(files.output, frames, &list) != noErr) {
            // The system's reason goes with the error, in its own domain: the caller judges it once
            // the partial output, which may be what filled the disk, is gone.
            const int reason = errno;
            if (reason == 0) return failWithDeletion(createError("Error writing to the output file."));
            return failWithDeletion(NSError{NSPOSIXErrorDomain, reason,
                                            "Error writing to the output file: " + std::string(std::strerror(reason)) + "."});
        }
    }
    // The output is closed before the handler runs, so the caller is never told of success while
    // the file is still open.
    files.closeFiles();
    direct(std::nullopt);
}

}  // namespace sonora
