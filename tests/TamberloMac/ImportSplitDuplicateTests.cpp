// Import into the work-file store, split and duplicate, and undo/redo over them.
#include "EditorFixtures.h"

#include "Sonora/AudioFiles/AVAudioFileUtilities.h"
#include "Sonora/Internals/Utilities/SecondsToFrame.h"
#include "TamberloMac/Document/EditorDocument.h"
#include "TamberloMac/Files/AudiovisualContent.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/History/RecordSequence.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Interface/NotifyManager.h"
#include "TamberloMac/Playback/Player.h"
#include "TamberloMac/Shell/Localized.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/OSLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

using namespace tamberlo;
namespace fs = std::filesystem;

namespace {

fs::path documents() { return platform::FileManager::defaultManager().documentDirectoryURL().filePath(); }

std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A and B imported into a fresh store and history, one track each, recorded once.
struct Session {
    testsupport::ScratchDir dir;
    std::vector<std::shared_ptr<TrackModel>> tracks;
    std::string recordOutput;

    Session() {
        editortest::writeA(dir / "A.wav");
        editortest::writeB(dir / "B.wav");
        MusicFileManager::resetShared();
        RecordSequence::resetShared();
        tracks = editortest::tracksFor(
            MusicFileManager::shared().importMusicsWithArr({platform::URL(dir / "A.wav"), platform::URL(dir / "B.wav")}));
        testing::internal::CaptureStdout();
        RecordSequence::shared().record(tracks);
        recordOutput = testing::internal::GetCapturedStdout();
    }
    void record() {
        testing::internal::CaptureStdout();
        RecordSequence::shared().record(tracks);
        testing::internal::GetCapturedStdout();
    }
    void reload() {
        if (!RecordSequence::shared().hasChange) return;
        tracks.clear();
        for (const auto& track : RecordSequence::shared().displays()) tracks.push_back(track->newCopy());
    }
    void undo() {
        testing::internal::CaptureStdout();
        RecordSequence::shared().back();
        testing::internal::GetCapturedStdout();
        reload();
    }
    void redo() {
        testing::internal::CaptureStdout();
        RecordSequence::shared().next();
        testing::internal::GetCapturedStdout();
        reload();
    }
    void split(const std::shared_ptr<TrackModel>& track, double time) {
        testing::internal::CaptureStdout();
        track->splitAtTime(time);
        testing::internal::GetCapturedStdout();
    }
};

}  // namespace

TEST(MusicFileManager, StartEmptiesTheWorkFoldersAndImportCopiesEachFile) {
    fs::create_directories(documents() / "user_docs");
    fs::create_directories(documents() / "user_operate" / "old-folder");
    testsupport::writeFile(documents() / "user_docs" / "stale.wav", "old");
    testsupport::writeFile(documents() / "user_operate" / "00007.caf", "old");

    Session session;
    EXPECT_EQ(listing(documents() / "user_docs"), (std::vector<std::string>{"A.wav", "B.wav"}));
    EXPECT_TRUE(listing(documents() / "user_operate").empty());
    ASSERT_EQ(session.tracks.size(), 2u);
    EXPECT_EQ(session.tracks[0]->name, "A.wav");
    EXPECT_EQ(session.tracks[1]->name, "B.wav");
    EXPECT_DOUBLE_EQ(session.tracks[0]->duration(), 10.0);
    EXPECT_DOUBLE_EQ(session.tracks[1]->duration(), 4.0);
    EXPECT_EQ(session.tracks[0]->musics[0]->file->url().filePath(), documents() / "user_docs" / "A.wav");
    EXPECT_EQ(session.recordOutput, "记录索引======== 1\n");
}

TEST(MusicFileManager, SkipsFilesItCannotCopyOrOpen) {
    testsupport::ScratchDir dir;
    MusicFileManager store;
    testsupport::writeFile(dir / "fake.wav", "this is text, not audio\n");
    editortest::writeB(dir / "B.wav");
    testing::internal::CaptureStdout();
    const auto musics = store.importMusicsWithArr(
        {platform::URL(dir / "fake.wav"), platform::URL(dir / "missing.wav"), platform::URL(dir / "B.wav")});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(musics.size(), 1u);
    EXPECT_EQ(musics[0]->name, "B.wav");
    EXPECT_FALSE(fs::exists(fs::path(store.savePath()) / "fake.wav"));  // refused: no copy kept
    EXPECT_FALSE(out.empty());                                          // the failed copy says why
    EXPECT_TRUE(store.importMusicsWithArr({}).empty());
}

TEST(MusicFileManager, ImportingTheStoresOwnCopyOpensItInPlace) {
    MusicFileManager store;
    const fs::path copy = fs::path(store.savePath()) / "B.wav";
    editortest::writeB(copy);
    const auto musics = store.importMusicsWithArr({platform::URL(copy), platform::URL(copy)});
    ASSERT_EQ(musics.size(), 2u);
    EXPECT_EQ(musics[0]->file->length(), 176400);
    EXPECT_EQ(musics[1]->file->length(), 176400);
    EXPECT_TRUE(fs::exists(copy));
}

// The copy an import wrote is known to the reader at once: the first play's open of a long
// compressed clip right after its import reads little of it, not every packet again.
TEST(MusicFileManager, AJustImportedFileIsNotReadWholeAgainByItsFirstPlay) {
    if (!testsupport::haveTool("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    if (!testsupport::bytesReadSoFar()) GTEST_SKIP() << "the process's read count is not available";
    testsupport::ScratchDir dir;
    // Six minutes: ten seconds encoded, then copied into one stream without encoding again.
    ASSERT_EQ(testsupport::run("ffmpeg -nostdin -loglevel error -f lavfi -i anoisesrc=c=white:a=0.3:d=10:r=44100 -ac 2 "
                               "-c:a libvorbis " + testsupport::q(dir / "piece.ogg") +
                               " && ffmpeg -nostdin -loglevel error -stream_loop 35 -i " + testsupport::q(dir / "piece.ogg") +
                               " -c copy " + testsupport::q(dir / "long.ogg")),
              0);
    MusicFileManager store;
    const auto musics = store.importMusicsWithArr({platform::URL(dir / "long.ogg")});
    ASSERT_EQ(musics.size(), 1u);
    const fs::path copy = musics[0]->file->url().filePath();
    ASSERT_NE(copy, dir / "long.ogg");
    const uint64_t before = *testsupport::bytesReadSoFar();
    auto file = platform::AVAudioFile::forReading(platform::URL(copy));
    EXPECT_LT(*testsupport::bytesReadSoFar() - before, fs::file_size(copy) / 10);
    EXPECT_EQ(file->length(), musics[0]->file->length());
}

// A link is imported as the file it names, whether relative or absolute; the copy keeps its own
// bytes when the original changes later.
TEST(MusicFileManager, ImportingASymbolicLinkCopiesTheFileItNames) {
    testsupport::ScratchDir dir;
    MusicFileManager store;
    fs::create_directories(dir / "real");
    editortest::writeA(dir / "real" / "A.wav");
    fs::create_symlink("real/A.wav", dir / "relative.wav");
    fs::create_symlink(dir / "real" / "A.wav", dir / "absolute.wav");
    fs::create_symlink(dir / "real" / "gone.wav", dir / "dangling.wav");
    testing::internal::CaptureStdout();
    const auto musics = store.importMusicsWithArr(
        {platform::URL(dir / "relative.wav"), platform::URL(dir / "absolute.wav"), platform::URL(dir / "dangling.wav")});
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(musics.size(), 2u);
    editortest::writeB(dir / "real" / "A.wav");  // the original changes afterwards
    for (const auto& music : musics) {
        const fs::path copy = music->file->url().filePath();
        EXPECT_EQ(copy.parent_path(), fs::path(store.savePath()));
        EXPECT_FALSE(fs::is_symlink(copy)) << copy;
        EXPECT_EQ(music->file->length(), 441000) << copy;
        EXPECT_EQ(platform::AVAudioFile::forReading(platform::URL(copy))->length(), 441000) << copy;
    }
    EXPECT_EQ(musics[0]->name, "relative.wav");
    EXPECT_EQ(musics[1]->name, "absolute.wav");
}

// Start-up empties the work folders, but never through a link: a work folder that is a link or a
// file becomes a folder of its own, the link's target keeps everything, and one line says so.
TEST(MusicFileManager, AWorkFolderThatIsALinkOrAFileIsReplacedAndNothingBehindItDeleted) {
    for (const char* folder : {"user_docs", "user_operate"}) {
        for (const bool link : {true, false}) {
            SCOPED_TRACE(std::string(folder) + (link ? " as a link" : " as a file"));
            testsupport::ScratchDir dir;
            fs::create_directories(dir / "target" / "sub");
            testsupport::writeFile(dir / "target" / "keep.wav", "mine");
            testsupport::writeFile(dir / "target" / "sub" / "deep.wav", "mine too");
            const fs::path work = documents() / folder;
            fs::create_directories(documents());
            fs::remove_all(work);
            if (link) fs::create_directory_symlink(dir / "target", work);
            else testsupport::writeFile(work, "a file in the folder's place");
            platform::LogSink::clear();
            MusicFileManager store;
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(work)));
            EXPECT_TRUE(listing(work).empty());
            EXPECT_EQ(testsupport::readFile(dir / "target" / "keep.wav"), "mine");
            EXPECT_EQ(testsupport::readFile(dir / "target" / "sub" / "deep.wav"), "mine too");
            int lines = 0;
            for (const auto& entry : platform::LogSink::entries())
                lines += entry.message.find(work.string()) != std::string::npos;
            EXPECT_EQ(lines, 1);
        }
    }
}

TEST(MusicFileManager, WorkPathsCountUpWithFiveDigits) {
    MusicFileManager store;
    EXPECT_EQ(store.nextOperatePath(), store.operatePath() + "/00001");
    EXPECT_EQ(store.nextOperatePath(), store.operatePath() + "/00002");
    EXPECT_EQ(store.operateFileCount(), 2);
}

TEST(AudiovisualContent, ByMimeTypeOrKnownExtension) {
    testsupport::ScratchDir dir;
    editortest::writeB(dir / "noext");
    testsupport::writeFile(dir / "notes.txt", "hello\n");
    testsupport::writeFile(dir / "fake.wav", "hello\n");
    testsupport::writeFile(dir / "mix.CAF", "x");
    testsupport::writeFile(dir / "clip.ts", "x");
    const std::vector<std::pair<std::string, bool>> cases{
        {"noext", true}, {"notes.txt", false}, {"fake.wav", true}, {"mix.CAF", true}, {"clip.ts", true},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(isAudiovisualContent(platform::URL(dir / name)), expected) << name;
    EXPECT_EQ(audiovisualContentURLs({platform::URL(dir / "notes.txt"), platform::URL(dir / "noext")}).size(), 1u);
}

TEST(SplitAndDuplicate, SplitWritesTwoWorkFilesWithTheClipsSamples) {
    Session session;
    auto a = session.tracks[0];
    auto b = session.tracks[1];
    auto original = a->musics[0];
    b->musics[0]->startTime = 6.0;
    session.record();
    a->musics[0]->fadeInTime = 1;
    session.record();
    b->musics[0]->fadeOutTime = 2;
    session.record();
    b->volume = 0.5;  // not an edit of the history

    int selectionNotices = 0;
    auto& center = platform::NotificationCenter::defaultCenter();
    const auto token =
        center.addObserver(NotifyManager::SelectedMusicDidChange(), [&](const platform::Notification&) { ++selectionNotices; });
    Player::shared().setSelectMusic(original);
    selectionNotices = 0;

    testing::internal::CaptureStdout();
    a->splitAtTime(3.0);
    const std::string out = testing::internal::GetCapturedStdout();
    center.removeObserver(token);
    EXPECT_EQ(out, "splitTime===3.0,startTime===0.0,duration===10.0\n");
    EXPECT_EQ(selectionNotices, 2);  // cleared, then the first half

    ASSERT_EQ(a->musics.size(), 2u);
    const auto& first = a->musics[0];
    const auto& second = a->musics[1];
    EXPECT_EQ(Player::shared().selectMusic(), first);
    EXPECT_EQ(first->startTime, 0.0);
    EXPECT_EQ(second->startTime, 3.0);
    EXPECT_EQ(first->fadeInTime, 0.0);
    EXPECT_EQ(first->name, "");
    const fs::path operate = MusicFileManager::shared().operatePath();
    EXPECT_EQ(first->file->url().filePath(), operate / "00001.caf");
    EXPECT_EQ(second->file->url().filePath(), operate / "00002.caf");
    EXPECT_EQ(first->file->length(), 132300);
    EXPECT_EQ(second->file->length(), 308700);
    for (const auto& half : {first, second}) {
        const auto samples = editortest::readSamples(half->file->url().filePath());
        ASSERT_FALSE(samples.empty());
        EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.25f; }));
    }
    if (testsupport::haveTool("soxi")) {
        EXPECT_EQ(testsupport::capture("soxi -s " + testsupport::q(operate / "00001.caf")), "132300\n");
        EXPECT_EQ(testsupport::capture("soxi -s " + testsupport::q(operate / "00002.caf")), "308700\n");
    }
    session.record();

    // Undo twice (the split, B's fade-out): one A clip with its fade-in, every volume back to 1.0;
    // redo twice: the split again.
    session.undo();
    session.undo();
    ASSERT_EQ(session.tracks[0]->musics.size(), 1u);
    EXPECT_EQ(session.tracks[0]->musics[0]->fadeInTime, 1.0);
    EXPECT_EQ(session.tracks[1]->musics[0]->startTime, 6.0);
    EXPECT_EQ(session.tracks[1]->musics[0]->fadeOutTime, 0.0);
    EXPECT_EQ(session.tracks[0]->musics[0]->file, original->file);
    for (const auto& track : session.tracks) EXPECT_EQ(track->volume, 1.0);
    session.redo();
    session.redo();
    ASSERT_EQ(session.tracks[0]->musics.size(), 2u);
    EXPECT_EQ(session.tracks[0]->musics[1]->startTime, 3.0);
}

TEST(SplitAndDuplicate, SplitNeedsAFrameOnEachSide) {
    Session session;
    auto b = session.tracks[1];
    b->musics[0]->startTime = 6.0;
    // x/10×3 and x×3/10 differ in the last place for many x: a cut that close to the start must
    // not turn into an empty first half.
    const std::vector<double> times{6.0, 6.0 + 1e-12, 6.0 + 0.4 / 44100, 10.0, 2.0, 11.0};
    for (double t : times) {
        session.split(b, t);
        ASSERT_EQ(b->musics.size(), 1u) << t;
    }
    EXPECT_EQ(MusicFileManager::shared().operateFileCount(), 0);

    // One frame after the start is a real cut: one frame and the rest.
    session.split(b, 6.0 + 1.0 / 44100);
    ASSERT_EQ(b->musics.size(), 2u);
    EXPECT_EQ(b->musics[0]->file->length(), 1);
    EXPECT_EQ(b->musics[1]->file->length(), 176399);
}

// The second half is placed on the frame where its audio lay, not at the cut time (which falls
// between frames); the first half keeps the clip's start. B is 4 s at 44.1 kHz.
TEST(SplitAndDuplicate, TheSecondHalfStartsOnTheFrameOfItsAudio) {
    struct Case {
        double clipStart, cut;
        int64_t firstFrames;  // frames of the first half
        int64_t secondFrame;  // timeline frame of the second half's first frame
    };
    const std::vector<Case> cases{
        {0.0, 1.5000073, 66150, 66150},          // 66150.32 frames in
        {6.0, 8.123456, 93644, 264600 + 93644},  // 93644.41 frames in
        {0.00001, 2.0, 88199, 88199},            // a clip itself between frames: its audio begins at frame 0
        {1.0, 2.5, 66150, 110250},               // on the grid: the cut time itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clipStart << " cut at " << c.cut);
        Session session;
        auto b = session.tracks[1];
        b->musics[0]->startTime = c.clipStart;
        session.split(b, c.cut);
        ASSERT_EQ(b->musics.size(), 2u);
        EXPECT_EQ(b->musics[0]->startTime, c.clipStart);
        EXPECT_EQ(b->musics[0]->file->length(), c.firstFrames);
        EXPECT_EQ(b->musics[1]->startTime, double(c.secondFrame) / 44100);
        EXPECT_EQ(sonora::secondsToFrame(b->musics[1]->startTime, 44100), c.secondFrame);
    }
}

TEST(SplitAndDuplicate, DuplicateTrackCopiesClipsIntoNewWorkFiles) {
    Session session;
    auto b = session.tracks[1];
    b->musics[0]->startTime = 6.0;
    b->musics[0]->fadeOutTime = 2.0;
    b->volume = 0.5;
    b->isOnlyPlay = true;

    auto copy = b->duplicate();
    EXPECT_EQ(copy->name, "B-1.wav");
    EXPECT_NE(copy->identify, b->identify);
    EXPECT_EQ(copy->volume, 1.0);
    EXPECT_FALSE(copy->isOnlyPlay);
    ASSERT_EQ(copy->musics.size(), 1u);
    const auto& clip = copy->musics[0];
    EXPECT_NE(clip->identify, b->musics[0]->identify);
    EXPECT_EQ(clip->startTime, 6.0);
    EXPECT_EQ(clip->fadeOutTime, 2.0);
    EXPECT_EQ(clip->name, "B.wav");
    EXPECT_EQ(clip->file->url().filePath(), fs::path(MusicFileManager::shared().operatePath()) / "00001.caf");
    EXPECT_EQ(clip->file->length(), 176400);
    const auto samples = editortest::readSamples(clip->file->url().filePath());
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.125f; }));

    // Split halves then a duplicate take work files 2, 3 and 4 in that order.
    session.split(session.tracks[0], 5.0);
    auto again = session.tracks[0]->musics[0]->duplicate();
    EXPECT_EQ(again->file->url().filePath(), fs::path(MusicFileManager::shared().operatePath()) / "00004.caf");
}

// A split or a track copy whose work file cannot be written (the file-size limit, a full disk, a
// read-only work folder) changes nothing: the same table, no history step, no work file left; the
// overlay says what failed and why, and the log names the cause. A.wav is 10 s: its float halves
// are 1.06 MB (0-3 s) and 2.47 MB (3-10 s), its copy 3.5 MB; the imported file itself is 1.76 MB.
TEST(SplitAndDuplicate, AWriteThatFailsChangesNothingAndSaysWhy) {
    enum class Disk { limited, full, readOnly };
    const struct {
        const char* name;
        Disk disk;
        const char* step;
        const char* message;
        const char* logged;
    } cases[] = {
        {"split, second half past the limit", Disk::limited, R"({"cmd": "split", "track": 0, "time": 3.0})",
         "拆分失败：文件超出了文件大小限制", "the file-size limit"},
        {"split, first half past the limit", Disk::limited, R"({"cmd": "split", "track": 0, "time": 8.0})",
         "拆分失败：文件超出了文件大小限制", "the file-size limit"},
        {"copy past the limit", Disk::limited, R"({"cmd": "duplicateTrack", "track": 0})",
         "复制音轨失败：文件超出了文件大小限制", "the file-size limit"},
        {"split on a full disk", Disk::full, R"({"cmd": "split", "track": 0, "time": 3.0})", "拆分失败：文稿文件夹所在的磁盘空间不足",
         "no space left on the disk"},
        {"copy on a full disk", Disk::full, R"({"cmd": "duplicateTrack", "track": 0})", "复制音轨失败：文稿文件夹所在的磁盘空间不足",
         "no space left on the disk"},
        {"split into a read-only folder", Disk::readOnly, R"({"cmd": "split", "track": 0, "time": 3.0})",
         "拆分失败：文稿文件夹所在的磁盘是只读的", "a read-only file system"},
    };
    int ran = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDir dir;
        editortest::writeA(dir / "A.wav");
        const fs::path operate = dir / "Documents" / "user_operate";
        std::optional<editortest::ScratchDisk> disk;
        if (c.disk != Disk::limited) {
            disk.emplace(operate, "2m", c.disk == Disk::readOnly);
            if (!disk->ready()) continue;
        }
        ++ran;
        int status = -1;
        const std::string out = editortest::runScript(dir, std::string(R"([
            {"cmd": "import", "files": ["A.wav"]},
            {"cmd": "select", "track": 0, "clip": 0},
            )") + c.step + "]",
                                                      &status, "XDG_STATE_HOME=" + testsupport::q(dir / "state"),
                                                      c.disk == Disk::limited ? "ulimit -f 4096 &&" : "");
        EXPECT_EQ(status, 0) << out;
        const std::string failed = editortest::stepOutput(out, 3);
        EXPECT_NE(failed.find(std::string("HUD error: ") + c.message + "\n"), std::string::npos) << out;
        EXPECT_EQ(failed.find("记录索引"), std::string::npos) << "no history step\n" << out;
        EXPECT_EQ(editortest::stepTable(out, 3), editortest::stepTable(out, 2)) << out;
        EXPECT_NE(editortest::stepTable(out, 2).find("file=user_docs/A.wav"), std::string::npos) << out;
        EXPECT_TRUE(listing(operate).empty()) << "work files left behind";
        const std::string log = testsupport::readFile(dir / "state" / "Tamberlo" / "Tamberlo.log");
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    EXPECT_GE(ran, 3);
}

// A documents folder that takes no copies says so, naming the file: read-only, or gone (a file
// stands in its place, so that it cannot be made again). The import that failed leaves no step to
// undo.
TEST(MusicFileManager, ImportIntoADocumentsFolderThatIsReadOnlyOrMissingSaysSo) {
    testsupport::ScratchDir dir;
    editortest::writeB(dir / "B.wav");
    setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"});
    const fs::path folder = documents();
    // The store starts while the folder is there, as it does at the editor's first import.
    auto importB = [&] {
        HUD::clearRequests();
        EditorDocument document;
        testing::internal::CaptureStdout();
        const size_t steps = RecordSequence::shared().seq().size();
        const auto added = document.importMusics({platform::URL(dir / "B.wav")});
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(added.empty());
        EXPECT_EQ(RecordSequence::shared().seq().size(), steps);
        const auto requests = HUD::requests();
        return requests.empty() ? std::string() : requests.back().status;
    };
    MusicFileManager::resetShared();
    RecordSequence::resetShared();
    {
        editortest::ScratchDisk readOnly(folder, "1m", true);
        if (readOnly.ready()) {
            EXPECT_EQ(importB(), "导入失败：文稿文件夹所在的磁盘是只读的（B.wav）");
        }
    }
    const fs::path moved = dir / "documents-aside";
    fs::rename(folder, moved);
    testsupport::writeFile(folder, "not a folder");
    EXPECT_EQ(importB(), "导入失败：文稿文件夹的位置上是一个文件，不是文件夹（B.wav）");
    fs::remove(folder);
    fs::rename(moved, folder);
}

// An import of thousands of files keeps every one under a limit of 1,024 open files: a clip's file
// holds no descriptor while it is not read.
TEST(MusicFileManager, ThousandsOfFilesImportUnderALowOpenFileLimit) {
    testsupport::ScratchDir dir;
    constexpr int kFiles = 3000;
    std::string files;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".wav";
        editortest::writeWav16(dir / name, 44100, 1, 64, [i](uint32_t, uint16_t) { return int16_t(i); });
        files += (i ? ", \"" : "\"") + name + "\"";
    }
    int status = -1;
    const std::string out = editortest::runScript(dir, R"([{"cmd": "import", "files": [)" + files + "]}]", &status, "",
                                                  "ulimit -n 1024 &&");
    ASSERT_EQ(status, 0) << out.substr(0, 2000);
    const std::string imported = editortest::stepOutput(out, 1);
    EXPECT_NE(imported.find("tracks: " + std::to_string(kFiles) + "\n"), std::string::npos) << imported.substr(0, 2000);
    EXPECT_EQ(imported.find("HUD error"), std::string::npos) << imported.substr(0, 2000);
}

// The notice of an import names the cause of each group of refused files, in the order chosen: the
// system's (here the file-size limit, which stops the copy) and what is wrong with the file itself
// (damaged, no audio, empty, unreadable); no copy of a refused file stays in the work folder.
TEST(MusicFileManager, AnImportNoticeSaysWhyEachFileWasRefused) {
    testsupport::ScratchDir dir;
    editortest::writeA(dir / "big.wav");  // 1.7 MB: past the limit below
    editortest::writeWav16(dir / "small.wav", 44100, 1, 64, [](uint32_t, uint16_t) { return int16_t(1); });
    editortest::writeWav16(dir / "locked.wav", 44100, 1, 64, [](uint32_t, uint16_t) { return int16_t(2); });
    testsupport::writeFile(dir / "broken.wav", "RIFF\x24\0\0\0WAVEfmt no audio here");
    testsupport::writeFile(dir / "broken2.wav", "RIFF\x24\0\0\0WAVEfmt no audio either");
    testsupport::writeFile(dir / "notes.wav", "plain text\n");
    testsupport::writeFile(dir / "empty.wav", "");
    // Root reads any file: there the locked one imports.
    const bool locks = ::geteuid() != 0;
    fs::permissions(dir / "locked.wav", fs::perms::none);
    int status = -1;
    const std::string out = editortest::runScript(
        dir, R"([{"cmd": "import", "files": ["broken.wav", "notes.wav", "big.wav", "empty.wav", "locked.wav", "broken2.wav", "small.wav"]}])",
        &status, "", "ulimit -f 1024 &&");
    ASSERT_EQ(status, 0) << out;
    const std::string imported = editortest::stepOutput(out, 1);
    EXPECT_NE(imported.find(std::string("HUD error: 导入失败：已损坏的文件（broken.wav、broken2.wav）；不是音频文件（notes.wav）；"
                                        "文件超出了文件大小限制（big.wav）；空文件（empty.wav）") +
                            (locks ? "；无法读取的文件（locked.wav）\n" : "\n")),
              std::string::npos)
        << out;
    EXPECT_NE(imported.find(locks ? "tracks: 1\n" : "tracks: 2\n"), std::string::npos) << out;
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(dir / "Documents" / "user_docs")) copies.push_back(entry.path().filename().string());
    std::sort(copies.begin(), copies.end());
    const std::vector<std::string> kept = locks ? std::vector<std::string>{"small.wav"} : std::vector<std::string>{"locked.wav", "small.wav"};
    EXPECT_EQ(copies, kept);
}

// A piece cut from a clip whose file had to be opened again with no descriptor left (an idle
// reader lets go of its file): the failure says the process is out of files, as a write's does.
TEST(SplitReadFailure, AReadOutOfDescriptorsSaysSo) {
    if (testsupport::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
    testsupport::ScratchDir dir;
    constexpr int kReaders = 24;
    for (int i = 0; i < kReaders; ++i)
        editortest::writeWav16(dir / ("c" + std::to_string(i) + ".wav"), 44100, 1, 4410, [](uint32_t, uint16_t) { return int16_t(100); });
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A bound of 20 open readers: the first of 24 lets go of its file.
        rlimit low{};
        ::getrlimit(RLIMIT_NOFILE, &low);
        low.rlim_cur = std::min<rlim_t>(low.rlim_max, 40);
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
        const size_t before = testsupport::openDescriptors();
        std::vector<std::shared_ptr<platform::AVAudioFile>> readers;
        for (int i = 0; i < kReaders; ++i) {
            readers.push_back(platform::AVAudioFile::forReading(platform::URL(dir / ("c" + std::to_string(i) + ".wav"))));
            auto buffer = platform::AVAudioPCMBuffer::make(readers.back()->processingFormat(), 16);
            readers.back()->read(*buffer, 16);
        }
        // The files let go of are closed on a thread of their own: their descriptors come back
        // once it has run.
        for (int wait = 0; testsupport::openDescriptors() > before + 20 && wait < 2000; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Every descriptor taken but one: the piece's own file gets it, the clip's reopen none.
        std::vector<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        if (taken.empty()) ::_exit(11);
        ::close(taken.back());
        platform::NSError writeError, readError;
        const auto piece = sonora::extract(*readers.front(), platform::URL(dir / "piece"), 0, 0.05, 0, 0, &writeError, &readError);
        if (piece) ::_exit(12);
        if (!writeError.localizedDescription.empty()) ::_exit(13);
        ::_exit(writeFailureCauseOfError(readError) == WriteFailureCause::tooManyOpenFiles ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit, 11: no descriptor, 12: the piece was cut, 13: a write failed, 14: another cause";
}
