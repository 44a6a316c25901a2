// The play's file reading on the null output device (captured to a file): a clip whose file is slow
// or hangs for good delays only itself while the window's thread never waits for it, and a project
// of thousands of clips plays whole under the usual limit of open files.
#include "EditorFixtures.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Playback/Player.h"
#include "TamberloMac/Shell/Localized.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/detail/ConverterBuilder.h"
#include "platform/avfaudio/detail/FileFeed.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

using namespace tamberlo;
namespace fs = std::filesystem;

namespace {

constexpr double kRate = 44100;
using Clock = std::chrono::steady_clock;
// How long the window's thread may be blocked (as the kernel counts it): a stop never waits on a
// reader; a start, where the engine starts, waits for the first frames of the clips due at once
// for 250 ms at most (on a loaded machine, for readers kept from a processor), and a little more.
constexpr double kMostBlockedMs = 50;
constexpr double kMostStartBlockedMs = 300;


// The reader's hook: the first open of "slow.wav" lasts until the play is past 1.1 s (a disk
// waking up; the clip is due at 1 s, so it comes late however long the start took); every call
// into a file whose name begins with "hung" waits until the test lets it go (a network mount that
// stopped answering).
std::atomic<bool> slowOnce{true};
std::atomic<bool> hangReleased{false};
std::atomic<double> playedTo{0};
void slowAndHungFiles(const platform::URL& url, platform::detail::FileFeed::IOCall call) {
    const std::string name = url.lastPathComponent();
    if (name == "slow.wav" && call == platform::detail::FileFeed::IOCall::open && slowOnce.exchange(false)) {
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        while (playedTo.load() < 1.1 && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (name.rfind("hung", 0) == 0)
        while (!hangReleased.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::shared_ptr<MusicModel> clipOf(const fs::path& path, uint32_t frames, double startTime,
                                   const std::function<int16_t(uint32_t frame, uint16_t channel)>& sample,
                                   double rate = kRate) {
    editortest::writeWav16(path, uint32_t(rate), 2, frames, sample);
    auto clip = MusicModel::make();
    clip->file = platform::AVAudioFile::forReading(platform::URL(path));
    clip->name = path.filename().string();  // as an import names it
    clip->startTime = startTime;
    return clip;
}

// The converter builder's hook: every build waits while `convertersHeld` (a loaded machine).
std::atomic<bool> convertersHeld{false};
void holdConverters(const platform::detail::DeferredConverter&) {
    while (convertersHeld.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::shared_ptr<TrackModel> trackOf(std::vector<std::shared_ptr<MusicModel>> clips) {
    auto track = TrackModel::make();
    track->musics = std::move(clips);
    return track;
}

// Runs the main queue until `done`; the longest one turn of the queue (its tasks and events) was
// blocked, in ms: how long the window's thread waited on what ran on it (a lock, a disk), which a
// busy machine does not lengthen.
double spinMeasuring(const std::function<bool()>& done, double seconds) {
    double longest = 0;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!done() && Clock::now() < end) {
        longest = std::max(longest, testsupport::millisecondsBlockedIn([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return longest;
}

}  // namespace

// Track 1: a clip of 3 s (left channel). Track 2: a clip at 1 s whose file's first open lasts until the play is past 1.1 s
// (right channel, a sawtooth that names each of its frames). Track 3: a clip at 0.3 s whose file
// hangs for good. The first clip sounds unbroken; the slow clip is silent until its data comes,
// then plays on its own frames and is named in the window; the hung clip never sounds; neither the
// plays, the stops nor any turn of the window's queue wait on the hung file.
TEST(PlayerReaderRealtime, ASlowOrHungFileDelaysOnlyItsOwnClipAndNeverTheWindow) {
    testsupport::ScratchDir dir;
    slowOnce = true;
    hangReleased = false;
    playedTo = 0;
    platform::detail::FileFeed::setIOHook(slowAndHungFiles);
    const auto a = clipOf(dir / "steady.wav", uint32_t(3 * kRate), 0, [](uint32_t, uint16_t c) { return int16_t(c == 0 ? 1000 : 0); });
    const auto b = clipOf(dir / "slow.wav", uint32_t(1.5 * kRate), 1.0,
                          [](uint32_t f, uint16_t c) { return int16_t(c == 1 ? int(f % 2000) + 1 : 0); });
    const auto c = clipOf(dir / "hung.wav", uint32_t(kRate), 0.3, [](uint32_t, uint16_t) { return int16_t(20000); });
    const std::vector tracks{trackOf({a}), trackOf({b}), trackOf({c})};

    auto& player = Player::shared();
    player.updateTimeBlock = [&player](double seconds) {
        player.start = seconds;
        playedTo = seconds;
    };
    const auto capture = dir / "capture.wav";
    player.engineWillStart = [&](sonora::AudioEngine& engine) {
        engine.avEngine()->outputNode()->deviceStream()->startCapture(capture);
    };
    HUD::clearRequests();
    double playMs = 0, stopMs = 0, heldMs = 0, replayMs = 0, restopMs = 0, reheldMs = 0;
    testing::internal::CaptureStdout();
    player.setTracks(tracks);
    player.start = 0;
    playMs = testsupport::millisecondsBlockedIn([&] { player.play(); });
    heldMs = spinMeasuring([&] { return player.start > 3.1; }, 60);
    stopMs = testsupport::millisecondsBlockedIn([&] { player.stop(); });
    player.engineWillStart = nullptr;

    // Played again while the hung file's reader is still stuck.
    player.start = 0;
    replayMs = testsupport::millisecondsBlockedIn([&] { player.play(); });
    reheldMs = spinMeasuring([&] { return player.start > 0.5; }, 30);
    restopMs = testsupport::millisecondsBlockedIn([&] { player.stop(); });
    testing::internal::GetCapturedStdout();
    player.updateTimeBlock = nullptr;
    hangReleased = true;
    platform::detail::FileFeed::setIOHook(nullptr);

    EXPECT_LE(playMs, kMostStartBlockedMs) << "play";
    EXPECT_LE(stopMs, kMostBlockedMs) << "stop";
    EXPECT_LE(replayMs, kMostStartBlockedMs) << "the next play";
    EXPECT_LE(restopMs, kMostBlockedMs) << "the next stop";
    EXPECT_LE(heldMs, kMostStartBlockedMs) << "the longest a turn of the window's queue waited while playing";
    EXPECT_LE(reheldMs, kMostStartBlockedMs) << "the longest a turn of the window's queue waited in the next play";

    const auto heard = editortest::readSamples(capture);
    const size_t frames = heard.size() / 2;
    size_t first = 0;
    while (first < frames && heard[2 * first] == 0) ++first;
    ASSERT_GE(frames, first + size_t(3 * kRate)) << "the play was cut short";
    for (size_t f = first; f < first + size_t(3 * kRate); ++f)
        ASSERT_EQ(heard[2 * f], 1000.0f / 32768) << "the steady clip at frame " << f - first;

    // The slow clip: silent, then from its first frame heard on, every frame its own.
    const size_t bStart = first + size_t(kRate);
    size_t bFirst = bStart;
    while (bFirst < bStart + size_t(1.5 * kRate) && heard[2 * bFirst + 1] == 0) ++bFirst;
    EXPECT_GE(bFirst, bStart + size_t(0.1 * kRate)) << "the slow clip was not late";
    ASSERT_LT(bFirst, bStart + size_t(1.2 * kRate)) << "the slow clip never came in";
    for (size_t f = bFirst; f < bStart + size_t(1.5 * kRate); ++f)
        ASSERT_EQ(heard[2 * f + 1], float(int((f - bStart) % 2000) + 1) / 32768) << "the slow clip at its frame " << f - bStart;
    for (size_t f = 0; f < frames; ++f) ASSERT_NE(heard[2 * f + 1], 20000.0f / 32768) << "the hung clip sounded at " << f;

    // Every late clip named in the window: in the first play both, in the second the hung one
    // (the slow clip is not due before the stop).
    const auto requests = HUD::requests();
    const auto names = [](const HUD::Message& m, const char* file) { return m.status.find(file) != std::string::npos; };
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const HUD::Message& m) { return names(m, "slow.wav") && names(m, "hung.wav"); }))
        << "both late clips named in the first play";
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(names(requests.back(), "hung.wav") && !names(requests.back(), "slow.wav")) << requests.back().status;
}

// Ten clips at 0.3 s whose files hang for good, and a hundred more from 30 s on (ten tracks of ten
// clips of 1 s), beside a clip of 2 s at 0 and at 30 s on the left: ten plays, from 0 and from
// 29.9 s in turn. The left clip sounds at every frame of every play, the hung clips are never
// handed to new readers (each holds one reader at most, whatever the plays), only
// hung clips are named as late, and no play, stop or turn of the window's queue waits on them.
TEST(PlayerReaderRealtime, FilesHungForGoodNeverUseUpTheReadersOverTenPlays) {
    testsupport::ScratchDir dir;
    hangReleased = false;
    platform::detail::FileFeed::setIOHook(slowAndHungFiles);
    struct LetGo {
        ~LetGo() {
            hangReleased = true;
            platform::detail::FileFeed::setIOHook(nullptr);
        }
    } letGo;
    const auto steady = clipOf(dir / "steady.wav", uint32_t(2 * kRate), 0, [](uint32_t, uint16_t c) { return int16_t(c == 0 ? 1000 : 0); });
    auto again = MusicModel::make();
    again->file = steady->file;
    again->startTime = 29.9;
    std::vector tracks{trackOf({steady, again})};
    for (int i = 0; i < 10; ++i)
        tracks.push_back(trackOf({clipOf(dir / ("hung" + std::to_string(i) + ".wav"), uint32_t(kRate), 0.3,
                                         [](uint32_t, uint16_t) { return int16_t(20000); })}));
    for (int t = 0; t < 10; ++t) {
        std::vector<std::shared_ptr<MusicModel>> clips;
        for (int c = 0; c < 10; ++c)
            clips.push_back(clipOf(dir / ("hung-later" + std::to_string(t * 10 + c) + ".wav"), uint32_t(kRate), 30 + c,
                                   [](uint32_t, uint16_t) { return int16_t(20000); }));
        tracks.push_back(trackOf(std::move(clips)));
    }
    const auto threads = [] {
        size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
        return count;
    };

    auto& player = Player::shared();
    player.updateTimeBlock = [&player](double seconds) { player.start = seconds; };
    const auto capture = dir / "capture.wav";
    player.engineWillStart = [&](sonora::AudioEngine& engine) {
        engine.avEngine()->outputNode()->deviceStream()->startCapture(capture);
    };
    player.setTracks(tracks);
    // Each hung file that comes within the reader's look-ahead (4 s) in some play (the ten at 0.3 s,
    // and in a play from 29.9 s to 31.5 s the sixty up to 35 s) may hold one reader for good,
    // never more; the engine's own threads, four readers and up to eight closers (kept a while
    // after a burst of closes) come on top. Handed to new readers in every play, they would add
    // ten or sixty a play.
    constexpr size_t kMostStuck = 10 + 60;
    constexpr size_t kMostClosers = 8;
    const size_t before = threads();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("play " + std::to_string(round));
        const double from = round % 2 == 0 ? 0 : 29.9;
        HUD::clearRequests();
        player.start = from;
        testing::internal::CaptureStdout();  // the graph's description
        const double playMs = testsupport::millisecondsBlockedIn([&] { player.play(); });
        double heldMs = spinMeasuring([&] { return player.start > from + 1.0; }, 30);
        const size_t now = threads();
        heldMs = std::max(heldMs, spinMeasuring([&] { return player.start > from + 1.6; }, 30));
        const double stopMs = testsupport::millisecondsBlockedIn([&] { player.stop(); });
        testing::internal::GetCapturedStdout();
        EXPECT_LE(playMs, kMostStartBlockedMs) << "play";
        EXPECT_LE(stopMs, kMostBlockedMs) << "stop";
        EXPECT_LE(heldMs, kMostStartBlockedMs) << "the longest a turn of the window's queue waited";
        EXPECT_LE(now, before + kMostStuck + kMostClosers + 12) << "threads, against " << before << " before the first play";

        const auto heard = editortest::readSamples(capture);
        const size_t frames = heard.size() / 2;
        size_t first = 0;
        while (first < frames && heard[2 * first] == 0) ++first;
        ASSERT_GE(frames, first + size_t(1.5 * kRate)) << "the play was cut short";
        size_t missing = 0;
        for (size_t f = first; f < first + size_t(1.5 * kRate); ++f) missing += heard[2 * f] != 1000.0f / 32768;
        EXPECT_EQ(missing, 0u) << "frames of the left clip missing";
        for (const auto& message : HUD::requests())
            EXPECT_NE(message.status.find("hung"), std::string::npos) << "a message naming no hung clip: " << message.status;
    }
    player.engineWillStart = nullptr;
    player.updateTimeBlock = nullptr;
    player.setTracks({});
}

// A clip at 22,050 Hz at 1 s, beside one at the mix's rate, whose rate converter is held back
// until 0.4 s into it, or until after it ended (a clip of 0.3 s): it is named once in the window as
// a clip that could not be resampled in time (not as a file read too slowly).
TEST(PlayerReaderRealtime, AClipWhoseConverterComesLateIsNamedWithThatCause) {
    struct Case {
        double seconds;    // the resampled clip's length
        double heldUntil;  // the play's position when its converter may be built
    };
    for (const Case& c : {Case{1.0, 1.4}, Case{0.3, 1.5}}) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s clip");
        testsupport::ScratchDir dir;
        const auto a = clipOf(dir / "steady.wav", uint32_t(2.5 * kRate), 0, [](uint32_t, uint16_t ch) { return int16_t(ch == 0 ? 1000 : 0); });
        const auto b = clipOf(dir / "resampled.wav", uint32_t(c.seconds * 22050), 1.0,
                              [](uint32_t, uint16_t ch) { return int16_t(ch == 1 ? 3000 : 0); }, 22050);
        convertersHeld = true;
        platform::detail::ConverterBuilder::setBuildHook(holdConverters);
        struct LetGo {
            ~LetGo() {
                convertersHeld = false;
                platform::detail::ConverterBuilder::setBuildHook(nullptr);
            }
        } letGo;

        auto& player = Player::shared();
        player.updateTimeBlock = [&player](double seconds) { player.start = seconds; };
        HUD::clearRequests();
        testing::internal::CaptureStdout();
        player.setTracks({trackOf({a}), trackOf({b})});
        player.start = 0;
        player.play();
        EXPECT_TRUE(testsupport::spinUntil([&] { return player.start > c.heldUntil; }, 30));
        convertersHeld = false;
        EXPECT_TRUE(testsupport::spinUntil([&] { return player.start > 2.2; }, 30));
        player.stop();
        // On a loaded machine the report may reach the main queue after the stop.
        testsupport::spinUntil([] { return !HUD::requests().empty(); }, 5);
        testing::internal::GetCapturedStdout();
        player.updateTimeBlock = nullptr;

        const auto requests = HUD::requests();
        const auto named = std::count_if(requests.begin(), requests.end(), [](const HUD::Message& m) {
            return m.status.find("resampled.wav") != std::string::npos;
        });
        EXPECT_EQ(named, 1) << "the late clip named once";
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const HUD::Message& m) {
            return m.status == localizedWith("片段“%1”未能及时转换采样率，转换好之前静音", {"resampled.wav"});
        })) << "named with its cause";
        player.setTracks({});
    }
}

// The converter builder's hook for a first play whose converters are held back (a loaded machine):
// every build of the k-th converter built waits until the play is past kHeldUntil[k], and the
// input rate of each is noted.
constexpr double kHeldUntil[] = {0.3, 0.55, 0.8};
std::mutex buildsMutex;
std::vector<const platform::detail::DeferredConverter*> buildsSeen;
double builtRates[3];
void holdBuildsInTurn(const platform::detail::DeferredConverter& converter) {
    size_t k = 0;
    {
        std::lock_guard lock(buildsMutex);
        k = size_t(std::find(buildsSeen.begin(), buildsSeen.end(), &converter) - buildsSeen.begin());
        if (k == buildsSeen.size()) buildsSeen.push_back(&converter);
        if (k >= 3) return;
        builtRates[k] = converter.input.sampleRate();
    }
    const auto giveUp = Clock::now() + std::chrono::seconds(20);
    while (playedTo.load() < kHeldUntil[k] && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A first play of clips at 22.05, 48 and 96 kHz from 0 s, beside one at the mix's rate, whose rate
// converters come 0.3, 0.55 and 0.8 s into the play: once the play is over, the window names every
// resampled clip, each as one that could not be resampled in time, the longest silence first, and
// not the clip that needs no converter.
TEST(PlayerReaderRealtime, ClipsWhoseConvertersComeLateAreNamedLongestSilenceFirst) {
    testsupport::ScratchDir dir;
    const auto steady = clipOf(dir / "steady.wav", uint32_t(2 * kRate), 0, [](uint32_t, uint16_t) { return int16_t(1000); });
    std::vector<std::shared_ptr<TrackModel>> tracks{trackOf({steady})};
    for (const double rate : {22050.0, 48000.0, 96000.0})
        tracks.push_back(trackOf({clipOf(dir / ("r" + std::to_string(int(rate)) + ".wav"), uint32_t(2 * rate), 0,
                                         [](uint32_t, uint16_t) { return int16_t(2000); }, rate)}));
    buildsSeen.clear();
    playedTo = 0;
    platform::detail::ConverterBuilder::setBuildHook(holdBuildsInTurn);
    struct LetGo {
        ~LetGo() {
            playedTo = 100;
            platform::detail::ConverterBuilder::setBuildHook(nullptr);
        }
    } letGo;

    auto& player = Player::shared();
    player.updateTimeBlock = [&player](double seconds) {
        player.start = seconds;
        playedTo = seconds;
    };
    HUD::clearRequests();
    testing::internal::CaptureStdout();
    player.setTracks(tracks);
    player.start = 0;
    player.play();
    EXPECT_TRUE(testsupport::spinUntil([&] { return player.start > 1.3; }, 30));
    player.stop();
    // The silences' whole lengths may reach the main queue after the stop on a loaded machine.
    const auto resampledNamed = [](const HUD::Message& m) {
        const auto lines = testsupport::lines(m.status);
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("r22050.wav") != std::string::npos || line.find("r48000.wav") != std::string::npos ||
                   line.find("r96000.wav") != std::string::npos;
        });
    };
    const auto namesAll = [&] {
        const auto requests = HUD::requests();
        return !requests.empty() && resampledNamed(requests.back()) == 3;
    };
    testsupport::spinUntil(namesAll, 10);
    testsupport::spinUntil([] { return false; }, 0.5);
    testing::internal::GetCapturedStdout();
    player.updateTimeBlock = nullptr;
    player.setTracks({});

    ASSERT_EQ(buildsSeen.size(), 3u) << "the resampled clips' converters were not all built";
    const auto requests = HUD::requests();
    ASSERT_FALSE(requests.empty()) << "no late clip named";
    // The resampled clips' lines, in their order (a loaded machine may read the other clip late too).
    std::vector<std::string> named;
    for (const auto& line : testsupport::lines(requests.back().status))
        if (line.find("steady.wav") == std::string::npos) named.push_back(line);
    std::vector<std::string> expected;
    for (int k = 2; k >= 0; --k)
        expected.push_back(localizedWith("片段“%1”未能及时转换采样率，转换好之前静音", {"r" + std::to_string(int(builtRates[k])) + ".wav"}));
    EXPECT_EQ(named, expected) << requests.back().status;
}

// Seconds the process's threads have waited for a processor so far, all together
// (/proc/self/task/*/schedstat): how long a loaded machine kept the readers and the render from
// running.
double processReadySeconds() {
    double ready = 0;
    for (const auto& [thread, waited] : testsupport::processorWaits()) ready += waited;
    return ready;
}

// 300 tracks of 10 clips of 1 s (3,000 clips, 300 sounding at once, each longer than what its
// reader holds ahead), all clips of a track from one file, played with the soft limit of open
// files at 1,024: no clip fails, and once every first clip has come in (the play starts with those
// that are ready; the others join within a second, named as late), every clip is heard at every
// frame (the sum of the tracks never drops), but for as many frames as the process's threads were
// kept from a processor by a loaded machine (a clip read late then, and named so in the window,
// comes in on its frames).
TEST(PlayerReaderRealtime, ThreeThousandClipsPlayWholeUnderTheUsualOpenFileLimit) {
    if (testsupport::kSanitizerSlowsTheRender) GTEST_SKIP() << "300 clips at once do not keep real-time pace under the sanitizer";
    testsupport::ScratchDir dir;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit usual = saved;
    usual.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);

    constexpr int kTracks = 300, kClips = 10;
    constexpr uint32_t kClipFrames = 44100;
    std::vector<std::shared_ptr<TrackModel>> tracks;
    for (int t = 0; t < kTracks; ++t) {
        const auto first = clipOf(dir / ("t" + std::to_string(t) + ".wav"), kClipFrames, 0,
                                  [](uint32_t, uint16_t) { return int16_t(1); });
        std::vector<std::shared_ptr<MusicModel>> clips{first};
        for (int c = 1; c < kClips; ++c) {
            auto clip = MusicModel::make();
            clip->file = first->file;
            clip->startTime = c * double(kClipFrames) / kRate;
            clips.push_back(clip);
        }
        tracks.push_back(trackOf(std::move(clips)));
    }

    auto& player = Player::shared();
    HUD::clearRequests();
    const double readyBefore = processReadySeconds();
    const auto heard = editortest::playCaptured(tracks, 0, dir / "capture.wav", [&](double) { return player.start > kClips + 0.1; });
    const double kept = processReadySeconds() - readyBefore;
    player.setTracks({});
    setrlimit(RLIMIT_NOFILE, &saved);

    const size_t frames = heard.size() / 2;
    size_t first = 0;
    while (first < frames && heard[2 * first] == 0) ++first;
    ASSERT_GE(frames, first + size_t(kClips) * kClipFrames) << "the play was cut short";
    size_t all = first;
    while (all < first + kClipFrames && heard[2 * all] != float(kTracks) / 32768) ++all;
    ASSERT_LT(all, first + kClipFrames) << "the first clips never all came in";
    size_t short_ = 0, firstShort = 0;
    for (size_t f = all; f < first + size_t(kClips) * kClipFrames; ++f)
        if (heard[2 * f] != float(kTracks) / 32768 && short_++ == 0) firstShort = f - first;
    EXPECT_LE(double(short_), kept * kRate) << "frames missing a clip, the first at " << firstShort << " ("
                                             << heard[2 * (first + firstShort)] * 32768 << " clips heard there); the threads waited "
                                             << kept << " s for a processor";
    const std::string late = localizedWith("片段的文件“%1”读取过慢，读到之前静音", {"@"});
    const auto requests = HUD::requests();
    EXPECT_TRUE(all == first || !requests.empty()) << "first clips came in late unnamed";
    for (const auto& request : requests) {
        EXPECT_GT(short_ + (all - first), 0u) << request.status;
        EXPECT_EQ(request.status.rfind(late.substr(0, late.find('@')), 0), 0u) << "only a late clip is named: " << request.status;
    }
}
