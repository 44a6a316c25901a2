// The sampler node: file lookup, bank numbers, level controls, loaders and their failures,
// rendered through an engine.
#include "Sonora/Internals/Engine/AudioEngine.h"
#include "Sonora/Internals/Settings/Settings.h"
#include "Sonora/Nodes/Playback/AppleSampler/AppleSampler.h"
#include "main/TestSupport.h"
#include "platform/audiotoolbox/AVAudioUnitSampler.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"
#include "platform/foundation/OSLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

using namespace sonora;
using platform::NSErrorException;

namespace {

// Kept without its extension because the SoundFont loaders are handed the stem; only haveSoundFont
// appends ".sf2", to check that the file is installed, so the SoundFont tests skip rather than
// fail where it is absent.
const std::string kSoundFont = "/usr/share/sounds/sf2/TimGM6mb";
bool haveSoundFont() { return std::filesystem::exists(kSoundFont + ".sf2"); }

// Whether a log line since the last clear holds `text`.
bool logged(const std::string& text) {
    // Matches by substring, so the text only has to appear somewhere inside a message; the tests
    // turn logging on and clear the sink just before the step they check, so lines from earlier
    // steps cannot satisfy it.
    for (const auto& entry : platform::LogSink::entries())
        if (entry.message.find(text) != std::string::npos) return true;
    return false;
}

double rmsOf(const std::shared_ptr<platform::AVAudioPCMBuffer>& buffer) {
    // A missing buffer or one with zero frames counts as silence (0) instead of dividing by zero
    // below.
    if (!buffer || buffer->frameLength() == 0) return 0;
    // Only the first channel is measured; in a stereo render the other channel is ignored.
    const float* samples = buffer->floatChannelData()[0];
    double sum = 0;
    // Sums the squares in double; for example, a constant 0.5 over 4 frames sums to 1.0 and gives
    // sqrt(1.0 / 4) = 0.5.
    for (uint32_t i = 0; i < buffer->frameLength(); ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / buffer->frameLength());
}

// Renders the sampler alone for `seconds` after `play` ran.
double renderedRMS(const std::shared_ptr<AppleSampler>& sampler, const std::function<void()>& play, double seconds = 0.5) {
    // A fresh engine for each call, with this sampler as its only output; whatever instrument the
    // shared sampler has loaded carries over from one call to the next.
    AudioEngine engine;
    engine.setOutput(sampler);
    // The engine is started before `play` runs, so the notes reach a running graph; render then
    // pulls the same `seconds` of output.
    engine.startTest(seconds);
    play();
    const auto rendered = engine.render(seconds);
    // The rendered buffer is already in hand, so the engine is stopped before its RMS is taken.
    engine.stop();
    return rmsOf(rendered);
}

}  // namespace

// The cases trace the expected mapping: banks 0..127 give MSB 121 with the bank itself as LSB (5 →
// 121/5), banks 128..255 give MSB 120 with LSB bank − 128 (130 → 120/2, 255 → 120/127), and 256
// gives 120/0, so the LSB stays within 0..127.
TEST(AppleSampler, BankNumbersBecomeMSBAndLSB) {
    const struct {
        int bank;
        uint8_t msb, lsb;
    } cases[] = {{0, 121, 0}, {5, 121, 5}, {127, 121, 127}, {128, 120, 0}, {130, 120, 2}, {255, 120, 127}, {256, 120, 0}};
    for (const auto& c : cases) {
        // bankMSBAndLSB is static; the bank number is streamed into each failure message so that
        // it names the failing case.
        const auto [msb, lsb] = AppleSampler::bankMSBAndLSB(c.bank);
        EXPECT_EQ(msb, c.msb) << c.bank;
        EXPECT_EQ(lsb, c.lsb) << c.bank;
    }
}

TEST(AppleSampler, LevelControlsWriteTheUnit) {
    AppleSampler sampler;
    // A new sampler has no connections, and the node it exposes, its sampler unit and its internal
    // audio unit must all be the same platform objects.
    EXPECT_TRUE(sampler.connections().empty());
    EXPECT_EQ(sampler.avAudioNode(), sampler.samplerUnit());
    EXPECT_EQ(sampler.internalAU(), sampler.samplerUnit()->auAudioUnit());
    // A volume of 0.5 is expected to reach the unit as a master gain of −45.
    sampler.setVolume(0.5f);
    EXPECT_EQ(sampler.samplerUnit()->masterGain(), -45.0f);
    // setAmplitude writes the gain straight through (−6 → −6) but leaves the stored volume at 0.5,
    // as the next check shows.
    sampler.setAmplitude(-6);
    EXPECT_EQ(sampler.samplerUnit()->masterGain(), -6.0f);
    EXPECT_EQ(sampler.volume(), 0.5f);
    // Pan −1 reaches the unit as −100 and tuning 2 reaches it as 200, so both are scaled by 100 on
    // the way, while tuning() reports the unscaled value.
    sampler.setPan(-1);
    EXPECT_EQ(sampler.samplerUnit()->stereoPan(), -100.0f);
    sampler.setTuning(2);
    EXPECT_EQ(sampler.samplerUnit()->globalTuning(), 200.0f);
    EXPECT_EQ(sampler.tuning(), 2.0f);

    // Swapping the sampler unit also changes the node that the sampler hands to an engine.
    auto other = std::make_shared<platform::AVAudioUnitSampler>();
    sampler.setSamplerUnit(other);
    EXPECT_EQ(sampler.avAudioNode(), other);
}

TEST(AppleSampler, LocatesAbsolutePathsThenBundleResources) {
    testsupport::ScratchDir dir;
    testsupport::writeFile(dir / "abs.wav", "x");
    std::filesystem::create_directories(dir / "res" / "sub");
    testsupport::writeFile(dir / "res" / "kit.wav", "x");
    testsupport::writeFile(dir / "res" / "sub" / "deep.wav", "x");
    testsupport::writeFile(dir / "outside.wav", "x");
    std::filesystem::create_symlink(dir / "outside.wav", dir / "res" / "link.wav");
    // The main bundle is shared by the whole process, so its resource URL is saved here and put
    // back after the cases.
    auto& bundle = platform::Bundle::main();
    const platform::URL saved = bundle.resourceURL();
    bundle.setResourceURL(dir / "res");

    AppleSampler sampler;
    // The absolute name has no extension; locateFile adds "wav" before it looks.
    const std::string absolute = (dir / "abs").string();
    // Each name with the file it must resolve to, or nullopt where the lookup must fail; names
    // that climb out of the resource folder with "..", a symlink that leads out of it, and the
    // empty name all count as not found.
    const struct {
        std::string name;
        std::optional<std::filesystem::path> found;
    } cases[] = {
        {absolute, dir / "abs.wav"},
        {"kit", dir / "res" / "kit.wav"},
        {"sub/deep", dir / "res" / "sub" / "deep.wav"},
        {"/kit", dir / "res" / "kit.wav"},  // no such absolute file: the bundle's "kit"
        {"missing", std::nullopt},
        {"../outside", std::nullopt},
        {"sub/../../outside", std::nullopt},
        {"link", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = sampler.locateFile(c.name, "wav", bundle);
        // ASSERT rather than EXPECT, so *c.found below is only read when a value is expected.
        ASSERT_EQ(url.has_value(), c.found.has_value()) << c.name;
        if (url) {
            // Both sides are made canonical before comparing, so two spellings of the same path
            // count as equal.
            EXPECT_EQ(std::filesystem::weakly_canonical(url->filePath()), std::filesystem::weakly_canonical(*c.found))
                << c.name;
        }
    }
    bundle.setResourceURL(saved);
}

TEST(AppleSampler, LookupFailuresThrowTheNotFoundError) {
    // Logging is enabled and the sink cleared so the logged() checks at the end see only these
    // loads.
    Settings::setEnableLogging(true);
    platform::LogSink::clear();
    AppleSampler sampler;
    // Six loaders, each pointed at a name that does not exist; the two SoundFont overloads take
    // the bank either as a plain MSB (121) or as a Bank number (128).
    const std::function<void()> loads[] = {
        [&] { sampler.loadWav("no-such-sample"); },
        [&] { sampler.loadEXS24("no-such-instrument"); },
        [&] { sampler.loadInstrument("no-such-instrument", "aupreset"); },
        [&] { sampler.loadSoundFont("no-such-bank", 0, 121); },
        [&] { sampler.loadSoundFont("no-such-bank", 0, AppleSampler::Bank{128}); },
        [&] { sampler.loadMelodicSoundFont("/no/such/bank", 0); },
    };
    // Every loader must throw NSErrorException with the same domain and code; a loader that
    // returns normally is reported by its index.
    for (size_t i = 0; i < std::size(loads); ++i) {
        try {
            loads[i]();
            ADD_FAILURE() << i << " did not throw";
        } catch (const NSErrorException& e) {
            EXPECT_EQ(e.error().domain, "NSURLErrorDomain") << i;
            EXPECT_EQ(e.error().code, 256) << i;
        }
    }
    // Only two of the log messages are checked: the instrument lookup logs the bare name and the
    // melodic SoundFont loader the full path.
    EXPECT_TRUE(logged("File not found: no-such-instrument"));
    EXPECT_TRUE(logged("Soundfont file not found: /no/such/bank"));
    // The initializer logs and makes the object anyway.
    platform::LogSink::clear();
    // Unlike the load methods, the constructor that takes a file name does not throw; it logs both
    // the WAV lookup failure and the load failure and leaves an empty audio-file list.
    AppleSampler empty(std::string("no-such-sample"));
    EXPECT_TRUE(empty.audioFiles().empty());
    EXPECT_TRUE(logged("WAV file not found."));
    EXPECT_TRUE(logged("Could not load no-such-sample"));
}

TEST(AppleSampler, SoundFontPlaysThroughTheEngineAndABadBankKeepsIt) {
    if (!haveSoundFont()) GTEST_SKIP() << "no SoundFont";
    testsupport::ScratchDir dir;
    // A file with the .sf2 extension but text inside, so the lookup succeeds and the load itself
    // fails.
    testsupport::writeFile(dir / "bad.sf2", "not a bank");
    auto sampler = std::make_shared<AppleSampler>();
    // Before any instrument is loaded, a played note renders pure silence.
    EXPECT_EQ(renderedRMS(sampler, [&] { sampler->play(60, 100); }), 0.0);
    // A valid melodic bank is loaded first, so the failures that follow can be shown not to
    // replace it.
    sampler->loadMelodicSoundFont(kSoundFont, 0);
    Settings::setEnableLogging(true);
    platform::LogSink::clear();
    EXPECT_THROW(sampler->loadMelodicSoundFont((dir / "bad").string(), 0), NSErrorException);
    EXPECT_TRUE(logged("Error loading SoundFont " + (dir / "bad").string()));
    // Asking this SoundFont for Bank 3 is expected to throw too.
    EXPECT_THROW(sampler->loadSoundFont(kSoundFont, 0, AppleSampler::Bank{3}), NSErrorException);
    // After both failures the melodic bank loaded earlier still sounds: note 60 at velocity 100
    // renders above 0.001 RMS.
    EXPECT_GT(renderedRMS(sampler, [&] { sampler->play(60, 100); }), 0.001);
    sampler->loadPercussiveSoundFont(kSoundFont, 0);
    // The note goes out on channel 9, where the percussive bank is expected to answer.
    EXPECT_GT(renderedRMS(sampler, [&] { sampler->play(38, 100, 9); }), 0.001);  // snare
    // A volume of 0 brings the same hit below 1e-4 RMS, so the level control reaches the rendered
    // output.
    sampler->setVolume(0);
    EXPECT_LT(renderedRMS(sampler, [&] { sampler->play(38, 100, 9); }), 1e-4);
}

TEST(AppleSampler, WritingAudioFilesThatFailLogsAndKeepsTheArray) {
    testsupport::ScratchDir dir;
    // sox writes a 0.1 s sine at 44.1 kHz; the test fails rather than skips if sox cannot run.
    ASSERT_EQ(testsupport::run("sox -n -r 44100 " + testsupport::q(dir / "a.wav") + " synth 0.1 sine 440"), 0);
    auto file = platform::AVAudioFile::forReading(platform::URL(dir / "a.wav"));
    // The file object is opened first and the file then deleted from disk, so the sampler's load
    // from it is expected to fail while the AVAudioFile object still exists.
    std::filesystem::remove(dir / "a.wav");
    AppleSampler sampler;
    Settings::setEnableLogging(true);
    platform::LogSink::clear();
    // setAudioFiles logs the failure but still stores the list it was given, as the checks below
    // require.
    sampler.setAudioFiles({file});
    EXPECT_TRUE(logged("Could not load audio files"));
    ASSERT_EQ(sampler.audioFiles().size(), 1u);
    EXPECT_EQ(sampler.audioFiles()[0], file);
}

namespace {

// Renders the sampler's unit directly (no engine, so nothing but the test resets it) for
// `frames` frames in 512-frame cycles; returns the left channel's RMS over the last half.
double renderUnit(AppleSampler& sampler, int64_t& time, uint32_t frames) {
    using namespace platform;
    // The unit keeps its render resources between calls; they are allocated only on the first
    // call.
    const auto unit = sampler.samplerUnit()->auAudioUnit();
    if (!unit->renderResourcesAllocated()) unit->allocateRenderResources();
    // The loop writes 512 frames per cycle at increasing offsets into these vectors, so `frames`
    // must be a multiple of 512 (512 and 8192 here).
    std::vector<float> left(frames), right(frames);
    const auto block = unit->renderBlock();
    for (uint32_t done = 0; done < frames; done += 512) {
        // The buffer list is built in aligned stack storage sized for two buffers, because
        // AudioBufferList declares only one buffer inline.
        alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
        auto* list = reinterpret_cast<AudioBufferList*>(storage);
        list->mNumberBuffers = 2;
        // Each buffer is one non-interleaved channel of 512 floats (2048 bytes), pointing into the
        // left or right vector at the current offset.
        list->mBuffers[0] = {1, 512 * 4, left.data() + done};
        list->mBuffers[1] = {1, 512 * 4, right.data() + done};
        AudioUnitRenderActionFlags flags = 0;
        AudioTimeStamp stamp;
        // The sample time advances by 512 per cycle and is carried across calls through `time`, so
        // successive renders continue a single timeline.
        stamp.mSampleTime = double(time);
        stamp.mFlags = kAudioTimeStampSampleTimeValid;
        // Renders 512 frames of output bus 0 into the list, with no block for pulling input.
        block(&flags, &stamp, 512, 0, list, nullptr);
        time += 512;
    }
    double sum = 0;
    // Only the second half is averaged, so whatever happens at the start of the render is left
    // out: for 8192 frames, frames 4096..8191 give the mean over 4096 samples.
    for (uint32_t i = frames / 2; i < frames; ++i) sum += double(left[i]) * left[i];
    return std::sqrt(sum / (frames - frames / 2));
}

}  // namespace

// A reset or an all-notes-off sent while the unit's MIDI queue is full is not lost: it lands after
// the notes queued before it, and a note sent once the queue has room sounds again.
TEST(AppleSampler, ResetAndAllNotesOffSurviveAFullQueue) {
    testsupport::ScratchDir dir;
    ASSERT_EQ(testsupport::run("sox -n -r 44100 " + testsupport::q(dir / "tone.wav") + " synth 2 sine 440"), 0);
    // The "nothing" case silences nothing, so its notes must still be heard; each of the other
    // three must leave the output quiet even though it is sent while the queue is full.
    const struct {
        const char* name;
        std::function<void(AppleSampler&)> silence;  // null: the control, nothing silences
    } cases[] = {
        {"nothing", nullptr},
        {"reset", [](AppleSampler& s) { s.resetSampler(); }},
        {"all notes off", [](AppleSampler& s) { s.samplerUnit()->sendController(123, 0, 0); }},
        {"all sound off", [](AppleSampler& s) { s.samplerUnit()->sendController(120, 0, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppleSampler sampler;
        // Each case gets a new sampler loaded with the 2 s tone.
        sampler.loadAudioFile(platform::AVAudioFile::forReading(platform::URL(dir / "tone.wav")));
        int64_t time = 0;
        // One cycle first, so that reset is taken out of the queue and does not use the space
        // counted below.
        renderUnit(sampler, time, 512);  // the load's own reset goes through
        const auto unit = sampler.samplerUnit()->auAudioUnit();
        // Drops are measured against this starting value, since the unit's counter keeps running
        // across events.
        const uint64_t droppedBefore = unit->droppedEventCount();
        // More notes than the queue holds: the rest are refused and counted.
        const size_t capacity = unit->eventCapacity();
        // capacity + 50 note-ons over notes 40..79 fill the queue; exactly 50 of them are expected
        // to be refused.
        for (size_t i = 0; i < capacity + 50; ++i) sampler.play(uint8_t(40 + i % 40), 100);
        EXPECT_EQ(unit->droppedEventCount() - droppedBefore, 50u);
        // The silencing message is sent while the queue is still full; the drop count staying at
        // 50 shows that it was accepted anyway.
        if (c.silence) c.silence(sampler);
        EXPECT_EQ(unit->droppedEventCount() - droppedBefore, 50u) << "the silencing message is not refused";
        // 8192 frames let every queued note start; the RMS over the last 4096 frames then shows
        // whether the silencing message, which lands after those notes, stopped them.
        const double level = renderUnit(sampler, time, 8192);
        if (c.silence)
            EXPECT_LT(level, 1e-4);
        else
            EXPECT_GT(level, 0.01);
        // Note 69, sent once the render has emptied the queue, must sound in every case, so a
        // reset does not leave the unit mute.
        sampler.play(69, 100);
        EXPECT_GT(renderUnit(sampler, time, 8192), 0.01) << "a later note sounds";
    }
}
