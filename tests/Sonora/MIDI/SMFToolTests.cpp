// sonora-tool smf against midicsv on real files and on the edge files, and on inputs it must survive.
#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>

using namespace testsupport;

namespace {

std::string smf(const std::filesystem::path& file, int* status = nullptr) {
    // timeout 10 stops a hanging run, so a hang shows up as a failing status instead of stalling
    // the suite. stderr is discarded, so the result holds only stdout.
    return capture("timeout 10 " + q(toolPath("sonora-tool")) + " smf " + q(file) + " 2>/dev/null", status);
}

// The lines of chunk `i`: its chunk line and its event lines.
std::vector<std::string> chunkLines(const std::string& output, int i) {
    std::vector<std::string> result;
    // Matching only at the start of a line keeps chunk 2 from taking lines of chunk 12. For i = 2
    // it keeps lines starting "2 " or "chunk 2 ".
    const std::string prefix = std::to_string(i) + " ";
    const std::string chunkPrefix = "chunk " + prefix;
    for (const auto& line : lines(output))
        if (line.rfind(prefix, 0) == 0 || line.rfind(chunkPrefix, 0) == 0) result.push_back(line);
    return result;
}

class SMFTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The Python script writes edge.mid, its variants and the bad-* inputs into the scratch
        // folder. Setup stops here if it fails.
        ASSERT_EQ(run("python3 " + q(toolPath("smf-edge-files.py")) + " " + q(dir.path())), 0);
    }
    ScratchDir dir;
};

}  // namespace

TEST_F(SMFTool, CorpusFilesAgreeWithMidicsv) {
    const std::vector<std::string> corpus = {
        "/usr/share/games/openttd/baseset/openmsx/tttheme2.mid",
        "/usr/share/games/openttd/baseset/openmsx/5432gone_redfarn.mid",
        "/usr/share/planetblupi/music/music000.mid",
        "/usr/share/planetblupi/music/music004.mid",
    };
    std::string files;
    // Corpus files come from installed game packages. Absent ones are dropped, and the test skips
    // if none are left or midicsv is missing.
    for (const auto& file : corpus)
        if (std::filesystem::exists(file)) files += " " + q(file);
    if (!haveTool("midicsv") || files.empty())
        GTEST_SKIP() << "midicsv, openttd-openmsx or planetblupi-music-midi is not installed";
    int status = -1;
    const std::string report = capture("python3 " + q(toolPath("smf-vs-midicsv.py")) + " " +
                                           q(toolPath("sonora-tool")) + files,
                                       &status);
    // The script exits 0 only when the tool and midicsv agree, and its report is shown otherwise.
    EXPECT_EQ(status, 0) << report;
}

TEST_F(SMFTool, EdgeFileAgreesWithMidicsvAndSurvivesAlienChunksAndCuts) {
    const std::string edge = smf(dir / "edge.mid");
    ASSERT_FALSE(edge.empty());
    EXPECT_NE(edge.find("chunk 1 length 1.333333 channel 7 meta 2 name Melody"), std::string::npos) << edge;
    if (haveTool("midicsv")) {
        int status = -1;
        const std::string report = capture("python3 " + q(toolPath("smf-vs-midicsv.py")) + " " +
                                               q(toolPath("sonora-tool")) + " " + q(dir / "edge.mid"),
                                           &status);
        EXPECT_EQ(status, 0) << report;
    }
    // Unknown chunks must be skipped, so the output is identical to the plain edge file.
    EXPECT_EQ(smf(dir / "edge-alien.mid"), edge);

    const std::string cut = smf(dir / "edge-cut.mid");
    for (int chunk : {0, 1}) EXPECT_EQ(chunkLines(cut, chunk), chunkLines(edge, chunk)) << chunk;
    const auto whole = chunkLines(edge, 2), shortened = chunkLines(cut, 2);
    ASSERT_GE(shortened.size(), 4u);
    // Index 0 is the chunk line, which may differ for the cut chunk. Only the three events that
    // survive whole are compared.
    for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(shortened[i], whole[i]);  // its 3 complete events
}

TEST_F(SMFTool, BadInputsEndWithoutCrashOrHang) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("bad-", 0) != 0) continue;
        ++files;
        int status = -1;
        const std::string out = smf(entry.path(), &status);
        // Any other status, such as timeout's 124 or a signal, counts as a hang or crash.
        EXPECT_TRUE(status == 0 || status == 1) << entry.path() << " exited " << status;
        const std::string name = entry.path().filename().string();
        // A folder, an empty file and random bytes must fail with no output. Every other bad input
        // must at least print its header line.
        if (entry.is_directory() || name == "bad-empty.mid" || name == "bad-random-1mb.mid") {
            EXPECT_EQ(status, 1) << entry.path();  // a folder, or no Standard MIDI File at all
            EXPECT_EQ(out, "") << entry.path();
        } else {
            EXPECT_EQ(out.rfind("header ", 0), 0u) << entry.path();
        }
    }
    // The minimum keeps the test from passing with nothing checked if the generator makes too few
    // bad files.
    EXPECT_GE(files, 15);
    int status = -1;
    smf(dir / "missing.mid", &status);
    EXPECT_EQ(status, 1);
}
