#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/AVAudioPlayerNode.h"
#include "platform/avfaudio/detail/ConverterBuilder.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include "main/TestSupport.h"
#include "platform/support/AudioFileSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace platform;
using platform::detail::ConverterBuilder;

namespace {

AVAudioFormat stereo(double rate) { return AVAudioFormat::standardFormatWithSampleRate(rate, 2); }

// One second of noise at `rate`: a clip displaced by a single frame would differ everywhere.
void writeNoise(const std::filesystem::path& path, double rate) {
    const auto frames = AVAudioFrameCount(rate);
    auto buffer = AVAudioPCMBuffer::make(stereo(rate), frames);
    uint32_t seed = 12345;
    for (uint32_t c = 0; c < 2; ++c)
        for (AVAudioFrameCount i = 0; i < frames; ++i) {
            seed = seed * 1664525u + 1013904223u;
            buffer->floatChannelData()[c][i] = 0.5f * (float(seed >> 8) / float(1u << 24) - 0.5f);
        }
    buffer->setFrameLength(frames);
    auto file = AVAudioFile::forWriting(URL::fileURLWithPath(path.string()), stereo(rate).settings());
    file->write(*buffer);
}

std::atomic<bool> builderHeld{false};
std::atomic<int> builds{0};
void holdTheBuilder(const detail::DeferredConverter&) {
    ++builds;
    while (builderHeld.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

size_t firstNonZero(const std::vector<float>& v) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] != 0) return i;
    return v.size();
}

}  // namespace

// A file at another rate than the output starts 0.5 s into a play. Its converter is built only as
// it comes due, on the builder's thread: built in time, the clip plays as the offline render (whose
// converter was built up front) has it, to the rounding of the resampler's blocks, and so it does
// in a second play, for which the converter is built anew; built 0.3 s late, the clip is silent
// until then and afterwards on the same frames as offline, and the player is told once that its
// sound came late for want of the converter; held back only while the clip is not sounding yet, it
// plays on its frames and nothing is reported.
TEST(MixerConverterRealtime, AConverterBuiltWhenDueOrLateKeepsItsClipOnItsFrames) {
    setenv("TAMBERLO_AUDIO_DEVICE", "null", 1);
    struct Case {
        double rate;
        bool late;
        bool heldBeforeSound = false;  // the build is held back until 0.1 s into the play
    };
    for (const Case& c : {Case{22050, false}, Case{48000, false}, Case{22050, true}, Case{48000, true},
                          Case{48000, false, true}}) {
        SCOPED_TRACE(std::to_string(c.rate) + (c.late ? " Hz, built late"
                                               : c.heldBeforeSound ? " Hz, held back before it sounds"
                                                                   : " Hz, built in time"));
        testsupport::ScratchDir dir;
        writeNoise(dir / "clip.wav", c.rate);
        const auto clip = [&] { return AVAudioFile::forReading(URL::fileURLWithPath((dir / "clip.wav").string())); };
        const int64_t at = 22050;  // output frame of the clip's first frame

        builds = 0;
        ConverterBuilder::setBuildHook(holdTheBuilder);
        struct LetGo {
            ~LetGo() {
                builderHeld = false;
                ConverterBuilder::setBuildHook(nullptr);
            }
        } letGo;
        auto engine = AVAudioEngine::make();
        auto player = std::make_shared<AVAudioPlayerNode>();
        engine->attach(player);
        engine->connect(player, engine->mainMixerNode(), stereo(c.rate));
        struct Late {
            std::string file;
            int64_t missedFrames;
        };
        std::vector<Late> convertedLate;
        player->setLateHandler([&](const URL& file, int64_t missedFrames, AVAudioPlayerNodeLateCause cause) {
            if (cause == AVAudioPlayerNodeLateCause::conversion) convertedLate.push_back({file.lastPathComponent(), missedFrames});
        });
        // Waits until the output has rendered `frame` (a busy machine may run behind the clock).
        const auto waitUntilRendered = [&](int64_t frame) {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (;;) {
                const auto last = engine->outputNode()->lastRenderTime();
                if ((last && last->sampleTime() >= frame) || std::chrono::steady_clock::now() > giveUp) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        // In time, the clip plays twice: after the stop its converter, which sounded, is built
        // anew by the builder for the second play.
        std::vector<std::vector<std::vector<float>>> runs;
        for (int run = 0; run < (c.late || c.heldBeforeSound ? 1 : 2); ++run) {
            builderHeld = c.late || c.heldBeforeSound;
            auto stream = engine->outputNode()->deviceStream();
            const auto capture = dir / ("capture" + std::to_string(run) + ".wav");
            stream->startCapture(capture);
            engine->start();
            ASSERT_TRUE(engine->isRunning());
            player->scheduleFile(clip(), std::nullopt);
            player->play(AVAudioTime(at, 44100.0));
            if (c.late) {
                waitUntilRendered(at + int64_t(0.3 * 44100));
                builderHeld = false;
            }
            if (c.heldBeforeSound) {
                waitUntilRendered(4410);
                builderHeld = false;
            }
            waitUntilRendered(at + 44100 + 8192);
            engine->stop();
            player->stop();
            runs.push_back(testsupport::readChannels(capture));
            ASSERT_EQ(runs.back().size(), 2u);
        }
        ConverterBuilder::setBuildHook(nullptr);
        EXPECT_GE(builds.load(), int(runs.size())) << "the converter was not left to the builder";
        // Reports reach the main queue; a second one would come right behind the first.
        testsupport::spinUntil([&] { return !convertedLate.empty(); }, c.late ? 5.0 : 0.3);
        testsupport::spinUntil([] { return false; }, 0.2);
        if (c.late) {
            ASSERT_EQ(convertedLate.size(), 1u) << "a clip silenced by its late converter is reported once";
            EXPECT_EQ(convertedLate[0].file, "clip.wav");
            // The clip sounded from its start until the build was let go 0.3 s later.
            EXPECT_GT(convertedLate[0].missedFrames, int64_t(0.2 * 44100));
            EXPECT_LE(convertedLate[0].missedFrames, int64_t(44100));
        } else {
            EXPECT_TRUE(convertedLate.empty()) << "a converter that came before its clip sounded was reported late";
        }

        auto offline = AVAudioEngine::make();
        auto offlinePlayer = std::make_shared<AVAudioPlayerNode>();
        offline->attach(offlinePlayer);
        offline->connect(offlinePlayer, offline->mainMixerNode(), stereo(c.rate));
        offline->enableManualRenderingMode(AVAudioEngineManualRenderingMode::offline, stereo(44100), 512);
        offline->start();
        offlinePlayer->scheduleFile(clip(), std::nullopt);
        offlinePlayer->play(AVAudioTime(at, 44100.0));
        size_t frames = 0;
        for (const auto& captured : runs) frames = std::max(frames, captured[0].size());
        ASSERT_GT(frames, size_t(at + 44100 + 4096));
        std::vector<std::vector<float>> expected(2);
        auto buffer = AVAudioPCMBuffer::make(stereo(44100), 512);
        for (size_t done = 0; done < frames; done += 512) {
            const auto n = AVAudioFrameCount(std::min<size_t>(512, frames - done));
            offline->renderOffline(n, *buffer);
            for (int ch = 0; ch < 2; ++ch)
                expected[ch].insert(expected[ch].end(), buffer->floatChannelData()[ch], buffer->floatChannelData()[ch] + n);
        }

        for (size_t run = 0; run < runs.size(); ++run) {
            SCOPED_TRACE("play " + std::to_string(run + 1));
            const auto& captured = runs[run];
            ASSERT_GT(captured[0].size(), size_t(at + 44100 + 4096));
            // Where the sound starts: the resampler's ring-in just before the clip's frame, or
            // where the late converter came in.
            const size_t heard = firstNonZero(captured[0]);
            size_t from = 0;
            if (c.late) {
                EXPECT_GT(heard, size_t(at + 0.2 * 44100)) << "the late converter sounded before it was built";
                EXPECT_LT(heard, size_t(at + 44100));
                from = heard + 512;  // the ring-in of a converter that starts in the middle of its input
            } else {
                EXPECT_LE(heard, size_t(at));
                EXPECT_GT(heard, size_t(at - 2048));
            }
            for (int ch = 0; ch < 2; ++ch)
                for (size_t k = from; k < captured[ch].size(); ++k)
                    ASSERT_NEAR(captured[ch][k], expected[ch][k], 1e-5f) << "channel " << ch << " frame " << k;
        }
    }
}
