// The first sound of a project whose clips are all due at once, on the null output device
// (captured): the window's thread is held briefly however many clips there are, the engine starts
// a moment after the play command with the clips that are ready, the others come in on their own
// frames and are named as late, a short play still sounds, and a late clip reported after the
// stop is still named. Bounds of time tolerate a loaded machine: they hold the code to the time the
// kernel says a thread spent on a processor, or they leave out what it says a thread waited for one.
#include "EditorFixtures.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Playback/OpenFileLimit.h"
#include "TamberloMac/Playback/Player.h"
#include "TamberloMac/Shell/Localized.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/detail/FileFeed.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using namespace tamberlo;
namespace fs = std::filesystem;

namespace {

constexpr double kRate = 44100;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point began) { return std::chrono::duration<double>(Clock::now() - began).count(); }

using testsupport::threadTimes;
double readySeconds() { return threadTimes().ready; }

// The most work the window's thread did in one go without taking events: the longest it was held
// by the code, in the seconds it spent on a processor (which a busy machine barely lengthens,
// while it may keep the thread from a processor, or a lock's holder from one, for seconds).
struct Holds {
    double longest = 0;
    void measure(const std::function<void()>& work) {
        const double before = threadTimes().running;
        work();
        longest = std::max(longest, threadTimes().running - before);
    }
    // Turns of the main queue until `done` or `seconds`.
    void spin(const std::function<bool()>& done, double seconds) {
        const auto began = Clock::now();
        while (!done() && secondsSince(began) < seconds) {
            measure([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

// `count` tracks of one clip of 1 s each, every clip its own file, a square of ±1 step in the left
// channel (its sign flips every 100 of its frames, so that no rate converter hides a clip as a
// constant) and 1 step in the right; clip i starts on frame ⌊0.5 s · i / count⌋ of 44.1 kHz. At
// 44.1 kHz, or at 22.05 and 48 kHz in turn.
std::vector<std::shared_ptr<TrackModel>> clipsDueAtOnce(const testsupport::ScratchDir& dir, int count, bool otherRates,
                                                        std::vector<int64_t>* startFrames) {
    std::vector<std::shared_ptr<TrackModel>> tracks;
    for (int i = 0; i < count; ++i) {
        const uint32_t rate = !otherRates ? 44100 : i % 2 ? 48000 : 22050;
        const fs::path path = dir / ("due" + std::to_string(i) + ".wav");
        editortest::writeWav16(path, rate, 2, rate, [](uint32_t f, uint16_t c) { return int16_t(c == 1 ? 1 : (f / 100) % 2 ? -1 : 1); });
        const auto start = int64_t(0.5 * kRate * i / count);
        if (startFrames) startFrames->push_back(start);
        auto clip = MusicModel::make();
        clip->file = platform::AVAudioFile::forReading(platform::URL(path));
        clip->startTime = double(start) / kRate;
        auto track = TrackModel::make();
        track->musics = {clip};
        tracks.push_back(track);
    }
    return tracks;
}

bool namedLate(const std::vector<HUD::Message>& requests) {
    const std::string late = localizedWith("片段的文件“%1”读取过慢，读到之前静音", {"@"});
    const std::string head = late.substr(0, late.find('@')), tail = late.substr(late.find('@') + 1);
    const std::string converter = localizedWith("片段“%1”未能及时转换采样率，转换好之前静音", {"@"});
    const std::string chead = converter.substr(0, converter.find('@'));
    return std::any_of(requests.begin(), requests.end(), [&](const HUD::Message& m) {
        return (m.status.rfind(head, 0) == 0 && m.status.find(tail) != std::string::npos) || m.status.rfind(chead, 0) == 0;
    });
}

struct FirstPlay {
    double hold = 0;            // the longest work of the window's thread in one go, from the command to the end
    double command = 0;         // seconds the command itself took (the graph built, the clips scheduled)
    double startedAfter = -1;   // seconds from the command to the engine's start
    double mainReady = 0;       // of those, what the window's thread waited for a processor
    std::vector<float> heard;   // the capture, interleaved stereo
    std::vector<HUD::Message> requests;
    bool sounded = false;
};

// Plays the tracks once from 0 on a graph built for them, for `seconds` after the command returned
// (or, with `heard`, until the playhead heard is that far).
FirstPlay playOnce(const std::vector<std::shared_ptr<TrackModel>>& tracks, const fs::path& capture, double seconds,
                   bool heard = false) {
    FirstPlay play;
    auto& player = Player::shared();
    player.updateTimeBlock = [&player](double at) { player.start = at; };
    Clock::time_point command;
    double readyAtCommand = 0;
    player.engineWillStart = [&](sonora::AudioEngine& engine) {
        play.startedAfter = secondsSince(command);
        play.mainReady = readySeconds() - readyAtCommand;
        engine.avEngine()->outputNode()->deviceStream()->startCapture(capture);
    };
    HUD::clearRequests();
    testing::internal::CaptureStdout();
    player.setTracks({});
    Holds holds;
    command = Clock::now();
    readyAtCommand = readySeconds();
    holds.measure([&] {
        player.setTracks(tracks);
        player.start = 0;
        player.play(command);
    });
    play.command = secondsSince(command);
    holds.spin([&] {
        const double since = secondsSince(command);
        return heard ? player.start >= seconds : since >= play.command + seconds;
    }, 120);
    play.sounded = player.hasSounded();
    player.stop();
    // A late clip's report may reach the main queue a while after the stop on a loaded machine.
    holds.spin([] { return namedLate(HUD::requests()); }, 10);
    testing::internal::GetCapturedStdout();
    player.engineWillStart = nullptr;
    player.updateTimeBlock = nullptr;
    play.hold = holds.longest;
    play.requests = HUD::requests();
    if (play.startedAfter >= 0) play.heard = editortest::readSamples(capture);
    player.setTracks({});
    return play;
}

// The reader's hook: every open or read of the file named `heldFile` waits until the test lets it
// go (a disk that stopped answering).
std::string heldFile;
std::atomic<bool> lateReleased{false};
void holdLateFile(const platform::URL& url, platform::detail::FileFeed::IOCall) {
    if (url.lastPathComponent() == heldFile)
        while (!lateReleased.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}
struct HeldFile {
    explicit HeldFile(const std::string& name) {
        heldFile = name;
        lateReleased = false;
        platform::detail::FileFeed::setIOHook(holdLateFile);
    }
    ~HeldFile() {
        lateReleased = true;
        platform::detail::FileFeed::setIOHook(nullptr);
    }
};

}  // namespace

// 640 and 2,000 clips due within 0.5 s of the playhead, each its own file on its own track, at
// 22.05 and 48 kHz and at 44.1 kHz: the play command and every turn of the window's queue after it
// hold the thread for at most `hold` seconds of its work; the engine starts soon after the
// command, though the file of the first clip cannot be read at all (the exact times are the
// benchmark's: here a loaded machine may hold the window's thread on a lock for a second); no
// clip sounds before its frame or after its end (a late clip comes in on its own frames), and when
// a clip was missing somewhere, a late clip is named in the window.
TEST(PlayerFirstSoundRealtime, ManyClipsDueAtOnceSoundSoonWithoutHoldingTheWindow) {
    if (testsupport::kSanitizerSlowsTheRender) GTEST_SKIP() << "thousands of clips do not keep real-time pace under the sanitizer";
    raiseOpenFileLimit();
    struct Case {
        int clips;
        bool otherRates;
        double hold;
    };
    for (const Case& c : {Case{640, true, 0.35}, Case{2000, false, 0.5}}) {
        SCOPED_TRACE(std::to_string(c.clips) + (c.otherRates ? " clips at 22.05 and 48 kHz" : " clips at 44.1 kHz"));
        testsupport::ScratchDir dir;
        std::vector<int64_t> starts;
        const auto tracks = clipsDueAtOnce(dir, c.clips, c.otherRates, &starts);
        FirstPlay play;
        {
            HeldFile held("due0.wav");
            play = playOnce(tracks, dir / "capture.wav", 1.7, true);
        }

        EXPECT_LE(play.hold, c.hold) << "the window's thread worked that long without taking events";
        ASSERT_GE(play.startedAfter, 0) << "the engine never started";
        EXPECT_LE(play.startedAfter - play.command - play.mainReady, 2.0)
            << "the engine started " << play.startedAfter << " s after the command, which took " << play.command << " s";
        EXPECT_TRUE(play.sounded);

        // The right channel counts the clips heard at each frame (1 step each); the capture's frame
        // 0 is the playhead's.
        const size_t frames = play.heard.size() / 2;
        ASSERT_GT(frames, size_t(1.5 * kRate)) << "the play was cut short";
        std::vector<int> due(frames + 1, 0);
        for (const int64_t s : starts) {
            const int64_t from = s, to = s + int64_t(kRate);
            if (from < int64_t(frames)) ++due[size_t(from)];
            if (to < int64_t(frames)) --due[size_t(to)];
        }
        // Resampled clips ring a few frames around their first and last frames.
        const int64_t edge = c.otherRates ? 64 : 0;
        int dueNow = 0;
        size_t short_ = 0, over = 0, firstSound = frames;
        std::vector<int> dueAt(frames);
        for (size_t f = 0; f < frames; ++f) dueAt[f] = dueNow += due[f];
        for (size_t f = 0; f < frames; ++f) {
            const double heard = double(play.heard[2 * f + 1]) * 32768;
            if (heard != 0 && firstSound == frames) firstSound = f;
            // The most clips due anywhere within `edge` frames of this one.
            int most = dueAt[f];
            if (edge)
                for (int64_t g = std::max<int64_t>(0, int64_t(f) - edge); g <= std::min<int64_t>(int64_t(frames) - 1, int64_t(f) + edge); g += 8)
                    most = std::max(most, dueAt[size_t(g)]);
            if (heard > most + (edge ? 0.5 : 0.0) && over++ == 0) ADD_FAILURE() << heard << " clips heard at frame " << f << ", " << most << " due";
            if (heard < dueAt[f] - (edge ? 0.5 : 0.0)) ++short_;
        }
        EXPECT_LT(firstSound, frames) << "nothing sounded";
        EXPECT_TRUE(short_ == 0 || namedLate(play.requests)) << short_ << " frames missed a clip, and none was named late";
        std::cout << c.clips << " clips: held " << play.hold * 1000 << " ms, engine started after " << play.startedAfter * 1000
                  << " ms (" << play.mainReady * 1000 << " of it waiting for a processor), first sound at frame " << firstSound
                  << ", " << short_ << " frames missing a clip" << std::endl;
    }
}

// A play of 0.6 s of 640 clips due at once, on a graph built for it, sounds what was ready by then.
TEST(PlayerFirstSoundRealtime, APlayShorterThanTheClipsNeedStillSounds) {
    raiseOpenFileLimit();
    testsupport::ScratchDir dir;
    const auto tracks = clipsDueAtOnce(dir, 640, true, nullptr);
    const FirstPlay play = playOnce(tracks, dir / "capture.wav", 0.6);
    ASSERT_GE(play.startedAfter, 0) << "the engine never started";
    EXPECT_TRUE(play.sounded);
    EXPECT_TRUE(std::any_of(play.heard.begin(), play.heard.end(), [](float v) { return v != 0; })) << "nothing was heard";
}


// A clip at 0.8 s whose file is read too late, beside one from 0: the window's thread is busy
// while the render passes the late clip's start, and the play stops before the report of the late
// clip reaches the main queue. A late clip is still named in the window.
TEST(PlayerFirstSoundRealtime, AClipReportedLateAfterTheStopIsStillNamed) {
    testsupport::ScratchDir dir;
    HeldFile held("late.wav");
    const auto write = [&](const std::string& name, double start) {
        editortest::writeWav16(dir / name, 44100, 2, 44100, [](uint32_t, uint16_t) { return int16_t(500); });
        auto clip = MusicModel::make();
        clip->file = platform::AVAudioFile::forReading(platform::URL(dir / name));
        clip->startTime = start;
        auto track = TrackModel::make();
        track->musics = {clip};
        return track;
    };
    const std::vector tracks{write("steady.wav", 0), write("late.wav", 0.8)};

    auto& player = Player::shared();
    HUD::clearRequests();
    testing::internal::CaptureStdout();
    player.setTracks(tracks);
    player.start = 0;
    player.play();
    EXPECT_TRUE(testsupport::spinUntil([&] { return player.engine()->avEngine()->isRunning(); }, 10));
    // The main queue does not turn until the render is well past the late clip's start.
    ASSERT_TRUE(testsupport::spinUntil([&] { return player.engine()->avEngine()->outputClock().has_value(); }, 10));
    while (true) {
        const auto now = player.engine()->avEngine()->outputClock();
        if (now && double(now->sampleTime()) / now->sampleRate() > 1.2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    player.stop();
    const bool namedBeforeTheStop = namedLate(HUD::requests());
    // The report may reach the main queue a while after the stop on a loaded machine (which may
    // make the steady clip late too, and the first late clip is the one named).
    const bool namedAfter = testsupport::spinUntil([] { return namedLate(HUD::requests()); }, 20);
    testing::internal::GetCapturedStdout();
    lateReleased = true;

    ASSERT_FALSE(namedBeforeTheStop);
    EXPECT_TRUE(namedAfter) << "the late clip named after the stop";
    player.setTracks({});
}
