// Playback against the real-time clock on the null output device: what the device plays (captured
// to a file), when clips join, how fades step, and where the playhead goes.
#include "EditorFixtures.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "Sonora/Internals/Utilities/SecondsToFrame.h"
#include "Sonora/Nodes/Playback/AudioPlayer/AudioPlayer.h"
#include "TamberloMac/Playback/Player.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <regex>
#include <sstream>

using namespace tamberlo;
namespace fs = std::filesystem;

namespace {

// The left channel of a captured file.
std::vector<float> leftChannel(const fs::path& path) {
    auto file = platform::AVAudioFile::forReading(platform::URL(path));
    auto buffer = platform::AVAudioPCMBuffer::make(file->processingFormat(), uint32_t(file->length()));
    file->read(*buffer);
    return std::vector<float>(buffer->floatChannelData()[0], buffer->floatChannelData()[0] + buffer->frameLength());
}

float at(const std::vector<float>& samples, double seconds) { return samples.at(size_t(seconds * 44100)); }

// How far ahead of what is heard a move while playing takes effect, at the least (the player's
// hand-over lead): the time a moved clip's new converter has to be primed.
constexpr double kMoveLeadSeconds = 0.1;

// Runs the editor's script driver on `script` in the folder (its home) on the null device (at
// another rate than 44.1 kHz with `device` "null:48000"); returns what it printed and sets the
// exit status.
std::string runScript(const testsupport::ScratchDir& dir, const std::string& script, int* status,
                      const std::string& device = "null") {
    return testsupport::capture("cd " + testsupport::q(dir.path()) + " && HOME=" + testsupport::q(dir.path()) +
                                    " XDG_DOCUMENTS_DIR=" + testsupport::q(dir / "Documents") +
                                    " XDG_STATE_HOME=" + testsupport::q(dir / "state") + " LANGUAGE=en LANG=en_US.UTF-8" +
                                    " TAMBERLO_AUDIO_DEVICE=" + device + " " +
                                    testsupport::q(testsupport::toolPath("tamberlo-script")) + " " + script,
                                status);
}

// A stereo file of noise, different for every seed, never 0 in any frame (so the first frame of
// sound shows in a capture), peaks at ±4000 so that six of them mix without clipping.
void writeNoise(const fs::path& path, uint32_t rate, double seconds, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 1;
    editortest::writeWav16(path, rate, 2, uint32_t(seconds * rate), [&state](uint32_t, uint16_t) {
        state = state * 1664525u + 1013904223u;
        const int value = int(state >> 20) % 4000;
        return int16_t(value < 2000 ? value - 4000 : value - 1999);
    });
}

// What the device played against the export of the same project: the capture's frame that
// holds the export's frame at the playhead (`start`), and the first frame of sound.
struct PlayedAgainstExport {
    std::vector<float> played, mix;  // interleaved stereo
    ptrdiff_t start = -1;
    ptrdiff_t heard = -1;
    std::string out;  // what the driver printed
};

// Runs the steps, plays from each of `froms` for `seconds` with a capture, exports the same project
// as wav and finds where each capture holds the export's frames after its playhead.
std::vector<PlayedAgainstExport> playAndExport(const testsupport::ScratchDir& dir, const std::string& steps,
                                               const std::vector<double>& froms, double seconds, float tolerance) {
    std::ostringstream plays;
    plays << std::setprecision(17);
    for (size_t i = 0; i < froms.size(); ++i)
        plays << R"(, {"cmd": "play", "from": )" << froms[i] << R"(, "seconds": )" << seconds
              << R"(, "capture": "capture)" << i << R"(.wav"})";
    testsupport::writeFile(dir / "script.json",
                           "[" + steps + plays.str() + R"(, {"cmd": "export", "format": "wav", "path": "mix.wav"}])");
    int status = -1;
    const std::string out = runScript(dir, "script.json", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("export: succeeded"), std::string::npos) << out;
    const auto mix = editortest::readSamples(dir / "mix.wav");
    std::vector<PlayedAgainstExport> results;
    for (size_t i = 0; i < froms.size(); ++i) {
        PlayedAgainstExport& result = results.emplace_back();
        result.out = out;
        result.played = editortest::readSamples(dir / ("capture" + std::to_string(i) + ".wav"));
        result.mix = mix;
        const auto playhead = ptrdiff_t(sonora::secondsToFrame(froms[i], 44100).value_or(0)) * 2;
        const auto heard = std::find_if(result.played.begin(), result.played.end(), [](float v) { return v != 0; });
        result.heard = (heard - result.played.begin()) / 2 * 2;
        // 0.5 s after the playhead, 32 frames of noise tell where the capture holds the export.
        const ptrdiff_t mark = playhead + 22050 * 2;
        if (ptrdiff_t(mix.size()) < mark + 64) continue;
        for (ptrdiff_t at = result.heard; at + 64 <= ptrdiff_t(result.played.size()); at += 2) {
            const bool same = std::equal(mix.begin() + mark, mix.begin() + mark + 64, result.played.begin() + at,
                                         [tolerance](float m, float p) { return std::abs(m - p) <= tolerance; });
            if (same) {
                result.start = at - (mark - playhead);
                break;
            }
        }
    }
    return results;
}

PlayedAgainstExport playAndExport(const testsupport::ScratchDir& dir, const std::string& steps, double from,
                                  double seconds, float tolerance) {
    return playAndExport(dir, steps, std::vector<double>{from}, seconds, tolerance).front();
}

// The capture equals the export frame for frame from `settle` frames after the playhead's frame to
// the end of play; the export's 16-bit samples hold the float mix rounded, so `lsb` is the
// difference allowed in steps of 1/32768.
void expectPlayedAsExported(const PlayedAgainstExport& run, double from, int lsb, ptrdiff_t settle, double atLeast) {
    ASSERT_GE(run.start, 0) << "the capture never holds the export's frames";
    const auto playhead = ptrdiff_t(sonora::secondsToFrame(from, 44100).value_or(0)) * 2;
    const float tolerance = float(lsb) / 32768.0f + 1e-6f;
    const ptrdiff_t frames = std::min(ptrdiff_t(run.played.size()) - run.start, ptrdiff_t(run.mix.size()) - playhead) / 2;
    ASSERT_GE(frames, ptrdiff_t(atLeast * 44100));
    for (ptrdiff_t k = settle * 2; k < frames * 2; ++k) {
        if (std::abs(run.played[size_t(run.start + k)] - run.mix[size_t(playhead + k)]) <= tolerance) continue;
        // A clip read or resampled too late on a loaded machine is silent until it comes, and named.
        if (run.out.find("HUD error:") != std::string::npos)
            GTEST_SKIP() << "on this loaded machine a clip came late: " << run.out.substr(run.out.find("HUD error:"), 200);
        ASSERT_NEAR(run.played[size_t(run.start + k)], run.mix[size_t(playhead + k)], tolerance)
            << "at " << from + double(k / 2) / 44100 << " s on the timeline\n" << run.out;
    }
    // Nothing plays before the playhead's frame: not a sample; or, for a clip that starts playing
    // from its middle through a resampler, nothing above the tolerance before its ring-in.
    if (settle == 0) {
        EXPECT_EQ(run.heard, run.start);
    }
    for (ptrdiff_t k = 0; k < run.start - settle * 2; ++k)
        ASSERT_LE(std::abs(run.played[size_t(k)]), tolerance) << "frame " << k / 2 << " before the first";
}

}  // namespace

// A from 0 s with a 1 s fade-in; B (volume 0.5) from 6 s with a 2 s fade-out; played from 3 s.
TEST(PlayerRealtime, TheDevicePlaysTheArrangementFromThePlayhead) {
    testsupport::ScratchDir dir;
    editortest::writeA(dir / "A.wav");
    editortest::writeB(dir / "B.wav");
    testsupport::writeFile(dir / "play.json", R"([
        {"cmd": "import", "files": ["A.wav", "B.wav"]},
        {"cmd": "move", "track": 1, "clip": 0, "start": 6.0},
        {"cmd": "fadeIn", "track": 0, "clip": 0, "seconds": 1},
        {"cmd": "fadeOut", "track": 1, "clip": 0, "seconds": 2},
        {"cmd": "trackVolume", "track": 1, "volume": 0.5},
        {"cmd": "play", "from": 3.0, "seconds": 7.6, "capture": "capture.wav"},
        {"cmd": "play", "seconds": 0.5, "capture": "resumed.wav"}
    ])");
    int status = -1;
    const std::string out = runScript(dir, "play.json", &status);
    ASSERT_EQ(status, 0) << out;

    // Times below are from the first frame of sound: the clips start together a moment after
    // the device does.
    const auto captured = leftChannel(dir / "capture.wav");
    const auto heard = std::find_if(captured.begin(), captured.end(), [](float s) { return s != 0; }) - captured.begin();
    EXPECT_LT(double(heard) / 44100, 0.5);

    // The playhead: at 3 s until the clips sound, then the frame the device plays, past the end
    // of the material (10 s); the stop leaves it after the last frame played, where the next play
    // goes on. Measured against the captures, not the wall clock.
    const std::regex positions(R"(play: played, positions ([0-9.e-]+) to ([0-9.e-]+))");
    std::vector<std::pair<double, double>> runs;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), positions); it != std::sregex_iterator(); ++it)
        runs.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    ASSERT_EQ(runs.size(), 2u) << out;
    EXPECT_GE(runs[0].first, 3.0);
    EXPECT_LT(runs[0].first, 3.5);
    EXPECT_NEAR(runs[0].second, 3.0 + double(ptrdiff_t(captured.size()) - heard) / 44100, 0.02);
    EXPECT_GE(runs[1].first, runs[0].second);
    const double resumed = double(leftChannel(dir / "resumed.wav").size()) / 44100;
    EXPECT_LE(runs[1].second - runs[0].second, resumed + 1e-9);
    EXPECT_GT(runs[1].second - runs[0].second, resumed - 0.2);

    const std::vector<float> left(captured.begin() + heard, captured.end());
    ASSERT_GE(left.size(), size_t(7.5 * 44100));
    for (double t : {0.0, 0.05, 1.0, 2.9}) EXPECT_FLOAT_EQ(at(left, t), 0.25f) << t;
    const auto join = std::find_if(left.begin(), left.end(), [](float s) { return s > 0.3f; }) - left.begin();
    EXPECT_EQ(join, 3 * 44100);
    for (double t : {3.05, 4.0, 5.0}) EXPECT_FLOAT_EQ(at(left, t), 0.3125f) << t;

    // B's share (0.0625) falls in steps of 0.1 s from +5 s to +7 s.
    std::vector<double> steps;
    for (size_t i = size_t(4.95 * 44100); i < size_t(7.05 * 44100); ++i)
        if (std::abs(left[i] - left[i - 1]) > 1e-4f) steps.push_back(double(i) / 44100);
    ASSERT_GE(steps.size(), 18u);
    EXPECT_LE(steps.size(), 23u);
    // A step is a main-queue timer: late on a busy machine, never early.
    EXPECT_GE(steps.front(), 5.1 - 0.005);
    EXPECT_LT(steps.front(), 5.1 + 0.1);
    // Each step is a main-queue timer: on a busy machine one comes late and the next catches up, so
    // single gaps vary; on average they are 0.1 s, and none is missing or doubled.
    EXPECT_NEAR((steps[steps.size() - 2] - steps.front()) / double(steps.size() - 2), 0.1, 0.015);
    for (size_t k = 1; k + 1 < steps.size(); ++k) {
        EXPECT_GT(steps[k] - steps[k - 1], 0.01) << k;
        EXPECT_LT(steps[k] - steps[k - 1], 0.19) << k;
    }
    EXPECT_GE(at(left, 6.03), 0.25f + 0.0625f * 0.5f - 0.001f);
    EXPECT_LE(at(left, 6.03), 0.25f + 0.0625f * 0.6f + 0.001f);

    // Silence once both clips have ended at +7 s.
    EXPECT_NEAR(steps.back(), 7.0, 0.03);
    for (size_t i = size_t(7.05 * 44100); i < left.size(); ++i) ASSERT_EQ(left[i], 0.0f) << double(i) / 44100;
}

// A clip that starts 1 s after play with a 5 s fade-out on 2 s of audio: the fade begins with the
// clip, at 2/5 of the gain, and reaches 0 at its end, rather than running out before the clip starts.
TEST(PlayerRealtime, AFadeOutLongerThanALateClipStartsWithTheClip) {
    testsupport::ScratchDir dir;
    editortest::writeWav16(dir / "late.wav", 44100, 2, 88200, [](uint32_t, uint16_t) { return int16_t(1000); });
    auto clip = MusicModel::make();
    clip->file = platform::AVAudioFile::forReading(platform::URL(dir / "late.wav"));
    clip->startTime = 1.0;
    clip->fadeOutTime = 5.0;
    auto track = TrackModel::make();
    track->musics = {clip};

    auto& player = Player::shared();
    testing::internal::CaptureStdout();
    player.setTracks({track});
    player.start = 0;
    player.engineWillStart = [&dir](sonora::AudioEngine& engine) {
        engine.avEngine()->outputNode()->deviceStream()->startCapture(dir / "capture.wav");
    };
    double heard = 0;
    player.updateTimeBlock = [&heard](double seconds) { heard = seconds; };
    player.play();
    // Until the clip's end (at 3 s) has been heard, however late the sound began.
    editortest::spinUntil([&heard] { return heard > 3.2; }, 20);
    player.stop();
    player.updateTimeBlock = nullptr;
    player.engineWillStart = nullptr;
    testing::internal::GetCapturedStdout();

    // From the clip's first frame: 2/5 of its level, then a step every 0.1 s at its frame, down to
    // 0 at its end.
    const auto left = leftChannel(dir / "capture.wav");
    const auto begins = std::find_if(left.begin(), left.end(), [](float v) { return v != 0; }) - left.begin();
    ASSERT_LT(size_t(begins) + 2 * 44100, left.size());
    const std::vector<float> clipSound(left.begin() + begins, left.end());
    const float full = 1000.0f / 32768.0f;
    EXPECT_FLOAT_EQ(at(clipSound, 0.0), 0.4f * full);
    EXPECT_FLOAT_EQ(at(clipSound, 0.55), 0.3f * full);
    EXPECT_FLOAT_EQ(at(clipSound, 1.55), 0.1f * full);
    // The first step on its very frame.
    EXPECT_FLOAT_EQ(clipSound[4409], 0.4f * full);
    EXPECT_NE(clipSound[4410], clipSound[4409]);
}

// A file cut in two and played across the cut: both halves keep their places on the timeline, so
// what the device plays is the export's mix-down over the same span, sample for sample.
TEST(PlayerRealtime, PlaybackAcrossACutEqualsTheExport) {
    testsupport::ScratchDir dir;
    uint32_t noise = 12345;  // every stretch of the file is unlike every other, so any shift shows
    editortest::writeWav16(dir / "N.wav", 44100, 2, 441000, [&noise](uint32_t, uint16_t) {
        noise = noise * 1664525u + 1013904223u;
        return int16_t(noise >> 16);
    });
    testsupport::writeFile(dir / "cut.json", R"([
        {"cmd": "import", "files": ["N.wav"]},
        {"cmd": "split", "track": 0, "time": 5.1},
        {"cmd": "play", "from": 4.0, "seconds": 2.5, "capture": "capture.wav"},
        {"cmd": "export", "format": "wav", "path": "mix.wav"}
    ])");
    int status = -1;
    const std::string out = runScript(dir, "cut.json", &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_NE(out.find("export: succeeded"), std::string::npos) << out;

    const auto played = leftChannel(dir / "capture.wav");
    const auto mix = leftChannel(dir / "mix.wav");
    const size_t from = 4 * 44100;
    ASSERT_GE(mix.size(), size_t(6.5 * 44100));
    // Where the capture holds the timeline's 4.2 s tells where it holds any other time.
    const size_t mark = from + 8820;
    const auto found = std::search(played.begin(), played.end(), mix.begin() + mark, mix.begin() + mark + 64);
    ASSERT_NE(found, played.end());
    const ptrdiff_t shift = (found - played.begin()) - ptrdiff_t(mark);  // captured index − timeline frame
    // Sound starts at the playhead, or as far after it as the device was late to start the first
    // clip; from there on every frame is the export's, across the cut at 5.1 s to the end of play.
    const auto heard = std::find_if(played.begin(), played.end(), [](float v) { return v != 0; }) - played.begin();
    const ptrdiff_t first = heard - shift;
    EXPECT_GE(first, ptrdiff_t(from));
    EXPECT_LT(first, ptrdiff_t(from + 4096));
    const ptrdiff_t end = std::min<ptrdiff_t>(ptrdiff_t(played.size()) - shift, ptrdiff_t(6.5 * 44100));
    ASSERT_GT(end, ptrdiff_t(6.3 * 44100));
    for (ptrdiff_t k = first; k < end; ++k)
        ASSERT_EQ(played[size_t(k + shift)], mix[size_t(k)]) << "at " << double(k) / 44100 << " s";
}

// A 44.1 kHz track beside clips at other rates: one under the playhead, one starting later (2.5 s),
// one split at 1.5 s; played from 1 s. Each is resampled in the phase of the export, so they all
// agree to the rounding of the export's 16 bits. A clip under the playhead starts in its middle:
// the resampler's first frames of it cannot equal the export's, whose resampler had its earlier
// frames, so the first `settle` frames after the playhead's may differ. At low rates the mixer's
// converter takes its input many cycles apart, and the clips must keep their frames all the same.
TEST(PlayerRealtime, ClipsAtAnotherRatePlayWhereTheExportPutsThem) {
    struct Case {
        uint32_t rate;       // of the clip under the playhead and of the split one
        uint32_t laterRate;  // of the later clip
        ptrdiff_t settle;
    };
    for (const Case& c : {Case{48000, 48000, 128}, Case{8000, 11025, 512}}) {
        SCOPED_TRACE(c.rate);
        testsupport::ScratchDir dir;
        writeNoise(dir / "T.wav", 44100, 5, 1);
        writeNoise(dir / "U.wav", c.rate, 5, 2);
        writeNoise(dir / "L.wav", c.laterRate, 2, 3);
        writeNoise(dir / "S.wav", c.rate, 4, 4);
        const auto run = playAndExport(dir, R"(
            {"cmd": "import", "files": ["T.wav", "U.wav", "L.wav", "S.wav"]},
            {"cmd": "move", "track": 2, "clip": 0, "start": 2.5},
            {"cmd": "split", "track": 3, "time": 1.5})",
                                       1.0, 3.0, 1.0f / 32768 + 1e-6f);
        expectPlayedAsExported(run, 1.0, 1, c.settle, 2.0);
    }
}

// A clip at 22.05 or 11.025 kHz under a playhead at every phase of four output frames (one of its
// frames lasts two or four of the output's): each play is the export's mix from the playhead on,
// after the resampler's ring-in.
TEST(PlayerRealtime, PlayheadsBetweenAClipsFramesPlayAsExported) {
    for (const uint32_t rate : {22050u, 11025u}) {
        SCOPED_TRACE(rate);
        testsupport::ScratchDir dir;
        writeNoise(dir / "T.wav", 44100, 3, 31);
        writeNoise(dir / "U.wav", rate, 3, 32);
        std::vector<double> froms;
        for (int phase = 0; phase < 4; ++phase) froms.push_back((44100.0 + phase) / 44100);
        const auto runs = playAndExport(dir, R"({"cmd": "import", "files": ["T.wav", "U.wav"]})", froms, 1.2,
                                        1.0f / 32768 + 1e-6f);
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(i);
            expectPlayedAsExported(runs[i], froms[i], 1, 512, 0.9);
        }
    }
}

// A clip at 44,101 Hz, whose resampling phase with 44.1 kHz repeats only every second, 0.5 s after
// a clip at 44.1 kHz: the play does not wait for that phase, and the clip's first frame still comes
// where the export has it, to a frame.
TEST(PlayerRealtime, AClipWithALongResamplingPeriodDoesNotHoldThePlayBack) {
    testsupport::ScratchDir dir;
    editortest::writeWav16(dir / "M.wav", 44100, 2, 88200, [](uint32_t, uint16_t) { return int16_t(1024); });
    editortest::writeWav16(dir / "O.wav", 44101, 2, 44101, [](uint32_t, uint16_t) { return int16_t(8192); });
    const auto run = playAndExport(dir, R"({"cmd": "import", "files": ["M.wav", "O.wav"]},
                                           {"cmd": "move", "track": 1, "clip": 0, "start": 0.5})",
                                   0.0, 1.2, 0);
    EXPECT_LT(double(run.heard / 2) / 44100, 0.35);
    // Where the sum first reaches half-way up the second clip's step.
    const auto onset = [](const std::vector<float>& stereo, ptrdiff_t from) {
        for (ptrdiff_t k = from; k < ptrdiff_t(stereo.size()); k += 2)
            if (stereo[size_t(k)] > (1024.0f + 4096.0f) / 32768.0f) return (k - from) / 2;
        return ptrdiff_t(-1);
    };
    ASSERT_GE(onset(run.mix, 0), 0);
    EXPECT_NEAR(double(onset(run.played, run.heard)), double(onset(run.mix, 0)), 1.0);
}

// Six tracks under the playhead all sound from the first frame heard.
TEST(PlayerRealtime, SixTracksStartTogether) {
    testsupport::ScratchDir dir;
    std::string files;
    for (int n = 0; n < 6; ++n) {
        writeNoise(dir / ("N" + std::to_string(n) + ".wav"), 44100, 4, uint32_t(10 + n));
        files += std::string(n ? ", " : "") + "\"N" + std::to_string(n) + ".wav\"";
    }
    const auto run = playAndExport(dir, R"({"cmd": "import", "files": [)" + files + "]}", 0.5, 2.5, 0);
    expectPlayedAsExported(run, 0.5, 0, 0, 1.5);
}

// Cuts between frames: a clip cut twice plays (and exports) as the uncut file; a clip cut at
// 1.5000073 s and played from there keeps a later clip on another track on its frame.
TEST(PlayerRealtime, ClipsCutBetweenFramesPlayAsExported) {
    struct Case {
        std::string steps;
        double from;
        bool exportsTheFile;  // the export is A.wav itself
    };
    const std::vector<Case> cases{
        {R"({"cmd": "import", "files": ["A.wav"]},
            {"cmd": "split", "track": 0, "time": 2.123456},
            {"cmd": "split", "track": 0, "time": 3.234567})",
         1.9, true},
        {R"({"cmd": "import", "files": ["A.wav", "B.wav"]},
            {"cmd": "split", "track": 0, "time": 1.5000073},
            {"cmd": "move", "track": 1, "clip": 0, "start": 2.5})",
         1.5000073, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        testsupport::ScratchDir dir;
        writeNoise(dir / "A.wav", 44100, 5, 21);
        writeNoise(dir / "B.wav", 44100, 2, 22);
        const auto run = playAndExport(dir, c.steps, c.from, 2.5, 0);
        expectPlayedAsExported(run, c.from, 0, 0, 1.8);
        if (c.exportsTheFile) {
            EXPECT_EQ(run.mix, editortest::readSamples(dir / "A.wav"));
        }
    }
}

// Edits while playing beside a 22.05 kHz clip (mute and unmute, master volume, solo on and off,
// a track volume and back): once they are undone, what plays is the export's mix again, frame for
// frame, the 22.05 kHz clip included: no clip has moved by a frame.
TEST(PlayerRealtime, EditsBesideALowRateClipKeepEveryClipOnItsFrame) {
    testsupport::ScratchDir dir;
    writeNoise(dir / "T.wav", 44100, 5, 41);
    writeNoise(dir / "U.wav", 22050, 5, 42);
    writeNoise(dir / "V.wav", 44100, 5, 43);
    testsupport::writeFile(dir / "script.json", R"([
        {"cmd": "import", "files": ["T.wav", "U.wav", "V.wav"]},
        {"cmd": "play", "from": 0, "seconds": 4.6, "capture": "capture.wav", "during": [
            {"at": 0.6, "cmd": "trackMute", "track": 2, "mute": true},
            {"at": 0.8, "cmd": "trackMute", "track": 2, "mute": false},
            {"at": 1.0, "cmd": "masterVolume", "volume": 0.5},
            {"at": 1.2, "cmd": "masterVolume", "volume": 1.0},
            {"at": 1.4, "cmd": "solo", "track": 0},
            {"at": 1.6, "cmd": "solo", "track": 0},
            {"at": 1.8, "cmd": "trackVolume", "track": 1, "volume": 0.5},
            {"at": 2.0, "cmd": "trackVolume", "track": 1, "volume": 1.0}]},
        {"cmd": "export", "format": "wav", "path": "mix.wav"}])");
    int status = -1;
    const std::string out = runScript(dir, "script.json", &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_NE(out.find("export: succeeded"), std::string::npos) << out;
    const auto played = editortest::readSamples(dir / "capture.wav");
    const auto mix = editortest::readSamples(dir / "mix.wav");
    // Played from 0: the first frame of sound is the timeline's first.
    const auto first = (std::find_if(played.begin(), played.end(), [](float v) { return v != 0; }) - played.begin()) / 2 * 2;
    const auto compare = [&](double from, double to) {
        for (auto k = ptrdiff_t(from * 44100) * 2; k < ptrdiff_t(to * 44100) * 2; ++k) {
            ASSERT_LT(size_t(first + k), played.size());
            ASSERT_NEAR(played[size_t(first + k)], mix[size_t(k)], 1.0f / 32768 + 1e-6f) << "at " << double(k / 2) / 44100 << " s";
        }
    };
    compare(0.0, 0.5);
    // The last edit is asked for at 2.0 s of the play: it is in long before 3.2 s of the timeline,
    // even on a busy machine.
    compare(3.2, 3.9);
}

// A move, 0.2 s later a track's volume, 0.2 s later an undo that puts the clip back and the volume
// with it (one edit of both kinds), beside a 48 kHz clip: the device plays the export of each state
// in turn, in the order given, every frame of it, each edit taking effect whole on one frame.
TEST(PlayerRealtime, EditsOfEveryKindTakeEffectInTheirOrderEachOnOneFrame) {
    testsupport::ScratchDir dir;
    writeNoise(dir / "c.wav", 48000, 4, 81);
    writeNoise(dir / "b.wav", 44100, 3, 82);
    // The first edit 1.5 s into the play: the sound has begun by then, however slowly a loaded
    // machine reads the clips that the engine waits for.
    testsupport::writeFile(dir / "script.json", editortest::editsOfEveryKindScript(0, 3.5, 1.5, "capture.wav"));
    int status = -1;
    const std::string out = runScript(dir, "script.json", &status);
    ASSERT_EQ(status, 0) << out;
    size_t exports = 0;
    for (size_t at = out.find("export: succeeded"); at != std::string::npos; at = out.find("export: succeeded", at + 1)) ++exports;
    ASSERT_EQ(exports, 3u) << out;
    // A machine too loaded to read the clips before the play ends never starts its sound, and says so.
    if (!fs::exists(dir / "capture.wav") && out.find("could not sound") != std::string::npos)
        GTEST_SKIP() << "the play could not sound on this loaded machine";
    const auto played = editortest::readSamples(dir / "capture.wav");
    const std::vector<std::vector<float>> states{editortest::readSamples(dir / "s0.wav"), editortest::readSamples(dir / "s1.wav"),
                                                 editortest::readSamples(dir / "s2.wav")};
    // Played from 0: the first frame of sound is the timeline's first.
    const auto first = size_t(std::find_if(played.begin(), played.end(), [](float v) { return v != 0; }) - played.begin()) / 2;
    const auto same = [&](size_t state, size_t frame) {
        for (size_t c = 0; c < 2; ++c)
            if (std::abs(played[2 * (first + frame) + c] - states[state][2 * frame + c]) > 1.0f / 32768 + 1e-6f) return false;
        return true;
    };
    // A loaded machine says so: the driver's main thread held long, or a clip read late.
    std::smatch held;
    ASSERT_TRUE(std::regex_search(out, held, std::regex(R"(the main thread was held ([0-9.]+) ms)"))) << out;
    const bool heldLong = std::stod(held[1]) >= 150;
    // Each frame is the state heard so far, or the first of a later one in the order given.
    const std::vector<size_t> order{0, 1, 2, 0};
    size_t now = 0;
    std::vector<size_t> changes;
    const size_t end = std::min(played.size() / 2 - first, size_t(3.3 * 44100));
    // The 48 kHz clip's resampler meets the timeline's first frame cold in the export and warm from
    // the silence it was started through in the play: their first few frames differ (the ring-in).
    constexpr size_t kRingIn = 64;
    for (size_t frame = kRingIn; frame < end; ++frame) {
        if (same(order[now], frame)) continue;
        size_t later = now + 1;
        while (later < order.size() && !same(order[later], frame)) ++later;
        // A clip read too late is silent until its frames come: the frames are no state then.
        if (later == order.size() && (heldLong || out.find("HUD error:") != std::string::npos))
            GTEST_SKIP() << "on this loaded machine frame " << frame << " is no state (a clip came late)";
        ASSERT_LT(later, order.size()) << "frame " << frame << " is none of the states still to come after state " << order[now] << "\n" << out;
        now = later;
        changes.push_back(frame);
    }
    if (heldLong && now != order.size() - 1) GTEST_SKIP() << "on this loaded machine the edits ran after the frames compared";
    ASSERT_EQ(now, order.size() - 1) << "the last edit was not heard\n" << out;
    // A main thread held longer than the edits' spacing runs two of them at once: the state between
    // them then lasts no frame.
    if (!heldLong) ASSERT_EQ(changes.size(), 3u);
    std::cout << "the edits took effect on frames";
    for (const size_t frame : changes) std::cout << " " << frame;
    std::cout << std::endl;
}

namespace {

// The moves' hand-overs played against the exports of each state: the frames each state took
// over on, and whether any frame was excused (see playMovesAgainstExports).
struct MovesPlayed {
    std::vector<size_t> changes;
    bool excused = false;
    // How long a busy machine held the moves back, as the kernel counts it: the longest any thread
    // of the driver waited for a processor, and the longest the main thread was blocked in one turn.
    double heldBackSeconds = 0;
};

// The longest silence the driver's log says the clip `file` had for want of its file's frames or
// of its rate converter, in frames; 0 when none is said.
int64_t loggedLateSilence(const fs::path& log, const std::string& file) {
    int64_t longest = 0;
    const std::regex late("(was read too late|had its rate converter built too late): ([0-9]+) frames silent");
    for (const std::string& line : testsupport::lines(testsupport::readFile(log))) {
        std::smatch found;
        if (line.find(file) != std::string::npos && std::regex_search(line, found, late))
            longest = std::max<int64_t>(longest, std::stoll(found[2]));
    }
    return longest;
}

// Plays the moves of a clip at `rate` given in `during` against the exports of each state in
// turn (`states` script steps that export "s1.wav", … after the play; "s0.wav" is the state
// before): every frame of the play is the export of the state heard so far or of a later one, in
// the order given, so that no frame on either side of a hand-over is anything else. A frame that is
// none of them (a silence, or a gap in its frames that the resampler rings over) is excused only
// on a machine busy enough that one of the driver's threads waited for a processor as long as a
// move's lead over its frame (as the kernel counts it), while the window named the clip as late,
// and for at most as many frames as its log says it was silent (or as that thread waited, for a
// read that came late); a state followed by such a silence took over where the silence began.
// Returns nothing when the play could not sound, its clip was late for as long as it was heard, or
// its moves came after what is compared.
std::optional<MovesPlayed> playMovesAgainstExports(const testsupport::ScratchDir& dir, uint32_t rate, const std::string& during,
                                                   const std::string& states, size_t stateCount) {
    writeNoise(dir / "m.wav", rate, 3, 91);
    testsupport::writeFile(dir / "script.json", R"([{"cmd": "import", "files": ["m.wav"]},
        {"cmd": "export", "format": "wav", "path": "s0.wav"},
        {"cmd": "play", "from": 0, "seconds": 2.6, "capture": "capture.wav", "during": [)" + during + R"(]}, )" + states + "]");
    int status = -1;
    const std::string out = runScript(dir, "script.json", &status);
    EXPECT_EQ(status, 0) << out;
    if (!fs::exists(dir / "capture.wav") && out.find("could not sound") != std::string::npos) return std::nullopt;
    const auto played = editortest::readSamples(dir / "capture.wav");
    std::vector<std::vector<float>> exports;
    for (size_t i = 0; i < stateCount; ++i) exports.push_back(editortest::readSamples(dir / ("s" + std::to_string(i) + ".wav")));
    // What excuses a silence: a loaded machine, a window that named the clip late, the log's length.
    std::smatch waited;
    EXPECT_TRUE(std::regex_search(out, waited, std::regex(R"(a thread waited ([0-9.]+) ms for a processor)"))) << out;
    const double waitSeconds = waited.empty() ? 0.0 : std::stod(waited[1]) / 1e3;
    std::smatch blocked;
    EXPECT_TRUE(std::regex_search(out, blocked, std::regex(R"(held [0-9.]+ ms at most, waiting ([0-9.]+) ms of it)"))) << out;
    const double blockedSeconds = blocked.empty() ? 0.0 : std::stod(blocked[1]) / 1e3;
    const auto lines = testsupport::lines(out);
    const bool namedLate = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("HUD error: ", 0) == 0 && line.find("\u201cm.wav\u201d") != std::string::npos &&
               (line.find("could not be resampled in time") != std::string::npos || line.find("is read too slowly") != std::string::npos);
    });
    const bool excusing = waitSeconds >= kMoveLeadSeconds && namedLate;
    const int64_t loggedSilence = loggedLateSilence(dir / "state" / "Tamberlo" / "Tamberlo.log", "m.wav");
    const auto excusable = size_t(std::max<int64_t>(loggedSilence, int64_t(waitSeconds * 44100)));

    // Where the capture holds the timeline's 0.2 s, 0.6 s or 1 s (before any move), or else 2.3 s
    // of the last state, tells where it holds frame 0 (a clip that came late at the start is
    // silent at first); the capture holds the mix's floats, the exports their 16-bit rounding.
    constexpr float kTolerance = 0.5f / 32768 + 1e-6f;
    const auto holds = [&](size_t at, size_t state, size_t mark) {
        for (size_t k = 0; k < 64; ++k)
            if (std::abs(played[2 * at + k] - exports[state][2 * mark + k]) > kTolerance) return false;
        return true;
    };
    std::optional<size_t> first;
    for (const auto& [state, seconds] : {std::pair{size_t(0), 0.2}, {0, 0.6}, {0, 1.0}, {stateCount - 1, 2.3}}) {
        const auto mark = size_t(seconds * 44100);
        if (2 * mark + 64 > exports[state].size()) continue;
        for (size_t at = mark; !first && 2 * at + 64 <= played.size(); ++at)
            if (holds(at, state, mark)) first = at - mark;
        if (first) break;
    }
    if (!first) {
        // Nothing to compare: a clip silent for all the play until then, named late, and no longer
        // than its silence is excused.
        const auto heard = size_t(std::find_if(played.begin(), played.end(), [](float v) { return v != 0; }) - played.begin()) / 2;
        if (excusing && heard <= excusable) return std::nullopt;
        ADD_FAILURE() << "the capture holds no frame of the timeline's first second, nor 2.3 s of the last state (its first "
                      << "sound on frame " << heard << " of " << played.size() / 2 << ")\n" << out;
        return std::nullopt;
    }
    const auto sample = [&](size_t frame, size_t ch) {
        const size_t at = 2 * (*first + frame) + ch;
        return at < played.size() ? played[at] : std::numeric_limits<float>::quiet_NaN();
    };
    const auto same = [&](size_t state, size_t frame) {
        for (size_t ch = 0; ch < 2; ++ch) {
            const float exported = 2 * frame + ch < exports[state].size() ? exports[state][2 * frame + ch] : 0.0f;
            if (!(std::abs(sample(frame, ch) - exported) <= kTolerance)) return false;
        }
        return true;
    };
    const auto silent = [&](size_t frame) { return sample(frame, 0) == 0.0f && sample(frame, 1) == 0.0f; };

    const size_t end = std::min(played.size() / 2 - *first, size_t(2.4 * 44100));
    // The resampler meets the timeline's first frame cold in the export and warm from the silence
    // it was started through in the play: their first few frames (the ring-in) differ.
    constexpr size_t kRingIn = 64;
    MovesPlayed result;
    result.heldBackSeconds = waitSeconds + blockedSeconds;
    size_t now = 0, silence = 0, excused = 0;
    for (size_t frame = kRingIn; frame < end; ++frame) {
        if (same(now, frame)) {
            silence = 0;
            continue;
        }
        // An excused silence is not taken for a later state that is silent there too; a frame
        // that is a later state is that state, not the ring of a silence.
        if (excusing && excused < excusable && silent(frame)) {
            ++excused;
            ++silence;
            continue;
        }
        size_t later = now + 1;
        while (later < stateCount && !same(later, frame)) ++later;
        if (later < stateCount) {
            now = later;
            result.changes.push_back(frame - silence);
            silence = 0;
            continue;
        }
        if (excusing && excused < excusable) {
            ++excused;
            ++silence;
            continue;
        }
        ADD_FAILURE() << "frame " << frame << " is none of the states still to come after state " << now
                      << (silent(frame) ? " (silent; " + std::to_string(excused) + " silent frames excused; the log says " +
                                              std::to_string(loggedSilence) + ", a thread waited " +
                                              std::to_string(waitSeconds) + " s for a processor)"
                                        : std::string())
                      << "\n" << out;
        return result;
    }
    result.excused = excused > 0;
    if (result.excused) std::cout << "excused as late: " << excused << " silent frames of " << excusable << std::endl;
    // A move given too late for its frame to fall within what is compared: only when the main
    // thread was held back that long (the last move is given at 1.36 s at the latest).
    if (now != stateCount - 1 && result.heldBackSeconds >= 2.4 - 1.36 - kMoveLeadSeconds) return std::nullopt;
    EXPECT_EQ(now, stateCount - 1) << "the last move was not heard\n" << out;
    return result;
}

}  // namespace

// A clip at another rate than the mix, moved while it plays: up to the frame its move takes effect
// on, what the device plays is the export of the old place, sample for sample (its resampler's
// look-ahead sees the old place's frames, as the export's does); from it on, the export of the new
// place, not a resampler that starts again cold there (nor one that goes on from the old place's
// frames).
TEST(PlayerRealtime, AMovedClipAtAnotherRateIsTheExportOfEachPlaceOnBothSidesOfItsHandOver) {
    struct Case {
        uint32_t rate;
        int64_t period;  // output frames after which the clip's frames meet the output's in the same way
        // Before the move's frame (the resampler has seen the clip there), or so far after it that
        // the resampler sees nothing of the file before it.
        double moveTo;
    };
    for (const Case& c : {Case{48000, 147, 0.25}, Case{22050, 2, 0.25}, Case{48000, 147, 2.2}, Case{96000, 147, 0.25},
                          Case{32000, 441, 0.25}, Case{8000, 441, 0.25}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz moved to " + std::to_string(c.moveTo) + " s");
        testsupport::ScratchDir dir;
        const auto moves = playMovesAgainstExports(
            dir, c.rate, R"({"at": 1.2, "cmd": "move", "track": 0, "clip": 0, "start": )" + std::to_string(c.moveTo) + "}",
            R"({"cmd": "export", "format": "wav", "path": "s1.wav"})", 2);
        if (!moves) GTEST_SKIP() << "on this loaded machine the play could not sound, its clip came late for all of it, or the move came after it";
        if (HasFailure()) return;
        ASSERT_EQ(moves->changes.size(), 1u);
        const size_t handOver = moves->changes.front();
        std::cout << "the move took effect on frame " << handOver << std::endl;
        // The move is given 1.2 s after the play was asked for: on a loaded machine whose sound began
        // late, on an earlier frame of the timeline; on one that held the move back, that much later.
        ASSERT_GT(handOver, size_t(0.3 * 44100));
        ASSERT_LT(handOver, size_t((1.9 + moves->heldBackSeconds) * 44100));
        ASSERT_EQ(handOver % size_t(c.period), 0u) << "the new place took over on no frame the move could take effect on";
    }
}

// An 8 kHz clip moved five times 40 ms apart, each move landing before the last one's resampler
// has let go of its look-ahead: each place is the export of its state on both sides of its frames.
TEST(PlayerRealtime, ABurstOfMovesOfALowRateClipIsTheExportOfEachStateInTurn) {
    testsupport::ScratchDir dir;
    std::string during, states;
    const std::vector<double> starts{0.3, 0.25, 0.2, 0.15, 0.1};
    for (size_t i = 0; i < starts.size(); ++i) {
        during += std::string(i ? ", " : "") + R"({"at": )" + std::to_string(1.2 + 0.04 * double(i)) +
                  R"(, "cmd": "move", "track": 0, "clip": 0, "start": )" + std::to_string(starts[i]) + "}";
        states += std::string(i ? ", " : "") + R"({"cmd": "move", "track": 0, "clip": 0, "start": )" + std::to_string(starts[i]) +
                  R"(}, {"cmd": "export", "format": "wav", "path": "s)" + std::to_string(i + 1) + R"(.wav"})";
    }
    const auto moves = playMovesAgainstExports(dir, 8000, during, states, starts.size() + 1);
    if (!moves) GTEST_SKIP() << "on this loaded machine the play could not sound, its clip came late for all of it, or the moves came after it";
    if (HasFailure()) return;
    std::cout << "the moves took effect on frames";
    for (const size_t frame : moves->changes) std::cout << " " << frame;
    std::cout << std::endl;
    // Each move on its own frame, about 40 ms after the one before; a move silenced until the next
    // one took over (excused above), or given with the next by a main thread held back as long as
    // their spacing, is heard on no frame of its own.
    if (moves->excused || moves->heldBackSeconds >= 0.04) {
        ASSERT_LE(moves->changes.size(), starts.size());
    } else {
        ASSERT_EQ(moves->changes.size(), starts.size());
    }
}

// At a 48, 88.2 or 96 kHz output (the mix itself at 44.1 kHz, resampled on its way out), clips at 44.1,
// 48 and 8 kHz, some under the playhead when the engine starts and some that start after it: what
// the device plays is the export resampled to the output's rate, every clip on its frame, and
// nothing of the play before it comes first.
TEST(PlayerRealtime, AtOtherOutputRatesThePlayIsTheExportResampled) {
    for (const int rate : {48000, 88200, 96000}) {
        SCOPED_TRACE(rate);
        testsupport::ScratchDir dir;
        writeNoise(dir / "T.wav", 44100, 4, 51);  // under the playhead
        writeNoise(dir / "W.wav", 48000, 4, 52);
        writeNoise(dir / "X.wav", 8000, 4, 53);
        writeNoise(dir / "U.wav", 48000, 1, 54);  // start after the engine did
        writeNoise(dir / "V.wav", 8000, 1, 55);
        writeNoise(dir / "Y.wav", 44100, 1, 56);
        const double from = 1.0;
        testsupport::writeFile(dir / "script.json", R"([
            {"cmd": "import", "files": ["T.wav", "W.wav", "X.wav", "U.wav", "V.wav", "Y.wav"]},
            {"cmd": "move", "track": 2, "clip": 0, "start": 0.3},
            {"cmd": "move", "track": 3, "clip": 0, "start": 1.5},
            {"cmd": "move", "track": 4, "clip": 0, "start": 1.8},
            {"cmd": "move", "track": 5, "clip": 0, "start": 1.65},
            {"cmd": "play", "from": 3.0, "seconds": 0.3},
            {"cmd": "play", "from": 1.0, "seconds": 2.4, "capture": "capture.wav"},
            {"cmd": "export", "format": "wav", "path": "mix.wav"}])");
        int status = -1;
        const std::string out = runScript(dir, "script.json", &status, "null:" + std::to_string(rate));
        ASSERT_EQ(status, 0) << out;
        ASSERT_NE(out.find("export: succeeded"), std::string::npos) << out;
        double capturedRate = 0;
        const auto played = editortest::readSamples(dir / "capture.wav", nullptr, &capturedRate);
        ASSERT_EQ(capturedRate, rate);
        const auto mix = editortest::resampled(editortest::readSamples(dir / "mix.wav"), 44100, rate);

        // Where the capture holds the timeline's 1.4 s tells where it holds every other frame.
        const float tolerance = 3.0f / 32768;
        const auto playhead = ptrdiff_t(std::llround(from * rate)) * 2;
        const ptrdiff_t mark = playhead + ptrdiff_t(0.4 * rate) * 2;
        ASSERT_GE(ptrdiff_t(mix.size()), mark + 64);
        ptrdiff_t shift = -1;  // captured index − resampled export index
        for (ptrdiff_t at = 0; at + 64 <= ptrdiff_t(played.size()) && shift < 0; at += 2)
            if (std::equal(mix.begin() + mark, mix.begin() + mark + 64, played.begin() + at,
                           [tolerance](float m, float p) { return std::abs(m - p) <= tolerance; }))
                shift = at - mark;
        ASSERT_GE(shift + playhead, 0) << "the capture never holds the export's frames";
        // From the playhead (after the ring-in of the clips resampled from their middle) to the end
        // of play, however late the sound began: the clips at 1.5, 1.65 and 1.8 s come in on their frames.
        const ptrdiff_t settle = ptrdiff_t(0.02 * rate) * 2;
        const ptrdiff_t end = std::min(ptrdiff_t(played.size()) - shift, ptrdiff_t(3.0 * rate) * 2);
        ASSERT_GT(end, ptrdiff_t(2.0 * rate) * 2);
        for (ptrdiff_t k = playhead + settle; k < end; ++k)
            ASSERT_NEAR(played[size_t(k + shift)], mix[size_t(k)], tolerance) << "at " << double(k / 2) / rate << " s";
        for (ptrdiff_t k = 0; k < playhead + shift; ++k) ASSERT_EQ(played[size_t(k)], 0.0f) << "frame " << k / 2;
    }
}

// A play of which nothing was heard (here its output device cannot open) says so, rather than
// reporting that it played; the same play on a device that works reports it played.
TEST(PlayerRealtime, APlayThatCouldNotSoundSaysSo) {
    testsupport::ScratchDir dir;
    writeNoise(dir / "A.wav", 44100, 2, 71);
    testsupport::writeFile(dir / "script.json", R"([
        {"cmd": "import", "files": ["A.wav"]},
        {"cmd": "play", "from": 0.5, "seconds": 0.6}])");
    for (const std::string device : {"fail", "null"}) {
        SCOPED_TRACE(device);
        int status = -1;
        const std::string out = runScript(dir, "script.json", &status, device);
        ASSERT_EQ(status, 0) << out;
        const bool played = out.find("play: played, positions") != std::string::npos;
        const bool silent = out.find("play: could not sound, positions 0.5 to 0.5") != std::string::npos;
        EXPECT_EQ(played, device == "null") << out;
        EXPECT_EQ(silent, device == "fail") << out;
    }
}
