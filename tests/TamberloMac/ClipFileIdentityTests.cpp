// A clip's file is known by all its times: a copy in the work folder rewritten in place, even with
// its size and modification time put back, touched or appended to, is no longer the clip's own. A
// play leaves the clip silent and says so, an export fails naming the clip; neither sounds the
// stranger's audio. Whatever else stands in the copy's place (a pipe, a socket, a folder, an empty
// file, a link to itself, nothing, a video without sound), play and export name the same cause in
// the desktop's language. A piece cut by a split is named by its track and where it starts.
#include "EditorFixtures.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Document/EditorDocument.h"
#include "TamberloMac/Export/ExportController.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/History/RecordSequence.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Model/ClipName.h"
#include "TamberloMac/Playback/Player.h"
#include "TamberloMac/Shell/Localized.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

using namespace tamberlo;
using testsupport::q;
namespace fs = std::filesystem;

namespace {

constexpr int16_t kOwn = 8192;       // 0.25
constexpr int16_t kStranger = 4096;  // 0.125

bool requested(const std::string& status) {
    const auto requests = HUD::requests();
    return std::any_of(requests.begin(), requests.end(),
                       [&](const HUD::Message& m) { return m.kind == HUD::Kind::error && m.status == status; });
}

std::string requestsText() {
    std::string text;
    for (const auto& m : HUD::requests()) text += m.status + "\n";
    return text;
}

// A document in Chinese over a fresh store and history, with one clip of 1 s of kOwn.
struct OneClip {
    testsupport::ScratchDir dir;
    EditorDocument document;
    fs::path stored;  // the clip's copy in the work folder

    OneClip() {
        setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"});
        MusicFileManager::resetShared();
        RecordSequence::resetShared();
        HUD::clearRequests();
        editortest::writeWav16(dir / "A.wav", 44100, 2, 44100, [](uint32_t, uint16_t) { return kOwn; });
        editortest::writeWav16(dir / "stranger.wav", 44100, 2, 44100, [](uint32_t, uint16_t) { return kStranger; });
        quietly([&] { document.importMusics({platform::URL(dir / "A.wav")}); });
        stored = document.tracks.at(0)->musics.at(0)->file->url().filePath();
        // The file system stamps times by a coarse clock: a change within the tick the copy was
        // made in would give it the very times it has.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ~OneClip() {
        Player::shared().engineWillStart = nullptr;
        setPreferredLanguagesForTesting(std::nullopt);
    }

    // Plays from 0 until the clip is said to be unreadable (at most `seconds`), capturing what the
    // device was given; the captured samples.
    std::vector<float> play(double seconds = 30) {
        const fs::path capture = dir / "played.wav";
        auto& player = Player::shared();
        player.engineWillStart = [capture](sonora::AudioEngine& engine) {
            engine.avEngine()->outputNode()->deviceStream()->startCapture(capture);
        };
        quietly([&] {
            document.setPlayStart(0);
            document.playAll();
            editortest::spinUntil([] { return !HUD::requests().empty(); }, seconds);
            editortest::spinFor(0.3);  // the clip's time, were it played
            document.stop();
        });
        player.engineWillStart = nullptr;
        return fs::exists(capture) ? editortest::readSamples(capture) : std::vector<float>{};
    }

    std::optional<bool> exportTo(const fs::path& path) {
        std::optional<bool> outcome;
        quietly([&] {
            auto controller = document.exportMusics();
            if (!controller) return;
            controller->conversionFinishedBlock = [&outcome](bool success) { outcome = success; };
            EditorDocument::saveExport(controller, "wav", platform::URL(path));
            editortest::spinUntil([&] { return outcome.has_value(); }, 60);
        });
        return outcome;
    }

    static void quietly(const std::function<void()>& work) {
        testing::internal::CaptureStdout();
        work();
        testing::internal::GetCapturedStdout();
    }
};

// Writes `from`'s bytes over `to` where it lies: the same file, emptied first only when the sizes
// differ.
void rewriteInPlace(const fs::path& from, const fs::path& to) {
    std::ofstream out(to, std::ios::binary | std::ios::in | std::ios::out);
    out << testsupport::readFile(from);
}

// Puts the access and modification times `times` had back on `path`.
void putTimesBack(const fs::path& path, const struct stat& times) {
    const struct timespec both[2] = {times.st_atim, times.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, 0), 0);
}

constexpr const char* kNotItsOwn = "它的文件已不是它原来的文件：在片段做成之后被替换或改动了";

struct Change {
    const char* what;
    std::function<void(const fs::path& stored, const fs::path& stranger)> apply;
    const char* reason = kNotItsOwn;  // said after the clip's name, alike in play and export
};

const std::vector<Change>& changes() {
    static const std::vector<Change> all{
        {"rewritten in place, its times put back (touch -r)",
         [](const fs::path& stored, const fs::path& stranger) {
             struct stat before {};
             ASSERT_EQ(::stat(stored.c_str(), &before), 0);
             rewriteInPlace(stranger, stored);
             putTimesBack(stored, before);
             struct stat after {};
             ASSERT_EQ(::stat(stored.c_str(), &after), 0);
             ASSERT_EQ(after.st_ino, before.st_ino);
             ASSERT_EQ(after.st_size, before.st_size);
             ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
         }},
        {"copied over with its times (cp -p)",
         [](const fs::path& stored, const fs::path& stranger) {
             ASSERT_EQ(testsupport::run("touch -r " + q(stored) + " " + q(stranger) + " && cp -p " + q(stranger) + " " + q(stored)), 0);
         }},
        {"touched", [](const fs::path& stored, const fs::path&) { ASSERT_EQ(testsupport::run("touch " + q(stored)), 0); }},
        {"appended to", [](const fs::path& stored, const fs::path&) {
             std::ofstream(stored, std::ios::binary | std::ios::app) << std::string(4096, '\0');
         }},
        // Nothing ever writes to it: a reader that opened it as a file would wait for good.
        {"replaced by a pipe",
         [](const fs::path& stored, const fs::path&) {
             fs::remove(stored);
             ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);
         },
         "它的文件不是普通文件（例如管道或设备），不能当作文件读取"},
    };
    return all;
}

}  // namespace

TEST(ClipFileIdentity, AClipsFileChangedInPlaceIsNoLongerItsOwnInPlay) {
    for (const Change& change : changes()) {
        SCOPED_TRACE(change.what);
        OneClip editor;
        change.apply(editor.stored, editor.dir / "stranger.wav");
        const auto played = editor.play();
        EXPECT_TRUE(requested(std::string("无法读取片段的文件“A.wav”：") + change.reason)) << requestsText();
        EXPECT_EQ(std::count_if(played.begin(), played.end(), [](float s) { return std::abs(s - 0.125f) < 0.01f; }), 0)
            << "the stranger's audio was played";
    }
}

TEST(ClipFileIdentity, AClipsFileChangedInPlaceFailsTheExportNamingTheClip) {
    for (const Change& change : changes()) {
        SCOPED_TRACE(change.what);
        OneClip editor;
        ASSERT_EQ(editor.exportTo(editor.dir / "before.wav"), true) << requestsText();
        change.apply(editor.stored, editor.dir / "stranger.wav");
        HUD::clearRequests();
        EXPECT_EQ(editor.exportTo(editor.dir / "mix.wav"), false);
        EXPECT_TRUE(requested(std::string("导出失败：无法读取片段“A.wav”：") + change.reason)) << requestsText();
        EXPECT_FALSE(fs::exists(editor.dir / "mix.wav"));
    }
}

namespace {

// Something other than the clip's audio in its copy's place, and the cause play and export give.
struct Fault {
    const char* what;
    std::function<void(const fs::path& stored, const fs::path& dir)> apply;
    const char* chinese;
    const char* english;
};

void putSocketAt(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);  // the socket's node stays
}

const std::vector<Fault>& faults() {
    static const std::vector<Fault> all{
        {"a socket",
         [](const fs::path& stored, const fs::path&) {
             fs::remove(stored);
             putSocketAt(stored);
         },
         "它的文件不是普通文件（例如管道或设备），不能当作文件读取",
         "its file is not a regular file (a pipe or a device, say) and cannot be read as one"},
        {"a folder",
         [](const fs::path& stored, const fs::path&) {
             fs::remove(stored);
             fs::create_directory(stored);
         },
         "它的文件所在的位置上是一个文件夹", "a folder stands where its file should be"},
        {"an emptied copy", [](const fs::path& stored, const fs::path&) { std::ofstream(stored, std::ios::trunc); },
         "它的文件是空的", "its file is empty"},
        {"a link to itself",
         [](const fs::path& stored, const fs::path&) {
             fs::remove(stored);
             fs::create_symlink(stored, stored);
         },
         "它的文件是一个指回自身的符号链接", "its file is a symbolic link that leads back to itself"},
        {"nothing", [](const fs::path& stored, const fs::path&) { fs::remove(stored); }, "它的文件不存在",
         "its file does not exist"},
        {"a video without sound",
         [](const fs::path& stored, const fs::path& dir) {
             ASSERT_EQ(testsupport::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=duration=1:size=64x48:rate=10 "
                                        "-c:v mpeg4 " + q(dir / "silent.mp4")),
                       0);
             fs::copy_file(dir / "silent.mp4", stored, fs::copy_options::overwrite_existing);
         },
         "它的文件没有声音（其中没有音频流）", "its file has no sound (it holds no audio stream)"},
    };
    return all;
}

}  // namespace

// One cause, one text: the play and the export say why a clip's file cannot be read in the same
// words, all in the desktop's language. (The export names a missing file with its path.)
TEST(ClipFileIdentity, PlayAndExportNameTheSameCauseInTheDesktopsLanguage) {
    if (!testsupport::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg makes the video without sound";
    for (const bool chinese : {true, false}) {
        for (const Fault& fault : faults()) {
            SCOPED_TRACE(std::string(fault.what) + (chinese ? ", in Chinese" : ", in English"));
            OneClip editor;
            if (!chinese) setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
            fault.apply(editor.stored, editor.dir.path());
            HUD::clearRequests();
            editor.play();
            const std::string cause = chinese ? fault.chinese : fault.english;
            EXPECT_TRUE(requested(chinese ? "无法读取片段的文件“A.wav”：" + cause
                                          : "The clip\u2019s file \u201cA.wav\u201d cannot be read: " + cause))
                << requestsText();
            HUD::clearRequests();
            EXPECT_EQ(editor.exportTo(editor.dir / "mix.wav"), false);
            const bool missing = std::string(fault.what) == "nothing";
            const std::string exported =
                missing ? (chinese ? "导出失败：片段“A.wav”的音频文件 " + editor.stored.string() + " 不存在"
                                   : "Export failed: the audio file " + editor.stored.string() + " of the clip \u201cA.wav\u201d does not exist")
                        : (chinese ? "导出失败：无法读取片段“A.wav”：" + cause
                                   : "Export failed: the clip \u201cA.wav\u201d cannot be read: " + cause);
            EXPECT_TRUE(requested(exported)) << requestsText();
        }
    }
}

// A video without sound is refused at import as such, not as a damaged file.
TEST(ClipFileIdentity, AVideoWithoutSoundIsRefusedForThat) {
    if (!testsupport::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg makes the video without sound";
    OneClip editor;
    ASSERT_EQ(testsupport::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=duration=1:size=64x48:rate=10 -c:v mpeg4 " +
                               q(editor.dir / "silent.mp4")),
              0);
    HUD::clearRequests();
    OneClip::quietly([&] { editor.document.importMusics({platform::URL(editor.dir / "silent.mp4")}); });
    EXPECT_TRUE(requested("导入失败：没有声音的文件（silent.mp4）")) << requestsText();
    setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
    HUD::clearRequests();
    OneClip::quietly([&] { editor.document.importMusics({platform::URL(editor.dir / "silent.mp4")}); });
    EXPECT_TRUE(requested("Import failed: files with no sound (silent.mp4)")) << requestsText();
}

// The same reason in English on an English desktop.
TEST(ClipFileIdentity, TheReasonIsSaidInTheDesktopsLanguage) {
    OneClip editor;
    setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
    ASSERT_EQ(testsupport::run("touch " + q(editor.stored)), 0);
    EXPECT_EQ(editor.exportTo(editor.dir / "mix.wav"), false);
    EXPECT_TRUE(requested("Export failed: the clip \u201cA.wav\u201d cannot be read: its file is no longer its own: it was "
                          "replaced or changed since the clip was made"))
        << requestsText();
}

// A clip with a name is named by it; a piece cut by a split by its track and its start, in
// minutes, seconds and hundredths.
TEST(ClipFileIdentity, APieceIsNamedByItsTrackAndPlace) {
    setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"});
    TrackModel track;
    track.name = "take.wav";
    MusicModel named;
    named.name = "intro.wav";
    named.startTime = 3;
    MusicModel piece;
    piece.startTime = 72.504;
    EXPECT_EQ(clipDisplayName(named, &track), "intro.wav");
    EXPECT_EQ(clipDisplayName(piece, &track), "take.wav 的 01:12.50 处");
    TrackModel unnamed;
    EXPECT_EQ(clipDisplayName(piece, &unnamed), "01:12.50 处");
    setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
    EXPECT_EQ(clipDisplayName(piece, &track), "take.wav at 01:12.50");
    setPreferredLanguagesForTesting(std::nullopt);
}

// A play and an export failing on a changed piece name it by its track and place, not by the work
// file the user never saw nor by an empty name.
TEST(ClipFileIdentity, AChangedPieceIsNamedByItsPlace) {
    OneClip editor;
    OneClip::quietly([&] {
        editor.document.select(editor.document.tracks[0], editor.document.tracks[0]->musics[0]);
        editor.document.split(0.5);
    });
    ASSERT_EQ(editor.document.tracks[0]->musics.size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const fs::path second = editor.document.tracks[0]->musics[1]->file->url().filePath();
    ASSERT_EQ(testsupport::run("touch " + q(second)), 0);
    HUD::clearRequests();
    editor.play();
    EXPECT_TRUE(requested(std::string("无法读取片段的文件“A.wav 的 00:00.50 处”：") + kNotItsOwn)) << requestsText();
    HUD::clearRequests();
    EXPECT_EQ(editor.exportTo(editor.dir / "mix.wav"), false);
    EXPECT_TRUE(requested(std::string("导出失败：无法读取片段“A.wav 的 00:00.50 处”：") + kNotItsOwn)) << requestsText();
}
