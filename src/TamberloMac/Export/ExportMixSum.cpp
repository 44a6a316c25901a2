/*
 * Backs ExportMixSum with one descriptor open read-write on the work file, which the constructor
 * sizes to frames × 8 bytes. Every transfer goes through the single interleaved_ buffer. readAt
 * fills it from the file with pread at a frame offset, and take and writeTo split it into
 * channels. put interleaves a chunk into it, and writeAt copies it back out with pwrite. Each
 * system failure becomes an NSErrorException in the POSIX domain, carrying errno and strerror's
 * text.
 */
#include "TamberloMac/Export/ExportMixSum.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tamberlo {

using platform::AVAudioPCMBuffer;

namespace {

constexpr uint32_t kChannels = 2;
// 2 channels × 4-byte floats = 8 bytes per frame, and every file offset is a frame index times
// this.
constexpr size_t kFrameBytes = kChannels * sizeof(float);
// writeTo therefore reads 65536 × 8 = 512 KiB of the sum per block.
constexpr platform::AVAudioFrameCount kWriteChunkFrames = 65536;

// Takes the errno value as an argument so that callers can save it before another call, such as
// close, changes errno.
[[noreturn]] void failWithErrno(const std::string& what, int error) {
    throw platform::NSErrorException(
        platform::NSError{platform::NSPOSIXErrorDomain, error, what + ": " + std::strerror(error)});
}

}  // namespace

// A negative frame count is clamped to 0, which gives an empty file where take and put do nothing.
ExportMixSum::ExportMixSum(std::string path, int64_t frames) : path_(std::move(path)), frames_(std::max<int64_t>(frames, 0)) {
    // O_TRUNC empties any existing file at the path, so bytes from an earlier export cannot be
    // added into the new sum.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) failWithErrno("cannot create the mix-down's sum " + path_, errno);
    // Sparse: a stretch no group reached reads as silence and takes no room on the disk.
    if (::ftruncate(fd_, off_t(frames_) * off_t(kFrameBytes)) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        failWithErrno("cannot size the mix-down's sum " + path_, error);
    }
}

ExportMixSum::~ExportMixSum() {
    if (fd_ >= 0) ::close(fd_);
}

// Resizes interleaved_ to exactly frames × 2 floats. It loops because pread may return fewer bytes
// than asked, and it retries a read interrupted by a signal.
void ExportMixSum::readAt(int64_t first, size_t frames) {
    interleaved_.resize(frames * kChannels);
    const size_t bytes = frames * kFrameBytes;
    size_t done = 0;
    while (done < bytes) {
        const ssize_t got = ::pread(fd_, reinterpret_cast<char*>(interleaved_.data()) + done, bytes - done,
                                    off_t(first) * off_t(kFrameBytes) + off_t(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failWithErrno("cannot read the mix-down's sum " + path_, errno);
        // Within the file's size, a read comes short only when the file was cut under us.
        if (got == 0) failWithErrno("the mix-down's sum " + path_ + " was cut short", EIO);
        done += size_t(got);
    }
}

// Writes the first `frames` frames of interleaved_, so the caller must have filled it. A pwrite of
// 0 bytes sets no errno, so it is reported as ENOSPC.
void ExportMixSum::writeAt(int64_t first, size_t frames) {
    const size_t bytes = frames * kFrameBytes;
    size_t done = 0;
    while (done < bytes) {
        const ssize_t put = ::pwrite(fd_, reinterpret_cast<const char*>(interleaved_.data()) + done, bytes - done,
                                     off_t(first) * off_t(kFrameBytes) + off_t(done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) failWithErrno("cannot write the mix-down's sum " + path_, put < 0 ? errno : ENOSPC);
        done += size_t(put);
    }
}

// The outputs are cleared first, so a range outside the sum yields silence without a read.
// Example: first = 90 and frames = 20 on a 100-frame sum reads 10 frames and leaves indices 10 to
// 19 at zero.
void ExportMixSum::take(int64_t first, size_t frames, float* left, float* right) {
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
    if (first < 0 || first >= frames_) return;
    const size_t within = size_t(std::min<int64_t>(int64_t(frames), frames_ - first));
    readAt(first, within);
    for (size_t i = 0; i < within; ++i) {
        left[i] = interleaved_[i * kChannels];
        right[i] = interleaved_[i * kChannels + 1];
    }
}

void ExportMixSum::put(int64_t first, const AVAudioPCMBuffer& chunk) {
    if (first < 0 || first >= frames_) return;
    const size_t frames = size_t(std::min<int64_t>(chunk.frameLength(), frames_ - first));
    float* const* data = chunk.floatChannelData();
    const uint32_t channels = chunk.format().channelCount();
    if (frames == 0 || !data || channels == 0) return;
    interleaved_.resize(frames * kChannels);
    for (uint32_t c = 0; c < kChannels; ++c) {
        // channels - 1 caps the source index. For a mono chunk, both c = 0 and c = 1 therefore
        // read data[0]; channels past the second are never read.
        const float* from = data[std::min(c, channels - 1)];
        for (size_t i = 0; i < frames; ++i) interleaved_[i * kChannels + c] = from[i];
    }
    writeAt(first, frames);
}

void ExportMixSum::writeTo(platform::AVAudioFile& file) {
    const auto block = AVAudioPCMBuffer::make(file.processingFormat(), kWriteChunkFrames);
    // A missing block or a processing format that is not stereo is thrown as an ENOMEM error
    // before anything is written.
    if (!block || !block->floatChannelData() || file.processingFormat().channelCount() != kChannels)
        failWithErrno("no buffer for the mix-down's sum", ENOMEM);
    for (int64_t first = 0; first < frames_; first += kWriteChunkFrames) {
        const size_t frames = size_t(std::min<int64_t>(kWriteChunkFrames, frames_ - first));
        readAt(first, frames);
        for (uint32_t c = 0; c < kChannels; ++c)
            for (size_t i = 0; i < frames; ++i) block->floatChannelData()[c][i] = interleaved_[i * kChannels + c];
        // The last block may be shorter: a 100000-frame sum writes 65536 frames, then 34464.
        block->setFrameLength(platform::AVAudioFrameCount(frames));
        file.write(*block);
    }
}

}  // namespace tamberlo
