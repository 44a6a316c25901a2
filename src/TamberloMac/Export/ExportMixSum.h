// The sum of a mix-down rendered a group of clips at a time: 32-bit float stereo frames at the
// render's rate in a plain work file, each group's render added over the stretch of the timeline
// it covers, then written once, in order, into the render file. The file starts sparse, so the
// disk holds only the stretches a group has reached.
//
//   ExportMixSum sum(workPath, frames);
//   sum.add(first, chunk);        // per rendered chunk of each group
//   sum.writeTo(*renderFile);     // float → the render file's samples, as a render writes them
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
    // Adds a float, non-interleaved stereo chunk at frame `first` (frames past the end are left
    // out). Throws NSErrorException when the file cannot be read or written.
    void add(int64_t first, const platform::AVAudioPCMBuffer& chunk);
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
