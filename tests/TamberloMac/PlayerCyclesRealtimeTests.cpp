// Playback at the device cycles devices ask for (64 to 4,096 frames): what the null device plays,
// captured, against the wav export of the same project; and the script driver's play keys that
// choose the cycle and edit while playing.
#include "EditorFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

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

}  // namespace

// A 44.1 kHz track, an 8 kHz and a 48 kHz clip under the playhead and a 16 kHz one that starts
// later, played from 1 s at each cycle size: from the resamplers' ring-in after the playhead to
// the end of play, the device plays the export's mix to the rounding of its 16 bits, and nothing
// before the playhead. A converter pulls a clip at a low rate far ahead of the output, more than a
// long cycle ahead, and the clips must start on their frames all the same.
TEST(PlayerCyclesRealtime, EveryCycleSizePlaysTheExport) {
    testsupport::ScratchDir dir;
    noiseFile(dir / "T.wav", 44100, 4, 1);
    noiseFile(dir / "U.wav", 8000, 4, 2);
    noiseFile(dir / "W.wav", 48000, 4, 3);
    noiseFile(dir / "L.wav", 16000, 2, 4);
    const double from = 1.0;  // frame 44100: every resampler meets it in the phase of frame 0
    const size_t playhead = 44100 * 2;
    const ptrdiff_t settle = 512 * 2;  // the 8 kHz resampler's ring-in, in samples
    const float tolerance = 1.0f / 32768 + 1e-6f;
    for (const int cycle : {64, 441, 1024, 4096}) {
        SCOPED_TRACE(cycle);
        int status = -1;
        const std::string out = editortest::runScript(dir, R"([
            {"cmd": "import", "files": ["T.wav", "U.wav", "W.wav", "L.wav"]},
            {"cmd": "move", "track": 3, "clip": 0, "start": 1.8},
            {"cmd": "play", "from": 1.0, "seconds": 2.2, "cycle": )" + std::to_string(cycle) + R"(, "capture": "capture.wav"},
            {"cmd": "export", "format": "wav", "path": "mix.wav"}])",
                                                      &status);
        ASSERT_EQ(status, 0) << out;
        ASSERT_NE(out.find("export: succeeded"), std::string::npos) << out;
        ASSERT_NE(out.find("play: played, cycle " + std::to_string(cycle) + ","), std::string::npos) << out;
        const auto played = editortest::readSamples(dir / "capture.wav");
        const auto mix = editortest::readSamples(dir / "mix.wav");
        // The device plays whole cycles.
        EXPECT_EQ(played.size() / 2 % size_t(cycle), 0u);

        // Where the capture holds the timeline half a second after the playhead tells where it
        // holds the playhead.
        const auto mark = whereCaptured(played, mix, playhead + 44100, tolerance);
        ASSERT_TRUE(mark.has_value()) << "the capture never holds the export's frames";
        const ptrdiff_t start = ptrdiff_t(*mark) - 44100;
        const ptrdiff_t samples = std::min(ptrdiff_t(played.size()) - start, ptrdiff_t(mix.size() - playhead));
        ASSERT_GE(samples, ptrdiff_t(1.5 * 44100 * 2));
        size_t off = 0;
        double firstOff = 0;
        for (ptrdiff_t k = settle; k < samples; ++k)
            if (std::abs(played[size_t(start + k)] - mix[playhead + size_t(k)]) > tolerance && off++ == 0)
                firstOff = from + double(k / 2) / 44100;
        EXPECT_EQ(off, 0u) << "samples unlike the export's, the first at " << firstOff << " s on the timeline";
        const auto early = std::find_if(played.begin(), played.begin() + std::max<ptrdiff_t>(start - settle, 0),
                                        [tolerance](float v) { return std::abs(v) > tolerance; });
        EXPECT_EQ(early - played.begin(), std::max<ptrdiff_t>(start - settle, 0)) << "sound before the playhead's frame";
    }
}

// "cycle" plays at that many frames per cycle and says so; "during" runs its steps in time order
// at their seconds into the play: a track muted at 0.6 s and unmuted at 1.2 s is heard, then
// silent, then heard again, the gaps where the capture shows them.
TEST(PlayerCyclesRealtime, TheScriptSetsTheCycleAndEditsWhilePlaying) {
    testsupport::ScratchDir dir;
    editortest::writeWav16(dir / "A.wav", 44100, 2, 4 * 44100, [](uint32_t, uint16_t) { return int16_t(8192); });
    int status = -1;
    const std::string out = editortest::runScript(dir, R"([
        {"cmd": "import", "files": ["A.wav"]},
        {"cmd": "play", "seconds": 1.8, "cycle": 441, "capture": "capture.wav", "during": [
            {"at": 1.2, "cmd": "trackMute", "track": 0, "mute": false},
            {"at": 0.6, "cmd": "trackMute", "track": 0, "mute": true}]},
        {"cmd": "play", "from": 0, "seconds": 0.3}])",
                                                  &status);
    ASSERT_EQ(status, 0) << out;
    const auto muted = out.find("during trackMute at 0.6\n");
    const auto unmuted = out.find("during trackMute at 1.2\n");
    ASSERT_NE(muted, std::string::npos) << out;
    ASSERT_NE(unmuted, std::string::npos) << out;
    EXPECT_LT(muted, unmuted) << out;
    EXPECT_NE(out.find("play: played, cycle 441, positions"), std::string::npos) << out;
    // A play without "cycle" after one with it is back on the device's own cycle.
    EXPECT_NE(out.find("play: played, positions"), std::string::npos) << out;

    const auto played = editortest::readSamples(dir / "capture.wav");
    EXPECT_EQ(played.size() / 2 % 441, 0u);
    // Runs of sound and of silence, in frames, from the first sound on.
    std::vector<std::pair<bool, size_t>> runs;
    const auto first = std::find_if(played.begin(), played.end(), [](float v) { return v != 0; });
    for (auto it = first; it < played.end(); it += 2) {
        const bool sounding = *it != 0;
        if (runs.empty() || runs.back().first != sounding) runs.emplace_back(sounding, 0);
        ++runs.back().second;
    }
    std::string heard;
    for (const auto& [sounding, frames] : runs) heard += (sounding ? " sound " : " silence ") + std::to_string(frames);
    ASSERT_GE(runs.size(), 3u) << heard;
    ASSERT_TRUE(runs[0].first);
    EXPECT_FALSE(runs[1].first);
    EXPECT_TRUE(runs[2].first);
    SCOPED_TRACE(heard);
    // The start and both edits take effect a moment after their commands (a tenth of a second
    // or so): the mute about 0.6 s after the first sound, the sound back about 0.6 s later.
    EXPECT_NEAR(double(runs[0].second) / 44100, 0.6, 0.2);
    EXPECT_NEAR(double(runs[1].second) / 44100, 0.6, 0.2);
}
