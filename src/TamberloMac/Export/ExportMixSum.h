// The sum of a mix-down rendered a group of clips at a time: 32-bit float stereo frames at the
// render's rate in a plain work file. Each group's render takes the sum so far over the stretch of
// the timeline it covers as its mixer's first input and puts its output back in its place, so
// that every frame is the same float additions in the same order as one render of all the clips.
// The file starts sparse, so the disk holds only the stretches a group has reached.
//
//   ExportMixSum sum(workPath, frames);
//   sum.take(first, frames, left, right);  // the sum so far, fed to a group's render
//   sum.put(first, chunk);                 // per rendered chunk of each group
//   sum.writeTo(*renderFile);              // float → the render file's samples, as a render writes them
#pragma once

#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"

#include <string>
#include <vector>

namespace tamberlo {

class ExportMixSum {
public:
    // Creates the work file for `frames` stereo frames of silence. Throws the file layer's
    // NSErrorException (POSIX domain, with the system's errno) when it cannot be made.
    ExportMixSum(std::string path, int64_t frames);
    ~ExportMixSum();
    ExportMixSum(const ExportMixSum&) = delete;
    ExportMixSum& operator=(const ExportMixSum&) = delete;

    const std::string& path() const { return path_; }
    int64_t frames() const { return frames_; }
    // Reads `frames` frames from `first` into two channel arrays (frames past the end read as
    // silence). Throws NSErrorException when the file cannot be read.
    void take(int64_t first, size_t frames, float* left, float* right);
    // Writes a float, non-interleaved stereo chunk over the frames from `first` (frames past the
    // end are left out; a mono chunk goes to both channels). Throws NSErrorException when the
    // file cannot be written.
    void put(int64_t first, const platform::AVAudioPCMBuffer& chunk);
    // Writes every frame, in order, into `file` (open for writing, stereo at the sum's rate).
    void writeTo(platform::AVAudioFile& file);

private:
    void readAt(int64_t first, size_t frames);
    void writeAt(int64_t first, size_t frames);

    std::string path_;
    int64_t frames_ = 0;
    int fd_ = -1;
    std::vector<float> interleaved_;
};

}  // namespace tamberlo
