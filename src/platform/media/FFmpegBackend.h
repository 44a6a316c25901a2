// Audio files through FFmpeg: every format libsndfile does not read (MP3, AAC/M4A/MP4/MOV, ALAC in
// MP4, Opus/WebM, ...) and Ogg (Vorbis, Opus), whose libsndfile seek decodes from the start. Reads the first audio stream with exact lengths: encoder delay and padding
// are trimmed as the container signals them. Seeking is frame-exact: a read after a seek starts on
// the frame asked for, and its samples are those of a decode from the start, bit for bit, for MP3,
// AAC, ALAC, FLAC and Vorbis (the decoder runs over ten packets before the frame) and Opus (over a
// second: its decoder converges rather than being rebuilt, and no difference remains after that in
// our tests; the format itself promises none). The one exception: AAC's noise-substituted bands
// are noise drawn from a random state that runs through every frame from the start, so after a
// seek they are another draw of the same noise at the same level; the other bands are exact.
//
// A file is opened once and known by what was opened (its device, inode, size and times through
// the descriptor), and the demuxer reads that descriptor: what a path names later never mixes in.
// Opening takes a pass over the stream's packets; later opens of the same unchanged file share that
// pass, and take over a demuxer that an earlier one has closed (at most four are kept, each with its
// file open), so that opening a long file again is cheap. They share it once the file has settled,
// or at once for a file this process wrote and closed itself (WrittenFiles.h).
#pragma once

#include "platform/media/AudioFileBackend.h"

#include <memory>
#include <string>
#include <vector>

namespace platform::detail {

// Opens the first audio stream of a file. nullptr when the file cannot be opened or FFmpeg finds no
// audio in the content (the reason in `failure`); throws NSErrorException when it finds an audio
// stream it cannot decode, ('typ?') when FFmpeg itself cannot be loaded, or (POSIX EMFILE or ENFILE)
// when too many files are open to open the file or load FFmpeg now: a later call may succeed.
std::unique_ptr<AudioFileBackend> openFFmpegForReading(const std::string& path, std::string* failure);
// The failure given for a media file FFmpeg reads that holds no audio stream (a silent video).
inline constexpr const char* kNoAudioStream = "the file has no audio stream";

// The on-disk descriptions of a media file's audio streams in container order; empty when FFmpeg
// cannot read the file or cannot be loaded.
std::vector<AudioStreamBasicDescription> probeAudioStreams(const std::string& path);

}  // namespace platform::detail
