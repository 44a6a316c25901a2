// The editor with hostile input and a hostile disk: user files are never destroyed, unusual files
// play and export or are refused, and a mix that misses a clip is a failure.
#include "EditorFixtures.h"

#include "TamberloMac/Document/EditorDocument.h"
#include "TamberloMac/Export/ExportController.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/History/RecordSequence.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Playback/Player.h"
#include "TamberloMac/Shell/Localized.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioSettings.h"
#include "platform/foundation/OSLog.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cmath>

using namespace tamberlo;
using testsupport::capture;
using testsupport::q;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;
using editortest::runScript;

namespace {

// Everything in a folder, hidden names included.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    // fs::directory_iterator lists names beginning with a dot too, so leftover hidden files show
    // up in the checks below.
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // The iterator's order is unspecified; sorting lets callers compare with a fixed, sorted
    // vector.
    std::sort(names.begin(), names.end());
    return names;
}

// A 16-bit stereo CAF at 44100 Hz, as the export's mix-down writes its render file: a sine.
void sineCaf(const fs::path& path, uint32_t frames) {
    auto file = platform::AVAudioFile::forWriting(platform::URL(path), {{platform::AVFormatIDKey, double(platform::FourCC("lpcm"))},
                                                                        {platform::AVSampleRateKey, 44100.0},
                                                                        {platform::AVLinearPCMBitDepthKey, 16},
                                                                        {platform::AVNumberOfChannelsKey, 2}});
    // The buffer holds one second (44100 frames), so longer files are written in chunks of at most
    // that size.
    auto buffer = platform::AVAudioPCMBuffer::make(file->processingFormat(), 44100);
    for (uint32_t done = 0; done < frames;) {
        // The last chunk takes what is left: 30 * 44100 frames gives 30 full chunks, and 50000
        // frames gives 44100 and then 5900.
        const uint32_t n = std::min<uint32_t>(frames - done, 44100);
        for (uint32_t f = 0; f < n; ++f)
            for (uint32_t c = 0; c < 2; ++c)
                buffer->floatChannelData()[c][f] = float(0.5 * std::sin(2 * M_PI * 441.0 * (done + f) / 44100.0));
        // Without this, a short last chunk would also write the stale frames from the chunk before
        // it.
        buffer->setFrameLength(n);
        file->write(*buffer);
        done += n;
    }
}

// Runs the export's conversion of `render` into `destination` in the format; its outcome and what
// the user was told.
std::pair<std::optional<bool>, std::string> convertExport(const fs::path& render, const std::string& format,
                                                          const fs::path& destination) {
    auto controller = ExportController::make();
    controller->finishDelay = 0;
    controller->renderFile = platform::AVAudioFile::forReading(platform::URL(render));
    controller->formatChanged(format);
    controller->saveUrl = platform::URL(destination);
    std::optional<bool> outcome;
    // The callback only records the result; the wait below polls for it.
    controller->conversionFinishedBlock = [&outcome](bool success) { outcome = success; };
    // The conversion's own prints are captured and thrown away, so the test output holds only the
    // assertions.
    testing::internal::CaptureStdout();
    controller->convertFormat();
    // If the bound of 60 passes first, outcome stays empty, and a comparison with true or false
    // then fails.
    editortest::spinUntil([&] { return outcome.has_value(); }, 60);
    testing::internal::GetCapturedStdout();
    return {outcome, controller->failureMessage};
}

void constantWav(const fs::path& path, int16_t value, uint32_t frames = 44100) {
    // Creating the parent folder lets callers use nested paths such as one/z.wav.
    fs::create_directories(path.parent_path());
    // Every sample of both channels is `value`. For example, 8192 reads back as 8192 / 32768 =
    // 0.25 of full scale, and 4096 as 0.125.
    editortest::writeWav16(path, 44100, 2, frames, [value](uint32_t, uint16_t) { return value; });
}

}  // namespace

// Each output path is a folder holding a file of the user's, so an export that removed or replaced
// that path would lose keep.txt; the import gives the script a clip, so each export has something
// to mix.
TEST(HostileInput, ExportToAFolderFailsAndLeavesItAsItWas) {
    testsupport::ScratchDir dir;
    constantWav(dir / "A.wav", 8192);
    for (const char* name : {"out.wav", "out.m4a", "out.mp3"}) {
        fs::create_directories(dir / name);
        writeFile(dir / name / "keep.txt", "mine");
    }
    int status = -1;
    const std::string out = runScript(dir, R"([
        {"cmd": "import", "files": ["A.wav"]},
        {"cmd": "export", "format": "wav", "path": "out.wav"},
        {"cmd": "export", "format": "m4a", "path": "out.m4a"},
        {"cmd": "export", "format": "mp3", "path": "out.mp3"}
    ])", &status);
    // A failed export is reported but does not end the script, so the run still exits with 0.
    EXPECT_EQ(status, 0) << out;
    size_t failures = 0;
    // The search resumes one character past each match, so every "export: failed" line counts
    // once: one each for wav, m4a and mp3.
    for (size_t at = out.find("export: failed"); at != std::string::npos; at = out.find("export: failed", at + 1)) ++failures;
    EXPECT_EQ(failures, 3u) << out;
    for (const char* name : {"out.wav", "out.m4a", "out.mp3"}) {
        EXPECT_TRUE(fs::is_directory(dir / name)) << name;
        EXPECT_EQ(readFile(dir / name / "keep.txt"), "mine") << name;
    }
}

TEST(HostileInput, AnExportPastTheFileSizeLimitFailsAndLeavesNothing) {
    testsupport::ScratchDir dir;
    // A quarter second of 16-bit stereo (44 KB) imports under a limit of 100 blocks of 512 bytes; the
    // mix-down in 32-bit float (88 KB) does not fit.
    constantWav(dir / "A.wav", 8192, 11025);
    int status = -1;
    const std::string out = runScript(dir, R"([
        {"cmd": "import", "files": ["A.wav"]},
        {"cmd": "export", "format": "wav", "path": "out.wav"}
    ])", &status, "", "ulimit -f 100 &&");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("tracks: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("export: failed"), std::string::npos) << out;
    // This is the localized message for the file-size limit.
    EXPECT_NE(out.find("HUD error: 导出失败：文件超出了文件大小限制\n"), std::string::npos) << out;
    // Any name that contains "out" anywhere, hidden or not, counts as a leftover of the failed
    // export.
    for (const auto& name : namesIn(dir.path()))
        EXPECT_EQ(name.find("out"), std::string::npos) << "a partial file was left: " << name;
}

TEST(HostileInput, AFailedExportKeepsTheEarlierFileAndLeavesNoPartialFile) {
    testsupport::ScratchDir dir;
    // The mix-down's work file: 10 s of 16-bit stereo at 44100 Hz.
    editortest::writeSine(dir / "render.wav", 441000);
    // Chinese is chosen so that failureMessage can be compared with the Chinese strings below.
    setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"});
    std::string lastFailureMessage;
    for (const std::string format : {"wav", "caf", "m4a", "aac", "mp3"}) {
        SCOPED_TRACE(format);
        const fs::path destination = dir / ("out." + format);
        auto convert = [&] {
            auto [outcome, message] = convertExport(dir / "render.wav", format, destination);
            lastFailureMessage = message;
            return outcome;
        };
        // A successful first conversion leaves the earlier file that the failing run must not
        // touch.
        ASSERT_EQ(convert(), true);
        const std::string good = readFile(destination);
        constexpr rlim_t kRoom = 16384;
        // The good output must be larger than the limit, so the limited run is certain to cross it
        // while writing.
        ASSERT_GT(good.size(), kRoom);

        // A disk that takes no more than 16 KB per file: every new output runs out of room.
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        // With SIGXFSZ ignored, a write past the limit fails with an error (EFBIG) instead of
        // killing the test process.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        small.rlim_cur = kRoom;
        // Clearing the log first means the checks below see only entries from the failing run.
        platform::LogSink::clear();
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const auto failed = convert();
        // The limit is restored right after the conversion, before any assertion output or file
        // reads.
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);

        EXPECT_EQ(failed, false);
        // Every format says why, whichever writer failed (libsndfile, FFmpeg's muxer, LAME's
        // output), and the log names the system's reason, not a read error or a general
        // input/output error.
        EXPECT_EQ(lastFailureMessage, "导出失败：文件超出了文件大小限制");
        std::string log;
        for (const auto& entry : platform::LogSink::entries()) log += entry.message + "\n";
        // "File too large" is the system's text for EFBIG.
        EXPECT_NE(log.find("File too large"), std::string::npos) << log;
        EXPECT_EQ(log.find("Input/output error"), std::string::npos) << log;
        EXPECT_EQ(readFile(destination), good);
        // A name starting with a dot counts as a partial file here, whichever writer left it.
        for (const auto& name : namesIn(dir.path())) EXPECT_NE(name[0], '.') << "a partial file was left: " << name;
    }
}

TEST(HostileInput, TwoFilesOfOneNameKeepTheirOwnAudio) {
    testsupport::ScratchDir dir;
    constantWav(dir / "one" / "z.wav", 8192);
    constantWav(dir / "two" / "z.wav", 4096);
    int status = -1;
    const std::string out = runScript(dir, R"([
        {"cmd": "import", "files": ["one/z.wav"]},
        {"cmd": "import", "files": ["two/z.wav"]},
        {"cmd": "deleteTrack", "track": 0},
        {"cmd": "play", "seconds": 1.5, "capture": "played.wav"},
        {"cmd": "export", "format": "wav", "path": "mix.wav"}
    ])", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("export: succeeded"), std::string::npos) << out;
    // The second copy of the same name is stored as z-1.wav, and neither copy overwrites the
    // other.
    EXPECT_EQ(namesIn(dir / "Documents" / "user_docs"), (std::vector<std::string>{"z-1.wav", "z.wav"}));
    EXPECT_EQ(readFile(dir / "Documents" / "user_docs" / "z.wav"), readFile(dir / "one" / "z.wav"));
    EXPECT_EQ(readFile(dir / "Documents" / "user_docs" / "z-1.wav"), readFile(dir / "two" / "z.wav"));

    // The remaining clip (the second file) is what plays and what is exported.
    const auto mix = editortest::readSamples(dir / "mix.wav");
    // The count is of interleaved samples: 2 channels * 44100 frames is one second, the length of
    // the clip.
    ASSERT_EQ(mix.size(), 2u * 44100);
    for (float sample : mix) ASSERT_NEAR(sample, 4096 / 32768.0, 1e-4);
    const auto played = editortest::readSamples(dir / "played.wav");
    float loudest = 0;
    for (float sample : played) loudest = std::max(loudest, std::fabs(sample));
    // The captured playback gets a looser bound than the exported mix.
    EXPECT_NEAR(loudest, 4096 / 32768.0, 1e-3);
}

// Files of more channels than a device has import, sound and export. The play is bounded by its
// sound, not by a wall-clock time: it starts once its clips are read and converted, which a loaded
// machine delays without bound.
TEST(HostileInput, ManyChannelsImportPlayAndExport) {
    if (!testsupport::haveTool("sox")) GTEST_SKIP() << "sox missing";
    testsupport::ScratchDir dir;
    for (int channels : {65, 100})
        ASSERT_EQ(testsupport::run("sox -n -r 8000 -c " + std::to_string(channels) + " -b 16 " +
                                   q(dir / ("ch" + std::to_string(channels) + ".wav")) + " synth 0.5 sine 440"),
                  0);
    // Resetting the shared store and history keeps earlier tests' clips and steps out of this
    // document.
    MusicFileManager::resetShared();
    RecordSequence::resetShared();
    EditorDocument document;
    testing::internal::CaptureStdout();
    EXPECT_EQ(document.importMusics({platform::URL(dir / "ch65.wav"), platform::URL(dir / "ch100.wav")}).size(), 2u);
    auto& player = Player::shared();
    document.playAll();
    const bool sounded = editortest::spinUntil([&player] { return player.hasSounded(); }, 120);
    document.stop();
    std::optional<bool> outcome;
    auto controller = document.exportMusics();
    // If no controller comes back, the wait is skipped so that the ASSERT below reports it.
    if (controller) {
        controller->conversionFinishedBlock = [&outcome](bool success) { outcome = success; };
        EditorDocument::saveExport(controller, "wav", platform::URL(dir / "mix.wav"));
        editortest::spinUntil([&] { return outcome.has_value(); }, 120);
    }
    // Capture ends before the assertions, so their messages are not swallowed.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sounded);
    ASSERT_TRUE(controller);
    EXPECT_EQ(outcome, true);
    // 0.5 s comes out as 22050 frames at 44100 Hz in 2 channels, so the 8000 Hz, 100-channel input
    // was resampled and mixed down to stereo.
    EXPECT_EQ(editortest::readSamples(dir / "mix.wav").size(), 2u * 22050);
}

TEST(HostileInput, AClipThatCannotBeReadFailsTheExport) {
    testsupport::ScratchDir dir;
    setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"});
    MusicFileManager::resetShared();
    RecordSequence::resetShared();
    // Clearing the overlay's record means the search below sees only this test's messages.
    HUD::clearRequests();
    constantWav(dir / "A.wav", 8192);
    constantWav(dir / "B.wav", 4096);
    EditorDocument document;
    std::optional<bool> outcome;
    testing::internal::CaptureStdout();
    document.importMusics({platform::URL(dir / "A.wav"), platform::URL(dir / "B.wav")});
    // Its file damaged in place: the export opens it afresh and cannot read it.
    writeFile(document.tracks.at(1)->musics.at(0)->file->url().filePath(), "not audio\n");
    auto controller = document.exportMusics();
    ASSERT_TRUE(controller);
    controller->conversionFinishedBlock = [&outcome](bool success) { outcome = success; };
    EditorDocument::saveExport(controller, "wav", platform::URL(dir / "mix.wav"));
    editortest::spinUntil([&] { return outcome.has_value(); }, 60);
    testing::internal::GetCapturedStdout();
    // The language is reset before the assertions, so a failed expectation does not leave Chinese
    // selected for later tests.
    setPreferredLanguagesForTesting(std::nullopt);
    EXPECT_EQ(outcome, false);
    // A failed mix leaves no output file behind.
    EXPECT_FALSE(fs::exists(dir / "mix.wav"));
    const auto requests = HUD::requests();
    // Named, with the cause.
    EXPECT_NE(std::find(requests.begin(), requests.end(), HUD::Message{HUD::Kind::error, "导出失败：无法读取片段“B.wav”：文件已损坏"}),
              requests.end());
}

TEST(HostileInput, ImportsThatTakeNothingSayItOnce) {
    testsupport::ScratchDir dir;
    // A folder whose name ends in .wav, a text file and a missing file: three different reasons
    // why none of them imports.
    fs::create_directories(dir / "folder.wav");
    writeFile(dir / "folder.wav" / "inner.wav", "x");
    writeFile(dir / "notes.wav", "not audio\n");
    int status = -1;
    const std::string out = runScript(dir, R"([
        {"cmd": "import", "files": ["folder.wav", "notes.wav", "missing.wav"]}
    ])", &status);
    EXPECT_EQ(status, 0) << out;
    const auto first = out.find("HUD error: 导入失败");
    ASSERT_NE(first, std::string::npos) << out;
    // A second search from first + 1 must find nothing, because one import reports one HUD error
    // however many files fail.
    EXPECT_EQ(out.find("HUD error: 导入失败", first + 1), std::string::npos) << out;  // once
    EXPECT_NE(out.find("notes.wav"), std::string::npos) << out;                       // the reason is logged
    EXPECT_FALSE(fs::exists(dir / "Documents" / "user_docs" / "folder.wav"));        // never copied
}

TEST(HostileInput, ScriptValuesOfTheWrongTypeAreAnErrorOfTheStep) {
    testsupport::ScratchDir dir;
    constantWav(dir / "A.wav", 8192);
    // Each step is run after a valid import, so the error is always reported as step 2, naming the
    // offending key, or the phrase for a play nested in `during`.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"cmd": "import", "files": [1]})", "\"files\""},
        {R"({"cmd": "import", "files": "A.wav"})", "\"files\""},
        {R"({"cmd": "export", "format": "wav"})", "\"path\""},
        {R"({"cmd": "trackMute", "track": 0, "mute": "no"})", "\"mute\""},
        {R"({"cmd": "solo", "track": "0"})", "\"track\""},
        {R"({"cmd": "select", "track": 0.5})", "\"track\""},
        {R"({"cmd": 3})", "\"cmd\""},
        {R"({"cmd": "play", "seconds": 1, "cycle": 0})", "\"cycle\""},
        {R"({"cmd": "play", "seconds": 1, "cycle": 512.5})", "\"cycle\""},
        {R"({"cmd": "play", "seconds": 1, "during": {"at": 0.5, "cmd": "undo"}})", "\"during\""},
        {R"({"cmd": "play", "seconds": 1, "during": [{"at": 2, "cmd": "undo"}]})", "\"at\""},
        {R"({"cmd": "play", "seconds": 1, "during": [{"at": 0.5}]})", "\"cmd\""},
        {R"({"cmd": "play", "seconds": 1, "during": [{"at": 0.5, "cmd": "play", "seconds": 1}]})", "a play cannot"},
    };
    for (const auto& [step, named] : cases) {
        SCOPED_TRACE(step);
        int status = -1;
        const std::string out = runScript(dir, R"([{"cmd": "import", "files": ["A.wav"]}, )" + step + "]", &status);
        // A badly typed step stops the script with exit status 1, unlike a failed export or
        // import.
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("tamberlo-script: step 2: " + named), std::string::npos) << out;
    }
}

TEST(HostileInput, TimesBeyondTheTimelineAreRefused) {
    testsupport::ScratchDir dir;
    MusicFileManager::resetShared();
    RecordSequence::resetShared();
    constantWav(dir / "A.wav", 8192);
    EditorDocument document;
    testing::internal::CaptureStdout();
    document.importMusics({platform::URL(dir / "A.wav")});
    auto track = document.tracks.at(0);
    auto clip = track->musics.at(0);
    document.select(track, clip);
    const double inf = std::numeric_limits<double>::infinity();
    // Each value is refused by every setter: 1e6 s lies past the timeline, 1e20 and infinity
    // further still, and NaN compares false with everything.
    for (double bad : {1e6, 1e20, inf, std::nan("")}) {
        document.moveMusic(track, clip, bad);
        document.setFadeIn(bad);
        document.setFadeOut(bad);
        document.setPlayStart(bad);
    }
    // Valid values afterwards show that the refusals left the setters working. 90000 s is 25
    // hours.
    document.setFadeOut(2.5);
    document.moveMusic(track, clip, 90000.0);  // within ~27 h
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(clip->startTime, 90000.0);
    EXPECT_EQ(clip->fadeInTime, 0.0);
    EXPECT_EQ(clip->fadeOutTime, 2.5);
    EXPECT_EQ(document.playStart(), 0.0);
}

// Where the export cannot write, the user reads why: a folder that does not exist (typed in the save
// panel), and a disk that the export's own partial file fills. The partial file is gone by the time
// the failure is reported, so the cause is the failing write's own, not the free space left after.
TEST(HostileInput, AnExportThatCannotBeWrittenSaysWhy) {
    testsupport::ScratchDir dir;
    setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"});
    // 30 s of 16-bit stereo: 5.3 MB, more than the 4 MB disk below holds.
    sineCaf(dir / "render.caf", 30 * 44100);
    for (const std::string format : {"wav", "caf"}) {
        SCOPED_TRACE(format);
        const auto [outcome, message] = convertExport(dir / "render.caf", format, dir / "no-such-folder" / ("out." + format));
        EXPECT_EQ(outcome, false);
        EXPECT_EQ(message, "导出失败：这个文件夹不存在");
        // The export reports the missing folder; it does not create it.
        EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
    }
    editortest::ScratchDisk disk(dir / "small", "4m");
    // The skip comes after the missing-folder loop, so those checks still run where no disk can be
    // mounted.
    if (!disk.ready()) GTEST_SKIP() << "no file system of its own can be mounted here";
    for (const std::string format : {"wav", "caf"}) {
        SCOPED_TRACE(format);
        platform::LogSink::clear();
        const auto [outcome, message] = convertExport(dir / "render.caf", format, dir / "small" / ("out." + format));
        EXPECT_EQ(outcome, false);
        EXPECT_EQ(message, "导出失败：磁盘空间不足");
        // The partial file that filled the disk has been removed by the time the failure is
        // reported.
        EXPECT_TRUE(namesIn(dir / "small").empty()) << "a partial file was left";
        bool logged = false;
        for (const auto& entry : platform::LogSink::entries())
            logged |= entry.message.find("no space left on the disk") != std::string::npos;
        EXPECT_TRUE(logged);
    }
}

// Several files of which some fail: the first few are named with the count, in the user's language,
// and the log has one line for each with its reason.
TEST(HostileInput, ImportsThatFailNameTheFiles) {
    testsupport::ScratchDir dir;
    constantWav(dir / "A.wav", 8192);
    fs::create_directories(dir / "folder.wav");
    writeFile(dir / "notes.wav", "not audio\n");
    writeFile(dir / "fake.mp3", "not audio either\n");
    writeFile(dir / "readme.txt", "text\n");
    // The second step imports A.wav again, so each run ends with two tracks, and it tests the
    // message for a single refused file.
    const std::string script = R"([
        {"cmd": "import", "files": ["folder.wav", "A.wav", "notes.wav", "missing.wav", "fake.mp3", "readme.txt"]},
        {"cmd": "import", "files": ["A.wav", "notes.wav"]}
    ])";
    const struct {
        const char* name;
        const char* environment;
        const char* many;
        const char* one;
    } cases[] = {
        {"Chinese", "",
         "HUD error: 导入失败：不是音频文件（folder.wav、notes.wav、fake.mp3 等 4 个文件）；找不到的文件（missing.wav）\n",
         "HUD error: 导入失败：不是音频文件（notes.wav）\n"},
        {"English", "LANGUAGE=en LANG=en_US.UTF-8", "HUD error: Import failed: not audio files (folder.wav, notes.wav, fake.mp3 … (4 files)); files that are not there (missing.wav)\n",
         "HUD error: Import failed: not audio files (notes.wav)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        // XDG_STATE_HOME moves the log into dir/state, and both runs append to the same log.
        const std::string out = runScript(dir, script, &status, "XDG_STATE_HOME=" + q(dir / "state") + " " + c.environment);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(editortest::stepOutput(out, 1).find(c.many), std::string::npos) << out;
        EXPECT_NE(editortest::stepOutput(out, 2).find(c.one), std::string::npos) << out;
        EXPECT_NE(out.find("tracks: 2\n"), std::string::npos) << out;
    }
    const std::string log = readFile(dir / "state" / "Tamberlo" / "Tamberlo.log");
    for (const char* name : {"folder.wav", "notes.wav", "missing.wav", "fake.mp3", "readme.txt"}) {
        size_t lines = 0;
        // The count looks for "cannot import" followed by the full path of the file. It may exceed
        // one, because both runs write to the log and notes.wav fails in both steps.
        for (size_t at = log.find(std::string("cannot import ") + (dir / name).string()); at != std::string::npos;
             at = log.find(std::string("cannot import ") + (dir / name).string(), at + 1))
            ++lines;
        EXPECT_GE(lines, 1u) << name << "\n" << log;
    }
}
