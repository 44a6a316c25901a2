// sonora-tool's sequencer commands against midicsv and the crafted 96-PPQ file.
#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

using namespace testsupport;

namespace {

// An exact match against whole lines, not a substring search.
bool has(const std::vector<std::string>& all, const std::string& line) {
    return std::find(all.begin(), all.end(), line) != all.end();
}

// rfind(prefix, 0) can only match at position 0, so this is a starts-with test.
std::vector<std::string> startingWith(const std::vector<std::string>& all, const std::string& prefix) {
    std::vector<std::string> result;
    for (const auto& line : all)
        if (line.rfind(prefix, 0) == 0) result.push_back(line);
    return result;
}

// Gathers the .mid files of two system music folders; a missing folder sets `error` and adds
// nothing instead of throwing, and sorting keeps the argument order stable.
std::vector<std::filesystem::path> corpus() {
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"/usr/share/games/openttd/baseset/openmsx", "/usr/share/planetblupi/music"}) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dir, error))
            if (entry.path().extension() == ".mid") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class SeqTool : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test regenerates the crafted file in its own scratch folder with a helper script,
        // and fails if the script fails.
        ASSERT_EQ(run("python3 " + q(toolPath("seq-files.py")) + " " + q(crafted)), 0);
    }
    std::string seq(const std::string& args, int* status = nullptr) {
        // Runs the tool under a 60-second limit with stderr discarded; `status`, when given, is
        // the shell's exit status.
        return capture("timeout 60 " + q(toolPath("sonora-tool")) + " " + args + " 2>/dev/null", status);
    }
    ScratchDir dir;
    // Declared after `dir` because members are initialized in declaration order and this path is
    // built from it.
    std::filesystem::path crafted = dir / "crafted.mid";
};

}  // namespace

TEST_F(SeqTool, CorpusRoundTripAgreesWithMidicsv) {
    const auto files = corpus();
    if (!haveTool("midicsv") || files.empty())
        GTEST_SKIP() << "midicsv, openttd-openmsx or planetblupi-music-midi is not installed";
    std::string arguments;
    // Every corpus file is passed, then the crafted file last, so the summary must count
    // files.size() + 1 files with no failures.
    for (const auto& file : files) arguments += " " + q(file);
    int status = -1;
    const std::string report = capture("python3 " + q(toolPath("seq-roundtrip-check.py")) + " " +
                                           q(toolPath("sonora-tool")) + arguments + " " + q(crafted),
                                       &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find(std::to_string(files.size() + 1) + " files, 0 failures"), std::string::npos) << report;
}

TEST_F(SeqTool, InfoOfTheCraftedFileBeforeAndAfterSetTempo) {
    int status = -1;
    // The crafted file's expected shape: resolution 96, one track of length 7.75 with 16 notes,
    // tempos 100 at 0 and 140 at 4, and a single 6/8 signature; --dump adds the event lines
    // checked below.
    const auto info = lines(seq("seq-info " + q(crafted) + " --dump", &status));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(info.at(0), "resolution 96");
    EXPECT_EQ(startingWith(info, "track "), (std::vector<std::string>{"track 0 InitializedTrack length 7.75 notes 16"}));
    EXPECT_EQ(startingWith(info, "tempo "), (std::vector<std::string>{"tempo 0 100", "tempo 4 140"}));
    EXPECT_EQ(startingWith(info, "timesig "), (std::vector<std::string>{"timesig 0 6/8"}));
    for (const char* line : {"MIDI Note @:0.0 note:60 velocity:90 duration:0.25 channel:1",
                             "MIDI Channel Message @2.0 data1:7 data2:100 status:controllerChange",
                             "MIDI Program Change @ 4.0 - program: 0 - channel: 1"})
        EXPECT_TRUE(has(info, line)) << line;
    EXPECT_EQ(startingWith(info, "MIDI Note @:").size(), 16u);

    // --set-tempo 300 leaves a single tempo event, reported as 280, while the time signature is
    // untouched.
    const auto changed = lines(seq("seq-info " + q(crafted) + " --set-tempo 300", &status));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(startingWith(changed, "tempo "), (std::vector<std::string>{"tempo 0 280"}));
    EXPECT_EQ(startingWith(changed, "timesig "), (std::vector<std::string>{"timesig 0 6/8"}));
}

TEST_F(SeqTool, RoundTripOfTheCraftedFileAndBadInputs) {
    int status = -1;
    EXPECT_EQ(seq("seq-roundtrip " + q(crafted) + " " + q(dir / "out.mid"), &status),
              "tracks 1 resolution 96 length 7.75\n");
    EXPECT_EQ(status, 0);
    // The written copy reports resolution 480 instead of the source's 96, while the 6/8 signature
    // survives.
    const auto again = lines(seq("seq-info " + q(dir / "out.mid"), &status));
    EXPECT_TRUE(has(again, "resolution 480"));
    EXPECT_TRUE(has(again, "timesig 0 6/8"));

    // The first 60 bytes of the crafted file make a cut file; together with a missing path and a
    // directory, each must end in exit 0 or 1, so a crash or a timeout does not pass.
    writeFile(dir / "cut.mid", readFile(crafted).substr(0, 60));
    for (const auto& bad : {dir / "cut.mid", dir / "missing.mid", dir.path()}) {
        seq("seq-info " + q(bad), &status);
        EXPECT_TRUE(status == 0 || status == 1) << bad << " exited " << status;
    }
}

TEST_F(SeqTool, MidiplayerPlaysEveryEventAtItsFrameAndSoundsLikeFluidsynth) {
    const std::filesystem::path font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    // The check script needs every one of these tools and numpy; if any is missing the test is
    // skipped.
    if (!haveTool("fluidsynth") || !haveTool("sox") || !haveTool("midicsv") || !std::filesystem::exists(font) ||
        run("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0)
        GTEST_SKIP() << "fluidsynth, sox, midicsv, numpy or the TimGM6mb SoundFont is not installed";
    int status = -1;
    const std::string report = capture("/usr/bin/python3 " + q(toolPath("midiplayer-check.py")) + " " +
                                           q(toolPath("sonora-tool")) + " " + q(crafted) + " " + q(font) + " " +
                                           q(dir.path()) + " 2>&1",
                                       &status);
    EXPECT_EQ(status, 0) << report;
    // The script's report must count 34 messages for the crafted file.
    EXPECT_NE(report.find("messages 34,"), std::string::npos) << report;
}

// A system message (here a clock, F8) inside a track has no place in a MIDI file, and the platform
// sequencer refuses such a file: the player says so, naming the message and where it lies.
TEST_F(SeqTool, MidiplayerSaysWhyItRefusesAFile) {
    const std::filesystem::path font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (!std::filesystem::exists(font)) GTEST_SKIP() << "the TimGM6mb SoundFont is not installed";
    const char track[] = {0, '\x90', 60, 100, 10, '\xF8', '\x83', 0x60, '\x80', 60, 0, 0, '\xFF', 0x2F, 0};
    // The header and track chunk are built with explicit lengths because they contain NUL bytes,
    // at which a plain literal would end; the chunk length is three zero bytes followed by sizeof
    // track as a single char.
    std::string bytes = std::string("MThd\0\0\0\6\0\0\0\1\1\xE0", 14) + "MTrk" + std::string("\0\0\0", 3) +
                        char(sizeof track) + std::string(track, sizeof track);
    writeFile(dir / "clock.mid", bytes);
    int status = -1;
    // The redirections send stderr into the captured text and discard stdout.
    const std::string error = capture("timeout 60 " + q(toolPath("sonora-tool")) + " midiplayer " + q(dir / "clock.mid") +
                                          " " + q(dir / "out.wav") + " --soundfont " + q(font) + " 2>&1 >/dev/null",
                                      &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(error.find("track chunk 1 holds a system message (F8)"), std::string::npos) << error;
    // A refused file leaves no output WAV behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
}
