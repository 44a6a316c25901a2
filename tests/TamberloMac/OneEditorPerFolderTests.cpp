// One editor per documents folder, across processes: the script driver stands for the editors.
#include "EditorFixtures.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/Model/TrackModel.h"
#include "platform/foundation/URL.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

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

// The script of a first driver: it imports A, splits it and then holds the folder for a long time.
void writeFirstScript(const testsupport::ScratchDir& dir) {
    editortest::writeA(dir / "A.wav");
    writeFile(dir / "first.json", R"([
        {"cmd": "import", "files": ["A.wav"]},
        {"cmd": "split", "track": 0, "time": 3.0},
        {"cmd": "play", "seconds": 600}
    ])");
}

// The script of a second driver, which would empty the folders and write work files of its own.
void writeSecondScript(const testsupport::ScratchDir& dir) {
    editortest::writeB(dir / "B.wav");
    writeFile(dir / "second.json", R"([
        {"cmd": "import", "files": ["B.wav"]},
        {"cmd": "split", "track": 0, "time": 1.0}
    ])");
}

bool reachedPlay(const Background& first) {
    return testsupport::spinUntil([&] { return first.output().find("== step 3: play") != std::string::npos; }, 60);
}

const char* const kInUseEnglish = "Another Tamberlo is already using this documents folder";
const char* const kInUseChinese = "另一个 Tamberlo 正在使用这个文稿文件夹";

}  // namespace

// The first driver imports and splits, then holds the folder; a second one on the same folder
// refuses, in the desktop's language, and leaves every file of the first as it was. Once the first
// is gone (killed, as in a crash), the next one starts a store there as usual.
TEST(OneEditorPerFolder, ASecondProcessRefusesAndTheFirstKeepsItsFiles) {
    testsupport::ScratchDir dir;
    writeFirstScript(dir);
    writeSecondScript(dir);

    Background first(dir, "first.json");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(reachedPlay(first)) << first.output();
    const fs::path documents = dir / "Documents";
    const auto before = workFiles(documents);
    ASSERT_EQ(before.size(), 3u);  // the copy of A and the two halves
    ASSERT_TRUE(before.count("user_docs/A.wav"));

    struct Case {
        const char* language;
        const char* message;
    };
    for (const Case& c : {Case{"en_US", kInUseEnglish}, Case{"zh_CN", kInUseChinese}}) {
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

// Whatever stands at the path of the lock file of earlier versions (a folder, a link, a pipe, a file
// nobody may write) does not let a second driver in beside the first, and is left as it was.
TEST(OneEditorPerFolder, NothingAtTheLockFilesPathLetsASecondProcessIn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock, const testsupport::ScratchDir& dir)> make;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& lock, const testsupport::ScratchDir&) { fs::create_directory(lock); }},
        {"a symbolic link",
         [](const fs::path& lock, const testsupport::ScratchDir& dir) {
             writeFile(dir / "elsewhere", "not a lock");
             fs::create_symlink(dir / "elsewhere", lock);
         }},
        {"a pipe", [](const fs::path& lock, const testsupport::ScratchDir&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
        {"a file nobody may write",
         [](const fs::path& lock, const testsupport::ScratchDir&) {
             writeFile(lock, "");
             fs::permissions(lock, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDir dir;
        writeFirstScript(dir);
        writeSecondScript(dir);
        const fs::path documents = dir / "Documents";
        const fs::path lock = documents / ".tamberlo.lock";
        fs::create_directories(documents);
        c.make(lock, dir);
        const auto lockType = fs::symlink_status(lock).type();

        Background first(dir, "first.json");
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(reachedPlay(first)) << first.output();
        const auto before = workFiles(documents);
        ASSERT_EQ(before.size(), 3u);

        int status = -1;
        const std::string out = runScript(dir, "second.json", "en_US", &status);
        EXPECT_EQ(status, 3) << out;
        EXPECT_NE(out.find(kInUseEnglish), std::string::npos) << out;
        EXPECT_EQ(out.find("== step"), std::string::npos) << out;
        EXPECT_TRUE(workFiles(documents) == before);
        EXPECT_EQ(fs::symlink_status(lock).type(), lockType);
        EXPECT_EQ(first.output().find("tamberlo-script:"), std::string::npos) << first.output();
    }
}

// A driver refuses, in the desktop's language and naming the folder, when an earlier version holds
// its lock file there, and when the folder cannot be locked at all (then with the cause too).
TEST(OneEditorPerFolder, ADriverRefusesWhenItCannotTellThatTheFolderIsFree) {
    struct Case {
        const char* name;
        std::function<int(const fs::path& documents)> make;  // a descriptor to close after, or -1
        const char* english;
        const char* chinese;
        const char* cause;  // in English
    };
    const Case cases[] = {
        {"an earlier version holds its lock file",
         [](const fs::path& documents) {
             fs::create_directories(documents);
             const int held = ::open((documents / ".tamberlo.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
             EXPECT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
             return held;
         },
         kInUseEnglish, kInUseChinese, ""},
        {"the documents folder is a file",
         [](const fs::path& documents) {
             writeFile(documents, "a file");
             return -1;
         },
         "This documents folder cannot be locked", "无法锁定这个文稿文件夹", ": Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDir dir;
        writeSecondScript(dir);
        const fs::path documents = dir / "Documents";
        const int held = c.make(documents);
        for (const auto& [language, message] : {std::pair{"en_US", c.english}, std::pair{"zh_CN", c.chinese}}) {
            SCOPED_TRACE(language);
            int status = -1;
            const std::string out = runScript(dir, "second.json", language, &status);
            EXPECT_EQ(status, 3) << out;
            EXPECT_NE(out.find(std::string("tamberlo-script: ") + message), std::string::npos) << out;
            EXPECT_NE(out.find(documents.string()), std::string::npos) << out;
            EXPECT_EQ(out.find("== step"), std::string::npos) << out;
        }
        int status = -1;
        const std::string out = runScript(dir, "second.json", "en_US", &status);
        EXPECT_NE(out.find(c.cause), std::string::npos) << out;
        if (held >= 0) {
            ::close(held);
            EXPECT_EQ(status, 3);
            runScript(dir, "second.json", "en_US", &status);
            EXPECT_EQ(status, 0);  // free once the earlier version is gone
        }
    }
}

// A program started by the process that holds the folder does not inherit the claim: once the
// holder has ended, the folder is free though the program still runs.
TEST(OneEditorPerFolder, AProgramStartedByTheHolderDoesNotKeepTheFolder) {
    testsupport::ScratchDir dir;
    writeFile(dir / "empty.json", "[]");
    int channel[2];
    ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_DOCUMENTS_DIR", (dir / "Documents").c_str(), 1);
        if (!tamberlo::MusicFileManager::claimDocumentsFolder().granted) ::_exit(2);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        for (int descriptor : {0, 1, 2}) posix_spawn_file_actions_addopen(&quiet, descriptor, "/dev/null", O_RDWR, 0);
        const char* argv[] = {"sleep", "300", nullptr};
        pid_t program = 0;
        if (posix_spawnp(&program, "sleep", &quiet, nullptr, const_cast<char**>(argv), environ) != 0) ::_exit(3);
        ::_exit(::write(channel[1], &program, sizeof program) == sizeof program ? 0 : 4);
    }
    ::close(channel[1]);
    pid_t program = 0;
    const bool told = ::read(channel[0], &program, sizeof program) == sizeof program;
    ::close(channel[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(told);
    struct Stop {
        pid_t pid;
        ~Stop() { ::kill(pid, SIGKILL); }
    } stop{program};
    ASSERT_EQ(::kill(program, 0), 0);  // still running

    const std::string out = runScript(dir, "empty.json", "en_US", &status);
    EXPECT_EQ(status, 0) << out;
}

// An earlier version's lock file is respected in both orders: started after this version (which
// holds the file, made when there was none), it finds the file locked; once this version is gone,
// the file is free.
TEST(OneEditorPerFolder, AnEarlierVersionStartedLaterFindsItsLockFileHeld) {
    for (const bool leftBefore : {true, false}) {
        SCOPED_TRACE(leftBefore ? "the lock file was there" : "no lock file yet");
        testsupport::ScratchDir dir;
        writeFirstScript(dir);
        const fs::path documents = dir / "Documents";
        fs::create_directories(documents);
        if (leftBefore) writeFile(documents / ".tamberlo.lock", "");
        Background first(dir, "first.json");
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(reachedPlay(first)) << first.output();
        const std::string tryLock = "flock -n " + q(documents / ".tamberlo.lock") + " true";
        int status = -1;
        capture(tryLock, &status);
        EXPECT_NE(status, 0);
        first.crash();
        capture(tryLock, &status);
        EXPECT_EQ(status, 0);
    }
}

namespace {

// The editor's store kept in dir/Documents for the test's time, as a run started there would.
class StoreIn {
public:
    explicit StoreIn(const testsupport::ScratchDir& dir) : documents_(dir / "Documents") {
        if (const char* saved = std::getenv("XDG_DOCUMENTS_DIR")) saved_ = saved;
        ::setenv("XDG_DOCUMENTS_DIR", documents_.c_str(), 1);
        tamberlo::MusicFileManager::resetShared();
        tamberlo::RecordSequence::resetShared();
    }
    ~StoreIn() { ::setenv("XDG_DOCUMENTS_DIR", saved_.c_str(), 1); }
    const fs::path& documents() const { return documents_; }

private:
    fs::path documents_;
    std::string saved_;
};

std::shared_ptr<tamberlo::TrackModel> importTrack(const fs::path& file) {
    testing::internal::CaptureStdout();
    auto musics = tamberlo::MusicFileManager::shared().importMusicsWithArr({platform::URL(file)});
    testing::internal::GetCapturedStdout();
    return musics.empty() ? nullptr : editortest::tracksFor(musics).front();
}

std::optional<tamberlo::WriteFailureCause> split(tamberlo::TrackModel& track, double time) {
    testing::internal::CaptureStdout();
    auto failure = track.splitAtTime(time);
    testing::internal::GetCapturedStdout();
    return failure;
}

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        found.push_back(fs::relative(entry.path(), folder).string());
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

// The documents folder renamed away and made anew under a running editor: a second process is kept
// out of the new one (the editor holds the path), the editor's next writes claim the new folder and
// go there, never into the old one's names; after a removal the next write makes both work folders
// again.
TEST(OneEditorPerFolder, ADocumentsFolderReplacedOrRemovedUnderTheEditorIsClaimedBeforeItIsWritten) {
    testsupport::ScratchDir dir;
    editortest::writeA(dir / "A.wav");
    writeSecondScript(dir);
    StoreIn store(dir);
    auto track = importTrack(dir / "A.wav");
    ASSERT_TRUE(track);
    ASSERT_FALSE(split(*track, 3.0));
    const fs::path aside = dir / "Documents-aside";
    fs::rename(store.documents(), aside);
    const auto asideBefore = names(aside);
    fs::create_directory(store.documents());

    int status = -1;
    const std::string out = runScript(dir, "second.json", "en_US", &status);
    EXPECT_EQ(status, 3) << out;
    EXPECT_NE(out.find(kInUseEnglish), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(store.documents() / "user_docs"));

    // The editor's next split goes into the new folder, numbered on from its earlier work files.
    ASSERT_FALSE(split(*track, 1.0));
    EXPECT_EQ(names(store.documents() / "user_operate"), (std::vector<std::string>{"00003.caf", "00004.caf"}));
    EXPECT_EQ(names(aside), asideBefore);
    // Nor can a second process come in now.
    runScript(dir, "second.json", "en_US", &status);
    EXPECT_EQ(status, 3);

    // Removed: the next import makes both work folders again, and a split after it works.
    fs::remove_all(store.documents());
    auto again = importTrack(dir / "B.wav");
    ASSERT_TRUE(again);
    EXPECT_TRUE(fs::is_directory(store.documents() / "user_operate"));
    EXPECT_FALSE(split(*again, 1.0));
    // And without an import before it, the split alone.
    fs::remove_all(store.documents());
    EXPECT_FALSE(split(*again, 0.5));
    EXPECT_EQ(names(aside), asideBefore);
}

// A folder that another process holds (under another path), put in place of the documents folder,
// is not written into: the import and the split fail and say why.
TEST(OneEditorPerFolder, AReplacementAnotherProcessHoldsIsNotWrittenInto) {
    testsupport::ScratchDir dir;
    editortest::writeA(dir / "A.wav");
    editortest::writeB(dir / "B.wav");
    StoreIn store(dir);
    auto track = importTrack(dir / "A.wav");
    ASSERT_TRUE(track);
    fs::create_directory(dir / "other");

    int channel[2];
    ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::setenv("XDG_DOCUMENTS_DIR", (dir / "other").c_str(), 1);
        const char granted = tamberlo::MusicFileManager::claimDocumentsFolder().granted ? 1 : 0;
        if (::write(channel[1], &granted, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(channel[1]);
    char granted = 0;
    const bool told = ::read(channel[0], &granted, 1) == 1;
    ::close(channel[0]);
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{holder};
    ASSERT_TRUE(told && granted);
    // The other process's folder is put where the editor's was.
    fs::rename(store.documents(), dir / "Documents-aside");
    fs::rename(dir / "other", store.documents());

    std::vector<tamberlo::MusicFileManager::ImportFailure> failures;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(tamberlo::MusicFileManager::shared().importMusicsWithArr({platform::URL(dir / "B.wav")}, &failures).empty());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].cause, tamberlo::WriteFailureCause::folderInUse);
    EXPECT_EQ(split(*track, 3.0), tamberlo::WriteFailureCause::folderInUse);
    EXPECT_EQ(names(store.documents()), std::vector<std::string>{".tamberlo.lock"});
}

// Editors started from different environments (a desktop sets XDG_RUNTIME_DIR, a terminal over ssh
// or cron may not) find the same lock: a second one is kept out of a folder made anew at the path,
// and out of a folder that a symbolic link swapped in at the path leads to.
TEST(OneEditorPerFolder, EditorsOfOtherEnvironmentsOrThroughASwappedLinkStayOut) {
    testsupport::ScratchDir dir;
    writeFirstScript(dir);
    writeSecondScript(dir);
    fs::create_directory(dir / "runtime");
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    Background first(dir, "first.json");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(reachedPlay(first)) << first.output();
    const fs::path documents = dir / "Documents";
    const auto second = [&] {
        int status = -1;
        const std::string out = capture("cd " + q(dir.path()) + " && env -u XDG_RUNTIME_DIR " + environmentFor(dir, "en_US") +
                                            " " + q(testsupport::toolPath("tamberlo-script")) + " second.json 2>&1",
                                        &status);
        EXPECT_EQ(status, 3) << out;
        EXPECT_NE(out.find(kInUseEnglish), std::string::npos) << out;
    };

    second();
    fs::rename(documents, dir / "Documents-aside");
    fs::create_directory(documents);
    second();
    EXPECT_FALSE(fs::exists(documents / "user_docs"));

    fs::remove(documents);
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", documents);
    second();
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "user_docs"));
}

// A work file replaced underneath the editor is not its own: the play leaves that clip silent and
// says so, and the export fails naming it rather than mix the stranger's audio.
TEST(OneEditorPerFolder, AClipWhoseFileIsReplacedIsMissingAndSaysSo) {
    testsupport::ScratchDir dir;
    editortest::writeA(dir / "A.wav");  // every sample 0.25
    editortest::writeB(dir / "B.wav");  // every sample 0.125
    writeFile(dir / "script.json", R"([
        {"cmd": "import", "files": ["A.wav"]},
        {"cmd": "split", "track": 0, "time": 3.0},
        {"cmd": "waitInput"},
        {"cmd": "play", "from": 2.0, "seconds": 2.0, "capture": "played.wav"},
        {"cmd": "export", "format": "wav", "path": "mix.wav"}
    ])");
    const std::string replace = "while ! grep -q 'step 3: waitInput' out.txt 2>/dev/null; do sleep 0.05; done; mv B.wav " +
                                q(dir / "Documents" / "user_operate" / "00001.caf") + "; echo";
    int status = -1;
    capture("cd " + q(dir.path()) + " && : > out.txt && (" + replace + ") | " + environmentFor(dir, "en_US") + " " +
                q(testsupport::toolPath("tamberlo-script")) + " script.json > out.txt 2>&1",
            &status);
    const std::string out = readFile(dir / "out.txt");
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(editortest::stepOutput(out, 4).find("no longer its own"), std::string::npos) << out;

    const auto played = editortest::readSamples(dir / "played.wav");
    ASSERT_FALSE(played.empty()) << out;
    EXPECT_EQ(std::count_if(played.begin(), played.end(), [](float s) { return std::abs(s - 0.125f) < 0.01f; }), 0)
        << "the stranger's audio was played";
    EXPECT_GT(std::count_if(played.begin(), played.end(), [](float s) { return std::abs(s - 0.25f) < 0.01f; }), 0);

    const std::string exported = editortest::stepOutput(out, 5);
    EXPECT_NE(exported.find("Export failed"), std::string::npos) << out;
    // The piece by its track and place: its work file is nothing the user knows.
    EXPECT_NE(exported.find("the clip \u201cA.wav at 00:00.00\u201d cannot be read: its file is no longer its own"), std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(dir / "mix.wav"));
}
