/*
 * Checks PCMConverter against an outside resampler, against itself under other chunk sizes and
 * call styles, and against two-step conversions through floats. Helpers build linear PCM
 * descriptions and buffer lists, and resampleMono pushes mono Float32 through in chunks, then
 * calls flush until it returns zero so the frames the resampler holds back are not lost. Other
 * tests cover channel maps and down-mixes, integer round trips, rounding and clipping, refusal of
 * non-PCM formats, pullLead bounds, restart after silence, and single- against double-precision
 * resampling. Several tests rely on reset, or on a fresh converter, to start each run from the
 * same state.
 */
#include "platform/media/PCMConverter.h"

#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

using namespace platform;
using platform::detail::PCMConverter;
using namespace testsupport;

namespace {

// Builds a linear PCM description with one frame per packet. When the non-interleaved flag is set
// each channel has its own buffer, so a frame counts one channel's bytes: 2 channels of 16 bits
// give 2 bytes per frame split and 4 bytes interleaved.
AudioStreamBasicDescription pcm(double rate, uint32_t channels, uint32_t bits, AudioFormatFlags flags,
                                uint32_t containerBytes = 0) {
    AudioStreamBasicDescription d;
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = flags;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = bits;
    d.mFramesPerPacket = 1;
    // Zero means the sample fills exactly bits / 8 bytes, so 24 bits take 3; a caller passes 4 for
    // 24 bits aligned in a 32-bit container.
    const uint32_t bytes = containerBytes ? containerBytes : bits / 8;
    d.mBytesPerFrame = (flags & kAudioFormatFlagIsNonInterleaved) ? bytes : bytes * channels;
    d.mBytesPerPacket = d.mBytesPerFrame;
    return d;
}

// One interleaved array wrapped as a one-buffer list.
struct Interleaved {
    // The list points into this vector's storage, so the vector must keep its size for as long as
    // the list is used.
    std::vector<unsigned char> bytes;
    AudioBufferList list;
    Interleaved(size_t size, uint32_t channels) : bytes(size) {
        list.mNumberBuffers = 1;
        // One interleaved buffer carries every channel, and its byte size is the whole array.
        list.mBuffers[0] = AudioBuffer{channels, uint32_t(size), bytes.data()};
    }
};

// Sample i is amplitude times sin(2 pi hz i / rate), starting at zero phase; 1000 Hz at 48000 Hz
// repeats every 48 samples.
std::vector<float> sine(size_t frames, double rate, double hz, double amplitude) {
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; ++i) x[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    return x;
}

// Mono Float32 through the converter in chunks, push style, then flushed.
std::vector<float> resampleMono(const std::vector<float>& x, double from, double to, size_t chunk) {
    const auto inFormat = AVAudioFormat::standardFormatWithSampleRate(from, 1);
    const auto outFormat = AVAudioFormat::standardFormatWithSampleRate(to, 1);
    // The chunk size given to the constructor matches the largest input handed to each convert
    // call below.
    PCMConverter converter(inFormat, outFormat, chunk);
    EXPECT_TRUE(converter.resamples());
    auto in = AVAudioPCMBuffer::make(inFormat, AVAudioFrameCount(chunk));
    // Sized by maximumOutputFrames so the output of one full input chunk always fits in a single
    // call.
    auto out = AVAudioPCMBuffer::make(outFormat, AVAudioFrameCount(converter.maximumOutputFrames(chunk)));
    std::vector<float> y;
    for (size_t at = 0; at < x.size(); at += chunk) {
        // The last chunk can be short: 96123 frames in chunks of 512 make 187 full chunks and one
        // of 379.
        const size_t n = std::min(chunk, x.size() - at);
        std::memcpy(in->floatChannelData()[0], x.data() + at, n * sizeof(float));
        in->setFrameLength(AVAudioFrameCount(n));
        converter.convert(*in, *out);
        y.insert(y.end(), out->floatChannelData()[0], out->floatChannelData()[0] + out->frameLength());
    }
    while (converter.flush(*out) > 0) y.insert(y.end(), out->floatChannelData()[0], out->floatChannelData()[0] + out->frameLength());
    return y;
}

}  // namespace

// The input is 123 frames longer than two seconds so its last chunk is partial. sox converts the
// raw floats to WAV, resamples to 44100 Hz and writes raw floats back; the converter must give the
// same number of frames, and so neither drops nor adds a delay.
TEST(PCMConverter, ResamplesLikeSoxWithoutDelay) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox missing";
    ScratchDir dir;
    const auto x = sine(96000 + 123, 48000, 1000, 0.5);
    writeFile(dir / "in.raw", std::string(reinterpret_cast<const char*>(x.data()), x.size() * sizeof(float)));
    ASSERT_EQ(run("sox -t f32 -r 48000 -c 1 " + q(dir / "in.raw") + " " + q(dir / "in.wav")), 0);
    ASSERT_EQ(run("sox " + q(dir / "in.wav") + " -r 44100 " + q(dir / "out.wav")), 0);
    ASSERT_EQ(run("sox " + q(dir / "out.wav") + " -t f32 " + q(dir / "out.raw")), 0);
    const auto reference = readFloats(dir / "out.raw");

    const auto y = resampleMono(x, 48000, 44100, 512);
    ASSERT_EQ(y.size(), reference.size());

    double signal = 0, residual = 0;
    for (size_t i = 0; i < y.size(); ++i) {
        signal += double(reference[i]) * reference[i];
        residual += (double(y[i]) - reference[i]) * (double(y[i]) - reference[i]);
    }
    // Residual energy over signal energy in decibels; -94 dB lets the residual carry at most about
    // 4e-10 of the reference's energy.
    const double db = 10 * std::log10(residual / signal);
    EXPECT_LE(db, -94.0) << "residual " << db << " dB";
    RecordProperty("residual_dB", std::to_string(db));

    // Cross-correlation over lags from -20 to 20 must peak at 0, showing the output is not shifted
    // in time. Since any sum beats -1e300, bestLag is replaced at the first lag.
    int bestLag = 99;
    double best = -1e300;
    for (int lag = -20; lag <= 20; ++lag) {
        double sum = 0;
        // Starting at 100 and stopping 100 short of the end keeps i + lag in range for every lag
        // within 20.
        for (size_t i = 100; i + 100 < y.size(); ++i) sum += double(y[i]) * reference[size_t(int(i) + lag)];
        if (sum > best) best = sum, bestLag = lag;
    }
    EXPECT_EQ(bestLag, 0);
}

// The stream must not depend on how the input is cut up or on whether it is pushed or pulled:
// chunks of 512 and of 4096 and a pull callback must agree within 1e-6.
TEST(PCMConverter, PullAndChunkSizesGiveTheSameStream) {
    const auto x = sine(30000, 48000, 440, 0.7);
    const auto pushed = resampleMono(x, 48000, 44100, 512);
    const auto bigChunks = resampleMono(x, 48000, 44100, 4096);
    ASSERT_EQ(pushed.size(), bigChunks.size());
    for (size_t i = 0; i < pushed.size(); ++i) ASSERT_NEAR(pushed[i], bigChunks[i], 1e-6f) << i;

    const auto inFormat = AVAudioFormat::standardFormatWithSampleRate(48000, 1);
    const auto outFormat = AVAudioFormat::standardFormatWithSampleRate(44100, 1);
    // For pulling, the converter asks the callback for input frames whenever it needs them and
    // fills up to 256 output frames per call.
    PCMConverter converter(inFormat, outFormat, 1024);
    auto in = AVAudioPCMBuffer::make(inFormat, 1024);
    auto out = AVAudioPCMBuffer::make(outFormat, 256);
    size_t read = 0;
    std::vector<float> pulled;
    for (;;) {
        const size_t n = converter.convert(out->mutableAudioBufferList(), 256, [&](size_t frames, const AudioBufferList*& data) {
            // The callback reports how many frames it supplied; near the end of x this is fewer
            // than asked, and zero once x is used up.
            const size_t k = std::min(frames, x.size() - read);
            std::memcpy(in->floatChannelData()[0], x.data() + read, k * sizeof(float));
            read += k;
            // The converter reads the supplied frames through the list the callback stores in
            // data.
            data = in->audioBufferList();
            return k;
        });
        pulled.insert(pulled.end(), out->floatChannelData()[0], out->floatChannelData()[0] + n);
        // A short result means the input ran out before 256 frames could be made, so pulling stops
        // and flush takes over.
        if (n < 256) break;
    }
    // Flush on a raw list returns the frames written and ends the loop at zero.
    while (size_t n = converter.flush(out->mutableAudioBufferList(), 256))
        pulled.insert(pulled.end(), out->floatChannelData()[0], out->floatChannelData()[0] + n);
    ASSERT_EQ(pulled.size(), pushed.size());
    for (size_t i = 0; i < pushed.size(); ++i) ASSERT_NEAR(pulled[i], pushed[i], 1e-6f) << i;

    // After reset the same input gives the same output again.
    converter.reset();
    // Reset clears the converter's history; read goes back to zero so the input restarts at its
    // first frame, and the first 256 frames must then equal the first 256 of the pushed stream.
    read = 0;
    const size_t again = converter.convert(out->mutableAudioBufferList(), 256, [&](size_t frames, const AudioBufferList*& data) {
        const size_t k = std::min(frames, x.size() - read);
        std::memcpy(in->floatChannelData()[0], x.data() + read, k * sizeof(float));
        read += k;
        data = in->audioBufferList();
        return k;
    });
    ASSERT_EQ(again, 256u);
    for (size_t i = 0; i < 256; ++i) ASSERT_NEAR(out->floatChannelData()[0][i], pushed[i], 1e-6f);
}

// Checks channel mapping at one rate: mono is copied to every output, several channels into mono
// are averaged, wider into narrower keeps the first channels, and stereo into four channels pads
// with silence. Channel 1 at frame 8 holds 2/8 + 8/1024 = 0.2578125, so each channel's values are
// distinct.
TEST(PCMConverter, ChannelMaps) {
    // Input channel c, frame i holds (c + 1) / 8 + i / 1024.
    auto value = [](uint32_t c, size_t i) { return float(c + 1) / 8 + float(i) / 1024; };
    struct Case { uint32_t from, to; std::vector<int> source; } cases[] = {
        // source: input channel copied, -1 silence, -2 the average of all inputs.
        {1, 2, {0, 0}}, {1, 3, {0, 0, 0}}, {2, 1, {-2}}, {3, 1, {-2}},
        {4, 2, {0, 1}}, {3, 2, {0, 1}},    {2, 4, {0, 1, -1, -1}}, {2, 2, {0, 1}},
    };
    const size_t frames = 64;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        const auto inFormat = AVAudioFormat::standardFormatWithSampleRate(44100, c.from);
        // The output is built interleaved, which is why it is read below at o[i * to + ch], while
        // the input gives one array per channel.
        const auto outFormat = AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 44100, c.to, true);
        PCMConverter converter(inFormat, outFormat, frames);
        ASSERT_TRUE(converter.isValid());
        // Input and output share 44100 Hz, so no resampler is involved.
        EXPECT_FALSE(converter.resamples());
        auto in = AVAudioPCMBuffer::make(inFormat, frames);
        auto out = AVAudioPCMBuffer::make(outFormat, frames);
        for (uint32_t ch = 0; ch < c.from; ++ch)
            for (size_t i = 0; i < frames; ++i) in->floatChannelData()[ch][i] = value(ch, i);
        in->setFrameLength(frames);
        ASSERT_EQ(converter.convert(*in, *out), frames);
        const float* o = out->floatChannelData()[0];
        for (size_t i = 0; i < frames; ++i) {
            for (uint32_t ch = 0; ch < c.to; ++ch) {
                float expected = 0;
                if (c.source[ch] >= 0) expected = value(uint32_t(c.source[ch]), i);
                // An average sums every input: stereo into mono at frame 0 expects (1/8 + 2/8) / 2
                // = 0.1875.
                if (c.source[ch] == -2) {
                    for (uint32_t k = 0; k < c.from; ++k) expected += value(k, i);
                    expected /= float(c.from);
                }
                ASSERT_NEAR(o[i * c.to + ch], expected, 1e-6f) << "frame " << i << " channel " << ch;
            }
        }
    }
}

// A mix takes an input wider than stereo down by its layout: the centre into both sides and each
// surround into its side at -3 dB, the LFE left out, mono the mean of the two sides; the layout for
// the channel count where the format names none. Stereo and mono inputs go as a conversion takes them.
TEST(PCMConverter, AMixDownFollowsTheChannelLayout) {
    // The -3 dB gain, 1/sqrt 2, applied to the centre and surround channels.
    constexpr double g = 0.70710678118654752;
    // Input channel c holds 2^c / 256 in every frame, so each output sum tells which channels it has.
    auto value = [](uint32_t c) { return double(1u << c) / 256; };
    // Each case gives the expected gain of every input channel in the left and right sums.
    struct Case {
        uint32_t channels;
        AudioChannelBitmap bitmap;  // 0: the format names no layout
        std::vector<double> left, right;  // gain per input channel
    } cases[] = {
        {6, 0, {1, 0, g, 0, g, 0}, {0, 1, g, 0, 0, g}},                            // 5.1 by its count
        {6, 0x60F, {1, 0, g, 0, g, 0}, {0, 1, g, 0, 0, g}},                        // 5.1 with side surrounds
        {4, 0x00F, {1, 0, g, 0}, {0, 1, g, 0}},                                     // L R C LFE
        {4, 0, {1, 0, g, 0}, {0, 1, 0, g}},                                         // quad by its count
        {3, 0, {1, 0, g}, {0, 1, g}},                                               // L R C
        {5, 0, {1, 0, g, g, 0}, {0, 1, g, 0, g}},                                   // 5.0
        {8, 0, {1, 0, g, 0, g, 0, g, 0}, {0, 1, g, 0, 0, g, 0, g}},                // 7.1: rear and side
        {7, 0, {1, 0, g, 0, g, g, 0}, {0, 1, g, 0, g, 0, g}},                      // 6.1: centre surround
    };
    const size_t frames = 64;
    for (const auto& c : cases) {
        // Each layout is mixed to stereo and to mono; mono must be the mean of the stereo pair.
        for (const uint32_t outputs : {2u, 1u}) {
            SCOPED_TRACE(std::to_string(c.channels) + " channels, bitmap " + std::to_string(c.bitmap) + " -> " +
                         std::to_string(outputs));
            // When no layout comes back, the format is built from the channel count alone; either
            // way the count must come out equal to the case's.
            const auto layout = AVAudioChannelLayout::layoutWithChannelBitmap(c.bitmap);
            const auto inFormat = layout ? AVAudioFormat::standardFormatWithSampleRate(48000, *layout)
                                         : AVAudioFormat::standardFormatWithSampleRate(48000, c.channels);
            ASSERT_EQ(inFormat.channelCount(), c.channels);
            const auto outFormat = AVAudioFormat::standardFormatWithSampleRate(48000, outputs);
            // Only this mode mixes by layout; the plain converter compared further down maps
            // channels as ChannelMaps does.
            PCMConverter converter(inFormat, outFormat, frames, PCMConverter::ChannelMix::downMix);
            auto in = AVAudioPCMBuffer::make(inFormat, frames);
            auto out = AVAudioPCMBuffer::make(outFormat, frames);
            for (uint32_t ch = 0; ch < c.channels; ++ch) std::fill_n(in->floatChannelData()[ch], frames, float(value(ch)));
            in->setFrameLength(frames);
            ASSERT_EQ(converter.convert(*in, *out), frames);
            double left = 0, right = 0;
            for (uint32_t ch = 0; ch < c.channels; ++ch) {
                // With input channel c holding 2^c / 256, 5.1 by count gives left (1 + 4g + 16g) /
                // 256, about 0.05915.
                left += c.left[ch] * value(ch);
                right += c.right[ch] * value(ch);
            }
            const std::vector<double> expected = outputs == 2 ? std::vector{left, right} : std::vector{(left + right) / 2};
            for (uint32_t o = 0; o < outputs; ++o)
                for (size_t i = 0; i < frames; ++i) ASSERT_NEAR(out->floatChannelData()[o][i], expected[o], 1e-6) << "output " << o;
        }
    }

    // Stereo and mono inputs, and a plain conversion, keep the rules of ChannelMaps bit for bit,
    // also through a resampler; a down-mix resamples as well.
    const auto noise = [](uint32_t c, size_t i) { return float(std::sin(double(i * (c + 3)) * 0.37)) * 0.5f; };
    // The last two pairs also resample, and 6 into 2 is the only case with more than two inputs,
    // where the mix must differ from the plain map.
    struct Pair { uint32_t from, to; double rate; } pairs[] = {{2, 1, 48000}, {2, 2, 48000}, {1, 2, 48000}, {2, 1, 44100}, {6, 2, 44100}};
    for (const auto& p : pairs) {
        SCOPED_TRACE(std::to_string(p.from) + " -> " + std::to_string(p.to) + " at " + std::to_string(p.rate));
        const auto inFormat = AVAudioFormat::standardFormatWithSampleRate(48000, p.from);
        const auto outFormat = AVAudioFormat::standardFormatWithSampleRate(p.rate, p.to);
        // Both converters get the same input so that any difference comes from the mixing mode
        // alone.
        PCMConverter plain(inFormat, outFormat, 1024), mixing(inFormat, outFormat, 1024, PCMConverter::ChannelMix::downMix);
        auto in = AVAudioPCMBuffer::make(inFormat, 1024);
        // Room for 4096 frames: 1024 input frames at 48000 Hz make at most about 941 frames at
        // 44100 Hz.
        auto a = AVAudioPCMBuffer::make(outFormat, 4096), b = AVAudioPCMBuffer::make(outFormat, 4096);
        for (uint32_t ch = 0; ch < p.from; ++ch)
            for (size_t i = 0; i < 1024; ++i) in->floatChannelData()[ch][i] = noise(ch, i);
        in->setFrameLength(1024);
        plain.convert(*in, *a);
        mixing.convert(*in, *b);
        ASSERT_EQ(a->frameLength(), b->frameLength());
        ASSERT_GT(a->frameLength(), 0u);
        bool same = true;
        for (uint32_t ch = 0; ch < p.to; ++ch)
            same = same && std::memcmp(a->floatChannelData()[ch], b->floatChannelData()[ch], a->frameLength() * sizeof(float)) == 0;
        EXPECT_EQ(same, p.from <= 2) << "a down-mix differs from keeping the first channels only where there are more than two";
    }
}

// Converts integers into a float middle format and back, which must restore the exact bytes. The
// cases cover 8 to 32 bits, signed and unsigned, big-endian, 24 bits high-aligned in 4 bytes,
// Float32 or Float64 in between, and interleaved or split middles.
TEST(PCMConverter, IntegerSamplesSurviveARoundTripThroughFloat) {
    const AudioFormatFlags s = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    const AudioFormatFlags be = kAudioFormatFlagIsBigEndian;
    struct Case { const char* name; AudioStreamBasicDescription format; AudioStreamBasicDescription middle; } cases[] = {
        {"int16", pcm(44100, 2, 16, s), pcm(44100, 2, 32, kAudioFormatFlagsNativeFloatPacked)},
        {"int16 big-endian", pcm(44100, 2, 16, s | be), pcm(44100, 2, 32, kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved)},
        {"int24", pcm(44100, 2, 24, s), pcm(44100, 2, 32, kAudioFormatFlagsNativeFloatPacked)},
        {"int24 big-endian", pcm(44100, 1, 24, s | be), pcm(44100, 1, 64, kAudioFormatFlagsNativeFloatPacked)},
        {"int24 in 32, high", pcm(44100, 2, 24, s | kAudioFormatFlagIsAlignedHigh, 4), pcm(44100, 2, 32, kAudioFormatFlagsNativeFloatPacked)},
        {"int32", pcm(44100, 2, 32, s), pcm(44100, 2, 64, kAudioFormatFlagsNativeFloatPacked)},
        {"int8", pcm(44100, 2, 8, s), pcm(44100, 2, 32, kAudioFormatFlagsNativeFloatPacked)},
        {"uint8", pcm(44100, 2, 8, kAudioFormatFlagIsPacked), pcm(44100, 2, 32, kAudioFormatFlagsNativeFloatPacked)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bytes per sample in the container: the high-aligned 24-bit case gives 8 / 2 = 4.
        const uint32_t bytes = c.format.mBytesPerFrame / c.format.mChannelsPerFrame;
        const size_t frames = 70000;
        // Every byte pattern of the low bytes, with full-scale extremes among them.
        Interleaved in(frames * c.format.mBytesPerFrame, c.format.mChannelsPerFrame);
        // A linear congruential generator supplies the noise used after the first 65536 samples.
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < in.bytes.size(); i += bytes) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The first 65536 samples repeat their index in every byte, so sample 3 gets bytes 03
            // 03 for 16 bits; later samples take the generator's high bits.
            uint64_t v = (i / bytes) < 65536 ? (i / bytes) * 0x0101010101ull : state >> 11;
            for (uint32_t b = 0; b < bytes; ++b) in.bytes[i + b] = uint8_t(v >> (8 * b));
            // The low byte is padding in a high-aligned sample and is not carried through the
            // conversion, so it is zeroed for the byte comparison.
            if (c.format.mFormatFlags & kAudioFormatFlagIsAlignedHigh) in.bytes[i] = 0;  // unused low byte
        }
        // A split middle gets one buffer per channel, otherwise one interleaved buffer; for split
        // formats mBytesPerFrame already counts one channel.
        const bool middleSplit = c.middle.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
        const uint32_t channels = c.format.mChannelsPerFrame;
        std::vector<std::vector<unsigned char>> mid(middleSplit ? channels : 1,
                                                    std::vector<unsigned char>(frames * c.middle.mBytesPerFrame * (middleSplit ? 1 : 1)));
        std::vector<unsigned char> midListBytes(AudioBufferListSize(uint32_t(mid.size())));
        auto* midList = reinterpret_cast<AudioBufferList*>(midListBytes.data());
        midList->mNumberBuffers = uint32_t(mid.size());
        for (size_t b = 0; b < mid.size(); ++b)
            midList->mBuffers[b] = AudioBuffer{middleSplit ? 1 : channels, uint32_t(mid[b].size()), mid[b].data()};

        // A converter each way between the integer format and the middle one.
        PCMConverter there(c.format, c.middle, 1024), back(c.middle, c.format, 1024);
        ASSERT_TRUE(there.isValid());
        ASSERT_TRUE(back.isValid());
        // All 70000 frames must go through in one call with raw lists.
        ASSERT_EQ(there.convert(&in.list, frames, midList, frames), frames);
        Interleaved out(in.bytes.size(), channels);
        ASSERT_EQ(back.convert(midList, frames, &out.list, frames), frames);
        ASSERT_EQ(out.bytes, in.bytes);
    }
}

// Integer to integer at one rate skips the floats; the samples must be those the way through
// Float32 gives (as a file read as floats and written as integers does), for every width, channel
// map and output cut short (what does not fit is held and handed out later).
TEST(PCMConverter, IntegerToIntegerGivesWhatTheWayThroughFloatGives) {
    // Builds the expected output by converting the integers to split Float32 and then to the
    // output format, then checks that the direct converter matches it byte for byte, even when its
    // output is cut short and the rest is taken in a later call.
    const AudioFormatFlags s = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    const AudioFormatFlags split = kAudioFormatFlagIsNonInterleaved;
    struct Case { uint32_t inBits, outBits, inChannels, outChannels; AudioFormatFlags outFlags; } cases[] = {
        {24, 16, 2, 2, s}, {24, 16, 1, 1, s}, {24, 16, 8, 8, s}, {24, 16, 3, 2, s}, {24, 16, 1, 4, s}, {24, 16, 2, 6, s},
        {24, 16, 2, 2, s | split}, {24, 16, 6, 1, s}, {24, 24, 2, 2, s}, {24, 32, 5, 5, s}, {16, 16, 2, 2, s},
        {16, 24, 2, 2, s}, {16, 32, 7, 7, s}, {16, 32, 1, 2, s | split},
    };
    const size_t frames = 70000;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inBits << " -> " << c.outBits << " bits, " << c.inChannels << " -> "
                                        << c.outChannels << (c.outFlags & split ? " channels, split" : " channels"));
        const auto inFormat = pcm(48000, c.inChannels, c.inBits, s);
        const auto outFormat = pcm(48000, c.outChannels, c.outBits, c.outFlags);
        // The float middle keeps the input's channel count, so the channel map is applied only by
        // fromFloat.
        const auto floats = pcm(48000, c.inChannels, 32, kAudioFormatFlagsNativeFloatPacked | split);
        // Every pattern of the low bytes, full scale among them, then noise.
        const uint32_t bytes = c.inBits / 8;
        Interleaved in(frames * inFormat.mBytesPerFrame, c.inChannels);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < in.bytes.size(); i += bytes) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // As in the round-trip test: the index repeated in every byte for the first 65536
            // samples, then the generator's high bits.
            const uint64_t v = (i / bytes) < 65536 ? (i / bytes) * 0x0101010101ull : state >> 11;
            for (uint32_t b = 0; b < bytes; ++b) in.bytes[i + b] = uint8_t(v >> (8 * b));
        }
        // Output lists: one buffer, or one per channel.
        const uint32_t buffers = (c.outFlags & split) ? c.outChannels : 1;
        auto makeOut = [&](std::vector<unsigned char>& storage, std::vector<unsigned char>& listBytes) {
            // Filled with 0xAA so that bytes the converter never writes show up as differences.
            // Split buffers hold one channel per frame, hence the multiplication by the buffer
            // count.
            storage.assign(frames * outFormat.mBytesPerFrame * (buffers > 1 ? buffers : 1), 0xAA);
            listBytes.assign(AudioBufferListSize(buffers), 0);
            auto* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
            list->mNumberBuffers = buffers;
            const size_t each = storage.size() / buffers;
            for (uint32_t b = 0; b < buffers; ++b)
                list->mBuffers[b] = AudioBuffer{buffers > 1 ? 1 : c.outChannels, uint32_t(each), storage.data() + b * each};
            return list;
        };

        std::vector<unsigned char> expected, expectedList;
        AudioBufferList* expectedOut = makeOut(expected, expectedList);
        std::vector<float> middle(frames * c.inChannels);
        std::vector<unsigned char> middleListBytes(AudioBufferListSize(c.inChannels));
        auto* middleList = reinterpret_cast<AudioBufferList*>(middleListBytes.data());
        middleList->mNumberBuffers = c.inChannels;
        for (uint32_t ch = 0; ch < c.inChannels; ++ch)
            middleList->mBuffers[ch] = AudioBuffer{1, uint32_t(frames * 4), middle.data() + ch * frames};
        PCMConverter toFloat(inFormat, floats, 4096), fromFloat(floats, outFormat, 4096);
        ASSERT_EQ(toFloat.convert(&in.list, frames, middleList, frames), frames);
        ASSERT_EQ(fromFloat.convert(middleList, frames, expectedOut, frames), frames);

        std::vector<unsigned char> direct, directList;
        AudioBufferList* directOut = makeOut(direct, directList);
        PCMConverter converter(inFormat, outFormat, 4096);
        // The integer path is expected in every case except several channels into mono, where
        // ChannelMaps shows the output is an average.
        EXPECT_EQ(converter.convertsInIntegers(), !(c.outChannels == 1 && c.inChannels > 1));
        // A third fits at first; the rest is held and handed out by the next calls.
        const size_t first = converter.convert(&in.list, frames, directOut, frames / 3);
        ASSERT_EQ(first, frames / 3);
        // Copies the list header, then moves each buffer past the frames already written; for
        // split buffers mBytesPerFrame counts one channel, which matches each buffer's step.
        std::vector<unsigned char> restListBytes(directList);
        auto* rest = reinterpret_cast<AudioBufferList*>(restListBytes.data());
        for (uint32_t b = 0; b < buffers; ++b) {
            const size_t skip = first * outFormat.mBytesPerFrame;
            rest->mBuffers[b].mData = static_cast<unsigned char*>(directOut->mBuffers[b].mData) + skip;
            rest->mBuffers[b].mDataByteSize -= uint32_t(skip);
        }
        // No new input: this call only hands out the held frames.
        EXPECT_EQ(converter.convert(nullptr, 0, rest, frames), frames - first);
        EXPECT_EQ(direct, expected);
    }
}

// Scaling by 32768 takes 0.5 to 0 and 1.5 to 2, and -0.5 and -1.5 likewise to 0 and -2, so halves
// round to even. 1.0 would be 32768 and is clipped to 32767, the values of 2.0 and -2.0 are
// clipped to the ends, and NaN gives 0.
TEST(PCMConverter, FloatToIntegerRoundsHalfToEvenAndClips) {
    const float input[] = {0.5f / 32768, 1.5f / 32768, -0.5f / 32768, -1.5f / 32768, 1.0f, -1.0f, 2.0f, -2.0f, NAN};
    const int16_t expected16[] = {0, 2, 0, -2, 32767, -32768, 32767, -32768, 0};
    const int n = 9;
    AudioBufferList inList;
    inList.mNumberBuffers = 1;
    // mData is not const, so the cast is needed; the input list is only read.
    inList.mBuffers[0] = AudioBuffer{1, sizeof input, const_cast<float*>(input)};
    const auto f32 = pcm(8000, 1, 32, kAudioFormatFlagsNativeFloatPacked);

    int16_t out16[n];
    AudioBufferList outList;
    outList.mNumberBuffers = 1;
    outList.mBuffers[0] = AudioBuffer{1, sizeof out16, out16};
    // Native packed float to 16-bit signed packed, one channel at 8000 Hz, with the default
    // further constructor arguments.
    PCMConverter to16(f32, pcm(8000, 1, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked));
    ASSERT_EQ(to16.convert(&inList, n, &outList, n), size_t(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(out16[i], expected16[i]) << i;

    // 24-bit big-endian through the general path, and unsigned 8-bit with its offset.
    unsigned char out24[n * 3];
    outList.mBuffers[0] = AudioBuffer{1, sizeof out24, out24};
    PCMConverter to24(f32, pcm(8000, 1, 24, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsBigEndian));
    ASSERT_EQ(to24.convert(&inList, n, &outList, n), size_t(n));
    // Puts the three big-endian bytes at the top of a 32-bit value, then shifts right by 8 to
    // sign-extend: bytes 00 00 80 give 0x8000 >> 8 = 128.
    auto s24 = [&](int i) { return int32_t(uint32_t(out24[3 * i]) << 24 | uint32_t(out24[3 * i + 1]) << 16 | uint32_t(out24[3 * i + 2]) << 8) >> 8; };
    EXPECT_EQ(s24(0), 128);  // 0.5/32768 is exactly 128 in 24 bits
    EXPECT_EQ(s24(4), 8388607);
    EXPECT_EQ(s24(5), -8388608);

    uint8_t out8[n];
    outList.mBuffers[0] = AudioBuffer{1, sizeof out8, out8};
    // Unsigned 8-bit is offset by 128: zero gives 128, 1.0 gives 255, -1.0 gives 0, and NaN gives
    // the midpoint 128.
    PCMConverter to8(f32, pcm(8000, 1, 8, kAudioFormatFlagIsPacked));
    ASSERT_EQ(to8.convert(&inList, n, &outList, n), size_t(n));
    EXPECT_EQ(out8[0], 128);
    EXPECT_EQ(out8[4], 255);
    EXPECT_EQ(out8[5], 0);
    EXPECT_EQ(out8[8], 128);
}

// A compressed format on either side is refused, and so is a float format claiming 16 bits.
TEST(PCMConverter, RefusesWhatIsNotLinearPCMAndShortLists) {
    AudioStreamBasicDescription aac;
    aac.mSampleRate = 44100;
    aac.mFormatID = kAudioFormatMPEG4AAC;
    aac.mChannelsPerFrame = 2;
    const auto f32 = pcm(44100, 2, 32, kAudioFormatFlagsNativeFloatPacked);
    EXPECT_FALSE(PCMConverter(aac, f32).isValid());
    EXPECT_FALSE(PCMConverter(f32, aac).isValid());
    EXPECT_FALSE(PCMConverter(f32, pcm(44100, 2, 16, kAudioFormatFlagsNativeFloatPacked)).isValid());

    // A list smaller than the frame count given is read and written only as far as it reaches.
    PCMConverter converter(f32, pcm(44100, 2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked));
    // 10 input frames of stereo Float32 at 8 bytes each, and room for 100 output frames of stereo
    // int16 at 4 bytes each.
    Interleaved in(10 * 8, 2), out(100 * 4, 2);
    // The input list reaches only 10 frames, so 10 is converted although 1000 were asked for.
    EXPECT_EQ(converter.convert(&in.list, 1000, &out.list, 1000), 10u);
    // Only 4 frames are asked for in the output; the other 6 converted frames are held.
    EXPECT_EQ(converter.convert(&in.list, 10, &out.list, 4), 4u);
    // Flush hands out the 6 held frames.
    EXPECT_EQ(converter.flush(&out.list, 100), 6u);
}

// The look-ahead the render plans for: however long a stream is pulled, the input taken never
// runs further ahead of the output handed out than pullLead says. At 8 kHz into 44.1 kHz it
// is longer than a device's longest cycle.
TEST(PCMConverter, PullLeadCoversTheLookAheadOfALongStream) {
    // Equal rates need no look-ahead, so the lead is zero.
    EXPECT_EQ(PCMConverter::pullLead(44100, 44100, 4352, 512), 0u);
    EXPECT_GT(PCMConverter::pullLead(8000, 44100, 1000, 4096), 4096u);
    for (const double rate : {8000.0, 11025.0, 22050.0, 44101.0, 48000.0, 96000.0}) {
        for (const size_t pull : {size_t(64), size_t(441), size_t(4096)}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, pulls of " + std::to_string(pull));
            // Input frames for a 4096-frame output cycle, plus 256: at 48000 Hz, ceil(4458.23) +
            // 256 = 4715.
            const size_t maximum = size_t(std::ceil(4096 * rate / 44100)) + 256;
            const size_t lead = PCMConverter::pullLead(rate, 44100, maximum, pull);
            const auto inFormat = AVAudioFormat::standardFormatWithSampleRate(rate, 1);
            const auto outFormat = AVAudioFormat::standardFormatWithSampleRate(44100, 1);
            PCMConverter converter(inFormat, outFormat, maximum);
            // prepareForRender is called before the first pull.
            converter.prepareForRender();
            auto in = AVAudioPCMBuffer::make(inFormat, AVAudioFrameCount(maximum));
            // The input buffer is offered whole on every pull; only the frame counts matter here.
            in->setFrameLength(in->frameCapacity());
            auto out = AVAudioPCMBuffer::make(outFormat, AVAudioFrameCount(pull));
            double taken = 0, handedOut = 0, most = 0;
            while (handedOut < 20 * 44100) {
                handedOut += double(converter.convert(out->mutableAudioBufferList(), pull, [&](size_t frames, const AudioBufferList*& data) {
                    data = in->audioBufferList();
                    // The callback takes every frame asked for, so taken counts exactly the input
                    // the converter consumed.
                    taken += double(frames);
                    return frames;
                }));
                // Input taken, converted to output frames, minus the output handed out gives how
                // far input runs ahead; the largest value over 20 seconds of output must stay
                // within pullLead.
                most = std::max(most, taken * 44100 / rate - handedOut);
            }
            EXPECT_GT(most, 0.0);
            EXPECT_LE(most, double(lead));
        }
    }
}

// A mixer input's converter is started anew at every stop. One that carried only silence since it
// was prepared goes on with its resampler: pulled for any number of frames, at rates with short
// and long periods, it then gives a signal exactly as a freshly prepared converter does. One that
// carried sound is not restarted that way.
TEST(PCMConverter, ARestartAfterSilenceGivesWhatAFreshConverterGives) {
    // Cases include a restart right after preparing (0 frames), 1 frame, and rates with short and
    // long resampling periods.
    struct Case {
        double from, to;
        size_t silentFrames;  // output frames pulled before the restart
    };
    for (const Case& c : {Case{48000, 44100, 0}, Case{48000, 44100, 1}, Case{48000, 44100, 12345}, Case{22050, 44100, 513},
                          Case{8000, 44100, 44100}, Case{44100, 48000, 700}}) {
        SCOPED_TRACE(std::to_string(c.from) + " Hz into " + std::to_string(c.to) + " Hz after " + std::to_string(c.silentFrames) +
                     " frames of silence");
        const auto inFormat = AVAudioFormat::standardFormatWithSampleRate(c.from, 2);
        const auto outFormat = AVAudioFormat::standardFormatWithSampleRate(c.to, 2);
        const auto x = sine(20000, c.from, 330, 0.6);
        // Pulls `frames` output frames, 512 at a time, of the input that `at` yields.
        const auto pull = [&](PCMConverter& converter, size_t frames, const std::function<float(size_t)>& at) {
            auto in = AVAudioPCMBuffer::make(inFormat, 4096);
            auto out = AVAudioPCMBuffer::make(outFormat, 512);
            size_t read = 0;
            std::vector<float> left;
            while (left.size() < frames) {
                const size_t want = std::min<size_t>(512, frames - left.size());
                const size_t n = converter.convert(out->mutableAudioBufferList(), want, [&](size_t asked, const AudioBufferList*& data) {
                    const size_t k = std::min<size_t>(asked, 4096);
                    for (size_t i = 0; i < k; ++i)
                        in->floatChannelData()[0][i] = in->floatChannelData()[1][i] = at(read + i);
                    read += k;
                    data = in->audioBufferList();
                    return k;
                });
                if (n == 0) break;
                left.insert(left.end(), out->floatChannelData()[0], out->floatChannelData()[0] + n);
            }
            return left;
        };
        // The sine for its 20000 frames, zeros after it.
        const auto signal = [&](size_t i) { return i < x.size() ? x[i] : 0.0f; };
        const auto silence = [](size_t) { return 0.0f; };
        const size_t frames = 8192;

        // The reference: a converter prepared and pulled with the signal straight away.
        PCMConverter fresh(inFormat, outFormat, 4608);
        fresh.prepareForRender();
        const auto expected = pull(fresh, frames, signal);
        ASSERT_EQ(expected.size(), frames);

        PCMConverter reused(inFormat, outFormat, 4608);
        reused.prepareForRender();
        // Silence first, then the restart must succeed because nothing but silence has passed
        // since preparing.
        pull(reused, c.silentFrames, silence);
        ASSERT_TRUE(reused.restartAfterSilence());
        const auto played = pull(reused, frames, signal);
        ASSERT_EQ(played.size(), frames);
        // After the restart the signal must come out as from the fresh converter, within 1e-6 at
        // every frame.
        for (size_t i = 0; i < frames; ++i) ASSERT_NEAR(played[i], expected[i], 1e-6f) << "frame " << i;

        // It carried sound now: only a reset starts it again.
        EXPECT_FALSE(reused.restartAfterSilence());
        reused.reset();
        reused.prepareForRender();
        const auto afresh = pull(reused, frames, signal);
        for (size_t i = 0; i < frames; ++i) ASSERT_NEAR(afresh[i], expected[i], 1e-6f) << "frame " << i;
    }
}

// Single-precision floats are resampled without wider samples between them: every output sample is
// the one the same stream through double-precision samples gives, prepared for render or not.
TEST(PCMConverter, FloatsResampledInSinglePrecisionMatchTheWayThroughDouble) {
    // Each pair is run with Float32 and Float64 samples, planar stereo, prepared and not, and the
    // two outputs must match exactly once the doubles are narrowed to float.
    const AudioFormatFlags split = kAudioFormatFlagIsNonInterleaved;
    const AudioFormatFlags f = kAudioFormatFlagsNativeFloatPacked | split;
    const double pairs[][2] = {{48000, 44100}, {22050, 44100}, {8000, 44100}, {44100, 96000}, {44100, 48000}};
    const size_t frames = 40000, chunk = 512;
    // Noise, then a loud sine: the resampler's rounding shows in both.
    std::vector<float> x = sine(frames, 44100, 997, 0.9);
    uint32_t state = 12345;
    // The first half becomes noise: int32(state) / 2^31 lies in [-1, 1), scaled to half of that.
    for (size_t i = 0; i < frames / 2; ++i) {
        state = state * 1664525u + 1013904223u;
        x[i] = float(int32_t(state) / 2147483648.0 * 0.5);
    }
    for (const auto& pair : pairs) {
        for (const bool prepared : {false, true}) {
            SCOPED_TRACE(testing::Message() << pair[0] << " -> " << pair[1] << (prepared ? ", prepared" : ""));
            // Planar stereo: channel 1 is channel 0 reversed.
            auto run = [&](uint32_t bits) {
                PCMConverter converter(pcm(pair[0], 2, bits, f), pcm(pair[1], 2, bits, f), chunk);
                EXPECT_TRUE(converter.resamples());
                if (prepared) converter.prepareForRender();
                // Capacity per call is the largest output of one chunk plus a 16-frame margin.
                const size_t bytes = bits / 8, outCapacity = converter.maximumOutputFrames(chunk) + 16;
                std::vector<unsigned char> in(2 * chunk * bytes), out(2 * outCapacity * bytes);
                std::vector<unsigned char> inListBytes(AudioBufferListSize(2)), outListBytes(AudioBufferListSize(2));
                auto* inList = reinterpret_cast<AudioBufferList*>(inListBytes.data());
                auto* outList = reinterpret_cast<AudioBufferList*>(outListBytes.data());
                inList->mNumberBuffers = outList->mNumberBuffers = 2;
                for (uint32_t c = 0; c < 2; ++c) {
                    inList->mBuffers[c] = AudioBuffer{1, uint32_t(chunk * bytes), in.data() + c * chunk * bytes};
                    outList->mBuffers[c] = AudioBuffer{1, uint32_t(outCapacity * bytes), out.data() + c * outCapacity * bytes};
                }
                std::vector<float> y[2];
                auto keep = [&](size_t n) {
                    for (uint32_t c = 0; c < 2; ++c)
                        for (size_t i = 0; i < n; ++i)
                            y[c].push_back(bits == 32 ? reinterpret_cast<const float*>(outList->mBuffers[c].mData)[i]
                                                      : float(reinterpret_cast<const double*>(outList->mBuffers[c].mData)[i]));
                };
                for (size_t at = 0; at < frames; at += chunk) {
                    const size_t n = std::min(chunk, frames - at);
                    for (size_t i = 0; i < n; ++i)
                        for (uint32_t c = 0; c < 2; ++c) {
                            // Channel 1 reads x backwards, so the two channels carry different
                            // signals.
                            const float v = x[c == 0 ? at + i : frames - 1 - at - i];
                            if (bits == 32) reinterpret_cast<float*>(inList->mBuffers[c].mData)[i] = v;
                            else reinterpret_cast<double*>(inList->mBuffers[c].mData)[i] = v;
                        }
                    keep(converter.convert(inList, n, outList, outCapacity));
                }
                // Flush until it returns zero so the tail the filter holds is also compared.
                for (size_t n; (n = converter.flush(outList, outCapacity)) > 0;) keep(n);
                return std::vector<std::vector<float>>{y[0], y[1]};
            };
            const auto single = run(32), wide = run(64);
            // The single run must be at least about as long as the rate ratio gives: 48000 into
            // 44100 Hz turns 40000 frames into 36750, so more than 36748.
            ASSERT_GT(single[0].size(), frames * pair[1] / pair[0] - 2);
            // Exact equality, so that every sample of the single-precision path matches the
            // double-precision one.
            EXPECT_EQ(single, wide);
        }
    }
}
