// One editor per documents folder, across processes: the script driver stands for the editors.
#include "EditorFixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

extern char** environ;

using testsupport::capture;
using testsupport::q;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// The environment of a driver whose home and documents folder are in `dir`.
std::string environmentFor(const testsupport::ScratchDir& dir, const std::string& language) {
    return "HOME=" + q(dir.path()) + " XDG_DOCUMENTS_DIR=" + q(dir / "Documents") + " LANGUAGE=" + language +
           " LANG=" + language + ".UTF-8 TAMBERLO_AUDIO_DEVICE=null TAMBERLO_LOG_STDERR=0";
}

std::string runScript(const testsupport::ScratchDir& dir, const std::string& name, const std::string& language,
                      int* status) {
    return capture("cd " + q(dir.path()) + " && " + environmentFor(dir, language) + " " +
                       q(testsupport::toolPath("tamberlo-script")) + " " + name + " 2>&1",
                   status);
}

// Every file under the work folders with its bytes.
std::map<std::string, std::string> workFiles(const fs::path& documents) {
    std::map<std::string, std::string> files;
    for (const char* folder : {"user_docs", "user_operate"})
        for (const auto& entry : fs::directory_iterator(documents / folder))
            files[std::string(folder) + "/" + entry.path().filename().string()] = readFile(entry.path());
    return files;
}

// A driver started in the background, its output going to a file; killed like a crash.
class Background {
public:
    Background(const testsupport::ScratchDir& dir, const std::string& script) : output_(dir / "first.out") {
        const std::string command = "cd " + q(dir.path()) + " && exec env " + environmentFor(dir, "en_US") + " " +
                                    q(testsupport::toolPath("tamberlo-script")) + " " + script + " >" + q(output_) +
                                    " 2>&1";
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        started_ = posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
    }
    ~Background() { crash(); }

    bool started() const { return started_; }
    std::string output() const { return readFile(output_); }

    void crash() {
        if (!started_) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        started_ = false;
    }

private:
    fs::path output_;
    pid_t pid_ = 0;
    bool started_ = false;
};

}  // namespace

// The first driver imports and splits, then holds the folder; a second one on the same folder
// refuses, in the desktop's language, and leaves every file of the first as it was. Once the first
// is gone (killed, as in a crash), the next one starts a store there as usual.
TEST(OneEditorPerFolder, ASecondProcessRefusesAndTheFirstKeepsItsFiles) {
    testsupport::ScratchDir dir;
    editortest::writeA(dir / "A.wav");
    editortest::writeB(dir / "B.wav");
    writeFile(dir / "first.json", R"([
        {"cmd": "import", "files": ["A.wav"]},
        {"cmd": "split", "track": 0, "time": 3.0},
        {"cmd": "play", "seconds": 600}
    ])");
    writeFile(dir / "second.json", R"([
        {"cmd": "import", "files": ["B.wav"]},
        {"cmd": "split", "track": 0, "time": 1.0}
    ])");

    Background first(dir, "first.json");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(testsupport::spinUntil([&] { return first.output().find("== step 3: play") != std::string::npos; }, 60))
        << first.output();
    const fs::path documents = dir / "Documents";
    const auto before = workFiles(documents);
    ASSERT_EQ(before.size(), 3u);  // the copy of A and the two halves
    ASSERT_TRUE(before.count("user_docs/A.wav"));

    struct Case {
        const char* language;
        const char* message;
    };
    for (const Case& c : {Case{"en_US", "Another Tamberlo is already using this documents folder"},
                          Case{"zh_CN", "另一个 Tamberlo 正在使用这个文稿文件夹"}}) {
        SCOPED_TRACE(c.language);
        int status = -1;
        const std::string out = runScript(dir, "second.json", c.language, &status);
        EXPECT_EQ(status, 3) << out;
        EXPECT_NE(out.find(std::string("tamberlo-script: ") + c.message), std::string::npos) << out;
        EXPECT_NE(out.find(documents.string()), std::string::npos) << out;
        EXPECT_EQ(out.find("== step"), std::string::npos) << out;  // nothing ran
        EXPECT_TRUE(workFiles(documents) == before);
    }

    first.crash();
    int status = -1;
    const std::string out = runScript(dir, "second.json", "en_US", &status);
    EXPECT_EQ(status, 0) << out;
    const auto after = workFiles(documents);
    EXPECT_TRUE(after.count("user_docs/B.wav"));
    EXPECT_FALSE(after.count("user_docs/A.wav"));  // the new store empties the folders at its first use
}
