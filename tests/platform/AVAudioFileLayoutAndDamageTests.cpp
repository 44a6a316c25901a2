// What a file says beyond its samples, and what a damaged one still holds: the speaker layout of
// its channels as the file names it, and a FLAC damaged in the middle read past the damage with
// every frame after it in its place.
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/foundation/OSLog.h"

#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <random>

using namespace platform;
using testsupport::capture;
using testsupport::haveTool;
using testsupport::q;
using testsupport::readFile;
using testsupport::run;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// A 16-bit WAV of `channels` channels of quiet noise; with a channel mask (WAVE_FORMAT_EXTENSIBLE)
// when `mask` is not 0.
void writeWav(const std::filesystem::path& path, uint16_t channels, uint32_t mask) {
    const uint32_t frames = 4800, rate = 48000;
    std::string bytes;
    auto u32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t data = frames * channels * 2;
    const uint32_t fmt = mask ? 40 : 16;
    bytes += "RIFF";
    u32(4 + 8 + fmt + 8 + data);
    bytes += "WAVEfmt ";
    u32(fmt);
    u16(mask ? 0xFFFE : 1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(uint16_t(channels * 2));
    u16(16);
    if (mask) {
        u16(22);
        u16(16);
        u32(mask);
        // KSDATAFORMAT_SUBTYPE_PCM
        bytes.append("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    }
    bytes += "data";
    u32(data);
    for (uint32_t i = 0; i < frames * channels; ++i) u16(uint16_t(int16_t((i * 7919) % 2001) - 1000));
    writeFile(path, bytes);
}

std::optional<AudioChannelBitmap> bitmapOf(const std::filesystem::path& path) {
    const auto file = AVAudioFile::forReading(path);  // held while its format is read
    const auto& layout = file->processingFormat().channelLayout();
    return layout ? std::optional(layout->channelBitmap()) : std::nullopt;
}

// Every frame of a file through the platform's reader, interleaved.
std::vector<float> readAll(AVAudioFile& file) {
    const uint32_t channels = file.processingFormat().channelCount();
    auto buffer = AVAudioPCMBuffer::make(file.processingFormat(), 4096);
    std::vector<float> all;
    for (;;) {
        file.read(*buffer);
        if (buffer->frameLength() == 0) break;
        for (uint32_t i = 0; i < buffer->frameLength(); ++i)
            for (uint32_t c = 0; c < channels; ++c) all.push_back(buffer->floatChannelData()[c][i]);
    }
    return all;
}

}  // namespace

TEST(AVAudioFileChannelLayout, TakenFromTheFileWhereItNamesOne) {
    ScratchDir dir;
    struct Case {
        std::string name;
        uint16_t channels;
        uint32_t mask;
        std::optional<AudioChannelBitmap> expected;
    } cases[] = {
        {"L R C LFE", 4, 0x0F, 0x0F},
        {"5.1 with side surrounds", 6, 0x60F, 0x60F},
        {"5.1", 6, 0x3F, 0x3F},
        {"6 channels with no mask", 6, 0, std::nullopt},
        {"a mask of fewer channels than the file", 6, 0x07, std::nullopt},
        {"stereo", 2, 0x03, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (c.name + ".wav");
        writeWav(path, c.channels, c.mask);
        EXPECT_EQ(bitmapOf(path), c.expected);
        EXPECT_EQ(AVAudioFile::forReading(path)->processingFormat().channelCount(), c.channels);
    }
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "needs ffmpeg to encode the 5.1 AAC";
    ASSERT_EQ(run("ffmpeg -nostdin -v error -y -f wav -i " + q(dir / "5.1.wav") + " -c:a aac -b:a 256k " + q(dir / "film.m4a")), 0);
    const auto film = bitmapOf(dir / "film.m4a");
    ASSERT_TRUE(film);
    // FFmpeg's AAC decoder names its own 5.1 (rear or side surrounds): front, centre and LFE in both.
    EXPECT_EQ(std::popcount(*film), 6);
    EXPECT_EQ(*film & 0x0F, 0x0Fu);
}

// A 4.0 s FLAC damaged by 4 KiB of random bytes at half its length, or of zeros at 35 %: the reader
// finds the next good frame, so the file keeps all that FFmpeg decodes of it and more, every frame
// after the damage in its own place (the damaged stretch is silence), reads and seeks agree, and
// the damage is logged once.
TEST(AVAudioFileDamage, AFlacDamagedInTheMiddleLosesOnlyTheDamagedStretch) {
    if (!haveTool("sox") || !haveTool("ffmpeg")) GTEST_SKIP() << "needs sox for the FLAC and ffmpeg to compare with";
    ScratchDir dir;
    ASSERT_EQ(run("sox -R -n -r 44100 -c 2 -b 16 " + q(dir / "good.flac") + " synth 4.0 sine 300-3000 sine 500-5000 vol 0.5"), 0);
    const std::vector<float> good = readAll(*AVAudioFile::forReading(dir / "good.flac"));
    ASSERT_EQ(good.size(), size_t(2 * 176400));
    const std::string bytes = readFile(dir / "good.flac");
    struct Case { std::string name; double at; bool zeros; } cases[] = {{"random", 0.5, false}, {"zeros", 0.35, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (c.name + ".flac");
        std::string damaged = bytes;
        std::mt19937 random(7);
        for (size_t i = size_t(double(bytes.size()) * c.at), n = 0; n < 4096; ++i, ++n) damaged[i] = c.zeros ? '\0' : char(random());
        writeFile(path, damaged);
        const int64_t decodedByFFmpeg = std::atoll(capture("ffmpeg -nostdin -v quiet -i " + q(path) + " -f f32le - | wc -c").c_str()) / 8;
        ASSERT_GT(decodedByFFmpeg, 3 * 44100) << "the damage must leave FFmpeg most of the file";
        ASSERT_LT(decodedByFFmpeg, 176400) << "the damage must cost FFmpeg some frames";

        auto file = AVAudioFile::forReading(path);
        const std::vector<float> read = readAll(*file);
        const auto frames = int64_t(read.size() / 2);
        EXPECT_EQ(frames, file->length()) << "the length is what reads give";
        EXPECT_EQ(frames, 176400) << "the frames after the damage keep their time";
        // Every frame is the undamaged file's, or silence where the damage was; no more silence than
        // FFmpeg lost.
        int64_t lost = 0;
        for (int64_t i = 0; i < std::min<int64_t>(frames, 176400); ++i) {
            const bool same = read[2 * i] == good[2 * i] && read[2 * i + 1] == good[2 * i + 1];
            const bool silent = read[2 * i] == 0 && read[2 * i + 1] == 0;
            ASSERT_TRUE(same || silent) << "frame " << i << " is neither the file's nor silence";
            lost += !same;
        }
        EXPECT_GT(lost, 0);
        EXPECT_GE(frames - lost, decodedByFFmpeg) << "fewer frames kept than FFmpeg decodes";

        // A fresh reader that seeks past the damage, and back before it, reads the same frames.
        auto again = AVAudioFile::forReading(path);
        auto buffer = AVAudioPCMBuffer::make(again->processingFormat(), 4096);
        for (const int64_t at : {int64_t(3 * 44100), int64_t(1000), int64_t(170000)}) {
            again->setFramePosition(at);
            again->read(*buffer);
            ASSERT_EQ(buffer->frameLength(), std::min<int64_t>(4096, frames - at));
            for (uint32_t i = 0; i < buffer->frameLength(); ++i)
                for (uint32_t ch = 0; ch < 2; ++ch)
                    ASSERT_EQ(buffer->floatChannelData()[ch][i], read[size_t(at + i) * 2 + ch]) << "frame " << at + i;
        }
        const auto entries = LogSink::entries();
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                [&](const OSLogEntry& e) {
                                    return e.type == OSLogType::error && e.message.find(path.string()) != std::string::npos &&
                                           e.message.find("damaged") != std::string::npos;
                                }),
                  1);
    }
}

namespace {

// FLAC's header CRC-8 (polynomial 0x07) and frame CRC-16 (polynomial 0x8005) of bytes[from, to).
template <class Word>
Word flacCrc(const std::string& bytes, size_t from, size_t to, Word polynomial) {
    constexpr int bits = sizeof(Word) * 8;
    Word crc = 0;
    for (size_t i = from; i < to; ++i) {
        crc ^= Word(Word(uint8_t(bytes[i])) << (bits - 8));
        for (int b = 0; b < 8; ++b) crc = Word((crc & Word(1u << (bits - 1))) ? Word(crc << 1) ^ polynomial : Word(crc << 1));
    }
    return crc;
}

// A FLAC frame number as its header codes it (as UTF-8 codes a character).
std::string flacCodedNumber(uint32_t n) {
    if (n < 0x80) return std::string(1, char(n));
    int k = 2;
    while (n >> (6 * (k - 1) + 7 - k)) ++k;
    std::string out(size_t(k), '\0');
    for (int i = k - 1; i > 0; --i, n >>= 6) out[size_t(i)] = char(0x80 | (n & 0x3F));
    out[0] = char(((0xFF << (8 - k)) & 0xFF) | n);
    return out;
}

// Where the CRC-8 of the FLAC frame header at `at` is: after the coded number and the block size
// and rate the codes ask for.
size_t flacHeaderCrcAt(const std::string& bytes, size_t at) {
    size_t coded = 1;
    for (uint8_t lead = uint8_t(bytes[at + 4]); (lead & 0xC0) == 0xC0; lead = uint8_t(lead << 1)) ++coded;
    const int sizeCode = uint8_t(bytes[at + 2]) >> 4, rateCode = uint8_t(bytes[at + 2]) & 0x0F;
    return at + 4 + coded + (sizeCode == 6 ? 1 : sizeCode == 7 ? 2 : 0) + (rateCode == 12 ? 1 : rateCode == 13 || rateCode == 14 ? 2 : 0);
}

}  // namespace

// A small FLAC whose header claims a length of days and whose last two frames number themselves
// that far on: the reader past damage places frames no farther than the bytes before them could
// reach, so the file is about as long as its frames, not days of silence.
TEST(AVAudioFileDamage, AFlacWhoseFramesNumberThemselvesFarAheadIsAsLongAsItsFrames) {
    if (!haveTool("sox")) GTEST_SKIP() << "needs sox for the FLAC";
    ScratchDir dir;
    ASSERT_EQ(run("sox -R -n -r 44100 -c 1 -b 16 " + q(dir / "small.flac") + " synth 0.5 sine 440"), 0);
    const std::string bytes = readFile(dir / "small.flac");
    // The frames: fixed blocks of 4096 samples (sox's), each found by its sync code and header CRC.
    size_t audio = 4;
    size_t streamInfo = 0;
    for (bool last = false; !last;) {
        ASSERT_LT(audio + 4, bytes.size());
        last = uint8_t(bytes[audio]) & 0x80;
        if ((uint8_t(bytes[audio]) & 0x7F) == 0) streamInfo = audio + 4;
        audio += 4 + ((size_t(uint8_t(bytes[audio + 1])) << 16) | (size_t(uint8_t(bytes[audio + 2])) << 8) | uint8_t(bytes[audio + 3]));
    }
    ASSERT_GT(streamInfo, 0u);
    ASSERT_EQ(uint8_t(bytes[streamInfo + 2]) << 8 | uint8_t(bytes[streamInfo + 3]), 4096);
    const auto startsFrame = [&](size_t at) {
        if (at + 16 > bytes.size() || uint8_t(bytes[at]) != 0xFF || uint8_t(bytes[at + 1]) != 0xF8) return false;
        const size_t crc = flacHeaderCrcAt(bytes, at);
        return flacCrc<uint8_t>(bytes, at, crc, 0x07) == uint8_t(bytes[crc]);
    };
    std::vector<size_t> frames;
    for (size_t at = audio; at + 1 < bytes.size(); ++at)
        if (startsFrame(at)) frames.push_back(at);
    ASSERT_EQ(frames.size(), 6u);  // 5 × 4096 + 1570 samples
    frames.push_back(bytes.size());

    // Renumber the last two frames N − 2 and N − 1, and state the length that makes them agree.
    const uint32_t N = 1u << 22;
    const uint64_t claimed = uint64_t(N - 1) * 4096 + 1570;
    std::string rewritten = bytes.substr(0, audio);
    for (size_t f = 0; f + 1 < frames.size(); ++f) {
        const size_t at = frames[f], end = frames[f + 1];
        std::string frame = bytes.substr(at, end - at);
        if (f >= 4) {
            size_t coded = 1;
            for (uint8_t lead = uint8_t(frame[4]); (lead & 0xC0) == 0xC0; lead = uint8_t(lead << 1)) ++coded;
            frame.replace(4, coded, flacCodedNumber(uint32_t(N - 6 + f)));
            const size_t crc = flacHeaderCrcAt(frame, 0);
            frame[crc] = char(flacCrc<uint8_t>(frame, 0, crc, 0x07));
            const uint16_t crc16 = flacCrc<uint16_t>(frame, 0, frame.size() - 2, 0x8005);
            frame[frame.size() - 2] = char(crc16 >> 8);
            frame[frame.size() - 1] = char(crc16 & 0xFF);
        }
        rewritten += frame;
    }
    // STREAMINFO's total samples: the low 4 bits of byte 13 and bytes 14–17.
    rewritten[streamInfo + 13] = char((uint8_t(rewritten[streamInfo + 13]) & 0xF0) | uint8_t(claimed >> 32));
    for (int b = 0; b < 4; ++b) rewritten[streamInfo + 14 + b] = char(uint8_t(claimed >> (24 - 8 * b)));
    writeFile(dir / "claims.flac", rewritten);

    auto file = AVAudioFile::forReading(dir / "claims.flac");
    // libFLAC may hand a block twice where the numbers jump; what matters is no days of silence.
    ASSERT_GE(file->length(), 22050);
    ASSERT_LE(file->length(), 22050 + 4096);
    EXPECT_EQ(int64_t(readAll(*file).size()), file->length());
}
