// An export mixed in several groups against the play of the same project on the null output device,
// both in the editor's script driver: the export the user gets under a low open-file limit is the
// one the play sounds.
#include "EditorFixtures.h"

#include <gtest/gtest.h>

#include <sstream>

namespace fs = std::filesystem;
using testsupport::q;

// 40 noise clips at 22.05, 48 and 44.1 kHz on starts between frames, each on its own track, the
// editor held to 64 open files (soft and hard), which leaves room for few clips per render: its
// export is the export of an editor without the limit, byte for byte, and from the playhead on
// (after the resamplers' ring-in under it) the play sounds that export's samples.
TEST(ExportGroupsRealtime, AnExportInGroupsIsTheExportInOneAndWhatThePlaySounds) {
    constexpr int kClips = 40;
    constexpr double kFrom = 1.0, kSeconds = 2.0;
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
    script << R"(, {"cmd": "play", "from": )" << kFrom << R"(, "seconds": )" << kSeconds
           << R"(, "capture": "capture.wav"}, {"cmd": "export", "format": "wav", "path": "mix.wav"}])";
    testsupport::writeFile(dir / "script.json", script.str());

    // Each run in a home of its own, the limited one first.
    std::vector<std::string> exports;
    std::vector<float> played;
    for (const std::string limit : {"ulimit -n 64 && ", ""}) {
        const fs::path home = dir / ("home" + std::to_string(exports.size()));
        fs::create_directories(home);
        int status = -1;
        const std::string out = testsupport::capture(
            "cd " + q(dir.path()) + " && " + limit + "HOME=" + q(home) + " XDG_DOCUMENTS_DIR=" + q(home / "Documents") +
                " TAMBERLO_AUDIO_DEVICE=null " + q(testsupport::toolPath("tamberlo-script")) + " script.json",
            &status);
        ASSERT_EQ(status, 0) << out;
        ASSERT_NE(out.find("export: succeeded"), std::string::npos) << out;
        exports.push_back(testsupport::readFile(dir / "mix.wav"));
        if (played.empty()) played = editortest::readSamples(dir / "capture.wav");
    }
    ASSERT_GT(exports[0].size(), size_t(44100 * 4));
    EXPECT_TRUE(exports[0] == exports[1]) << "the export under the limit differs from the one without";

    // Where the capture holds the export's frame at the playhead: found on 32 frames of noise half
    // a second after it, then every frame compared from the end of the ring-in on.
    const auto mix = editortest::readSamples(dir / "mix.wav");
    const auto playhead = ptrdiff_t(kFrom * 44100) * 2;
    const ptrdiff_t mark = playhead + 22050 * 2;
    const float lsb = 1.0f / 32768 + 1e-6f;
    ptrdiff_t start = -1;
    for (ptrdiff_t at = 0; start < 0 && at + 64 <= ptrdiff_t(played.size()); at += 2)
        if (std::equal(mix.begin() + mark, mix.begin() + mark + 64, played.begin() + at,
                       [lsb](float m, float p) { return std::abs(m - p) <= lsb; }))
            start = at - (mark - playhead);
    ASSERT_GE(start, 0) << "the capture never holds the export's frames";
    constexpr ptrdiff_t kSettle = 1024 * 2;
    const ptrdiff_t frames = std::min(ptrdiff_t(played.size()) - start, ptrdiff_t(mix.size()) - playhead);
    ASSERT_GE(frames, ptrdiff_t(kSeconds * 0.9 * 44100) * 2);
    for (ptrdiff_t k = kSettle; k < frames; ++k)
        ASSERT_NEAR(played[size_t(start + k)], mix[size_t(playhead + k)], lsb) << "at " << kFrom + double(k / 2) / 44100 << " s";
}
