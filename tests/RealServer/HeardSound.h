// What a sound server played (a recording of its sink's monitor) against what the editor exports.
//
// A recording holds the play after a lag: the device's latency and the moment the recorder started.
// On a busy machine the device may also drop out: the server then plays silence, and what follows
// comes later by that much (or, where the client dropped frames, earlier). So the sound is cut into
// stretches at every silence inside the play; each stretch finds its own lag by matching its first
// frames against the export, and every frame of it must equal the export at that lag. The
// dropouts are counted apart, so that a loaded machine does not fail a test, while a shift inside a
// stretch (frames skipped or played twice) always does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace realserver {

// Interleaved stereo frames.
using Frames = std::vector<float>;

// A run of sound in a recording, between the play's start or end and its dropouts.
struct Stretch {
    size_t begin = 0, end = 0;  // recording frames [begin, end)
    ptrdiff_t lag = 0;          // the recording's frame minus the timeline's frame it holds
    size_t dropped = 0;         // silent frames before it (0 for the first)
};

struct Hearing {
    std::vector<Stretch> stretches;
    // Of blocks of kBlock frames, in recording order: which expected mix each matched (its index),
    // repeats collapsed; and the blocks that matched none, with their place and difference.
    std::vector<size_t> mixes;
    size_t comparedFrames = 0;
    size_t mismatchedBlocks = 0;
    std::string mismatches;

    size_t dropouts() const { return stretches.empty() ? 0 : stretches.size() - 1; }
    // One line: stretches, their lags, dropouts and mismatches, for a test's message.
    std::string summary() const;
};

inline constexpr size_t kBlock = 1024;
// Silence inside a play that is a dropout, in frames: noise fixtures never hold that many zeros.
inline constexpr size_t kDropout = 32;

// Compares a recording of a play that started at the timeline's frame `from` with the exports of
// the states the play went through (`mixes`, interleaved stereo from the timeline's frame 0, each
// a whole project mixed; frames past their end are silence). A block matches a mix when no sample
// differs by more than `tolerance`. The play's first `settle` frames are not compared: a clip that
// starts in its middle through a rate converter cannot equal the export there, whose converter had
// the frames before. Where the clips sounding first came late (their files read late), the first
// sound may come up to `firstLate` frames after the play's start.
Hearing compare(const Frames& recording, const std::vector<Frames>& mixes, size_t from, float tolerance,
                size_t settle = 0, size_t firstLate = 0);

// A fixture whose samples name their frame: both channels hold multiples of 16/32768 (exact in 16 and
// 32 bits) that spell the frame's number, and no frame is silent. Up to 2^20 frames.
int16_t frameCode(uint32_t frame, uint16_t channel);
// The frame a recorded frame names, or nothing for silence or anything else.
std::optional<uint32_t> namedFrame(float left, float right);

// A recording of a clip written with frameCode, read as runs of consecutive frames.
struct NamedRun {
    size_t begin = 0;         // recording frame of its first frame
    uint32_t first = 0;       // the frame it names first
    uint32_t last = 0;        // and last
    size_t silentBefore = 0;  // recording frames without a name between the previous run and this one
};
std::vector<NamedRun> namedRuns(const Frames& recording);

// How the plays of a clip written with frameCode join up in a recording, given the playhead each
// stop reported (in frames; each play after the first starts there). At a stop the sound of one
// play ends and the next one's begins: a border between two runs of frames, or none where the next
// play goes on seamlessly. Every other border is a dropout, silence after which the sound goes on,
// counted apart. The faults: a stop more than `slack` frames from the frame after the last heard,
// a next play more than that from it, a border without silence away from a stop (frames skipped
// or repeated).
struct Joins {
    std::vector<std::string> faults;
    size_t dropouts = 0;
};
Joins joinsOf(const std::vector<NamedRun>& runs, const std::vector<double>& stops, double slack);

}  // namespace realserver
