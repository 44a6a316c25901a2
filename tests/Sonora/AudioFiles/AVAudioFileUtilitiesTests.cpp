/*
 * Exercises the sonora helpers that work on whole audio files: reading a file into one buffer or
 * into per-channel arrays, finding its peak, writing a buffer out, making a buffer from a file or
 * a URL, and extracting a time range into a CAF with optional fades. Each test writes a known
 * stereo signal into a scratch directory, opens it for reading, and compares samples exactly
 * against the generator or against the in-memory buffer operations. Log checks go through
 * platform::LogSink, which is cleared just before the step under test so that only that step's
 * entries count.
 */
#include "Sonora/AudioFiles/AVAudioFileUtilities.h"
#include "Sonora/AudioFiles/AVAudioPCMBufferUtilities.h"

#include "BufferFixtures.h"
#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

using fixtures::at;
using fixtures::floatBuffer;
using fixtures::logged;
using platform::AVAudioFile;
using platform::AVAudioPCMBuffer;
using platform::OSLogType;
using testsupport::ScratchDir;

namespace {

// At 8000 Hz the 4000 frames of kFrames last 0.5 s, so a time t in seconds is frame 8000 × t:
// 0.125 s is frame 1000 and 0.2 s is frame 1600.
constexpr double kRate = 8000;
constexpr uint32_t kFrames = 4000;

// Channel 0 has amplitude 0.25 and channel 1 has 0.5. The phase runs from 0 to about 40 radians
// over 4000 frames, so both channels come very close to their full amplitude. A fresh buffer is
// built on each call, so tests can compare against it without sharing storage with what was
// written.
std::shared_ptr<AVAudioPCMBuffer> signal() {
    return floatBuffer(2, kRate, kFrames,
                       [](unsigned c, uint32_t i) { return float(std::sin(0.01 * i + c)) * (c ? 0.5f : 0.25f); });
}

// A stereo float CAF of kFrames frames, written and closed.
std::filesystem::path writeSignal(const ScratchDir& dir, const std::string& name = "signal.caf") {
    sonora::makeAudioFile(dir / name, *signal());
    return dir / name;
}

// Only entries whose subsystem matches Sonora's count. Entries from other subsystems since the
// last clear are ignored.
bool sonoraLoggedNothing() {
    for (const auto& entry : platform::LogSink::entries())
        if (entry.subsystem == "io.tamberlo.Sonora") return false;
    return true;
}

}  // namespace

TEST(AudioFileRead, ReadsTheWholeFileFromFrameZeroIntoIndependentBuffers) {
    ScratchDir dir;
    const auto file = AVAudioFile::forReading(writeSignal(dir));
    // The log is cleared after the file is opened, so only lines from the read itself are checked.
    platform::LogSink::clear();
    const auto first = sonora::toAVAudioPCMBuffer(*file);
    ASSERT_TRUE(first);
    EXPECT_TRUE(sonoraLoggedNothing()) << "one read is one buffer: no log line of its own";
    EXPECT_EQ(first->format(), file->processingFormat());
    EXPECT_EQ(first->frameLength(), kFrames);
    // Exact equality holds because the CAF stores the float samples as they are.
    EXPECT_EQ(sonora::toFloatChannelData(*first), sonora::toFloatChannelData(*signal())) << "float data is stored unchanged";

    // The first read left the position at the end; the second still reads everything.
    const auto second = sonora::toAVAudioPCMBuffer(*file);
    ASSERT_TRUE(second);
    EXPECT_EQ(sonora::toFloatChannelData(*second), sonora::toFloatChannelData(*first));
    // Writing into the first buffer and seeing no change in the second shows that the two reads
    // return separate sample storage.
    first->floatChannelData()[0][0] = 7;
    EXPECT_NE(at(*second, 0, 0), 7.0f);
}

TEST(AudioFileRead, ChannelArraysAndPeakOfAFile) {
    ScratchDir dir;
    const auto file = AVAudioFile::forReading(writeSignal(dir));
    const auto channels = sonora::floatChannelData(*file);
    ASSERT_TRUE(channels);
    ASSERT_EQ(channels->size(), 2u);
    EXPECT_EQ((*channels)[0].size(), kFrames);
    EXPECT_EQ((*channels)[1].size(), kFrames);
    const auto loudest = sonora::peak(*file);
    ASSERT_TRUE(loudest);
    // The peak comes from channel 1, whose 0.5 amplitude is nearly reached by sin within the
    // 0.01-radian step. The 1e-3 tolerance absorbs the small shortfall.
    EXPECT_NEAR(loudest->amplitude, 0.5, 1e-3);
}

TEST(AudioFileRead, AFileThatCannotBeReadGivesNothing) {
    ScratchDir dir;
    // A file open for writing refuses reads.
    const auto writer = AVAudioFile::forWriting(dir / "w.caf", signal()->format().settings());
    platform::LogSink::clear();
    // Both helpers return empty rather than throwing when the read fails, and the failure is
    // logged under the fileHandling category.
    EXPECT_FALSE(sonora::floatChannelData(*writer));
    EXPECT_FALSE(sonora::peak(*writer));
    EXPECT_TRUE(logged("Cannot read into buffer ", "fileHandling", OSLogType::error));

    platform::LogSink::clear();
    // A start and end of 0 mean the whole file. The read fails before any destination is created,
    // which is why no x.caf exists afterwards.
    EXPECT_FALSE(sonora::extract(*writer, dir / "x.caf", 0, 0));
    EXPECT_TRUE(logged("Error reading into input buffer", "general", OSLogType::error));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.caf"));
}

TEST(AudioFileWrite, AMissingFolderThrowsThePlatformErrorAndLogsNothing) {
    ScratchDir dir;
    platform::LogSink::clear();
    // Unlike the read helpers, a failed write is not turned into an empty result: the platform
    // exception propagates, and Sonora adds no log line of its own.
    EXPECT_THROW(sonora::makeAudioFile(dir / "no" / "such" / "a.caf", *signal()), platform::NSErrorException);
    EXPECT_TRUE(sonoraLoggedNothing());
}

TEST(AudioFileBuffer, MakesABufferFromAFileOrAUrl) {
    ScratchDir dir;
    const auto path = writeSignal(dir);
    const auto fromUrl = sonora::makeBuffer(platform::URL(path));
    ASSERT_TRUE(fromUrl);
    EXPECT_EQ(fromUrl->frameLength(), kFrames);
    const auto file = AVAudioFile::forReading(path);
    // Moving the read position to frame 100 does not change the result: makeBuffer still matches
    // the full read from the URL, so it reads from frame zero.
    file->setFramePosition(100);
    const auto fromFile = sonora::makeBuffer(*file);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(sonora::toFloatChannelData(*fromFile), sonora::toFloatChannelData(*fromUrl));

    testsupport::writeFile(dir / "text.wav", "this is not audio\n");
    // A file that is not audio, or a path that does not exist, yields an empty result and does not
    // throw.
    EXPECT_NO_THROW(EXPECT_FALSE(sonora::makeBuffer(platform::URL(dir / "text.wav"))));
    EXPECT_FALSE(sonora::makeBuffer(platform::URL(dir / "missing.wav")));
}

TEST(AudioFileExtract, WritesTheRangeAsCafWithTheSourceSamples) {
    // Each case gives the destination path and the name actually written. A .wav extension is
    // replaced by .caf, .CAF is kept as given, and a name with no extension gets .caf. Frames:
    // 0.125 s to 0.25 s is frames 1000 to 2000, so 1000 frames; 0.2 s with end 0 runs from frame
    // 1600 to the file end, so 2400 frames.
    struct Case {
        std::string destination, written;
        double start, end;
        uint32_t firstFrame, frames;
    } cases[] = {
        {"clip.wav", "clip.caf", 0, 0, 0, kFrames},  // 0 to 0 is the whole file
        {"clip.CAF", "clip.CAF", 0.125, 0.25, 1000, 1000},
        {"clip", "clip.caf", 0.2, 0, 1600, kFrames - 1600},
    };
    ScratchDir dir;
    const auto source = AVAudioFile::forReading(writeSignal(dir));
    const auto expected = signal();
    for (const Case& c : cases) {
        auto written = sonora::extract(*source, dir / c.destination, c.start, c.end);
        ASSERT_TRUE(written) << c.destination;
        EXPECT_EQ(written->url().lastPathComponent(), c.written);
        written.reset();  // complete on disk once released
        const auto back = sonora::makeBuffer(platform::URL(dir / c.written));
        ASSERT_TRUE(back) << c.written;
        EXPECT_EQ(back->frameLength(), c.frames) << c.destination;
        for (unsigned ch = 0; ch < 2; ++ch)
            for (uint32_t i = 0; i < back->frameLength(); ++i)
                ASSERT_EQ(at(*back, ch, i), at(*expected, ch, c.firstFrame + i)) << c.destination << " frame " << i;
    }
}

TEST(AudioFileExtract, EndTimeOfWholeFramesKeepsTheLastFrame) {
    // 15 / 44100 × 44100 is just below 15: the range must still hold 15 frames.
    ScratchDir dir;
    const auto buffer = floatBuffer(1, 44100, 100, [](unsigned, uint32_t i) { return float(i); });
    sonora::makeAudioFile(dir / "s.caf", *buffer);
    const auto source = AVAudioFile::forReading(dir / "s.caf");
    sonora::extract(*source, dir / "r.caf", 0, 15.0 / 44100);
    const auto back = sonora::makeBuffer(platform::URL(dir / "r.caf"));
    ASSERT_TRUE(back);
    // If the end frame were truncated rather than rounded, the clip would hold only 14 frames.
    EXPECT_EQ(back->frameLength(), 15u);
}

TEST(AudioFileExtract, FadesShapeTheRangeExponentially) {
    ScratchDir dir;
    const auto ones = floatBuffer(1, kRate, 800, [](unsigned, uint32_t) { return 1.0f; });
    sonora::makeAudioFile(dir / "ones.caf", *ones);
    const auto source = AVAudioFile::forReading(dir / "ones.caf");
    // A 0.01 s fade at 8000 Hz is 80 frames at each end of the 800-frame file.
    sonora::extract(*source, dir / "faded.caf", 0, 0, 0.01, 0.01);  // 80-frame regions
    const auto back = sonora::makeBuffer(platform::URL(dir / "faded.caf"));
    ASSERT_TRUE(back);
    // The fade-in gain starts at 0.01 and is multiplied by 100^(1/80) ≈ 1.0593 per frame, so the
    // first written sample is already one step up, ≈ 0.010593. Frame 400 lies outside both fades
    // and keeps its full value of 1, while the last frame ends below 0.01.
    EXPECT_NEAR(at(*back, 0, 0), 0.01 * std::exp(std::log(100.0) / 80), 1e-6);
    EXPECT_EQ(at(*back, 0, 400), 1.0f);
    EXPECT_LT(at(*back, 0, 799), 0.01f);
}

TEST(AudioFileExtract, FailsWithoutWritingForAnEmptyOrInvalidRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ScratchDir dir;
    const auto source = AVAudioFile::forReading(writeSignal(dir));
    // The pairs are: start after end, an empty range, a NaN start, a negative start, an enormous
    // end, and 0.6 to 0.7 s, which lies wholly past the 0.5 s file. Each must fail, log the same
    // message and leave no out.caf behind.
    for (auto [start, end] : {std::pair{0.3, 0.2}, {0.25, 0.25}, {nan, 0.5}, {-3.0, 0.5}, {0.0, 1e9}, {0.6, 0.7}}) {
        platform::LogSink::clear();
        EXPECT_FALSE(sonora::extract(*source, dir / "out.caf", start, end)) << start << " " << end;
        EXPECT_TRUE(logged("Failed to create edited buffer", "general", OSLogType::error));
        EXPECT_FALSE(std::filesystem::exists(dir / "out.caf"));
    }

    platform::LogSink::clear();
    EXPECT_FALSE(sonora::extract(*source, dir / "missing" / "out.wav", 0, 0));
    EXPECT_TRUE(logged("Failed to write new file at file://" + (dir / "missing" / "out.caf").string(), "general",
                       OSLogType::error));
}

// A file that claims far more frames than a buffer holds but gives few (its data cut short after
// it was opened): a faded range holds the frames given, sized by them rather than by the claim.
TEST(AudioFileExtract, FadedRangeOfAFileThatGivesLessThanItClaimsHoldsWhatItGives) {
    ScratchDir dir;
    const auto path = dir / "claims.wav";
    constexpr uint32_t kGiven = 1000;
    constexpr uint32_t kDataBytes = 0xFFFFFFF0u;  // 16-bit mono: about 2^31 frames, beyond any buffer
    {
        // Writes the low `bytes` bytes of `value` least significant first, as the WAV format
        // requires.
        auto le = [](std::ofstream& out, uint32_t value, int bytes) {
            for (int i = 0; i < bytes; ++i) out.put(char(value >> (8 * i)));
        };
        std::ofstream out(path, std::ios::binary);
        // A standard 44-byte PCM WAV header for 16-bit mono at 8000 Hz, whose data chunk claims
        // kDataBytes bytes.
        out.write("RIFF", 4), le(out, kDataBytes + 36, 4), out.write("WAVEfmt ", 8), le(out, 16, 4);
        le(out, 1, 2), le(out, 1, 2), le(out, 8000, 4), le(out, 16000, 4), le(out, 2, 2), le(out, 16, 2);
        out.write("data", 4), le(out, kDataBytes, 4);
        // Each of the kGiven samples is 0x4000, which is 0.5 of 16-bit full scale; the frame-500
        // check later expects exactly this value.
        for (uint32_t i = 0; i < kGiven; ++i) le(out, 0x4000, 2);
    }
    std::error_code sparse;
    // The file is grown sparsely to the full claimed size, so opening it sees data that agrees
    // with the header. Filesystems that cannot do this skip the test.
    std::filesystem::resize_file(path, 44 + uint64_t(kDataBytes), sparse);
    if (sparse) GTEST_SKIP() << "no sparse file of 4 GB here: " << sparse.message();
    const auto source = AVAudioFile::forReading(path);
    // The file is cut back to the header plus the given samples only after opening it. This way
    // the open file still reports the claimed length, as the next assertion confirms.
    std::filesystem::resize_file(path, 44 + 2 * kGiven);
    ASSERT_GT(source->length(), int64_t(1) << 30);

    ASSERT_TRUE(sonora::extract(*source, dir / "faded.caf", 0, 0, 0.01, 0.01));
    const auto back = sonora::makeBuffer(platform::URL(dir / "faded.caf"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->frameLength(), kGiven);
    // Frame 500 lies between the two 80-frame fades and so keeps 0.5, while the last given frame
    // is fully faded out.
    EXPECT_EQ(at(*back, 0, kGiven / 2), 0.5f);
    EXPECT_LT(at(*back, 0, kGiven - 1), 0.01f);
}

// Ranges longer than a block, from a file that seeks exactly (CAF) and from compressed ones (FLAC,
// MP3: decoded from their first frame), hold exactly the frames a read of the whole file holds
// there; with fades, what the buffer operations give on that range.
TEST(AudioFileExtract, LongRangesHoldWhatAWholeReadHolds) {
    ScratchDir dir;
    // Three full blocks plus 1234 frames, so ranges cross the block edges inside extract and end
    // in a partial block.
    constexpr uint32_t kLong = 3 * sonora::kFileBlockFrames + 1234;
    const auto noise = floatBuffer(2, 44100, kLong, [](unsigned c, uint32_t i) {
        return float(std::sin(0.0007 * i * (c + 1)) * 0.4 + std::sin(i * 1.7 + c) * 0.1);
    });
    sonora::makeAudioFile(dir / "long.caf", *noise);
    std::vector<std::string> sources{"long.caf"};
    // Compressed copies are made only when ffmpeg is present and succeeds; otherwise only the CAF
    // is checked, and the assertion at the end reports that.
    for (const std::string compressed : {"long.flac", "long.mp3"})
        if (testsupport::haveTool("ffmpeg") &&
            testsupport::run("ffmpeg -v error -y -i " + testsupport::q(dir / "long.caf") + " " +
                             testsupport::q(dir / compressed)) == 0)
            sources.push_back(compressed);

    const struct {
        double start, end, fadeIn, fadeOut;
    } ranges[] = {
        {0, 0, 0, 0},                                           // the whole file
        {70000.0 / 44100, 150001.0 / 44100, 0, 0},              // across block edges
        {190000.0 / 44100, 1e6 / 44100, 0, 0},                  // an end past the file's end
        {1000.0 / 44100, 140000.0 / 44100, 0.5, 1.25},          // faded
    };
    for (const auto& name : sources) {
        const auto source = AVAudioFile::forReading(dir / name);
        const auto whole = sonora::toAVAudioPCMBuffer(*source);
        ASSERT_TRUE(whole) << name;
        for (const auto& r : ranges) {
            SCOPED_TRACE(name + " from " + std::to_string(r.start) + " to " + std::to_string(r.end));
            // The expected data comes from the in-memory buffer operations applied to a whole-file
            // read of the same source, so compressed files are compared against their own decoded
            // samples.
            auto expected = sonora::extract(*whole, r.start, r.end);
            ASSERT_TRUE(expected);
            if (r.fadeIn != 0 || r.fadeOut != 0) expected = sonora::fade(expected, r.fadeIn, r.fadeOut, false);
            // Every range overwrites range.caf, which is then reread and compared frame for frame.
            ASSERT_TRUE(sonora::extract(*source, dir / "range.caf", r.start, r.end, r.fadeIn, r.fadeOut));
            const auto back = AVAudioFile::forReading(dir / "range.caf");
            const auto written = sonora::toAVAudioPCMBuffer(*back);
            ASSERT_TRUE(written);
            ASSERT_EQ(written->frameLength(), expected->frameLength());
            EXPECT_EQ(sonora::toFloatChannelData(*written), sonora::toFloatChannelData(*expected));
        }
    }
    EXPECT_EQ(sources.size(), 3u) << "ffmpeg made no compressed copies: only the CAF was checked";
}

