// The file and buffer player: its edit range and modes, loading and wiring, and what it plays,
// rendered offline frame by frame.
#include "Sonora/AudioPlayer/AudioPlayerFixtures.h"

#include "Sonora/Nodes/Playback/AudioPlayer/AudioPlayer.h"
#include "Sonora/Nodes/Mixing/Mixer.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/detail/CompletionQueue.h"

#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

using namespace playerfixtures;
namespace LogSink = platform::LogSink;
using platform::OSLogType;
using sonora::AudioPlayer;

namespace {

constexpr double kRate = 44100;
// 441000 frames at 44100 Hz is exactly 10 s.
constexpr AVAudioFrameCount kTenSeconds = 441000;

// The first frame of `out` from `at` on that differs from file frames `fileFrames` (a list of file
// frame numbers, −1 for silence); -1 when all match.
long firstMismatch(const std::vector<std::vector<float>>& out, size_t at, const std::vector<int64_t>& fileFrames) {
    for (size_t i = 0; i < fileFrames.size(); ++i)
        for (unsigned c = 0; c < 2; ++c) {
            const float expected = fileFrames[i] < 0 ? 0.0f : frameSample(c, fileFrames[i]);
            if (out[c][at + i] != expected) return long(i);
        }
    return -1;
}

// Consecutive file frames first, first + 1, …, as played forwards from frame `first`.
std::vector<int64_t> forwards(int64_t first, size_t count) {
    std::vector<int64_t> frames(count);
    for (size_t i = 0; i < count; ++i) frames[i] = first + int64_t(i);
    return frames;
}

// A value of −1 marks silence, so firstMismatch expects 0 on both channels there.
std::vector<int64_t> silence(size_t count) { return std::vector<int64_t>(count, -1); }

// dir is declared before tenSeconds, so the scratch directory already exists when writeFile runs
// during member initialisation.
struct PlayerTest : ::testing::Test {
    testsupport::ScratchDir dir;
    std::shared_ptr<AVAudioFile> tenSeconds = writeFile(dir / "ten.wav", 2, kRate, kTenSeconds);
    // SetUp runs after the members are built, so log lines from writing the fixture file never
    // count.
    void SetUp() override { LogSink::clear(); }
};

}  // namespace

TEST_F(PlayerTest, EditRangeIsClampedAndKeptAsideWhileDisabled) {
    AudioPlayer empty;
    EXPECT_EQ(empty.duration(), 0);
    empty.setEditEndTime(0);
    EXPECT_EQ(empty.editEndTime(), 0);

    AudioPlayer player(tenSeconds);
    EXPECT_EQ(player.duration(), 10);
    EXPECT_EQ(player.editStartTime(), 0);
    EXPECT_EQ(player.editEndTime(), 10);
    struct Case {
        double written, start, end;
    };
    // Each value is written as both start and end. −3 clamps to 0 for both; 12 clamps to the 10 s
    // duration; NaN becomes 0 for both. An end written as 0 reads back as 10, because an end of 0
    // stands for the file's end.
    for (const Case& c : {Case{-3, 0, 0}, Case{12, 10, 10}, Case{0, 0, 10}, Case{NAN, 0, 0}}) {
        player.setEditStartTime(c.written);
        player.setEditEndTime(c.written);
        EXPECT_EQ(player.editStartTime(), c.start) << c.written;
        EXPECT_EQ(player.editEndTime(), c.end) << c.written;
    }

    player.setEditStartTime(2);
    player.setEditEndTime(5);
    // Disabling reports the full 0 to 10 s but keeps 2 to 5 aside, and re-enabling restores it.
    player.setIsEditTimeEnabled(false);
    EXPECT_EQ(player.editStartTime(), 0);
    EXPECT_EQ(player.editEndTime(), 10);
    player.setIsEditTimeEnabled(true);
    EXPECT_EQ(player.editStartTime(), 2);
    EXPECT_EQ(player.editEndTime(), 5);

    AudioPlayer fresh(tenSeconds);
    fresh.setIsEditTimeEnabled(true);
    // A player whose range was never set shows the full file once it is enabled.
    EXPECT_EQ(fresh.editStartTime(), 0);
    EXPECT_EQ(fresh.editEndTime(), 10);

    // Keeping the edit time keeps it even beyond the new file's end.
    player.load(writeFile(dir / "one.wav", 2, kRate, 44100), std::nullopt, true);
    EXPECT_EQ(player.duration(), 1);
    EXPECT_EQ(player.editStartTime(), 2);
    EXPECT_EQ(player.editEndTime(), 5);
}

TEST_F(PlayerTest, ModesFollowTheBufferAndLoopingSetsTheOptions) {
    AudioPlayer player(tenSeconds);
    EXPECT_FALSE(player.isBuffered());
    // Without looping the options are interrupts. Looping switches them to loops, and turning
    // looping off switches them back.
    EXPECT_EQ(player.bufferOptions(), platform::AVAudioPlayerNodeBufferInterrupts);
    player.setIsLooping(true);
    EXPECT_EQ(player.bufferOptions(), platform::AVAudioPlayerNodeBufferLoops);
    player.setIsLooping(false);
    EXPECT_EQ(player.bufferOptions(), platform::AVAudioPlayerNodeBufferInterrupts);

    player.setBuffer(AVAudioPCMBuffer::make(tenSeconds->processingFormat(), 10));
    EXPECT_TRUE(player.isBuffered());
    // Leaving buffer mode drops the buffer.
    player.setIsBuffered(false);
    EXPECT_EQ(player.buffer(), nullptr);

    // A buffer given without a file is never replaced, and nothing is logged.
    auto given = AVAudioPCMBuffer::make(tenSeconds->processingFormat(), 10);
    AudioPlayer bufferOnly(given);
    EXPECT_TRUE(bufferOnly.isBuffered());
    LogSink::clear();
    // With no file behind it, even a forced update keeps the given buffer. The forced update at
    // the end of BufferIsReadOnceForTheSameRange shows that with a file, a forced update does
    // replace it.
    bufferOnly.updateBuffer(true);
    EXPECT_EQ(bufferOnly.buffer(), given);
    EXPECT_TRUE(LogSink::entries().empty());

    // make reports a missing file by returning null and logging the name. load throws instead, and
    // the player keeps its previous file.
    EXPECT_EQ(AudioPlayer::make(dir / "missing.wav"), nullptr);
    EXPECT_TRUE(logged("missing.wav", OSLogType::error));
    EXPECT_THROW(player.load(platform::URL(dir / "missing.wav")), platform::NSErrorException);
    EXPECT_EQ(player.file(), tenSeconds);
}

TEST_F(PlayerTest, PlayNeedsAnAttachedRunningEngine) {
    auto player = std::make_shared<AudioPlayer>(tenSeconds);
    // play checks attachment first, then that the engine is running; each refusal logs its own
    // message and leaves the player stopped.
    player->play();
    EXPECT_TRUE(logged("🛑 Error: AudioPlayer must be attached before playback.", OSLogType::error));
    EXPECT_FALSE(player->isPlaying());

    sonora::AudioEngine engine;
    engine.setOutput(player);
    player->play();
    EXPECT_TRUE(logged("🛑 Error: AudioPlayer's engine must be running before playback.", OSLogType::error));
    EXPECT_FALSE(player->isPlaying());
}

TEST_F(PlayerTest, RangeTwoToFiveRendersExactlyThoseFramesThenSilence) {
    // Both file scheduling and buffer mode must give the same output.
    for (const bool buffered : {false, true}) {
        auto player = std::make_shared<AudioPlayer>(tenSeconds, buffered);
        OfflineEngine offline(player);
        player->play(2.0, 5.0);
        EXPECT_TRUE(player->isPlaying());
        EXPECT_EQ(player->editStartTime(), 2);
        EXPECT_EQ(player->editEndTime(), 5);
        const auto out = offline.render(6 * 44100);
        // 2 s is file frame 88200 and the 3 s range is 132300 frames. After it, the rest of the 6
        // s render (264600 frames) must be silent.
        EXPECT_EQ(firstMismatch(out, 0, forwards(88200, 132300)), -1) << "buffered " << buffered;
        EXPECT_EQ(firstMismatch(out, 132300, silence(6 * 44100 - 132300)), -1) << "buffered " << buffered;
        // Offline the end of the material changes nothing.
        EXPECT_TRUE(player->isPlaying());
    }
}

TEST_F(PlayerTest, PlayingFromBeyondTheEndSchedulesNothing) {
    auto player = std::make_shared<AudioPlayer>(tenSeconds);
    OfflineEngine offline(player);
    player->play(12.0);
    // 12 s lies past the 10 s file, so zero frames are scheduled; this is logged as info, not as
    // an error, and the player still counts as playing.
    EXPECT_TRUE(logged("Unable to schedule file. totalFrames to play: 0. file.length: 441000", OSLogType::info));
    EXPECT_TRUE(player->isPlaying());
    EXPECT_EQ(firstMismatch(offline.render(4096), 0, silence(4096)), -1);
}

TEST_F(PlayerTest, SeekWhileStoppedPlayingAndPaused) {
    {  // Stopped: only the range moves.
        AudioPlayer player(tenSeconds);
        player.seek(3);
        EXPECT_FALSE(player.isPlaying());
        EXPECT_EQ(player.editStartTime(), 3);
        // While stopped, seeking sets the start to 3 s and the end to the file's end.
        EXPECT_EQ(player.editEndTime(), 10);
    }
    {  // Playing: plays on from 3 s to the end.
        auto player = std::make_shared<AudioPlayer>(tenSeconds);
        OfflineEngine offline(player);
        player->play(0.0, 4.0);
        // 44032 frames is 43 render cycles of 1024 frames.
        offline.render(44032);
        player->seek(3);
        // Seeking while playing widens the end from 4 s to the file's end. The next frames then
        // come from 3 s, which is file frame 132300.
        EXPECT_EQ(player->editEndTime(), 10);
        EXPECT_EQ(firstMismatch(offline.render(2048), 0, forwards(132300, 2048)), -1);
    }
    {  // Paused: resumes where it paused; the 3 s are not used.
        auto player = std::make_shared<AudioPlayer>(tenSeconds);
        OfflineEngine offline(player);
        player->play();
        offline.render(44032);  // the last cycle starts at frame 43008
        player->pause();
        EXPECT_TRUE(player->isPaused());
        // currentTime reports the start of the last render cycle: 43008 / 44100 ≈ 0.975 s.
        EXPECT_DOUBLE_EQ(player->currentTime(), 43008 / kRate);
        EXPECT_EQ(firstMismatch(offline.render(1024), 0, silence(1024)), -1);
        player->seek(3);
        EXPECT_FALSE(player->isPaused());
        EXPECT_TRUE(player->isPlaying());
        // Seeking while paused clears the pause and resumes from frame 43008, ignoring the 3 s.
        EXPECT_EQ(firstMismatch(offline.render(2048), 0, forwards(43008, 2048)), -1);
    }
}

TEST_F(PlayerTest, StopAfterPauseLetsTheNextPlayStart) {
    auto player = std::make_shared<AudioPlayer>(tenSeconds);
    OfflineEngine offline(player);
    player->play();
    offline.render(2048);
    player->pause();
    player->stop();
    // Stop clears the paused state, so the following play(1.0) starts afresh at file frame 44100.
    EXPECT_FALSE(player->isPaused());
    EXPECT_FALSE(player->isPlaying());
    player->play(1.0);
    EXPECT_TRUE(player->isPlaying());
    EXPECT_EQ(firstMismatch(offline.render(2048), 0, forwards(44100, 2048)), -1);
}

TEST_F(PlayerTest, BufferIsReadOnceForTheSameRange) {
    auto player = std::make_shared<AudioPlayer>(tenSeconds, true);
    OfflineEngine offline(player);
    player->play(2.0, 5.0);
    const auto first = player->buffer();
    ASSERT_TRUE(first);
    // The buffer holds exactly the 2 s to 5 s range: frames 88200 to 220500, which is 132300
    // frames.
    EXPECT_EQ(first->frameLength(), 132300u);
    EXPECT_EQ(player->startingFrame(), 88200);
    EXPECT_EQ(player->endingFrame(), 220500);

    // A read moves the file's read position; an unchanged range must not read at all.
    tenSeconds->setFramePosition(0);
    player->stop();
    // A play with no times after stop reuses the 2 s to 5 s range, so the same buffer object is
    // kept and output starts at frame 88200.
    player->play();
    EXPECT_EQ(player->buffer(), first);
    EXPECT_EQ(tenSeconds->framePosition(), 0);
    EXPECT_EQ(firstMismatch(offline.render(1024), 0, forwards(88200, 1024)), -1);

    player->stop();
    // A new start time means a new range, so a new buffer is read starting at 132300.
    player->play(3.0);
    EXPECT_NE(player->buffer(), first);
    EXPECT_EQ(player->startingFrame(), 132300);

    const auto second = player->buffer();
    // A forced update reads again even though the range has not changed.
    player->updateBuffer(true);
    EXPECT_NE(player->buffer(), second);
}

TEST_F(PlayerTest, ReversedRangeIsTheMirroredFileRangeBackwards) {
    auto player = std::make_shared<AudioPlayer>(tenSeconds);
    OfflineEngine offline(player);
    player->setEditStartTime(2);
    player->setEditEndTime(5);
    player->setIsReversed(true);  // reads at once, entering buffer mode
    EXPECT_TRUE(player->isBuffered());
    // Reversed times count from the file's end: 2 s to 5 s of the reversed audio is file time 8 s
    // down to 5 s. The stored frames are therefore 220500 to 352800.
    EXPECT_EQ(player->startingFrame(), 5 * 44100);
    EXPECT_EQ(player->endingFrame(), 8 * 44100);
    EXPECT_TRUE(logged("Reversing...", OSLogType::info));

    player->play();
    std::vector<int64_t> backwards(132300);
    // Output frame i is file frame 352799 − i, running back to 220500.
    for (size_t i = 0; i < backwards.size(); ++i) backwards[i] = 8 * 44100 - 1 - int64_t(i);
    const auto out = offline.render(132300 + 1024);
    EXPECT_EQ(firstMismatch(out, 0, backwards), -1);
    EXPECT_EQ(firstMismatch(out, 132300, silence(1024)), -1);
}

TEST_F(PlayerTest, ReversalOfABufferedPlayerTakesEffectAtTheNextPlay) {
    auto player = std::make_shared<AudioPlayer>(tenSeconds, true);
    OfflineEngine offline(player);
    player->setIsReversed(true);
    player->play();
    // The player was never stopped: each play restarts it, picking up the reversal flag as it
    // stands at that moment. Only the first two frames are checked.
    EXPECT_EQ(firstMismatch(offline.render(1024), 0, {kTenSeconds - 1, kTenSeconds - 2}), -1);
    player->setIsReversed(false);
    player->play();
    EXPECT_EQ(firstMismatch(offline.render(1024), 0, {0, 1}), -1);
}

TEST_F(PlayerTest, LoopingBufferRepeatsUntilStopped) {
    auto player = std::make_shared<AudioPlayer>();
    OfflineEngine offline(player);
    auto loop = AVAudioPCMBuffer::make(tenSeconds->processingFormat(), 1000);
    for (unsigned c = 0; c < 2; ++c)
        for (int i = 0; i < 1000; ++i) loop->floatChannelData()[c][i] = frameSample(c, i);
    loop->setFrameLength(1000);

    // Scheduling with the loops option makes the player report looping and scheduled.
    player->scheduleBuffer(loop, std::nullopt, platform::AVAudioPlayerNodeBufferLoops);
    EXPECT_TRUE(player->isLooping());
    EXPECT_EQ(player->bufferOptions(), platform::AVAudioPlayerNodeBufferLoops);
    EXPECT_TRUE(player->isScheduled());
    player->play();
    std::vector<int64_t> repeated(3500);
    // The 1000-frame loop repeats, so output frame i is loop frame i mod 1000 across 3.5
    // repetitions.
    for (size_t i = 0; i < repeated.size(); ++i) repeated[i] = int64_t(i % 1000);
    EXPECT_EQ(firstMismatch(offline.render(3500), 0, repeated), -1);
    player->stop();
    EXPECT_EQ(firstMismatch(offline.render(1024), 0, silence(1024)), -1);
}

TEST_F(PlayerTest, MonoFileIsWidenedOnATwoChannelOutput) {
    const auto mono = writeFile(dir / "mono.wav", 1, kRate, 3000);
    AudioPlayer player(mono, true);  // unconnected: the player node's own stereo output
    const auto buffer = player.buffer();
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->format().channelCount(), 2u);
    EXPECT_EQ(buffer->frameLength(), 3000u);
    for (AVAudioFrameCount i = 0; i < 3000; ++i) {
        ASSERT_EQ(buffer->floatChannelData()[0][i], frameSample(0, i));
        // Both output channels carry the mono file's single channel.
        ASSERT_EQ(buffer->floatChannelData()[1][i], frameSample(0, i));
    }
    EXPECT_TRUE(logged("Copying mono data to 2 channel buffer...", OSLogType::info));
}

TEST_F(PlayerTest, EmptyRangeLogsBothFramesAndKeepsTheBuffer) {
    AudioPlayer player(tenSeconds, true);
    const auto before = player.buffer();
    player.setEditStartTime(4);
    player.setEditEndTime(4);
    player.updateBuffer();
    // 4 s is frame 176400 for both ends, so the range is empty; the message logs both frames and
    // the old buffer is kept.
    EXPECT_TRUE(logged("Error, endFrame must be after startFrame. Unable to fill buffer. startFrame 176400 endFrame 176400",
                       OSLogType::error));
    EXPECT_EQ(player.buffer(), before);
}

TEST_F(PlayerTest, AnotherFormatReconnectsThePlayerNode) {
    auto player = std::make_shared<AudioPlayer>(tenSeconds);
    sonora::AudioEngine engine;
    engine.setOutput(player);
    EXPECT_EQ(player->mixerNode()->inputFormat(0).channelCount(), 2u);

    player->load(writeFile(dir / "same.wav", 2, kRate, 100));
    // Loading a file with the same format does not reconnect; a mono file does, and both the mixer
    // input and the player output become single-channel.
    EXPECT_FALSE(logged("Format has changed", OSLogType::info));
    player->load(writeFile(dir / "mono.wav", 1, kRate, 100));
    EXPECT_TRUE(logged("Format has changed, player will be reconnected with format", OSLogType::info));
    EXPECT_EQ(player->mixerNode()->inputFormat(0).channelCount(), 1u);
    EXPECT_EQ(player->playerNode()->outputFormat(0).channelCount(), 1u);

    // A second call finds the connection and changes nothing.
    const auto points = engine.avEngine()->outputConnectionPoints(player->playerNode(), 0);
    player->makeInternalConnections();
    EXPECT_EQ(engine.avEngine()->outputConnectionPoints(player->playerNode(), 0), points);
}

// The end of the 2–5 s range comes during an offline render: its completion is delivered before
// renderToFile returns, under the offline rules, so it changes nothing, on every run alike.
TEST_F(PlayerTest, AnOfflineRenderDeliversItsCompletionsBeforeItReturns) {
    const auto format = AVAudioFormat::standardFormatWithSampleRate(kRate, 2);
    // Fifty runs with fresh players and engines, so that any timing-dependent late delivery of the
    // completion would show up.
    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE(run);
        auto player = std::make_shared<AudioPlayer>(tenSeconds, false);
        int handlerCalls = 0;
        player->setCompletionHandler([&] { ++handlerCalls; });
        sonora::AudioEngine engine;
        engine.setOutput(player);
        auto file = AVAudioFile::forWriting((dir / "render.caf").string(), format.settings());
        // The render runs for 6 s in 4096-frame chunks. play is called from the given block, so
        // the 2 s to 5 s range ends while the render is still going.
        engine.renderToFile(*file, 4096, 6.0, [&] { player->play(2.0, 5.0); });
        // Whatever the render queued has been delivered: nothing is left to arrive late.
        engine.avEngine()->completionQueue().waitUntilIdle();
        EXPECT_TRUE(player->isPlaying());
        EXPECT_EQ(handlerCalls, 0);
        // The written file holds exactly 6 s, 264600 frames.
        EXPECT_EQ(file->length(), 6 * 44100);
    }
}

// A player that no shared_ptr owns is gone while the engine still holds its nodes: the completion
// of what it scheduled arrives later and must not reach it (AddressSanitizer builds see any touch).
TEST_F(PlayerTest, ACompletionAfterAnUnsharedPlayerIsGoneReachesNothing) {
    const auto format = AVAudioFormat::standardFormatWithSampleRate(kRate, 2);
    auto engine = platform::AVAudioEngine::make();
    // A unique_ptr, so no shared_ptr ever owns the player. Its nodes stay alive through the local
    // copies and the engine.
    auto player = std::make_unique<AudioPlayer>(tenSeconds);
    const auto node = player->playerNode();
    const auto mixer = player->mixerNode();
    engine->attach(node);
    engine->attach(mixer);
    engine->connect(node, mixer, format);
    engine->connect(mixer, engine->mainMixerNode(), format);
    engine->enableManualRenderingMode(platform::AVAudioEngineManualRenderingMode::offline, format, 4096);
    engine->start();
    int calls = 0;
    player->setCompletionHandler([&] { ++calls; });
    // 0.05 s is 2205 frames, which ends inside the first 4096-frame chunk. The completion is
    // therefore produced by rendering that happens after the reset.
    player->play(0.0, 0.05);
    ASSERT_TRUE(player->isPlaying());
    player.reset();

    auto chunk = AVAudioPCMBuffer::make(format, 4096);
    // Four chunks, 16384 frames in all, render well past the scheduled end.
    for (int i = 0; i < 4; ++i) engine->renderOffline(4096, *chunk);
    engine->completionQueue().waitUntilIdle();
    EXPECT_EQ(calls, 0);
    engine->stop();
    engine->disableManualRenderingMode();
}

// prepare() and start() read nothing on the caller's thread: a clip whose file is away while they
// run plays in full once the file is back, and a clip whose file is gone plays silence and is
// reported on the main thread with the file and the cause.
TEST_F(PlayerTest, PrepareAndStartReadNothingAndAFileGoneIsReported) {
    // Its folder moved away and back: the file itself, all its times included, stays the same.
    std::filesystem::create_directory(dir / "in");
    // Each file is 88200 frames, 2 s.
    auto present = writeFile(dir / "in" / "present.wav", 2, kRate, 88200);
    auto gone = writeFile(dir / "gone.wav", 2, kRate, 88200);
    auto comesBack = std::make_shared<AudioPlayer>(present);
    auto missing = std::make_shared<AudioPlayer>(gone);
    std::vector<std::pair<std::string, std::string>> failures;
    for (auto& player : {comesBack, missing})
        player->setFailureHandler([&](const platform::URL& url, const platform::NSError& error) {
            failures.emplace_back(url.lastPathComponent(), error.localizedDescription);
        });
    OfflineEngine offline(std::make_shared<sonora::Mixer>(std::vector<std::shared_ptr<sonora::Node>>{comesBack, missing}));
    // The folder holding the present file is moved away, and the other file is deleted outright,
    // before prepare and start run.
    std::filesystem::rename(dir / "in", dir / "away");
    std::filesystem::remove(dir / "gone.wav");
    for (auto& player : {comesBack, missing}) {
        // Playing from 1 s at output frame 100 gives, once the folder is back: 100 silent frames,
        // then file frames 44100 to 88199, ending at output frame 44200.
        ASSERT_TRUE(player->prepare(1.0, platform::AVAudioTime(int64_t(100), kRate)));
        player->start(platform::AVAudioTime(int64_t(0), kRate));
    }
    // The folder returns before rendering, so any file read during the render finds it in place.
    std::filesystem::rename(dir / "away", dir / "in");

    const auto out = offline.render(50000);
    EXPECT_EQ(firstMismatch(out, 0, silence(100)), -1);
    EXPECT_EQ(firstMismatch(out, 100, forwards(44100, 44100)), -1);
    EXPECT_EQ(firstMismatch(out, 44200, silence(50000 - 44200)), -1);
    // The failure handler runs on the main thread, so the test waits until it has been called or
    // spinUntil gives up.
    ASSERT_TRUE(testsupport::spinUntil([&] { return !failures.empty(); }, 10));
    // Only the deleted file is reported; the file whose folder came back plays in full.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, "gone.wav");
    EXPECT_NE(failures[0].second.find("No such file"), std::string::npos) << failures[0].second;
}
