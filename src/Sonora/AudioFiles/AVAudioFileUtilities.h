// Operations on audio files: read a whole file into one buffer or block by block, write a buffer
// into a new file, per-channel sample arrays, the loudest block, and cutting a time range into a
// new CAF file (in blocks, whatever the range's length).
#pragma once

#include "Sonora/AudioFiles/AVAudioPCMBufferProcessing.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"
#include "platform/foundation/URL.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sonora {

// The whole file from frame 0, in its processing format; nullptr when the buffer cannot be
// created, the file has more frames than one buffer can hold, or the read fails (logged).
std::shared_ptr<AVAudioPCMBuffer> toAVAudioPCMBuffer(AVAudioFile& file);

// The most frames the block-wise operations hold at a time.
inline constexpr AVAudioFrameCount kFileBlockFrames = 65536;

// Hands `frames` frames of the file from frame `start` to `body`, in order, one block of at most
// kFileBlockFrames at a time (the same buffer each time), with the block's first frame counted
// from `start`; fewer when the file ends first. A compressed file is decoded from its first frame
// and the frames before `start` are dropped, so that the range holds exactly what a decode of the
// whole file holds there. Returns the frames handed on. Throws the read's NSErrorException and
// whatever `body` throws; the file's position is left after the last frame read.
AVAudioFramePosition readBlocks(AVAudioFile& file, AVAudioFramePosition start, AVAudioFramePosition frames,
                                const std::function<void(AVAudioPCMBuffer& block, AVAudioFramePosition offset)>& body);

// init(url:fromBuffer:): a file at `url` (container from the extension) in the buffer format's
// settings, already holding the buffer's frames and still open for writing; the data is complete
// once the object is released. Throws NSErrorException when the file cannot be created or written.
std::shared_ptr<AVAudioFile> makeAudioFile(const URL& url, const AVAudioPCMBuffer& fromBuffer);

// Every frame of the file as one array per channel; nothing when it cannot be read.
std::optional<std::vector<std::vector<float>>> floatChannelData(AVAudioFile& file);

// The file's loudest block; nothing when it cannot be read or is empty.
std::optional<Peak> peak(AVAudioFile& file);

// The range from startTime to endTime (seconds; an end of 0 means the end of the file), with an
// exponential fade-in and fade-out when their lengths are not 0, written as a CAF file at `to`
// (its extension replaced by "caf" unless it already is). Without fades the range is copied block
// by block; with fades only the range is held, as one buffer that grows with the frames the file
// gives (never sized by the length it claims). Returns the new file, still open for writing, or
// nullptr when reading, cutting or writing fails (a failed read leaves no file). A failed write
// puts the file layer's error into `writeError` when one is given (in the POSIX domain, the
// system's reason: a full disk, the file-size limit); a failed read puts its error into
// `readError` (no descriptor left to open the file again, a damaged file).
std::shared_ptr<AVAudioFile> extract(AVAudioFile& file, const URL& to, double startTime, double endTime,
                                     double fadeInTime = 0, double fadeOutTime = 0,
                                     platform::NSError* writeError = nullptr, platform::NSError* readError = nullptr);

}  // namespace sonora
