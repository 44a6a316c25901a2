// An export mixed in several groups against the play of the same project on the null output device,
// both in the editor's script driver: the export the user gets under a low open-file limit is the
// one the play sounds.
#include "EditorFixtures.h"

#include <gtest/gtest.h>

#include <sstream>

namespace fs = std::filesystem;
using testsupport::q;

// 40 noise clips at 22.05, 48 and 44.1 kHz on starts between frames, each on its own track, the
// editor held to 64 open files (soft and hard), which leaves room for 16 clips per render: its
// export is the export of an editor without the limit, byte for byte, and from the playhead on
// (after the resamplers' ring-in under it) the play sounds that export's samples.
TEST(ExportGroupsRealtime, AnExportInGroupsIsTheExportInOneAndWhatThePlaySounds) {
    constexpr int kClips = 40;
    constexpr double kFrom = 0.5, kSeconds = 4.0;
    testsupport::ScratchDir dir;
    std::ostringstream script;
    script.precision(17);
    script << R"([{"cmd": "import", "files": [)";
    uint32_t state = 11;
    for (int k = 0; k < kClips; ++k) {
        const uint32_t rates[] = {22050, 48000, 44100};
        const std::string name = "n" + std::to_string(k) + ".wav";
        editortest::writeWav16(dir / name, rates[k % 3], 2, rates[k % 3] * 6 / 10, [&state](uint32_t, uint16_t) {
            state = state * 1664525u + 1013904223u;
            return int16_t(int(state >> 20) % 1600 - 800);
        });
        script << (k ? ", " : "") << '"' << name << '"';
    }
    script << "]}";
    for (int k = 0; k < kClips; ++k)
        script << R"(, {"cmd": "move", "track": )" << k << R"(, "clip": 0, "start": )" << 0.07 * k + 0.0123457 * (k % 7) << "}";
    const std::string play = R"(, {"cmd": "play", "from": )" + std::to_string(kFrom) + R"(, "seconds": )" + std::to_string(kSeconds) +
                             R"(, "capture": "capture.wav"})";
    const std::string save = R"(, {"cmd": "export", "format": "wav", "path": "mix.wav"}])";
    testsupport::writeFile(dir / "play.json", script.str() + play + save);
    testsupport::writeFile(dir / "export.json", script.str() + save);

    // Runs a script in a home of its own, with the shell's `limit` first; returns what it printed.
    int runs = 0;
    const auto run = [&](const std::string& limit, const std::string& name) {
        const fs::path home = dir / ("home" + std::to_string(++runs));
        fs::create_directories(home);
        int status = -1;
        const std::string out = testsupport::capture(
            "cd " + q(dir.path()) + " && " + limit + "HOME=" + q(home) + " XDG_DOCUMENTS_DIR=" + q(home / "Documents") +
                " TAMBERLO_AUDIO_DEVICE=null " + q(testsupport::toolPath("tamberlo-script")) + " " + name,
            &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("export: succeeded"), std::string::npos) << out;
        return out;
    };
    // The play and the export in groups; a play the editor itself says was late or silent, or that
    // sounded less than a second of its four (a machine too loaded for it), is tried again, at
    // most three times.
    std::string played;
    for (int attempt = 0; attempt < 3 && played.empty(); ++attempt) {
        fs::remove(dir / "capture.wav");
        const std::string out = run("ulimit -n 64 && ", "play.json");
        if (out.find("play: played") != std::string::npos && out.find("HUD error") == std::string::npos &&
            fs::exists(dir / "capture.wav") && editortest::readSamples(dir / "capture.wav").size() >= 44100 * 2)
            played = out;
    }
    const std::string grouped = testsupport::readFile(dir / "mix.wav");
    testsupport::writeFile(dir / "grouped.wav", grouped);
    run("", "export.json");
    const std::string whole = testsupport::readFile(dir / "mix.wav");
    ASSERT_GT(whole.size(), size_t(44100 * 4));
    EXPECT_TRUE(grouped == whole) << "the export under the limit differs from the one without";
    if (played.empty()) GTEST_SKIP() << "no play sounded in time on this machine to compare the export with";

    // Where the capture holds the export's frame at the playhead: found on 32 frames of noise a
    // quarter of a second after it, then every frame compared from the end of the ring-in on.
    const auto mix = editortest::readSamples(dir / "grouped.wav");
    const auto capture = editortest::readSamples(dir / "capture.wav");
    const auto playhead = ptrdiff_t(kFrom * 44100) * 2;
    const ptrdiff_t mark = playhead + 11025 * 2;
    const float lsb = 1.0f / 32768 + 1e-6f;
    ptrdiff_t start = -1;
    for (ptrdiff_t at = 0; start < 0 && at + 64 <= ptrdiff_t(capture.size()); at += 2)
        if (std::equal(mix.begin() + mark, mix.begin() + mark + 64, capture.begin() + at,
                       [lsb](float m, float p) { return std::abs(m - p) <= lsb; }))
            start = at - (mark - playhead);
    ASSERT_GE(start, 0) << "the capture never holds the export's frames\n" << played;
    constexpr ptrdiff_t kSettle = 1024 * 2;
    const ptrdiff_t frames = std::min(ptrdiff_t(capture.size()) - start, ptrdiff_t(mix.size()) - playhead);
    // A loaded machine may start the sound late in the play's wall-clock seconds: half a second
    // of it compared is plenty.
    ASSERT_GE(frames, ptrdiff_t(22050) * 2);
    for (ptrdiff_t k = kSettle; k < frames; ++k)
        ASSERT_NEAR(capture[size_t(start + k)], mix[size_t(playhead + k)], lsb) << "at " << kFrom + double(k / 2) / 44100 << " s\n" << played;
}
