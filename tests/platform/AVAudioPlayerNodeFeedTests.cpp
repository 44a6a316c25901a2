// The player node's files, rendered offline: a start given by sample time while the engine runs,
// files opened only when they come near and closed once played, nothing read on the scheduling
// thread, and a file that cannot be read reported with its cause.
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/AVAudioPlayerNode.h"
#include "platform/avfaudio/detail/FileFeed.h"

#include "main/TestSupport.h"
#include "platform/support/RampFiles.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

using namespace platform;

namespace {

constexpr double kOutputRate = testsupport::kRampOutputRate;
using testsupport::openDescriptors;
using testsupport::ramp;
using testsupport::rampFile;
using testsupport::stereo;

// An offline engine whose players feed the main mixer through sub-mixers.
struct OfflineRig : testsupport::PlayerGraph {
    OfflineRig(size_t count, AVAudioFrameCount cycle, double playerRate = kOutputRate) : PlayerGraph(count, playerRate) {
        engine->enableManualRenderingMode(AVAudioEngineManualRenderingMode::offline, stereo(), cycle);
    }

    // Renders `frames` frames in cycles of the rig's size; `afterCycle` sees each cycle's end.
    std::vector<float> render(size_t frames, const std::function<void(size_t)>& afterCycle = {}) {
        const AVAudioFrameCount cycle = engine->manualRenderingMaximumFrameCount();
        auto buffer = AVAudioPCMBuffer::make(stereo(), cycle);
        std::vector<float> left;
        while (left.size() < frames) {
            const auto n = AVAudioFrameCount(std::min<size_t>(cycle, frames - left.size()));
            EXPECT_EQ(engine->renderOffline(n, *buffer), AVAudioEngineManualRenderingStatus::success);
            left.insert(left.end(), buffer->floatChannelData()[0], buffer->floatChannelData()[0] + n);
            if (afterCycle) afterCycle(left.size());
        }
        return left;
    }
};

}  // namespace

// A start by sample time given while the engine runs lands on the output frame it names, the same
// as when given before the engine started, for players at other rates behind the mixer's
// converter and at any cycle size; a time given at the output's rate names the same frame.
TEST(AVAudioPlayerNodeFeed, ASampleTimeStartWhileRunningLandsOnItsOutputFrame) {
    testsupport::ScratchDir dir;
    const size_t frames = 3 * size_t(kOutputRate);
    for (const double rate : {8000.0, 22050.0, 44100.0, 48000.0}) {
        auto file = rampFile(dir / ("r" + std::to_string(int(rate)) + ".wav"), AVAudioFrameCount(rate / 2), rate);
        // Player frame `start` at the player's rate, 1.3 s in: output frame start * 44100 / rate.
        const auto start = int64_t(std::llround(1.3 * rate)) + 7;
        for (const AVAudioFrameCount cycle : {64u, 441u, 512u, 4096u}) {
            SCOPED_TRACE("player at " + std::to_string(rate) + " Hz, cycles of " + std::to_string(cycle));
            OfflineRig before(1, cycle, rate);
            before.engine->start();
            before.players[0]->scheduleFile(file, std::nullopt);
            before.players[0]->play(AVAudioTime(start, rate));
            const auto expected = before.render(frames);
            ASSERT_NE(*std::max_element(expected.begin(), expected.end()), 0.0f);

            for (const double givenRate : {rate, kOutputRate}) {
                if (givenRate == kOutputRate && std::fmod(double(start) * kOutputRate, rate) != 0) continue;
                OfflineRig running(1, cycle, rate);
                running.engine->start();
                auto heard = running.render(size_t(0.4 * kOutputRate));  // the engine has run 0.4 s
                running.players[0]->scheduleFile(file, std::nullopt);
                running.players[0]->play(AVAudioTime(int64_t(std::llround(double(start) * givenRate / rate)), givenRate));
                const auto rest = running.render(frames - heard.size());
                heard.insert(heard.end(), rest.begin(), rest.end());
                for (size_t i = 0; i < frames; ++i)
                    ASSERT_EQ(heard[i], expected[i]) << "output frame " << i << ", start given at " << givenRate << " Hz";
            }
        }
    }
}

// 2,000 players each with a file scheduled 0.25 s after the one before: scheduling opens no file,
// the render opens only the files of the clips that sound within the look-ahead, and each short
// clip, read whole into its ring at once, holds no file between cycles; every clip plays on its
// frame.
TEST(AVAudioPlayerNodeFeed, ThousandsOfScheduledFilesHoldOpenOnlyTheOnesDueSoon) {
    testsupport::ScratchDir dir;
    auto file = rampFile(dir / "clip.wav", 4410);
    const size_t baseline = openDescriptors();
    constexpr int64_t spacing = 11025;  // 0.25 s
    OfflineRig rig(2000, 4096);
    rig.engine->start();
    for (size_t i = 0; i < rig.players.size(); ++i) {
        rig.players[i]->scheduleSegment(file, 0, 4410, AVAudioTime(int64_t(i) * spacing, kOutputRate));
        rig.players[i]->play(AVAudioTime(int64_t(0), kOutputRate));
    }
    EXPECT_EQ(openDescriptors(), baseline) << "scheduling opened files";

    const auto due = size_t(std::ceil(AVAudioPlayerNode::kFileLookAheadSeconds * kOutputRate / double(spacing)));
    size_t most = 0;
    const auto out = rig.render(size_t(12 * kOutputRate), [&](size_t) { most = std::max(most, openDescriptors() - baseline); });
    EXPECT_EQ(most, 0u) << "files held open between cycles, of clips read whole (" << due << " due at once)";
    for (int64_t clip = 0; clip * spacing + 4410 < int64_t(out.size()); ++clip)
        for (int64_t k : {int64_t(0), int64_t(1), int64_t(4409)})
            ASSERT_EQ(out[size_t(clip * spacing + k)], ramp(0, k)) << "clip " << clip << " frame " << k;

    // Offline the stop reaches the render in its next cycle, and the files go in the one after.
    for (auto& player : rig.players) player->stop();
    rig.render(2 * 4096);
    EXPECT_EQ(openDescriptors(), baseline) << "files left open after a stop";
}

// Scheduling and play read nothing on the caller's thread: a file whose path only becomes
// readable after they returned plays in full, and one that never does plays silence and is
// reported on the main queue with its cause.
TEST(AVAudioPlayerNodeFeed, SchedulingReadsNothingAndAFileThatCannotBeOpenedIsReported) {
    testsupport::ScratchDir dir;
    // Its folder moved away and back: the file itself, all its times included, stays the same.
    std::filesystem::create_directory(dir / "in");
    auto file = rampFile(dir / "in" / "late.wav", 20000);
    auto gone = rampFile(dir / "gone.wav", 20000);
    std::filesystem::rename(dir / "in", dir / "away");
    std::filesystem::remove(dir / "gone.wav");

    OfflineRig rig(2, 512);
    std::vector<std::pair<std::string, NSError>> failures;
    for (auto& player : rig.players)
        player->setFailureHandler([&](const URL& url, const NSError& error) { failures.emplace_back(url.path(), error); });
    rig.engine->start();
    rig.players[0]->scheduleFile(file, AVAudioTime(int64_t(100), kOutputRate));
    rig.players[1]->scheduleFile(gone, std::nullopt);
    for (auto& player : rig.players) player->play();
    std::filesystem::rename(dir / "away", dir / "in");

    const auto out = rig.render(30000);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    for (int64_t k = 0; k < 20000; ++k) ASSERT_EQ(out[size_t(100 + k)], ramp(0, k)) << "frame " << k;
    for (size_t i = 20100; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;

    ASSERT_TRUE(testsupport::spinUntil([&] { return !failures.empty(); }, 10));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, (dir / "gone.wav").string());
    EXPECT_NE(failures[0].second.localizedDescription.find("gone.wav"), std::string::npos) << failures[0].second.localizedDescription;
    std::string cause = failures[0].second.localizedDescription;
    std::transform(cause.begin(), cause.end(), cause.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    EXPECT_NE(cause.find("no such file"), std::string::npos) << cause;
}

// Out of file descriptors, the cause given is the system's ("too many open files"), not a damaged
// file or a missing library, and the player gives silence.
TEST(AVAudioPlayerNodeFeed, AFileThatCannotBeOpenedForWantOfDescriptorsSaysSo) {
    if (testsupport::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
    testsupport::ScratchDir dir;
    auto file = rampFile(dir / "clip.wav", 20000);
    OfflineRig rig(1, 512);
    std::vector<NSError> failures;
    rig.players[0]->setFailureHandler([&](const URL&, const NSError& error) { failures.push_back(error); });
    rig.engine->start();
    rig.players[0]->scheduleFile(file, std::nullopt);
    rig.players[0]->play();

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = openDescriptors() + 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> held;
    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
    const auto out = rig.render(4096);
    for (int fd : held) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    ASSERT_TRUE(testsupport::spinUntil([&] { return !failures.empty(); }, 10));
    EXPECT_EQ(failures[0].domain, NSPOSIXErrorDomain);
    EXPECT_EQ(failures[0].code, EMFILE);
    EXPECT_NE(failures[0].localizedDescription.find("Too many open files"), std::string::npos) << failures[0].localizedDescription;
}

// 24 clips sounding at once, each longer than its ring (at the output's rate and at 48 kHz through
// the reader's converter), under an open-file limit whose budget leaves the players 16 files: the
// readers let files go and open them again at the next block, and the render is sample for sample
// the render without a limit.
TEST(AVAudioPlayerNodeFeed, UnderATightOpenFileLimitLongClipsAreReadInBlocksAndPlayTheSame) {
    if (testsupport::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
    testsupport::ScratchDir dir;
    const auto at44 = rampFile(dir / "a.wav", 100000, kOutputRate);
    const auto at48 = rampFile(dir / "b.wav", 100000, 48000);
    auto play = [&] {
        OfflineRig rig(24, 512);
        rig.engine->start();
        for (size_t i = 0; i < rig.players.size(); ++i) {
            rig.players[i]->scheduleFile(i % 2 ? at48 : at44, AVAudioTime(int64_t(i) * 331, kOutputRate));
            rig.players[i]->play(AVAudioTime(int64_t(0), kOutputRate));
        }
        return rig.render(120000);
    };
    const auto expected = play();

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 64;
    ASSERT_GT(tight.rlim_cur, openDescriptors() + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    EXPECT_EQ(detail::FileFeedReader::descriptorBudget(), 16u);
    const auto heard = play();
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(heard.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(heard[i], expected[i]) << "output frame " << i;
}
