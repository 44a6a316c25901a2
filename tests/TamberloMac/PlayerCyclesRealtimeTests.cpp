// Playback at the device cycles devices ask for (64 to 4,096 frames): what the null device plays,
// captured, against the wav export of the same project; and the script driver's play keys that
// choose the cycle and edit while playing.
#include "EditorFixtures.h"

#include "Sonora/Internals/Utilities/SecondsToFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A stereo 16-bit file of noise for `seed`, within ±3000 so that four of them mix without clipping.
void noiseFile(const fs::path& path, uint32_t rate, double seconds, uint32_t seed) {
    editortest::writeWav16(path, rate, 2, uint32_t(seconds * rate), [seed](uint32_t frame, uint16_t channel) {
        uint32_t h = (frame * 2 + channel + 1) * 0x9E3779B1u ^ seed * 0x85EBCA77u;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        return int16_t(int(h % 6001) - 3000);
    });
}

// The capture's sample index that holds the export's sample `at` (the 32 frames from there match
// within `tolerance`), if any.
std::optional<size_t> whereCaptured(const std::vector<float>& played, const std::vector<float>& mix, size_t at,
                                    float tolerance) {
    if (mix.size() < at + 64) return std::nullopt;
    const auto found = std::search(played.begin(), played.end(), mix.begin() + ptrdiff_t(at), mix.begin() + ptrdiff_t(at + 64),
                                   [tolerance](float p, float m) { return std::abs(p - m) <= tolerance; });
    if (found == played.end()) return std::nullopt;
    return size_t(found - played.begin());
}

// What the device played against the export, from the playhead's frame on: the samples beyond
// the resamplers' ring-in (512 frames, as an 8 kHz clip under the playhead has) that differ by
// more than the rounding of the export's 16 bits, and the samples heard before the playhead's
// frame (its ring-in aside).
struct AgainstExport {
    size_t unlike = 0;
    double firstUnlike = 0;  // seconds on the timeline
    size_t early = 0;
};

// Runs `steps`, then plays from `from` for `seconds` at `cycle` frames per device cycle with a
// capture, exports the project as wav and compares the two; none when the run itself failed.
std::optional<AgainstExport> playAgainstExport(const testsupport::ScratchDir& dir, const std::string& steps, double from,
                                               double seconds, int cycle) {
    std::ostringstream play;
    play << std::setprecision(17) << R"({"cmd": "play", "from": )" << from << R"(, "seconds": )" << seconds
         << R"(, "cycle": )" << cycle << R"(, "capture": "capture.wav"})";
    int status = -1;
    const std::string out = editortest::runScript(
        dir, "[" + steps + ", " + play.str() + R"(, {"cmd": "export", "format": "wav", "path": "mix.wav"}])", &status);
    if (status != 0 || out.find("export: succeeded") == std::string::npos ||
        out.find("play: played, cycle " + std::to_string(cycle) + ",") == std::string::npos) {
        ADD_FAILURE() << out;
        return std::nullopt;
    }
    const auto played = editortest::readSamples(dir / "capture.wav");
    const auto mix = editortest::readSamples(dir / "mix.wav");
    EXPECT_EQ(played.size() / 2 % size_t(cycle), 0u) << "the device plays whole cycles";

    const float tolerance = 1.0f / 32768 + 1e-6f;
    const ptrdiff_t settle = 512 * 2;
    const auto playhead = size_t(sonora::secondsToFrame(from, 44100).value_or(0)) * 2;
    // Where the capture holds the timeline half a second after the playhead tells where it holds
    // the playhead.
    const auto mark = whereCaptured(played, mix, playhead + 44100, tolerance);
    if (!mark) {
        ADD_FAILURE() << "the capture never holds the export's frames";
        return std::nullopt;
    }
    const ptrdiff_t start = ptrdiff_t(*mark) - 44100;
    const ptrdiff_t samples = std::min(ptrdiff_t(played.size()) - start, ptrdiff_t(mix.size() - playhead));
    // A loaded machine may start late; the rest of the play is plenty to compare.
    EXPECT_GE(samples, ptrdiff_t((seconds - 2) * 44100 * 2)) << "played for too short a time";
    AgainstExport result;
    for (ptrdiff_t k = settle; k < samples; ++k)
        if (std::abs(played[size_t(start + k)] - mix[playhead + size_t(k)]) > tolerance && result.unlike++ == 0)
            result.firstUnlike = from + double(k / 2) / 44100;
    result.early = size_t(std::count_if(played.begin(), played.begin() + std::max<ptrdiff_t>(start - settle, 0),
                                        [tolerance](float v) { return std::abs(v) > tolerance; }));
    return result;
}

}  // namespace

// A 44.1 kHz track, an 8 kHz and a 48 kHz clip under the playhead and a 16 kHz one that starts
// later, played from 1 s at each cycle size: the device plays the export's mix. A converter pulls
// a clip at a low rate far ahead of the output, more than a long cycle ahead, and the clips must
// start on their frames all the same.
TEST(PlayerCyclesRealtime, EveryCycleSizePlaysTheExport) {
    testsupport::ScratchDir dir;
    noiseFile(dir / "T.wav", 44100, 5, 1);
    noiseFile(dir / "U.wav", 8000, 5, 2);
    noiseFile(dir / "W.wav", 48000, 5, 3);
    noiseFile(dir / "L.wav", 16000, 2, 4);
    for (const int cycle : {64, 441, 1024, 4096}) {
        SCOPED_TRACE(cycle);
        const auto heard = playAgainstExport(dir, R"({"cmd": "import", "files": ["T.wav", "U.wav", "W.wav", "L.wav"]},
            {"cmd": "move", "track": 3, "clip": 0, "start": 1.8})",
                                             1.0, 3.0, cycle);
        ASSERT_TRUE(heard.has_value());
        EXPECT_EQ(heard->unlike, 0u) << "the first at " << heard->firstUnlike << " s on the timeline";
        EXPECT_EQ(heard->early, 0u) << "sound before the playhead's frame";
    }
}

// "cycle" plays at that many frames per cycle and says so; "during" runs its steps in time order
// at their seconds into the play: a track muted at 0.6 s and unmuted at 1.2 s is heard, then
// silent from 0.6 s, then heard again from 1.2 s.
TEST(PlayerCyclesRealtime, TheScriptSetsTheCycleAndEditsWhilePlaying) {
    testsupport::ScratchDir dir;
    editortest::writeWav16(dir / "A.wav", 44100, 2, 4 * 44100, [](uint32_t, uint16_t) { return int16_t(8192); });
    int status = -1;
    const std::string out = editortest::runScript(dir, R"([
        {"cmd": "import", "files": ["A.wav"]},
        {"cmd": "play", "seconds": 1.8, "cycle": 441, "capture": "capture.wav", "during": [
            {"at": 1.2, "cmd": "trackMute", "track": 0, "mute": false},
            {"at": 0.6, "cmd": "trackMute", "track": 0, "mute": true}]},
        {"cmd": "play", "from": 0, "seconds": 0.3, "capture": "again.wav"}])",
                                                  &status);
    ASSERT_EQ(status, 0) << out;
    const auto muted = out.find("during trackMute at 0.6\n");
    const auto unmuted = out.find("during trackMute at 1.2\n");
    ASSERT_NE(muted, std::string::npos) << out;
    ASSERT_NE(unmuted, std::string::npos) << out;
    EXPECT_LT(muted, unmuted) << out;
    EXPECT_NE(out.find("play: played, cycle 441, positions"), std::string::npos) << out;
    // A play without "cycle" after one with it is back on the device's own cycle (512 frames).
    EXPECT_NE(out.find("play: played, positions"), std::string::npos) << out;
    const size_t again = editortest::readSamples(dir / "again.wav").size() / 2;
    EXPECT_GT(again, 0u);
    EXPECT_EQ(again % 512, 0u);

    const auto played = editortest::readSamples(dir / "capture.wav");
    EXPECT_EQ(played.size() / 2 % 441, 0u);
    // The seconds into the capture (which starts with the play, silent before it) where the sound
    // comes and goes: the clip may sound from the capture's first frame.
    std::vector<double> changes;
    for (size_t i = 0; i < played.size(); i += 2)
        if ((played[i] != 0) != (i >= 2 && played[i - 2] != 0)) changes.push_back(double(i / 2) / 44100);
    std::ostringstream heard;
    for (double t : changes) heard << " " << t;
    SCOPED_TRACE("changes at" + heard.str());
    ASSERT_EQ(changes.size(), 3u);
    // Each edit takes effect after its command, and soon after on a quiet machine; the device
    // itself starts a moment after the play command (up to 0.15 s on a loaded machine).
    EXPECT_GT(changes[1], 0.45);
    EXPECT_LT(changes[1], 1.1);
    EXPECT_GT(changes[2], 1.05);
    EXPECT_LT(changes[2], 1.8);
}
