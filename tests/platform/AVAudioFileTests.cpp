// Reading and writing audio files: exact samples, exact lengths, containers, seeking.
#include "platform/avfaudio/AVAudioFile.h"

#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

using namespace platform;
using testsupport::capture;
using testsupport::haveTool;
using testsupport::q;
using testsupport::run;
using testsupport::ScratchDir;

namespace {

using Channels = std::vector<std::vector<float>>;

// Every frame from the file's current position on, read in chunks of `chunk` frames.
Channels readRest(AVAudioFile& file, AVAudioFrameCount chunk = 4096) {
    const AVAudioChannelCount channels = file.processingFormat().channelCount();
    Channels out(channels);
    auto buffer = AVAudioPCMBuffer::make(file.processingFormat(), chunk);
    for (;;) {
        file.read(*buffer);
        if (buffer->frameLength() == 0) break;
        for (AVAudioChannelCount c = 0; c < channels; ++c)
            out[c].insert(out[c].end(), buffer->floatChannelData()[c], buffer->floatChannelData()[c] + buffer->frameLength());
    }
    return out;
}

Channels readAll(const std::filesystem::path& path) {
    auto file = AVAudioFile::forReading(path);
    return readRest(*file);
}

std::vector<float> interleave(const Channels& channels) {
    std::vector<float> out;
    if (channels.empty()) return out;
    for (size_t i = 0; i < channels[0].size(); ++i)
        for (const auto& c : channels) out.push_back(c[i]);
    return out;
}

std::string bytesOf(const std::vector<float>& samples) {
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}

std::shared_ptr<AVAudioPCMBuffer> bufferOf(const Channels& channels, double rate) {
    auto buffer = AVAudioPCMBuffer::make(AVAudioFormat::standardFormatWithSampleRate(rate, AVAudioChannelCount(channels.size())),
                                         AVAudioFrameCount(channels[0].size()));
    for (size_t c = 0; c < channels.size(); ++c)
        std::memcpy(buffer->floatChannelData()[c], channels[c].data(), channels[c].size() * sizeof(float));
    buffer->setFrameLength(AVAudioFrameCount(channels[0].size()));
    return buffer;
}

AVAudioSettings pcmSettings(double rate, int channels, int bits, bool isFloat) {
    return {{AVFormatIDKey, double(kAudioFormatLinearPCM)},
            {AVSampleRateKey, rate},
            {AVNumberOfChannelsKey, double(channels)},
            {AVLinearPCMBitDepthKey, double(bits)},
            {AVLinearPCMIsFloatKey, isFloat ? 1.0 : 0.0}};
}

// What an integer file of `bits` holds for a float sample: round half to even, clip.
float quantized(float x, int bits) {
    const double scale = std::ldexp(1.0, bits - 1);
    const double v = std::clamp(std::nearbyint(double(x) * scale), -scale, scale - 1);
    return float(v / scale);
}

}  // namespace

TEST(AVAudioFileTests, WritesAndReadsBackEveryContainerAndSampleType) {
    ScratchDir dir;
    // Edge values: full scale both ways, out of range, half-way points that round to even.
    Channels signal(2);
    for (float x : {0.0f, 1.0f, -1.0f, 1.5f, -1.5f, 0.5f / 32768, 1.5f / 32768, 2.5f / 32768, -0.5f / 32768, 0.25f})
        signal[0].push_back(x), signal[1].push_back(-x);
    for (int i = 0; i < 3000; ++i) signal[0].push_back(0.7f * std::sin(i * 0.05f)), signal[1].push_back(0.3f * std::cos(i * 0.011f));

    struct Container { std::string name; std::string magic; bool bigEndianInts; };
    const std::vector<Container> containers = {
        {"a.caf", "caff", false}, {"a.wav", "WAVE", false}, {"a.aiff", "AIFF", true}, {"a.aif", "AIFF", true},
        {"a.aifc", "AIFC", false}, {"workfile", "caff", false}, {"a.unknownext", "caff", false}};
    struct Depth { int bits; bool isFloat; };
    for (const Container& container : containers) {
        for (Depth depth : {Depth{8, false}, Depth{16, false}, Depth{24, false}, Depth{32, false}, Depth{32, true}, Depth{64, true}}) {
            SCOPED_TRACE(container.name + " " + std::to_string(depth.bits) + (depth.isFloat ? " float" : " int"));
            const auto path = dir / container.name;
            {
                auto file = AVAudioFile::forWriting(path, pcmSettings(48000, 2, depth.bits, depth.isFloat));
                EXPECT_TRUE(file->processingFormat().isStandard());
                EXPECT_EQ(file->processingFormat().sampleRate(), 48000);
                const auto& d = file->fileFormat().streamDescription();
                EXPECT_EQ(d.mFormatID, kAudioFormatLinearPCM);
                EXPECT_EQ(d.mBitsPerChannel, uint32_t(depth.bits));
                EXPECT_EQ(bool(d.mFormatFlags & kAudioFormatFlagIsFloat), depth.isFloat);
                EXPECT_FALSE(file->fileFormat().isStandard());
                file->write(*bufferOf(signal, 48000));
                EXPECT_EQ(file->length(), AVAudioFramePosition(signal[0].size()));
                EXPECT_EQ(file->framePosition(), file->length());
            }
            const std::string bytes = testsupport::readFile(path);
            ASSERT_GE(bytes.size(), 12u);
            // AIFF cannot hold floats: those files take the AIFC form.
            // libsndfile has no AIFC form for 8-bit data; plain AIFF is what AIFC readers also take.
            std::string magic = container.magic;
            if (magic == "AIFF" && depth.isFloat) magic = "AIFC";
            if (magic == "AIFC" && depth.bits == 8) magic = "AIFF";
            EXPECT_NE(bytes.substr(0, 12).find(magic), std::string::npos) << bytes.substr(0, 12);

            auto file = AVAudioFile::forReading(path);
            EXPECT_EQ(file->length(), AVAudioFramePosition(signal[0].size()));
            EXPECT_TRUE(file->processingFormat().isStandard());
            EXPECT_EQ(file->processingFormat().channelCount(), 2u);
            const auto& d = file->fileFormat().streamDescription();
            EXPECT_EQ(d.mBitsPerChannel, uint32_t(depth.bits));
            if (!depth.isFloat && depth.bits > 8) {
                EXPECT_EQ(bool(d.mFormatFlags & kAudioFormatFlagIsBigEndian), container.bigEndianInts);
            }
            const Channels back = readRest(*file);
            ASSERT_EQ(back.size(), 2u);
            ASSERT_EQ(back[0].size(), signal[0].size());
            for (size_t c = 0; c < 2; ++c)
                for (size_t i = 0; i < signal[c].size(); ++i) {
                    const float want = depth.isFloat ? signal[c][i] : quantized(signal[c][i], depth.bits);
                    ASSERT_EQ(back[c][i], want) << "channel " << c << " frame " << i;
                }
        }
    }
}

TEST(AVAudioFileTests, IntegerSamplesMatchSoxExactly) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox is not installed";
    ScratchDir dir;
    struct Case { std::string name; std::string soxArgs; int channels; int bits; bool bigEndian; };
    for (const Case& c : {Case{"s16.wav", "-c 2 -b 16", 2, 16, false}, Case{"s24.aiff", "-c 1 -b 24", 1, 24, true},
                          Case{"u8.wav", "-c 1 -b 8", 1, 8, false}, Case{"s32.caf", "-c 2 -b 32", 2, 32, true}}) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        ASSERT_EQ(run("sox -n -r 44100 " + c.soxArgs + " " + q(path) + " synth 1.5 sine 300 sine 1234 vol 0.9 dither"), 0);
        ASSERT_EQ(run("sox -D " + q(path) + " -t f32 " + q(dir / "ref.f32")), 0);
        auto file = AVAudioFile::forReading(path);
        const auto& d = file->fileFormat().streamDescription();
        EXPECT_EQ(d.mBitsPerChannel, uint32_t(c.bits));
        EXPECT_EQ(d.mChannelsPerFrame, uint32_t(c.channels));
        EXPECT_FALSE(d.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
        EXPECT_TRUE(d.mFormatFlags & kAudioFormatFlagIsPacked);
        if (c.bits > 8) {
            EXPECT_TRUE(d.mFormatFlags & kAudioFormatFlagIsSignedInteger);
            EXPECT_EQ(bool(d.mFormatFlags & kAudioFormatFlagIsBigEndian), c.bigEndian);
        }
        if (c.bits == 16) {
            EXPECT_EQ(file->fileFormat().commonFormat(), AVAudioCommonFormat::pcmFormatInt16);
        }
        EXPECT_EQ(file->length(), 66150);
        const std::vector<float> ours = interleave(readRest(*file, 1000));
        // sox's float output keeps 25 bits of a 32-bit sample; its integers are exact for every depth.
        if (c.bits <= 24) {
            EXPECT_TRUE(bytesOf(ours) == testsupport::readFile(dir / "ref.f32"));
        }
        ASSERT_EQ(run("sox " + q(path) + " -t s32 " + q(dir / "ref.s32")), 0);
        const std::string ints = testsupport::readFile(dir / "ref.s32");
        ASSERT_EQ(ints.size(), ours.size() * 4);
        for (size_t i = 0; i < ours.size(); ++i) {
            int32_t v;
            std::memcpy(&v, ints.data() + i * 4, 4);
            ASSERT_EQ(ours[i], float(double(v) / 2147483648.0)) << "sample " << i;
        }
    }
}

TEST(AVAudioFileTests, SixteenBitWavSurvivesAReadWriteRoundTrip) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox is not installed";
    ScratchDir dir;
    ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 " + q(dir / "a.wav") + " synth 2 pinknoise vol 0.8"), 0);
    auto in = AVAudioFile::forReading(dir / "a.wav");
    auto buffer = AVAudioPCMBuffer::make(in->processingFormat(), AVAudioFrameCount(in->length()));
    in->read(*buffer);
    {
        auto out = AVAudioFile::forWriting(dir / "r.wav", pcmSettings(44100, 2, 16, false));
        out->write(*buffer);
        out->close();
        EXPECT_FALSE(out->isOpen());
        EXPECT_EQ(out->length(), in->length());
    }
    EXPECT_EQ(run("bash -c " + q("cmp -s <(sox " + q(dir / "a.wav") + " -t s16 -) <(sox " + q(dir / "r.wav") + " -t s16 -)")), 0)
        << "not identical";
}

TEST(AVAudioFileTests, WritingReplacesAFileAndRefusesWhatItCannotWrite) {
    ScratchDir dir;
    testsupport::writeFile(dir / "old.wav", std::string(100000, 'x'));
    {
        auto file = AVAudioFile::forWriting(dir / "old.wav", pcmSettings(44100, 1, 16, false));
        file->write(*bufferOf({std::vector<float>(10, 0.5f)}, 44100));
    }
    EXPECT_EQ(AVAudioFile::forReading(dir / "old.wav")->length(), 10);

    auto code = [](auto&& action) -> int64_t {
        try {
            action();
        } catch (const NSErrorException& e) {
            EXPECT_EQ(e.error().domain, NSOSStatusErrorDomain);
            return e.error().code;
        }
        return 0;
    };
    AVAudioSettings aac = pcmSettings(44100, 2, 16, false);
    aac[AVFormatIDKey] = double(kAudioFormatMPEG4AAC);
    EXPECT_EQ(code([&] { AVAudioFile::forWriting(dir / "x.caf", aac); }), kAudioFileUnsupportedDataFormatError);
    EXPECT_EQ(code([&] { AVAudioFile::forWriting(dir / "x.caf", pcmSettings(44100, 2, 12, false)); }),
              kAudioFileUnsupportedDataFormatError);
    EXPECT_NE(code([&] { AVAudioFile::forWriting(dir / "no" / "such" / "x.caf", pcmSettings(44100, 2, 16, false)); }), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));

    auto file = AVAudioFile::forWriting(dir / "x.caf", pcmSettings(44100, 2, 16, false));
    EXPECT_EQ(code([&] { file->write(*bufferOf({{0.1f}}, 44100)); }), kAudio_ParamError);  // one channel
    EXPECT_EQ(code([&] { file->write(*bufferOf({{0.1f}, {0.1f}}, 22050)); }), kAudio_ParamError);  // another rate
    auto buffer = AVAudioPCMBuffer::make(file->processingFormat(), 4);
    EXPECT_NE(code([&] { file->read(*buffer); }), 0);  // open for writing
    file->close();
    EXPECT_NE(code([&] { file->write(*bufferOf({{0.1f}, {0.1f}}, 44100)); }), 0);

    // Closing without waiting for the disk closes as fully: every frame reads back, writes fail.
    const Channels three = {{0.1f, -0.2f}, {0.3f, 0.4f}, {-0.5f, 0.6f}};
    auto quick = AVAudioFile::forWriting(dir / "quick.wav", pcmSettings(44100, 3, 32, true));
    quick->write(*bufferOf(three, 44100));
    quick->closeWithoutSync();
    EXPECT_FALSE(quick->isOpen());
    EXPECT_NE(code([&] { quick->write(*bufferOf(three, 44100)); }), 0);
    EXPECT_EQ(readAll(dir / "quick.wav"), three);
}

TEST(AVAudioFileTests, WritingAtAnEarlierPositionOverwrites) {
    ScratchDir dir;
    auto file = AVAudioFile::forWriting(dir / "a.wav", pcmSettings(44100, 1, 16, false));
    file->write(*bufferOf({std::vector<float>(1000, 0.25f)}, 44100));
    file->setFramePosition(500);
    file->write(*bufferOf({std::vector<float>(100, -0.5f)}, 44100));
    EXPECT_EQ(file->framePosition(), 600);
    EXPECT_EQ(file->length(), 1000);
    file->close();
    const Channels back = readAll(dir / "a.wav");
    ASSERT_EQ(back[0].size(), 1000u);
    EXPECT_EQ(back[0][499], 0.25f);
    EXPECT_EQ(back[0][500], -0.5f);
    EXPECT_EQ(back[0][599], -0.5f);
    EXPECT_EQ(back[0][600], 0.25f);
}

TEST(AVAudioFileTests, HeaderIsValidAfterEveryWrite) {
    ScratchDir dir;
    for (const std::string name : {"live.caf", "live.wav", "live.aiff", "live"}) {
        SCOPED_TRACE(name);
        auto writer = AVAudioFile::forWriting(dir / name, pcmSettings(44100, 2, 24, false));
        Channels chunk(2, std::vector<float>(1000));
        for (int i = 0; i < 1000; ++i) chunk[0][i] = float(i) / 1024, chunk[1][i] = -float(i) / 2048;
        for (int round = 1; round <= 3; ++round) {
            writer->write(*bufferOf(chunk, 44100));
            auto reader = AVAudioFile::forReading(dir / name);
            EXPECT_EQ(reader->length(), 1000 * round);
            const Channels seen = readRest(*reader);
            ASSERT_EQ(seen[0].size(), size_t(1000 * round));
            EXPECT_EQ(seen[0][1000 * round - 1], chunk[0][999]);
            EXPECT_EQ(seen[1][1000 * round - 1], chunk[1][999]);
        }
    }
}

TEST(AVAudioFileTests, ReadsFillFromFrameZeroAdvanceAndEndWithZeroFrames) {
    ScratchDir dir;
    Channels signal(1);
    for (int i = 0; i < 1000; ++i) signal[0].push_back(float(i) / 1000);
    AVAudioFile::forWriting(dir / "a.caf", pcmSettings(8000, 1, 32, true))->write(*bufferOf(signal, 8000));

    auto file = AVAudioFile::forReading(dir / "a.caf");
    auto buffer = AVAudioPCMBuffer::make(file->processingFormat(), 600);
    file->read(*buffer, 100);
    EXPECT_EQ(buffer->frameLength(), 100u);
    EXPECT_EQ(file->framePosition(), 100);
    file->read(*buffer);
    EXPECT_EQ(buffer->frameLength(), 600u);
    EXPECT_EQ(buffer->floatChannelData()[0][0], signal[0][100]);
    file->read(*buffer);
    EXPECT_EQ(buffer->frameLength(), 300u);
    EXPECT_EQ(buffer->floatChannelData()[0][299], signal[0][999]);
    file->read(*buffer);
    EXPECT_EQ(buffer->frameLength(), 0u);
    EXPECT_EQ(file->framePosition(), 1000);
    file->setFramePosition(5000);
    file->read(*buffer);
    EXPECT_EQ(buffer->frameLength(), 0u);

    auto stereo = AVAudioPCMBuffer::make(AVAudioFormat::standardFormatWithSampleRate(8000, 2), 10);
    auto interleaved = AVAudioPCMBuffer::make(AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 8000, 1, true), 10);
    for (auto* wrong : {stereo.get(), interleaved.get()}) {
        try {
            file->read(*wrong);
            ADD_FAILURE() << "a buffer in another format was accepted";
        } catch (const NSErrorException& e) {
            EXPECT_EQ(e.error().code, kAudio_ParamError);
        }
    }
}

namespace {

struct Compressed {
    std::string name;
    std::string encoder;  // ffmpeg's name
    std::string args;
    AudioFormatID formatID;
    uint32_t framesPerPacket;
    bool lossless;
    double sampleRate = 44100;
    AVAudioFramePosition frames = 132300;  // 3 s
};

const std::vector<Compressed>& compressedCases() {
    static const std::vector<Compressed> cases = {
        {"a.mp3", "libmp3lame", "-c:a libmp3lame -b:a 128k", kAudioFormatMPEGLayer3, 1152, false},
        // Noise substitution draws from the decoder's random state, which only a decode from the start
        // reproduces; without it a seek lands on bit-identical frames.
        {"a.m4a", "aac", "-c:a aac -b:a 128k -aac_pns 0", kAudioFormatMPEG4AAC, 1024, false},
        {"alac.m4a", "alac", "-c:a alac", kAudioFormatAppleLossless, 4096, true},
        {"a.flac", "flac", "-c:a flac", kAudioFormatFLAC, 0, true},
        // Opus runs at 48 kHz; its pre-skip comes from the decoder, its end trim from the container.
        {"a.webm", "libopus", "-c:a libopus", kAudioFormatOpus, 960, false, 48000, 144000},
        {"a.ogg", "libvorbis", "-c:a libvorbis", FourCC("vorb"), 0, false},
        // Ogg states Opus's pre-skip on its first packet and its end trim by the last page's granule.
        {"opus.ogg", "libopus", "-c:a libopus", kAudioFormatOpus, 960, false, 48000, 144000},
        // Matroska states AAC's priming and padding nowhere, and its packet durations only to the
        // millisecond: every decoded frame counts, 131 packets of 1024.
        {"a.mka", "aac", "-c:a aac -b:a 128k -aac_pns 0", kAudioFormatMPEG4AAC, 1024, false, 44100, 131 * 1024},
    };
    return cases;
}

bool haveEncoder(const std::string& name) {
    return haveTool("ffmpeg") && capture("ffmpeg -hide_banner -encoders 2>/dev/null").find(" " + name + " ") != std::string::npos;
}

// A 3 s stereo 16-bit source of 132300 frames and its encoding.
void makeCompressed(const ScratchDir& dir, const Compressed& c) {
    ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 " + q(dir / "src.wav") + " synth 3 sine 440 sine 660 vol 0.5"), 0);
    ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -i " + q(dir / "src.wav") + " " + c.args + " " + q(dir / c.name)), 0);
}

}  // namespace

TEST(AVAudioFileTests, CompressedFilesHaveExactLengthsAndTheirOwnFormats) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox is not installed";
    for (const Compressed& c : compressedCases()) {
        SCOPED_TRACE(c.name);
        if (!haveEncoder(c.encoder)) continue;
        ScratchDir dir;
        makeCompressed(dir, c);
        auto file = AVAudioFile::forReading(dir / c.name);
        const auto& d = file->fileFormat().streamDescription();
        EXPECT_EQ(d.mFormatID, c.formatID);
        EXPECT_EQ(d.mFramesPerPacket, c.framesPerPacket);
        EXPECT_EQ(d.mBitsPerChannel, 0u);
        EXPECT_EQ(file->fileFormat().commonFormat(), AVAudioCommonFormat::otherFormat);
        EXPECT_EQ(d.mSampleRate, c.sampleRate);
        EXPECT_EQ(d.mChannelsPerFrame, 2u);
        EXPECT_TRUE(file->processingFormat().isStandard());
        EXPECT_EQ(file->length(), c.frames);
        const Channels samples = readRest(*file, 10000);
        ASSERT_EQ(samples[0].size(), size_t(c.frames));
        if (c.formatID == kAudioFormatMPEGLayer3 && haveTool("mpg123")) {
            // mpg123 trims the LAME delay and padding too: 2 bytes per sample.
            EXPECT_EQ(capture("mpg123 -q -s " + q(dir / c.name) + " | wc -c"), std::to_string(132300 * 2 * 2) + "\n");
        }
        if (c.lossless) {
            EXPECT_TRUE(samples == readAll(dir / "src.wav"));
        } else {
            // Same decoder as the command line: the frames must line up with its output (which
            // keeps the AAC padding at the end).
            ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -i " + q(dir / c.name) + " -f f32le " + q(dir / "ref.f32")), 0);
            const auto cli = testsupport::readFloats(dir / "ref.f32");
            ASSERT_GE(cli.size(), size_t(c.frames) * 2);
            const std::vector<float> ours = interleave(samples);
            double worst = 0;
            for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, double(std::fabs(ours[i] - cli[i])));
            EXPECT_LT(worst, 1e-6);
        }
    }
}

namespace {

// Reads 3000 frames at a seek target and checks them against a full read of the file.
void expectReadAt(AVAudioFile& file, AVAudioFramePosition at, const Channels& whole) {
    SCOPED_TRACE(at);
    auto buffer = AVAudioPCMBuffer::make(file.processingFormat(), 3000);
    file.setFramePosition(at);
    file.read(*buffer);
    const size_t expected = std::min<size_t>(3000, whole[0].size() - size_t(at));
    ASSERT_EQ(buffer->frameLength(), expected);
    EXPECT_EQ(file.framePosition(), at + AVAudioFramePosition(expected));
    for (size_t ch = 0; ch < whole.size(); ++ch)
        for (size_t i = 0; i < expected; ++i)
            ASSERT_EQ(buffer->floatChannelData()[ch][i], whole[ch][size_t(at) + i]) << "channel " << ch << " frame " << i;
}

// Forward, backward, near the start and end, across packet edges.
const std::vector<AVAudioFramePosition> kSeekTargets = {0, 70000, 1151, 1152, 1105, 1, 131000, 129300, 100, 40000, 39000, 41000, 90000, 0};

}  // namespace

TEST(AVAudioFileTests, SeekingIsFrameExactAndMatchesAFullRead) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox is not installed";
    std::vector<Compressed> cases = compressedCases();
    cases.push_back({"a.wav", "pcm_s16le", "-c:a pcm_s16le", kAudioFormatLinearPCM, 1, true});
    for (const Compressed& c : cases) {
        SCOPED_TRACE(c.name);
        if (!haveEncoder(c.encoder)) continue;
        ScratchDir dir;
        makeCompressed(dir, c);
        const Channels whole = readAll(dir / c.name);
        ASSERT_EQ(whole[0].size(), size_t(c.frames));
        auto file = AVAudioFile::forReading(dir / c.name);
        for (AVAudioFramePosition at : kSeekTargets) expectReadAt(*file, at, whole);
    }
}

// A file is opened again for every play (each player reads it on its own). Later opens of an
// unchanged file reuse what the earlier ones learned and must read exactly what a first open reads;
// a file written again or replaced since is read as it is now. Only files that have not changed for
// two seconds are reused, so the fixtures wait that long.
TEST(AVAudioFileTests, LaterOpensReadWhatTheFirstReadsUntilTheFileChanges) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox is not installed";
    ScratchDir dir;
    std::vector<Compressed> cases;
    for (const Compressed& c : compressedCases())
        if (haveEncoder(c.encoder)) {
            makeCompressed(dir, c);
            cases.push_back(c);
        }
    // Shorter versions of two files, to be put in their place: written over (the same inode), or
    // moved over (another inode).
    const std::vector<std::pair<std::string, bool>> replacements = {{"a.mp3", true}, {"a.m4a", false}};
    ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 " + q(dir / "short.wav") + " synth 2 sine 550 vol 0.5"), 0);
    for (const auto& [name, inPlace] : replacements)
        if (std::filesystem::exists(dir / name)) {
            ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -i " + q(dir / "short.wav") + " " + q(dir / ("short-" + name))), 0);
        }
    // More files than are remembered when none of them is open.
    constexpr int kCopies = 12;
    for (int i = 0; i < kCopies && !cases.empty(); ++i) {
        ASSERT_TRUE(std::filesystem::copy_file(dir / cases[0].name, dir / ("copy" + std::to_string(i) + "-" + cases[0].name)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));

    for (const Compressed& c : cases) {
        SCOPED_TRACE(c.name);
        const Channels whole = readAll(dir / c.name);
        ASSERT_EQ(whole[0].size(), size_t(c.frames));
        // Two at once: one takes over what the first open left, the other opens the file anew.
        auto again = AVAudioFile::forReading(dir / c.name);
        auto other = AVAudioFile::forReading(dir / c.name);
        EXPECT_EQ(again->length(), c.frames);
        EXPECT_EQ(other->length(), c.frames);
        for (AVAudioFramePosition at : kSeekTargets) {
            expectReadAt(*again, at, whole);
            expectReadAt(*other, c.frames - 1 - at, whole);
        }
        again->setFramePosition(0);
        EXPECT_TRUE(readRest(*again) == whole);
    }

    // A demuxer that a closed file left stands wherever that file's reads left it: a later open
    // takes it over only with the packet table it goes with, which the copies push out here.
    if (!cases.empty()) {
        const Compressed& c = cases[0];
        const Channels whole = readAll(dir / c.name);
        std::vector<std::shared_ptr<AVAudioFile>> copies;
        for (int i = 0; i < kCopies; ++i) copies.push_back(AVAudioFile::forReading(dir / ("copy" + std::to_string(i) + "-" + c.name)));
        auto file = AVAudioFile::forReading(dir / c.name);
        EXPECT_EQ(file->length(), c.frames);
        EXPECT_TRUE(readRest(*file) == whole);
    }

    for (const auto& [name, inPlace] : replacements) {
        if (!std::filesystem::exists(dir / name)) continue;
        SCOPED_TRACE(name);
        const std::filesystem::path shorter = dir / ("short-" + name);
        const Channels expected = readAll(shorter);
        ASSERT_EQ(expected[0].size(), size_t(88200));
        ASSERT_EQ(run((inPlace ? "cat " + q(shorter) + " > " : "mv " + q(shorter) + " ") + q(dir / name)), 0);
        auto file = AVAudioFile::forReading(dir / name);
        EXPECT_EQ(file->length(), 88200);
        EXPECT_TRUE(readRest(*file) == expected);
    }
}

// AAC with noise-substituted bands: the decoder draws their samples from a random state that only a
// new decoder starts afresh, so every read from the start, whatever came before it through the same
// file object or another one, must give the first read's samples.
TEST(AVAudioFileTests, EveryReadFromTheStartOfANoisyAacFileGivesTheSameSamples) {
    if (!haveEncoder("aac")) GTEST_SKIP() << "ffmpeg has no AAC encoder";
    ScratchDir dir;
    ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=d=3:c=white:a=0.3:r=44100:s=7 "
                  "-f lavfi -i sine=f=440:d=3:r=44100 -filter_complex amix=inputs=2:normalize=0 -ac 2 "
                  "-c:a aac -b:a 96k -aac_pns 1 " + q(dir / "noise.m4a")),
              0);
    auto file = AVAudioFile::forReading(dir / "noise.m4a");
    const Channels first = readRest(*file);
    ASSERT_EQ(first[0].size(), size_t(132300));
    // Back to the start from the end, from the middle, after a seek forward, and in another object.
    for (const std::vector<AVAudioFramePosition>& before : std::vector<std::vector<AVAudioFramePosition>>{
             {}, {70000}, {1000, 120000}, {131000, 5}}) {
        SCOPED_TRACE(::testing::PrintToString(before));
        auto buffer = AVAudioPCMBuffer::make(file->processingFormat(), 3000);
        for (const AVAudioFramePosition at : before) {
            file->setFramePosition(at);
            file->read(*buffer);
        }
        file->setFramePosition(0);
        EXPECT_TRUE(readRest(*file, 1000) == first);
    }
    EXPECT_TRUE(readAll(dir / "noise.m4a") == first);
}

TEST(AVAudioFileTests, FloatFilesReadBackUnscaledByOtherTools) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox is not installed";
    ScratchDir dir;
    const Channels quiet{{0.25f, -0.5f, 0.125f}, {0.0f, 0.5f, -0.25f}};
    // sox reads CAF through libsndfile, which scales floats to the file's peak: only its own readers count.
    for (const char* name : {"f.wav", "f.aiff"}) {
        {
            auto file = AVAudioFile::forWriting(dir / name, AVAudioFormat::standardFormatWithSampleRate(44100, 2).settings());
            file->write(*bufferOf(quiet, 44100));
        }
        const std::string dumped = capture("sox " + q(dir / name) + " -t f32 - 2>/dev/null");
        const std::vector<float> expected = interleave(quiet);
        ASSERT_EQ(dumped.size(), expected.size() * sizeof(float)) << name;
        std::vector<float> got(expected.size());
        std::memcpy(got.data(), dumped.data(), dumped.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-6) << name << " sample " << i;
    }
}

// Readers beyond the bound let go of their files while idle and read on from where they were when
// read again; a file replaced underneath an idle reader is no longer its own, and says so. Run in a
// child whose limit of open files is 64 (a bound of 32 readers).
TEST(AVAudioFileTests, IdleReadersLetGoOfTheirFilesAndReopenOnlyTheirOwn) {
    ScratchDir dir;
    constexpr int kFiles = 200;
    const AVAudioFormat mono = AVAudioFormat::standardFormatWithSampleRate(44100, 1);
    const auto pathOf = [&](int i) { return (dir / ("f" + std::to_string(i) + ".wav")).string(); };
    for (int i = 0; i < kFiles; ++i) {
        auto buffer = AVAudioPCMBuffer::make(mono, 1000);
        buffer->setFrameLength(1000);
        std::fill_n(buffer->floatChannelData()[0], 1000, float(i) / 256.0f);
        const AVAudioSettings settings{{AVFormatIDKey, double(kAudioFormatLinearPCM)}, {AVSampleRateKey, 44100},
                                       {AVNumberOfChannelsKey, 1}, {AVLinearPCMBitDepthKey, 16}, {AVLinearPCMIsFloatKey, 0}};
        AVAudioFile::forWriting(pathOf(i), settings)->write(*buffer);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
        std::vector<std::shared_ptr<AVAudioFile>> files;
        try {
            for (int i = 0; i < kFiles; ++i) files.push_back(AVAudioFile::forReading(pathOf(i)));
            auto buffer = AVAudioPCMBuffer::make(mono, 100);
            for (int pass = 0; pass < 2; ++pass)
                for (int i = 0; i < kFiles; ++i) {
                    files[size_t(i)]->read(*buffer);
                    if (buffer->frameLength() != 100 || buffer->floatChannelData()[0][99] != float(i) / 256.0f) ::_exit(11);
                    if (files[size_t(i)]->framePosition() != 100 * (pass + 1)) ::_exit(12);
                }
            if (AVAudioFile::openReaderCount() > 32) ::_exit(13);
            // File 0 is idle (read least recently); another file takes its name.
            if (files[0]->checkStillItsOwn()) ::_exit(14);
            if (::rename(pathOf(150).c_str(), pathOf(0).c_str()) != 0) ::_exit(15);
            if (!files[0]->checkStillItsOwn()) ::_exit(16);
            try {
                files[0]->read(*buffer);
                ::_exit(17);
            } catch (const NSErrorException& e) {
                if (e.error().localizedDescription.find("no longer its own") == std::string::npos) ::_exit(18);
            }
            if (files[0]->length() != 1000) ::_exit(19);  // still answered without I/O
        } catch (const NSErrorException&) {
            ::_exit(20);
        }
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step that failed (see the exit codes above)";
}
