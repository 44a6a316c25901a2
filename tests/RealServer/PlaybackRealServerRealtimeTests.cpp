// Playback through a real sound server: a private PulseAudio server with a null sink, the editor's
// script driver playing through ALSA's default device as on a desktop, and the sink's monitor
// recorded. What the server played must be the export, before and after edits while playing; a
// stop and the next play must neither skip nor repeat what was in the device's buffer; the playhead
// shows what is heard; a server that goes away, or is not there, is reported.
#include "RealServer/HeardSound.h"
#include "RealServer/PipeWireServer.h"
#include "TamberloMac/EditorFixtures.h"
#include "main/TestSupport.h"
#include "support/PulseServer.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using realserver::Frames;
using testsupport::ChildProcess;
using testsupport::PulseServer;

namespace {

constexpr double kRate = PulseServer::kRate;
// A 16-bit export holds the float mix rounded: the recording may differ by that.
constexpr float kTolerance = 1.0f / 32768 + 1e-6f;
// Frames of a 48 kHz clip started in its middle that its rate converter needs to equal the export.
constexpr size_t kSettle = 128;
// How far a stop and the next play may be from the frame last heard, in frames.
constexpr double kStopFrames = 256;

// Stereo noise, different for every seed: 16-bit samples from -6000 to 6000, never 0.
void writeNoise(const fs::path& path, uint32_t rate, double seconds, uint32_t seed) {
    uint32_t state = seed * 747796405u + 2891336453u;
    editortest::writeWav16(path, rate, 2, uint32_t(seconds * rate), [&state](uint32_t, uint16_t) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const int value = int(state % 12000) - 6000;
        return int16_t(value >= 0 ? value + 1 : value);
    });
}

std::vector<double> readPositions(const fs::path& path) {
    std::vector<double> positions;
    std::ifstream in(path);
    for (double p; in >> p;) positions.push_back(p);
    return positions;
}

// Every playhead position reported lies on the project, from 0 to its end.
void expectOnTheProject(const fs::path& positionsFile, double end) {
    const auto positions = readPositions(positionsFile);
    EXPECT_FALSE(positions.empty()) << positionsFile;
    for (size_t i = 0; i < positions.size(); ++i)
        ASSERT_TRUE(positions[i] >= 0 && positions[i] <= end)
            << "report " << i << " of " << positionsFile.filename() << " at " << positions[i] << " s, the project ends at " << end;
}

// The last playhead position of each play in the driver's output (one that was heard, or one that
// could not sound), and whether it stopped by itself.
struct PlayLine {
    double last = 0;
    bool stoppedByItself = false;
};
std::vector<PlayLine> playLines(const std::string& out) {
    std::vector<PlayLine> lines;
    const std::regex line(R"(play: (?:played|could not sound), positions [0-9.e+-]+ to ([0-9.e+-]+)(, stopped by itself)?)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        lines.push_back({std::stod((*it)[1]), (*it)[2].matched});
    return lines;
}

// The frames a recording of play `play` (of the driver's output) compared: all that the play says
// was heard (from `from` to where it stopped, but for a converter's ring-in and a cycle at its
// end), and at least a second. A server that ran dry (a busy machine kept the play from it) played
// silence the play may count as heard in part: its dropouts are not asked for.
void expectAllHeardCompared(const realserver::Hearing& hearing, const std::string& out, size_t play, double from,
                            double rate) {
    const auto plays = playLines(out);
    ASSERT_GT(plays.size(), play) << out;
    const double heard = plays[play].last - from;
    EXPECT_GE(heard, 1.0) << "play " << play << " was hardly heard\n" << out;
    size_t dropped = 0;
    for (const auto& stretch : hearing.stretches) dropped += stretch.dropped;
    EXPECT_GE(double(hearing.comparedFrames), (heard - 0.05) * rate - double(dropped)) << hearing.summary() << "\n" << out;
}

// How long the driver's main thread went without taking events in a play, at most, and how long of
// that it waited (neither running nor ready to run: on a device, a lock, a disk), in ms.
struct Hold {
    double held = 0;
    double waited = 0;
};
std::vector<Hold> mainThreadHolds(const std::string& out) {
    std::vector<Hold> holds;
    const std::regex line(R"(play: the main thread was held ([0-9.e+-]+) ms at most, waiting ([0-9.e+-]+) ms of it)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        holds.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
    return holds;
}

// The most the driver's main thread may wait in a play, a stop or anything else, in ms. (What a
// busy machine adds by keeping it from a processor is not waiting on the device: it is printed.)
constexpr double kMostHold = 50;
// How soon a sound server that stopped answering is named in the window, in seconds: the watchdog
// gives its verdict after 1.5 s without a cycle, counted from the start, which a play makes once it
// has waited (at most 0.5 s) for its device's rate and its first clips.
constexpr double kToldWithin = 2.5;
// The most music a sound server's pause that ends may lose, in frames (50 ms).
constexpr int64_t kMostLost = int64_t(0.05 * kRate);

// The "HUD error" lines of a part of the driver's output.
std::vector<std::string> errorLines(const std::string& out) {
    std::vector<std::string> errors;
    for (const auto& line : testsupport::lines(out))
        if (line.rfind("HUD error:", 0) == 0) errors.push_back(line);
    return errors;
}

class RealServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = PulseServer::unavailable()) GTEST_SKIP() << *why;
        server_.emplace(dir_.path());
    }

    // Starts the driver on `steps` (a JSON list) in the test's folder, as a client of the server.
    std::unique_ptr<ChildProcess> startEditor(const std::string& steps) {
        testsupport::writeFile(dir_ / "script.json", steps);
        auto environment = server_->clientEnvironment();
        environment.push_back("TAMBERLO_LOG_STDERR=1");
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{testsupport::toolPath("tamberlo-script").string(), "script.json"}, environment,
            dir_.path(), dir_ / "editor.txt");
    }

    // Plays `steps` while the server's monitor is recorded into `recording`; returns the driver's output.
    std::string playRecorded(const std::string& steps, const fs::path& recording) {
        server_->start();
        server_->startRecording(recording);
        auto editor = startEditor(steps);
        const int status = editor->wait(300);
        server_->stopRecording();
        const std::string out = editor->output();
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    Frames mix(const std::string& name) { return editortest::readSamples(dir_ / name); }

    // Waits (up to a minute) until a recording holds sound.
    static bool soundReached(const fs::path& recording) {
        return testsupport::spinUntil(
            [&] {
                const Frames heard = testsupport::readFloats(recording);
                return std::any_of(heard.begin(), heard.end(), [](float v) { return v != 0; });
            },
            60);
    }

    testsupport::ScratchDir dir_;
    std::optional<PulseServer> server_;
};

// The parameter: the clip's rate.
class RealServerPlain : public RealServer, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RealServerPlain, APlayIsTheExportAfterOneLag) {
    writeNoise(dir_ / "clip.wav", GetParam(), 4.0, 1);
    const std::string out = playRecorded(
        R"([{"cmd": "import", "files": ["clip.wav"]},
            {"cmd": "play", "from": 0.5, "seconds": 3.0},
            {"cmd": "export", "format": "wav", "path": "mix.wav"}])",
        dir_ / "heard.raw");
    ASSERT_NE(out.find("export: succeeded"), std::string::npos) << out;
    const auto hearing = realserver::compare(testsupport::readFloats(dir_ / "heard.raw"), {mix("mix.wav")},
                                             size_t(0.5 * kRate), kTolerance, GetParam() == 44100 ? 0 : kSettle);
    std::cout << hearing.summary() << std::endl;
    EXPECT_EQ(hearing.mismatchedBlocks, 0u) << hearing.summary();
    EXPECT_GE(double(hearing.comparedFrames), 2.0 * kRate) << hearing.summary();
    // The first frame heard is the playhead's (a converter's ring-in may hold zeros before it).
    ASSERT_FALSE(hearing.stretches.empty());
    const auto& first = hearing.stretches.front();
    EXPECT_NEAR(double(ptrdiff_t(first.begin) - first.lag), 0.5 * kRate, GetParam() == 44100 ? 0 : kSettle)
        << hearing.summary();
}

INSTANTIATE_TEST_SUITE_P(Rates, RealServerPlain, ::testing::Values(44100u, 48000u),
                         [](const auto& info) { return std::to_string(info.param); });

// Mutes, unmutes and master-volume changes while two clips play (one at 44.1 kHz, one at 48 kHz),
// one of them in the first moments of the play: every block heard is the export of the state at
// that moment, at the one lag of its stretch; only the blocks in which an edit took effect match
// none.
TEST_F(RealServer, EditsWhilePlayingKeepEveryClipOnItsFrame) {
    writeNoise(dir_ / "a.wav", 44100, 5.0, 2);
    writeNoise(dir_ / "b.wav", 48000, 5.0, 3);
    const std::string out = playRecorded(
        R"([{"cmd": "import", "files": ["a.wav"]}, {"cmd": "import", "files": ["b.wav"]},
            {"cmd": "play", "from": 0.25, "seconds": 3.6, "during": [
              {"at": 0.05, "cmd": "trackMute", "track": 1, "mute": true},
              {"at": 0.8, "cmd": "trackMute", "track": 1, "mute": false},
              {"at": 1.4, "cmd": "masterVolume", "volume": 0.5},
              {"at": 2.0, "cmd": "masterVolume", "volume": 1.0},
              {"at": 2.6, "cmd": "trackMute", "track": 1, "mute": true}]},
            {"cmd": "export", "format": "wav", "path": "muted.wav"},
            {"cmd": "trackMute", "track": 1, "mute": false},
            {"cmd": "export", "format": "wav", "path": "both.wav"}])",
        dir_ / "heard.raw");
    ASSERT_EQ(playLines(out).size(), 1u) << out;
    // The master volume is the playback's gain on the whole mix; an export leaves it out.
    const Frames both = mix("both.wav");
    Frames half = both;
    for (float& sample : half) sample *= 0.5f;
    const auto hearing = realserver::compare(testsupport::readFloats(dir_ / "heard.raw"), {both, mix("muted.wav"), half},
                                             size_t(0.25 * kRate), kTolerance, kSettle);
    std::cout << hearing.summary() << std::endl;
    // Both, muted, both, half, both, muted; the first may be over before the first frame is heard.
    std::vector<size_t> heard = hearing.mixes;
    if (!heard.empty() && heard.front() == 0) heard.erase(heard.begin());
    EXPECT_EQ(heard, (std::vector<size_t>{1, 0, 2, 0, 1})) << hearing.summary();
    // An edit takes effect within one block, or across the border of two.
    EXPECT_LE(hearing.mismatchedBlocks, 2u * 5) << hearing.summary();
    EXPECT_GE(double(hearing.comparedFrames), 3.0 * kRate) << hearing.summary();
}

// A move, 0.2 s later a track's volume, 0.2 s later an undo that puts the clip back and the volume
// with it (one edit of both kinds), beside a 48 kHz clip: the server plays the export of each state
// in the order given, however far ahead of the sound the device is rendered; only the blocks in
// which an edit took effect match none.
TEST_F(RealServer, EditsOfEveryKindAreHeardInTheirOrder) {
    writeNoise(dir_ / "c.wav", 48000, 5.0, 4);
    writeNoise(dir_ / "b.wav", 44100, 3.0, 5);
    const std::string out = playRecorded(editortest::editsOfEveryKindScript(0.25, 3.5, 0.6), dir_ / "heard.raw");
    ASSERT_EQ(playLines(out).size(), 1u) << out;
    // Compared from half a second into the play, before the first edit: a loaded machine may bring
    // a clip in late at a play's start (and says so), which is not what this test is about.
    const auto hearing = realserver::compare(testsupport::readFloats(dir_ / "heard.raw"), {mix("s0.wav"), mix("s1.wav"), mix("s2.wav")},
                                             size_t(0.25 * kRate), kTolerance, size_t(0.5 * kRate));
    std::cout << hearing.summary() << std::endl;
    // The states in the order given, none again once the next was heard. A main thread held longer
    // than the edits' spacing (a loaded machine) runs two of them at once: the state between them
    // then lasts no frame.
    const std::vector<size_t> order{0, 1, 2, 0};
    size_t next = 0;
    for (const size_t heard : hearing.mixes) {
        while (next < order.size() && order[next] != heard) ++next;
        ASSERT_LT(next, order.size()) << "state " << heard << " out of order; " << hearing.summary();
    }
    const auto holds = mainThreadHolds(out);
    ASSERT_EQ(holds.size(), 1u) << out;
    if (holds.front().held < 150) EXPECT_EQ(hearing.mixes, order) << hearing.summary();
    else EXPECT_EQ(hearing.mixes.back(), 0u) << hearing.summary();
    EXPECT_LE(hearing.mismatchedBlocks, 2u * 3) << hearing.summary();
    // A loaded machine may start the sound late: most of the play is heard.
    EXPECT_GE(double(hearing.comparedFrames), 1.0 * kRate) << hearing.summary();
}

// A clip whose samples name their frame, played, stopped and played again three times: the
// playhead at each stop is the frame last heard, and the next play goes on with the next frame.
TEST_F(RealServer, AStopAndTheNextPlayGoOnFromTheFrameLastHeard) {
    constexpr double seconds = 20.0;
    editortest::writeWav16(dir_ / "named.wav", 44100, 2, uint32_t(seconds * kRate), realserver::frameCode);
    std::string steps = R"([{"cmd": "import", "files": ["named.wav"]})";
    for (int play = 0; play < 4; ++play)
        steps += std::string(R"(, {"cmd": "play", )") + (play == 0 ? R"("from": 0.0, )" : "") +
                 R"("seconds": 1.5, "positions": "positions)" + std::to_string(play) + R"(.txt"})";
    const std::string out = playRecorded(steps + "]", dir_ / "heard.raw");
    const auto plays = playLines(out);
    ASSERT_EQ(plays.size(), 4u) << out;
    for (int play = 0; play < 4; ++play) expectOnTheProject(dir_ / ("positions" + std::to_string(play) + ".txt"), seconds);

    const auto runs = realserver::namedRuns(testsupport::readFloats(dir_ / "heard.raw"));
    ASSERT_FALSE(runs.empty()) << "nothing heard\n" << out;
    std::ostringstream heard;
    for (const auto& run : runs) heard << " [" << run.first << "-" << run.last << " after " << run.silentBefore << "]";
    EXPECT_LE(double(runs.front().first), kStopFrames) << "the first play starts at frame 0; heard:" << heard.str();
    std::vector<double> stops;
    for (const auto& play : plays) stops.push_back(play.last * kRate);
    const auto joins = realserver::joinsOf(runs, stops, kStopFrames);
    for (const auto& fault : joins.faults) ADD_FAILURE() << fault << "; heard:" << heard.str();
    std::cout << runs.size() << " runs of sound, " << joins.dropouts << " dropout(s):" << heard.str() << "; stops at";
    for (const double stop : stops) std::cout << " " << std::llround(stop);
    std::cout << std::endl;
}

// The editor held still for 0.6 s in the middle of a play, as a machine too busy to run it would:
// the device runs dry and the sound stops, then goes on with the next frame; the playhead follows
// what is heard (it ends on the frame last heard), and the stop's log counts the underrun.
TEST_F(RealServer, AnUnderrunIsCountedAndThePlayheadFollowsTheSoundAcrossIt) {
    constexpr double seconds = 10.0;
    editortest::writeWav16(dir_ / "named.wav", 44100, 2, uint32_t(seconds * kRate), realserver::frameCode);
    server_->start();
    server_->startRecording(dir_ / "heard.raw");
    auto editor = startEditor(R"([{"cmd": "import", "files": ["named.wav"]},
                                  {"cmd": "play", "from": 0.0, "seconds": 4.0, "positions": "positions.txt"}])");
    ASSERT_TRUE(soundReached(dir_ / "heard.raw"))
        << editor->output() << server_->log();
    testsupport::spinUntil([] { return false; }, 1.0);
    editor->signal(SIGSTOP);
    testsupport::spinUntil([] { return false; }, 0.6);
    editor->signal(SIGCONT);
    ASSERT_EQ(editor->wait(120), 0) << editor->output();
    server_->stopRecording();
    const std::string out = editor->output();
    const auto plays = playLines(out);
    ASSERT_EQ(plays.size(), 1u) << out;
    expectOnTheProject(dir_ / "positions.txt", seconds);

    const auto runs = realserver::namedRuns(testsupport::readFloats(dir_ / "heard.raw"));
    ASSERT_FALSE(runs.empty()) << "nothing heard\n" << out;
    std::ostringstream heard;
    for (const auto& run : runs) heard << " [" << run.first << "-" << run.last << " after " << run.silentBefore << "]";
    const auto joins = realserver::joinsOf(runs, {plays[0].last * kRate}, kStopFrames);
    for (const auto& fault : joins.faults) ADD_FAILURE() << fault << "; heard:" << heard.str();
    EXPECT_GE(joins.dropouts, 1u) << "the held editor did not run the device dry; heard:" << heard.str();
    std::smatch counted;
    ASSERT_TRUE(std::regex_search(out, counted, std::regex(R"(underran ([0-9]+) times in this run)"))) << out;
    const size_t underruns = std::stoul(counted[1]);
    EXPECT_GE(underruns, 1u) << out;
    EXPECT_LE(underruns, joins.dropouts) << "underruns counted that were not heard; heard:" << heard.str();
    std::cout << underruns << " underrun(s) counted, " << joins.dropouts << " dropout(s) heard:" << heard.str()
              << "; the playhead stopped at " << std::llround(plays[0].last * kRate) << std::endl;
}

// The first moments of a play, many times: no playhead report before the output clock runs (a
// report of the machine's uptime), none outside the project. (The tests of stops and of a lost
// server check every report of their plays too.)
TEST_F(RealServer, NoPlayheadReportLeavesTheProject) {
    constexpr int kPlays = 20;
    writeNoise(dir_ / "clip.wav", 44100, 9.0, 4);
    std::string steps = R"([{"cmd": "import", "files": ["clip.wav"]})";
    for (int play = 0; play < kPlays; ++play)
        steps += R"(, {"cmd": "play", "from": 1.0, "seconds": 0.4, "positions": "positions)" + std::to_string(play) +
                 R"(.txt"})";
    const std::string out = playRecorded(steps + "]", dir_ / "heard.raw");
    ASSERT_EQ(playLines(out).size(), size_t(kPlays)) << out;
    for (int play = 0; play < kPlays; ++play) expectOnTheProject(dir_ / ("positions" + std::to_string(play) + ".txt"), 9.0);
}

// The server killed during a play: the play stops where the sound stopped and says why; the
// server started again, the next play of the same editor sounds as the export.
TEST_F(RealServer, AServerKilledDuringAPlayIsReportedAndTheNextPlayAfterItsReturnWorks) {
    writeNoise(dir_ / "clip.wav", 44100, 9.0, 5);
    server_->start();
    server_->startRecording(dir_ / "before.raw");
    auto editor = startEditor(
        R"([{"cmd": "import", "files": ["clip.wav"]},
            {"cmd": "play", "from": 0.0, "seconds": 5.0, "positions": "positions0.txt"},
            {"cmd": "waitInput"},
            {"cmd": "play", "from": 2.0, "seconds": 2.0, "positions": "positions1.txt"},
            {"cmd": "export", "format": "wav", "path": "mix.wav"}])");
    // One second after the sound reached the server, the server goes.
    ASSERT_TRUE(soundReached(dir_ / "before.raw"))
        << editor->output() << server_->log();
    testsupport::spinUntil([] { return false; }, 1.0);
    server_->kill();
    server_->stopRecording(0);
    ASSERT_TRUE(editor->waitForOutput("== step 3: waitInput", 120)) << editor->output();
    server_->start();
    server_->startRecording(dir_ / "after.raw");
    editor->writeLine("go");
    const int status = editor->wait(300);
    server_->stopRecording();
    const std::string out = editor->output();
    ASSERT_EQ(status, 0) << out;

    const auto plays = playLines(out);
    ASSERT_EQ(plays.size(), 2u) << out;
    // What reached the server before it went (the recorder may lose its last few milliseconds).
    const Frames before = testsupport::readFloats(dir_ / "before.raw");
    const auto hearing = realserver::compare(before, {mix("mix.wav")}, 0, kTolerance);
    ASSERT_FALSE(hearing.stretches.empty()) << out;
    const double heardUntil = double(hearing.stretches.back().end - hearing.stretches.back().lag) / kRate;
    EXPECT_TRUE(plays[0].stoppedByItself) << "the play went on without its device\n" << out;
    // The recorder loses what the server held for it when the server goes: more on a busy machine.
    EXPECT_GE(plays[0].last, heardUntil - 0.1) << "the playhead stopped before the sound\n" << out;
    EXPECT_LE(plays[0].last, heardUntil + 0.25) << "the playhead went on past the sound\n" << out;
    const std::string failedPlay = editortest::stepOutput(out, 2);
    const auto errors = errorLines(failedPlay);
    if (errors.empty())
        ADD_FAILURE() << "nothing shown when the device stopped\n" << failedPlay;
    else
        EXPECT_NE(errors.front().find("default"), std::string::npos) << "the device is named: " << errors.front();
    std::cout << "heard until " << heardUntil << " s, the playhead stopped at " << plays[0].last << " s; "
              << (errors.empty() ? "nothing shown" : errors.front()) << std::endl;
    expectOnTheProject(dir_ / "positions0.txt", 9.0);

    EXPECT_FALSE(plays[1].stoppedByItself) << out;
    EXPECT_TRUE(errorLines(editortest::stepOutput(out, 4)).empty()) << out;
    const auto after = realserver::compare(testsupport::readFloats(dir_ / "after.raw"), {mix("mix.wav")},
                                           size_t(2.0 * kRate), kTolerance);
    std::cout << "before the kill: " << hearing.summary() << "\nafter the restart: " << after.summary() << std::endl;
    EXPECT_EQ(after.mismatchedBlocks, 0u) << after.summary();
    EXPECT_GE(double(after.comparedFrames), 1.2 * kRate) << after.summary() << "\n" << out;
    expectOnTheProject(dir_ / "positions1.txt", 9.0);
}

// The server killed during a play and not started again: the play after it, and the one after
// that, name the server that went, in the desktop's language, never a rate the device would not
// play at.
TEST_F(RealServer, EveryPlayAfterTheServerWasKilledNamesTheServerInTheDesktopsLanguage) {
    writeNoise(dir_ / "clip.wav", 44100, 9.0, 8);
    server_->start();
    server_->startRecording(dir_ / "before.raw");
    testsupport::writeFile(dir_ / "script.json", R"([{"cmd": "import", "files": ["clip.wav"]},
            {"cmd": "play", "from": 0.0, "seconds": 5.0},
            {"cmd": "waitInput"},
            {"cmd": "play", "from": 1.0, "seconds": 1.0},
            {"cmd": "play", "from": 1.0, "seconds": 1.0}])");
    auto environment = server_->clientEnvironment();
    environment.push_back("TAMBERLO_LOG_STDERR=1");
    environment.push_back("LANGUAGE=zh_CN");
    ChildProcess editor({testsupport::toolPath("tamberlo-script").string(), "script.json"}, environment, dir_.path(),
                        dir_ / "editor.txt");
    ASSERT_TRUE(soundReached(dir_ / "before.raw")) << editor.output() << server_->log();
    server_->kill();
    server_->stopRecording(0);
    ASSERT_TRUE(editor.waitForOutput("== step 3: waitInput", 120)) << editor.output();
    editor.writeLine("go");
    ASSERT_EQ(editor.wait(300), 0) << editor.output();
    for (const int step : {4, 5}) {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto errors = errorLines(editortest::stepOutput(editor.output(), step));
        ASSERT_FALSE(errors.empty()) << editor.output();
        EXPECT_NE(errors.front().find("声音服务器没有运行"), std::string::npos) << errors.front();
        EXPECT_EQ(errors.front().find("Hz"), std::string::npos) << errors.front();
        std::cout << errors.front() << std::endl;
    }
}

namespace {
// A server held still failed the play of step `failedStep`: the window was told within 2.5 s that
// the device does not respond (`took` seconds after `since`), that play stopped by itself, the main
// thread never waited longer than kMostHold, and the next play (step `nextStep`), the server gone
// on, had no error and sounded as the export `mixed` in the recording `after`.
void expectNamedStoppedAndPlayedAgain(const std::string& out, int failedStep, int nextStep, bool told, double took,
                                      const char* since, const fs::path& after, const Frames& mixed) {
    const std::string failed = editortest::stepOutput(out, failedStep);
    EXPECT_TRUE(told) << failed;
    EXPECT_LE(took, kToldWithin) << "the window was told " << took << " s after " << since << "\n" << failed;
    const auto errors = errorLines(failed);
    ASSERT_FALSE(errors.empty()) << failed;
    EXPECT_NE(errors.front().find("The audio device \u201cdefault\u201d does not respond"), std::string::npos) << errors.front();
    const auto plays = playLines(out);
    ASSERT_EQ(plays.size(), 2u) << out;
    EXPECT_TRUE(plays[0].stoppedByItself) << "the play went on without its device\n" << failed;
    const auto holds = mainThreadHolds(out);
    ASSERT_EQ(holds.size(), 2u) << out;
    for (const Hold& hold : holds) EXPECT_LE(hold.waited, kMostHold) << out;

    EXPECT_FALSE(plays[1].stoppedByItself) << out;
    EXPECT_TRUE(errorLines(editortest::stepOutput(out, nextStep)).empty()) << out;
    const auto heard = realserver::compare(testsupport::readFloats(after), {mixed}, size_t(2.0 * kRate), kTolerance);
    std::cout << "told after " << took << " s: " << errors.front() << "; the playhead stopped at " << plays[0].last
              << " s; main thread held " << holds[0].held << " ms (waiting " << holds[0].waited << ") / " << holds[1].held
              << " ms (waiting " << holds[1].waited << "); after the server went on: " << heard.summary() << std::endl;
    EXPECT_EQ(heard.mismatchedBlocks, 0u) << heard.summary();
    EXPECT_GE(double(heard.comparedFrames), 1.2 * kRate) << heard.summary() << "\n" << out;
}
}  // namespace

// The server held still (as a sound server that stops answering) before a play: the play is
// refused in the window within 2 s ("does not respond") and stops, the main thread never waiting
// on the server; once the server goes on, the next play of the same editor sounds as the export.
TEST_F(RealServer, AServerThatStopsAnsweringBeforeAPlayIsNamedSoonAndTheNextPlayAfterItWorks) {
    writeNoise(dir_ / "clip.wav", 44100, 9.0, 7);
    server_->start();
    auto editor = startEditor(R"([{"cmd": "import", "files": ["clip.wav"]},
                                  {"cmd": "waitInput"},
                                  {"cmd": "play", "from": 0.0, "seconds": 3.0},
                                  {"cmd": "waitInput"},
                                  {"cmd": "play", "from": 2.0, "seconds": 2.0, "positions": "positions1.txt"},
                                  {"cmd": "export", "format": "wav", "path": "mix.wav"}])");
    ASSERT_TRUE(editor->waitForOutput("== step 2: waitInput", 120)) << editor->output();
    server_->freeze();
    const auto asked = std::chrono::steady_clock::now();
    editor->writeLine("go");
    const bool told = editor->waitForOutput("does not respond", 20);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
    const bool waited = editor->waitForOutput("== step 4: waitInput", 120);
    server_->thaw();
    ASSERT_TRUE(waited) << editor->output();
    server_->startRecording(dir_ / "after.raw");
    editor->writeLine("go");
    const int status = editor->wait(300);
    server_->stopRecording();
    const std::string out = editor->output();
    ASSERT_EQ(status, 0) << out;

    expectNamedStoppedAndPlayedAgain(out, 3, 5, told, took.count(), "the play", dir_ / "after.raw", mix("mix.wav"));
    expectOnTheProject(dir_ / "positions1.txt", 9.0);
}

// The server held still in the middle of a play and for good: the window is told within 2 s and
// the play stops; its stop, with the server still held, does not wait for it; the server gone on,
// the next play sounds as the export.
TEST_F(RealServer, AServerThatStopsAnsweringDuringAPlayIsNamedSoonAndNothingWaitsForIt) {
    writeNoise(dir_ / "clip.wav", 44100, 9.0, 8);
    server_->start();
    server_->startRecording(dir_ / "before.raw");
    auto editor = startEditor(R"([{"cmd": "import", "files": ["clip.wav"]},
                                  {"cmd": "play", "from": 0.0, "seconds": 5.0, "positions": "positions0.txt"},
                                  {"cmd": "waitInput"},
                                  {"cmd": "play", "from": 2.0, "seconds": 2.0, "positions": "positions1.txt"},
                                  {"cmd": "export", "format": "wav", "path": "mix.wav"}])");
    ASSERT_TRUE(soundReached(dir_ / "before.raw")) << editor->output() << server_->log();
    testsupport::spinUntil([] { return false; }, 1.0);
    server_->freeze();
    const auto paused = std::chrono::steady_clock::now();
    const bool told = editor->waitForOutput("does not respond", 20);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - paused;
    const bool waited = editor->waitForOutput("== step 3: waitInput", 120);
    server_->thaw();
    server_->stopRecording(0);
    ASSERT_TRUE(waited) << editor->output();
    server_->startRecording(dir_ / "after.raw");
    editor->writeLine("go");
    const int status = editor->wait(300);
    server_->stopRecording();
    const std::string out = editor->output();
    ASSERT_EQ(status, 0) << out;

    expectNamedStoppedAndPlayedAgain(out, 2, 4, told, took.count(), "the pause", dir_ / "after.raw", mix("mix.wav"));
    expectOnTheProject(dir_ / "positions0.txt", 9.0);
    expectOnTheProject(dir_ / "positions1.txt", 9.0);
}

// The server held still for half a second in the middle of a play, then going on: no failure, the
// play goes on with the first frame not heard (at most 50 ms of music lost, none played twice),
// and the main thread is never held.
TEST_F(RealServer, AServerThatStallsAndComesBackGoesOnWithTheFirstFrameNotHeard) {
    constexpr double seconds = 10.0;
    editortest::writeWav16(dir_ / "named.wav", 44100, 2, uint32_t(seconds * kRate), realserver::frameCode);
    server_->start();
    server_->startRecording(dir_ / "heard.raw");
    auto editor = startEditor(R"([{"cmd": "import", "files": ["named.wav"]},
                                  {"cmd": "play", "from": 0.0, "seconds": 4.0, "positions": "positions.txt"}])");
    ASSERT_TRUE(soundReached(dir_ / "heard.raw")) << editor->output() << server_->log();
    testsupport::spinUntil([] { return false; }, 1.0);
    server_->freeze();
    testsupport::spinUntil([] { return false; }, 0.5);
    server_->thaw();
    ASSERT_EQ(editor->wait(120), 0) << editor->output();
    server_->stopRecording();
    const std::string out = editor->output();
    const auto plays = playLines(out);
    ASSERT_EQ(plays.size(), 1u) << out;
    EXPECT_FALSE(plays[0].stoppedByItself) << out;
    EXPECT_TRUE(errorLines(out).empty()) << out;
    const auto holds = mainThreadHolds(out);
    ASSERT_EQ(holds.size(), 1u) << out;
    EXPECT_LE(holds[0].waited, kMostHold) << out;
    expectOnTheProject(dir_ / "positions.txt", seconds);

    const auto runs = realserver::namedRuns(testsupport::readFloats(dir_ / "heard.raw"));
    ASSERT_FALSE(runs.empty()) << "nothing heard\n" << out;
    std::ostringstream heard;
    for (const auto& run : runs) heard << " [" << run.first << "-" << run.last << " after " << run.silentBefore << "]";
    for (size_t r = 1; r < runs.size(); ++r) {
        const int64_t lost = int64_t(runs[r].first) - int64_t(runs[r - 1].last) - 1;
        EXPECT_GE(lost, 0) << "frames played twice; heard:" << heard.str();
        EXPECT_LE(lost, kMostLost) << "music lost across the pause; heard:" << heard.str();
    }
    EXPECT_GE(double(runs.back().last), 3.0 * kRate) << "the play did not go on; heard:" << heard.str();
    std::cout << "heard:" << heard.str() << "; the playhead stopped at " << std::llround(plays[0].last * kRate)
              << "; main thread held " << holds[0].held << " ms (waiting " << holds[0].waited << ")" << std::endl;
}

// `sonora-tool devices` with the server held still: it says so within its bounded wait instead of
// waiting for the server; with the server going on, it lists the server's device.
TEST_F(RealServer, TheDeviceListSaysWhenTheServerDoesNotRespond) {
    server_->start();
    server_->freeze();
    const auto asked = std::chrono::steady_clock::now();
    ChildProcess held({testsupport::toolPath("sonora-tool").string(), "devices"}, server_->clientEnvironment(),
                      dir_.path(), dir_ / "held.txt");
    const int heldStatus = held.wait(30);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
    server_->thaw();
    EXPECT_EQ(heldStatus, 1) << held.output();
    EXPECT_NE(held.output().find("the sound server does not respond"), std::string::npos) << held.output();
    EXPECT_LE(took.count(), 10.0) << held.output();
    ChildProcess answered({testsupport::toolPath("sonora-tool").string(), "devices"}, server_->clientEnvironment(),
                          dir_.path(), dir_ / "answered.txt");
    EXPECT_EQ(answered.wait(60), 0) << answered.output();
    EXPECT_NE(answered.output().find("default output"), std::string::npos) << answered.output();
}

// `sonora-tool play` with the server playing, held still, and not there: it plays and exits 0; or
// it says why on stderr and exits 1 within a few seconds of its play's end.
TEST_F(RealServer, TheToolsPlaySaysWhyItCouldNotPlay) {
    writeNoise(dir_ / "a.wav", 44100, 3.0, 9);
    struct Case {
        const char* server;  // "plays", "held" or "none"
        int status;
        const char* says;  // in what it printed
    };
    for (const Case& c : {Case{"plays", 0, ""}, Case{"held", 1, "does not respond"}, Case{"none", 1, "sonora-tool: "}}) {
        SCOPED_TRACE(c.server);
        const std::string server = c.server;
        if (server != "none") server_->start();
        if (server == "held") server_->freeze();
        const auto began = std::chrono::steady_clock::now();
        ChildProcess tool({testsupport::toolPath("sonora-tool").string(), "play", "--seconds", "2", "--clip", "a.wav@0"},
                          server_->clientEnvironment(), dir_.path(), dir_ / ("tool-" + server + ".txt"));
        const int status = tool.wait(60);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        if (server == "held") server_->thaw();
        if (server != "none") server_->stop();
        EXPECT_EQ(status, c.status) << tool.output();
        EXPECT_NE(tool.output().find(c.says), std::string::npos) << tool.output();
        // A tool that cannot play says so soon (one that plays may start late on a busy machine).
        if (c.status != 0) EXPECT_LE(took.count(), 2.0 + 6.0) << tool.output();
    }
}

// The server killed during `sonora-tool play`: the tool says why in its own words, and none of the
// audio library's own prints ("Expression ... failed") reach stderr before it.
TEST_F(RealServer, TheToolsPlayOnAServerKilledDuringItSaysOnlyItsOwnMessage) {
    writeNoise(dir_ / "a.wav", 44100, 8.0, 9);
    server_->start();
    server_->startRecording(dir_ / "heard.raw");
    ChildProcess tool({testsupport::toolPath("sonora-tool").string(), "play", "--seconds", "6", "--clip", "a.wav@0"},
                      server_->clientEnvironment(), dir_.path(), dir_ / "tool.txt");
    ASSERT_TRUE(soundReached(dir_ / "heard.raw")) << tool.output();
    server_->kill();
    server_->stopRecording(0);
    EXPECT_EQ(tool.wait(60), 1) << tool.output();
    const auto said = testsupport::lines(tool.output());
    ASSERT_FALSE(said.empty());
    for (const auto& line : said)
        EXPECT_TRUE(line == "completion" || line.rfind("sonora-tool: ", 0) == 0) << tool.output();
}

// No server at all: the first play says that no device could be opened, and does not play on as
// if it did. (Without the server ALSA's default device cannot be opened, and this machine may have
// no other: the message names what it tried where there was one.)
TEST_F(RealServer, WithoutAServerTheFirstPlaySaysTheDeviceCouldNotBeOpened) {
    writeNoise(dir_ / "clip.wav", 44100, 4.0, 6);
    auto editor = startEditor(R"([{"cmd": "import", "files": ["clip.wav"]},
                                  {"cmd": "play", "from": 0.0, "seconds": 1.5}])");
    ASSERT_EQ(editor->wait(120), 0) << editor->output();
    const std::string play = editortest::stepOutput(editor->output(), 2);
    const auto errors = errorLines(play);
    EXPECT_FALSE(errors.empty()) << "the play said nothing\n" << play;
    if (!errors.empty()) std::cout << errors.front() << std::endl;
    const auto plays = playLines(play);
    EXPECT_TRUE(plays.empty() || plays.front().stoppedByItself) << "a silent play went on\n" << play;
}

}  // namespace

namespace {

// Starts the script driver on dir/script.json as a client of `server`, logging to dir/editor.txt.
template <class Server>
std::unique_ptr<ChildProcess> startScript(const testsupport::ScratchDir& dir, const Server& server) {
    auto environment = server.clientEnvironment();
    environment.push_back("TAMBERLO_LOG_STDERR=1");
    return std::make_unique<ChildProcess>(std::vector<std::string>{testsupport::toolPath("tamberlo-script").string(), "script.json"},
                                          environment, dir.path(), dir / "editor.txt");
}

// A sound server at 48 kHz, as PipeWire's by default: the editor opens its stream at that rate and
// resamples its 44.1 kHz mix to it. Clips at 44.1, 48 and 8 kHz, under the playhead and starting
// after the engine did: what the server played is the export resampled to 48 kHz, every clip on
// its frame.
TEST(RealServerAt48k, APlayIsTheExportResampled) {
    if (const auto why = PulseServer::unavailable()) GTEST_SKIP() << *why;
    constexpr int kRate48 = 48000;
    testsupport::ScratchDir dir;
    PulseServer server(dir.path(), kRate48);
    writeNoise(dir / "t.wav", 44100, 4.0, 11);
    writeNoise(dir / "w.wav", 48000, 4.0, 12);
    writeNoise(dir / "u.wav", 48000, 1.0, 13);
    writeNoise(dir / "v.wav", 8000, 1.0, 14);
    testsupport::writeFile(dir / "script.json", R"([
        {"cmd": "import", "files": ["t.wav", "w.wav", "u.wav", "v.wav"]},
        {"cmd": "move", "track": 2, "clip": 0, "start": 1.6},
        {"cmd": "move", "track": 3, "clip": 0, "start": 1.9},
        {"cmd": "play", "from": 1.0, "heard": 1.5, "seconds": 60},
        {"cmd": "export", "format": "wav", "path": "mix.wav"}])");
    server.start();
    server.startRecording(dir / "heard.raw");
    auto started = startScript(dir, server);
    ChildProcess& editor = *started;
    const int status = editor.wait(300);
    server.stopRecording();
    const std::string out = editor.output();
    ASSERT_EQ(status, 0) << out;
    ASSERT_NE(out.find("export: succeeded"), std::string::npos) << out;
    ASSERT_NE(out.find("cycles at 48000 Hz"), std::string::npos) << "the stream did not open at the server's rate\n" << out;
    const Frames mix = editortest::resampled(editortest::readSamples(dir / "mix.wav"), 44100, kRate48);
    // The 8 and 48 kHz clips starting in the middle ring in through their converters first.
    const auto hearing = realserver::compare(testsupport::readFloats(dir / "heard.raw"), {mix}, size_t(1.0 * kRate48),
                                             3.0f / 32768, size_t(0.02 * kRate48));
    std::cout << hearing.summary() << std::endl;
    EXPECT_EQ(hearing.mismatchedBlocks, 0u) << hearing.summary();
    // All that the play says was heard is compared.
    expectAllHeardCompared(hearing, out, 0, 1.0, kRate48);
}


// Whether the machine has more threads ready to run than this process may use processors (the
// kernel's load average against its affinity): such a machine may keep the readers from a
// processor, and a late clip that the play names is then not the code's fault.
bool machineBusy() {
    double load = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return getloadavg(&load, 1) == 1 && load >= processors;
}

// A server whose sink plays at `rate`, four plays of one editor (a clip at each of `clipRates`,
// by default 44.1 and 48 kHz), each recorded apart: every play opens its stream at the sink's
// rate, and what the server played is the export resampled to it, at the export's pitch and
// speed, every clip on its frame. Unless `lateExcused`, no clip may come late on a machine that is not busy.
template <class Server>
void expectEveryPlayIsTheExportResampled(int rate, std::pair<uint32_t, uint32_t> clipRates = {44100, 48000},
                                         bool lateExcused = true) {
    testsupport::ScratchDir dir;
    Server server(dir.path(), rate);
    writeNoise(dir / "t.wav", clipRates.first, 11.5, 21);
    writeNoise(dir / "w.wav", clipRates.second, 11.5, 22);
    const std::vector<double> froms{0.0, 3.0, 6.0, 9.0};
    std::string steps = R"([{"cmd": "import", "files": ["t.wav", "w.wav"]})";
    for (const double from : froms)
        steps += R"(, {"cmd": "waitInput"}, {"cmd": "play", "from": )" + std::to_string(from) + R"(, "heard": 1.5, "seconds": 60})";
    // The export, and each track's alone (what is heard while the other's file is read late).
    testsupport::writeFile(dir / "script.json", steps + R"(, {"cmd": "export", "format": "wav", "path": "mix.wav"},
        {"cmd": "trackMute", "track": 0, "mute": true}, {"cmd": "export", "format": "wav", "path": "second.wav"},
        {"cmd": "trackMute", "track": 0, "mute": false}, {"cmd": "trackMute", "track": 1, "mute": true},
        {"cmd": "export", "format": "wav", "path": "first.wav"}])");
    server.start();
    auto started = startScript(dir, server);
    ChildProcess& editor = *started;
    for (size_t p = 0; p < froms.size(); ++p) {
        ASSERT_TRUE(editor.waitForOutput("== step " + std::to_string(2 + 2 * p) + ": waitInput", 120)) << editor.output();
        server.startRecording(dir / ("heard" + std::to_string(p) + ".raw"));
        editor.writeLine("go");
        ASSERT_TRUE(editor.waitForOutput("== step " + std::to_string(4 + 2 * p) + ":", 120)) << editor.output();
        server.stopRecording();
    }
    ASSERT_EQ(editor.wait(300), 0) << editor.output();
    const std::string out = editor.output();
    ASSERT_NE(out.find("export: succeeded"), std::string::npos) << out;
    const std::regex opened("cycles at ([0-9]+) Hz");
    std::vector<int> rates;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), opened); it != std::sregex_iterator(); ++it)
        rates.push_back(std::stoi((*it)[1]));
    EXPECT_EQ(rates, std::vector<int>(froms.size(), rate)) << "every play's stream opens at the sink's rate\n" << out;
    std::vector<Frames> mixes;
    for (const char* name : {"mix.wav", "first.wav", "second.wav"})
        mixes.push_back(editortest::resampled(editortest::readSamples(dir / name), 44100, rate));
    for (size_t p = 0; p < froms.size(); ++p) {
        SCOPED_TRACE(testing::Message() << "play " << p << " from " << froms[p] << " s");
        // A busy machine may read a clip's file late: the play says so, and the clip is silent
        // until its data comes, then on its frames (one block straddles its entry). Else every
        // block is the export, and all that the play says was heard. Where every clip sounding
        // first came late, the play's first sound is the first to come: as far as the longest
        // silence named (so far, in the mix's frames), and as much again.
        const std::string play = editortest::stepOutput(out, int(3 + 2 * p));
        const std::regex lateRead("(was read|had its rate converter built) too late(: ([0-9]+) frames)?");
        size_t late = 0, longestLate = 0;
        for (auto it = std::sregex_iterator(play.begin(), play.end(), lateRead); it != std::sregex_iterator(); ++it) {
            ++late;
            if ((*it)[3].matched) longestLate = std::max<size_t>(longestLate, std::stoul((*it)[3]));
        }
        const auto firstLate = size_t(2.0 * double(longestLate) * rate / 44100);
        // The 48 kHz clip, played from its middle, rings in through its converter first.
        const auto hearing = realserver::compare(testsupport::readFloats(dir / ("heard" + std::to_string(p) + ".raw")),
                                                 mixes, size_t(froms[p] * rate), 3.0f / 32768, size_t(0.02 * rate),
                                                 firstLate);
        std::cout << hearing.summary() << std::endl;
        if (!lateExcused && !machineBusy()) EXPECT_EQ(late, 0u) << play;
        EXPECT_LE(hearing.mismatchedBlocks, late) << hearing.summary() << "\n" << play;
        if (late == 0) {
            EXPECT_EQ(hearing.mixes, std::vector<size_t>{0}) << hearing.summary();
            expectAllHeardCompared(hearing, out, p, froms[p], rate);
        }
        // Its first frame heard is the playhead's (or a late clip's first).
        ASSERT_FALSE(hearing.stretches.empty());
        const auto& first = hearing.stretches.front();
        const double firstHeard = double(ptrdiff_t(first.begin) - first.lag);
        EXPECT_GE(firstHeard, froms[p] * rate - 0.02 * rate) << hearing.summary();
        EXPECT_LE(firstHeard, froms[p] * rate + 0.02 * rate + double(firstLate)) << hearing.summary();
    }
}

// The parameter: the sink's rate.
class RealServerManyPlays : public ::testing::TestWithParam<int> {};

TEST_P(RealServerManyPlays, EveryPlayIsTheExportResampled) {
    if (const auto why = PulseServer::unavailable()) GTEST_SKIP() << *why;
    expectEveryPlayIsTheExportResampled<PulseServer>(GetParam());
}

// The same through PipeWire's PulseAudio service, as current desktops run it.
TEST_P(RealServerManyPlays, EveryPlayThroughPipeWireIsTheExportResampled) {
    if (const auto why = realserver::PipeWireServer::unavailable()) GTEST_SKIP() << *why;
    expectEveryPlayIsTheExportResampled<realserver::PipeWireServer>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(SinkRates, RealServerManyPlays, ::testing::Values(48000, 96000),
                         [](const auto& info) { return std::to_string(info.param); });

// Clips at 96 and 192 kHz through a sink at 48 or 32 kHz (2:1 to 6:1): their files are read as far
// ahead of the output as a clip at the mix's rate, against the whole buffer the server's device
// asks for when it starts, so every play is the export resampled.
class RealServerHighRateClips : public ::testing::TestWithParam<int> {};

TEST_P(RealServerHighRateClips, EveryPlayIsTheExportResampled) {
    if (const auto why = PulseServer::unavailable()) GTEST_SKIP() << *why;
    expectEveryPlayIsTheExportResampled<PulseServer>(GetParam(), {96000, 192000}, false);
}

INSTANTIATE_TEST_SUITE_P(SinkRates, RealServerHighRateClips, ::testing::Values(48000, 32000),
                         [](const auto& info) { return std::to_string(info.param); });
}  // namespace

namespace {

// Occurrences of `text` in `out`.
size_t countOf(const std::string& out, const std::string& text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
}

// Frames of a recording that hold sound.
size_t soundingFrames(const Frames& recording) {
    size_t n = 0;
    for (size_t f = 0; f + 1 < recording.size(); f += 2) n += recording[f] != 0 || recording[f + 1] != 0;
    return n;
}

// A 48 kHz server held still as the next play's stream has just opened (right after the previous
// play's stop): the device fills its buffer and takes no more. The play reports only what was
// heard: the two plays never claim more than the server played, and a play the server played
// nothing of says it could not sound, stops by itself and names the device. The server gone on,
// the next play sounds.
TEST(RealServerHeld, APlayReportsOnlyWhatWasHeard) {
    if (const auto why = PulseServer::unavailable()) GTEST_SKIP() << *why;
    constexpr int kRate48 = 48000;
    testsupport::ScratchDir dir;
    PulseServer server(dir.path(), kRate48);
    writeNoise(dir / "clip.wav", 44100, 9.0, 31);
    testsupport::writeFile(dir / "script.json", R"([{"cmd": "import", "files": ["clip.wav"]},
        {"cmd": "play", "from": 0.0, "seconds": 1.0, "positions": "positions0.txt"},
        {"cmd": "play", "seconds": 3.0, "positions": "positions1.txt"},
        {"cmd": "waitInput"},
        {"cmd": "play", "from": 2.0, "seconds": 2.0, "positions": "positions2.txt"}])");
    server.start();
    server.startRecording(dir / "before.raw");
    auto started = startScript(dir, server);
    ChildProcess& editor = *started;
    const std::string opened = "The audio device \u201cdefault\u201d opened";
    ASSERT_TRUE(testsupport::spinUntil([&] { return countOf(editor.output(), opened) >= 2 || !editor.running(); }, 120))
        << editor.output();
    server.freeze();
    const bool waited = editor.waitForOutput("== step 4: waitInput", 120);
    // What the server played while it ran; the recorder ends without it.
    server.stopRecording(0);
    server.thaw();
    ASSERT_TRUE(waited) << editor.output();
    editor.writeLine("go");
    ASSERT_EQ(editor.wait(120), 0) << editor.output();
    const std::string out = editor.output();
    const auto plays = playLines(out);
    ASSERT_EQ(plays.size(), 3u) << out;
    for (int play = 0; play < 3; ++play) expectOnTheProject(dir / ("positions" + std::to_string(play) + ".txt"), 9.0);

    const double played = double(soundingFrames(testsupport::readFloats(dir / "before.raw"))) / kRate48;
    const double first = plays[0].last, second = plays[1].last - plays[0].last;
    std::cout << "the server played " << played << " s; the plays say " << first << " s and " << second << " s" << std::endl;
    // A stop is placed within a few ms of the sound; the recorder may lose the last ms before the hold.
    EXPECT_LE(first + second, played + 0.03) << "a play reported what the server did not play\n" << out;
    const std::string held = editortest::stepOutput(out, 3);
    EXPECT_TRUE(plays[1].stoppedByItself) << held;
    EXPECT_NE(held.find("HUD error: The audio device \u201cdefault\u201d does not respond"), std::string::npos) << held;
    if (played - first < 0.01) EXPECT_NE(held.find("play: could not sound"), std::string::npos) << held;
    EXPECT_FALSE(plays[2].stoppedByItself) << out;
    EXPECT_GE(plays[2].last, 3.0) << out;
}

}  // namespace
