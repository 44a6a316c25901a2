// Compressed files through FFmpeg: a file is known by the bytes actually read, closed files hold few
// descriptors, too many open files is said as such, and reads after a seek match a decode from the
// start.
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/media/WrittenFiles.h"

#include "main/TestSupport.h"
#include "platform/support/AudioFileSamples.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cmath>
#include <random>
#include <thread>

using namespace platform;
using testsupport::bytesReadSoFar;
using testsupport::haveTool;
using testsupport::openDescriptors;
using testsupport::q;
using testsupport::readChannels;
using testsupport::run;
using testsupport::ScratchDir;

namespace {

using Channels = std::vector<std::vector<float>>;

// `frames` frames from `at` on (fewer at the end).
Channels readAt(AVAudioFile& file, AVAudioFramePosition at, AVAudioFrameCount frames) {
    auto buffer = AVAudioPCMBuffer::make(file.processingFormat(), frames);
    file.setFramePosition(at);
    file.read(*buffer);
    Channels out(file.processingFormat().channelCount());
    for (size_t c = 0; c < out.size(); ++c)
        out[c].assign(buffer->floatChannelData()[c], buffer->floatChannelData()[c] + buffer->frameLength());
    return out;
}

// `seconds` of a stereo tone at `hertz` (with white noise, when `noisy`), encoded by ffmpeg with
// `codec` (its arguments).
void encode(const std::filesystem::path& out, double seconds, int hertz, const std::string& codec, int rate = 44100,
            bool noisy = false) {
    const std::string length = ":d=" + std::to_string(seconds) + ":r=" + std::to_string(rate);
    const std::string source = noisy ? "-f lavfi -i anoisesrc=c=white:a=0.3:s=7" + length + " -f lavfi -i sine=f=" +
                                           std::to_string(hertz) + length + " -filter_complex amix=inputs=2:normalize=0"
                                     : "-f lavfi -i sine=f=" + std::to_string(hertz) + length;
    ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y " + source + " -ac 2 " + codec + " " + q(out)), 0);
}

// A long file cheaply: `piece` seconds encoded as encode() does, copied `copies` times into one
// stream without encoding again.
void encodeLong(const std::filesystem::path& out, double piece, int copies, int hertz, const std::string& codec, int rate) {
    const auto once = out.parent_path() / ("piece-" + out.filename().string());
    encode(once, piece, hertz, codec, rate, true);
    ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -stream_loop " + std::to_string(copies - 1) + " -i " + q(once) +
                  " -c copy " + q(out)),
              0);
}

// Files are reused by later opens only once they have not changed for two seconds.
void letSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

}  // namespace

// A link swapped between two files while they are opened through it: every open reads one of them
// whole, never one file with what was learned of the other; afterwards each reads as itself.
TEST(FFmpegReader, AFileIsKnownByTheBytesItReads) {
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ScratchDir dir;
    encode(dir / "a.mp3", 3, 440, "-c:a libmp3lame -b:a 128k");
    encode(dir / "b.mp3", 1.5, 660, "-c:a libmp3lame -b:a 128k");
    letSettle();
    const Channels a = readChannels(dir / "a.mp3"), b = readChannels(dir / "b.mp3");
    ASSERT_NE(a[0].size(), b[0].size());
    std::filesystem::create_symlink("a.mp3", dir / "link.mp3");

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (bool toB = true; !done; toB = !toB) {
            std::error_code ignored;
            std::filesystem::create_symlink(toB ? "b.mp3" : "a.mp3", dir / "next.mp3", ignored);
            std::filesystem::rename(dir / "next.mp3", dir / "link.mp3", ignored);
        }
    });
    int neither = 0, opened = 0;
    for (int i = 0; i < 150; ++i) {
        try {
            auto file = AVAudioFile::forReading(dir / "link.mp3");
            const Channels read = readAt(*file, 0, AVAudioFrameCount(file->length()));
            ++opened;
            if (read != a && read != b) ++neither;
        } catch (const NSErrorException&) {
            // The link may name nothing for a moment.
        }
    }
    done = true;
    swapper.join();
    EXPECT_GT(opened, 100);
    EXPECT_EQ(neither, 0);
    EXPECT_EQ(readChannels(dir / "a.mp3"), a);
    EXPECT_EQ(readChannels(dir / "b.mp3"), b);
}

// A file replaced by another of the same size with its modification time kept is another file: a
// later open reads the new bytes; an open of the old one goes on reading the old bytes, from the
// start too.
TEST(FFmpegReader, AFileMovedOverAnotherOfTheSameSizeReadsAsItself) {
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    for (const auto& [extension, codec] : {std::pair{".mp3", "-c:a libmp3lame -b:a 128k"}, std::pair{".m4a", "-c:a aac -b:a 128k"}}) {
        SCOPED_TRACE(extension);
        ScratchDir dir;
        const auto a = dir / (std::string("a") + extension), b = dir / (std::string("b") + extension);
        encode(a, 3, 440, codec);
        encode(b, 3, 880, codec);
        if (std::string(extension) == ".mp3") ASSERT_EQ(std::filesystem::file_size(a), std::filesystem::file_size(b));
        ASSERT_EQ(run("touch -r " + q(a) + " " + q(b)), 0);
        letSettle();
        const Channels first = readChannels(a), second = readChannels(b);
        ASSERT_NE(first, second);
        auto old = AVAudioFile::forReading(a);
        EXPECT_EQ(readAt(*old, 44100, 4096)[0], std::vector<float>(first[0].begin() + 44100, first[0].begin() + 44100 + 4096));
        ASSERT_EQ(run("mv " + q(b) + " " + q(a)), 0);
        EXPECT_EQ(readChannels(a), second);
        EXPECT_EQ(readAt(*old, 0, AVAudioFrameCount(old->length())), first);
        old->close();
        EXPECT_EQ(readChannels(a), second);
    }
}

// Closed files leave at most four demuxers behind, each with its file open: opening and closing
// many distinct files does not run the process out of descriptors.
TEST(FFmpegReader, ClosedFilesHoldAHandfulOfDescriptors) {
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ScratchDir dir;
    encode(dir / "0.m4a", 0.2, 440, "-c:a aac -b:a 64k");
    constexpr int kFiles = 300;
    for (int i = 1; i < kFiles; ++i)
        std::filesystem::copy_file(dir / "0.m4a", dir / (std::to_string(i) + ".m4a"));
    letSettle();
    const size_t before = openDescriptors();
    for (int i = 0; i < kFiles; ++i) {
        auto file = AVAudioFile::forReading(dir / (std::to_string(i) + ".m4a"));
        readAt(*file, 0, 1024);
        file->close();
    }
    EXPECT_LE(openDescriptors(), before + 8);  // the four demuxers, and room for a log file opened meanwhile
    for (int i = 0; i < 100; ++i) {
        auto file = AVAudioFile::forReading(dir / (std::to_string(i) + ".m4a"));
        EXPECT_EQ(readAt(*file, 0, 1024)[0].size(), 1024u);
    }
}

// With every descriptor taken, a compressed file cannot be read, and the error says why (not that
// FFmpeg cannot be loaded, whether it was loaded already or not); once descriptors are free again,
// the same file opens.
TEST(FFmpegReader, TooManyOpenFilesIsSaidAndPasses) {
    if (testsupport::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ScratchDir dir;
    encode(dir / "a.mp3", 1, 440, "-c:a libmp3lame -b:a 128k");
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Twice: the first time FFmpeg is not loaded yet (when this test runs on its own), then it is.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        rlimit lower = limit;
        lower.rlim_cur = std::min<rlim_t>(limit.rlim_cur, openDescriptors() + 16);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
        // Files let go of earlier give their descriptors back first (an open out of descriptors
        // waits for those on their way to a closer).
        ASSERT_TRUE(testsupport::spinUntil([] { return AVAudioFile::closingCount() == 0; }, 10));
        std::vector<int> taken;
        for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
        std::string message;
        int code = 0;
        try {
            AVAudioFile::forReading(dir / "a.mp3");
        } catch (const NSErrorException& e) {
            message = e.error().localizedDescription;
            code = int(e.error().code);
        }
        for (int fd : taken) ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        EXPECT_EQ(code, EMFILE) << message;
        EXPECT_NE(message.find("too many files are open"), std::string::npos) << message;
        EXPECT_EQ(message.find("which cannot be loaded"), std::string::npos) << message;
        auto file = AVAudioFile::forReading(dir / "a.mp3");
        EXPECT_EQ(file->length(), 44100);
    }
}

// Reads after seeks to random frames, forward and back, against a decode from the start: the same
// bits for every codec, Opus included (its decoder runs over a second before the frame sought).
// AAC's noise-substituted bands are noise drawn from a random state that runs through every frame
// from the start: after a seek they are another draw of that noise, at the same level, and the
// rest is exact; there the read must have the decode's level and differ from it by less than it
// would from another stretch of the file.
TEST(FFmpegReader, SeeksLandOnTheFramesOfADecodeFromTheStart) {
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        std::string name;
        std::string codec;
        int rate;
        bool exact;
    };
    const std::vector<Case> cases = {
        {"a.mp3", "-c:a libmp3lame -b:a 128k", 44100, true},
        {"a.m4a", "-c:a aac -b:a 128k -aac_pns 0", 44100, true},
        {"pns.m4a", "-c:a aac -b:a 96k -aac_pns 1", 44100, false},
        {"a.flac", "-c:a flac", 44100, true},
        {"alac.m4a", "-c:a alac", 44100, true},
        {"a.ogg", "-c:a libvorbis", 44100, true},
        {"a.webm", "-c:a libopus", 48000, true},
    };
    ScratchDir dir;
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        encode(dir / c.name, 10, 440, c.codec, c.rate, true);
        const Channels whole = readChannels(dir / c.name);
        auto file = AVAudioFile::forReading(dir / c.name);
        const auto length = AVAudioFramePosition(whole[0].size());
        int differing = 0;
        for (int i = 0; i < 300; ++i) {
            const AVAudioFramePosition at = std::uniform_int_distribution<AVAudioFramePosition>(0, length - 2000)(random);
            const Channels read = readAt(*file, at, 2000);
            double level = 0, wholeLevel = 0, difference = 0;
            for (size_t ch = 0; ch < whole.size(); ++ch)
                for (size_t k = 0; k < read[ch].size(); ++k) {
                    const double x = read[ch][k], y = whole[ch][size_t(at) + k];
                    level += x * x;
                    wholeLevel += y * y;
                    difference += (x - y) * (x - y);
                }
            differing += difference > 0;
            if (!c.exact) {
                ASSERT_NEAR(10 * std::log10(level / wholeLevel), 0, 1) << "at " << at;
                ASSERT_LT(difference, wholeLevel) << "at " << at;
            }
        }
        if (c.exact) EXPECT_EQ(differing, 0);
    }
}

// Files several minutes long: a read after a seek into the middle matches a sequential read from
// the start (for Ogg Vorbis, libvorbis's decode as well), and the seek reads the file near its
// target only (Matroska and WebM through their cues, Ogg by its pages),
// not from its start; the first open of an MP4 reads its sample table, not every packet. The files
// are ten seconds encoded once, then copied into one stream without encoding again.
TEST(FFmpegReader, LongFilesSeekExactlyReadingOnlyNearTheirTarget) {
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    if (!bytesReadSoFar()) GTEST_SKIP() << "the process's read count is not available";
    const auto bytesRead = [] { return *bytesReadSoFar(); };
    struct Case {
        std::string name;
        std::string codec;
        int rate;
        bool openReadsLittle;
        bool soxDecodes = false;  // libvorbis through sox, the reference for Ogg Vorbis
    };
    const std::vector<Case> cases = {
        {"opus.webm", "-c:a libopus", 48000, false},
        {"aac.mka", "-c:a aac -b:a 128k -aac_pns 0", 44100, false},
        {"aac.m4a", "-c:a aac -b:a 128k -aac_pns 0", 44100, true},
        {"a.mp3", "-c:a libmp3lame -b:a 128k", 44100, false},
        // Copied pieces leave page granules that disagree with the samples the packets decode to.
        {"vorbis.ogg", "-c:a libvorbis", 44100, false, true},
        {"opus.ogg", "-c:a libopus", 48000, false},
    };
    constexpr int kCopies = 36;  // six minutes
    constexpr AVAudioFrameCount kWindow = 2000;
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        encodeLong(path, 10, kCopies, 440, c.codec, c.rate);
        const auto size = std::filesystem::file_size(path);
        const uint64_t beforeOpen = bytesRead();
        auto file = AVAudioFile::forReading(path);
        if (c.openReadsLittle) EXPECT_LT(bytesRead() - beforeOpen, size / 10) << "the first open";
        const AVAudioFramePosition length = file->length();
        ASSERT_GT(length, AVAudioFramePosition(kCopies - 1) * 10 * c.rate);
        // Seek targets from a third of the way on, visited out of order.
        std::vector<AVAudioFramePosition> targets;
        for (double at : {0.71, 0.35, 0.93, 0.52, 0.38})
            targets.push_back(AVAudioFramePosition(at * double(length)));
        std::vector<Channels> seekReads;
        for (AVAudioFramePosition at : targets) {
            const uint64_t before = bytesRead();
            seekReads.push_back(readAt(*file, at, kWindow));
            EXPECT_LT(bytesRead() - before, size / 20) << "seek to " << at;
        }
        // The same windows out of one read from the start, which matches the reference decoder.
        const bool bySox = c.soxDecodes && haveTool("sox");
        if (bySox) {
            ASSERT_EQ(run("sox " + q(path) + " -t f32 " + q(dir / "reference.f32")), 0);
        }
        std::ifstream reference(dir / "reference.f32", std::ios::binary);
        std::vector<float> referenceChunk;
        double worst = 0;
        auto sequential = AVAudioFile::forReading(path);
        auto buffer = AVAudioPCMBuffer::make(sequential->processingFormat(), 1 << 16);
        AVAudioFramePosition position = 0;
        std::vector<Channels> expected(targets.size(), Channels(2));
        while (position < length) {
            sequential->read(*buffer);
            const AVAudioFramePosition got = buffer->frameLength();
            ASSERT_GT(got, 0);
            if (bySox) {
                referenceChunk.resize(size_t(got) * 2);
                ASSERT_TRUE(reference.read(reinterpret_cast<char*>(referenceChunk.data()), std::streamsize(referenceChunk.size() * sizeof(float))))
                    << "the reference ends before frame " << position + got;
                for (AVAudioFramePosition f = 0; f < got; ++f)
                    for (size_t ch = 0; ch < 2; ++ch)
                        worst = std::max(worst, double(std::fabs(buffer->floatChannelData()[ch][f] - referenceChunk[size_t(f) * 2 + ch])));
            }
            for (size_t i = 0; i < targets.size(); ++i)
                for (size_t ch = 0; ch < 2; ++ch)
                    for (AVAudioFramePosition f = std::max(position, targets[i]);
                         f < std::min(position + got, targets[i] + AVAudioFramePosition(kWindow)); ++f)
                        expected[i][ch].push_back(buffer->floatChannelData()[ch][f - position]);
            position += got;
        }
        if (bySox) {
            EXPECT_EQ(reference.peek(), std::char_traits<char>::eof()) << "the reference is longer";
            // FFmpeg's Vorbis decoder rounds otherwise than libvorbis, by a few steps of 16 bits.
            EXPECT_LT(worst, 1e-4);
        }
        for (size_t i = 0; i < targets.size(); ++i) EXPECT_TRUE(seekReads[i] == expected[i]) << "seek to " << targets[i];
    }
}

// A chained Ogg file (one stream after another, each with its own headers, as recorded streams
// are cut) reads as its first stream, exactly: the next ones are neither decoded with the first's
// set-up nor counted in its length.
TEST(FFmpegReader, AChainedOggFileReadsAsItsFirstStream) {
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ScratchDir dir;
    for (const auto& [codec, rate] : {std::pair<std::string, int>{"-c:a libvorbis", 44100}, {"-c:a libopus", 48000}}) {
        SCOPED_TRACE(codec);
        const auto first = dir / "first.ogg", second = dir / "second.ogg", chained = dir / "chained.ogg";
        encode(first, 3, 440, codec, rate, true);
        encode(second, 2, 660, codec, rate);
        ASSERT_EQ(run("cat " + q(first) + " " + q(second) + " > " + q(chained)), 0);
        const Channels alone = readChannels(first);
        ASSERT_EQ(alone[0].size(), size_t(3 * rate));
        EXPECT_TRUE(readChannels(chained) == alone);
        auto file = AVAudioFile::forReading(chained);
        EXPECT_EQ(file->length(), AVAudioFramePosition(alone[0].size()));
        const Channels tail = readAt(*file, 2 * rate, 4000);
        for (size_t ch = 0; ch < 2; ++ch)
            EXPECT_TRUE(std::equal(tail[ch].begin(), tail[ch].end(), alone[ch].begin() + 2 * rate)) << "channel " << ch;
    }
}

// A file this process wrote and closed (an import's copy) is known at once: its next open, the
// first play's, reads little of it rather than every packet again, while one just written by
// another program is read whole again until it settles. Changed afterwards, appended to or written
// over in place, it is another file: read anew, and right (as a fresh copy of the same bytes reads).
TEST(FFmpegReader, AFileWrittenHereIsKnownAtOnceUntilItChanges) {
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    if (!bytesReadSoFar()) GTEST_SKIP() << "the process's read count is not available";
    const auto bytesRead = [] { return *bytesReadSoFar(); };
    enum class Change { appended, overwrittenInPlace, writtenAnew };
    struct Case {
        std::string name;
        std::string codec;
        int rate;
        Change change;
        int otherCopies;  // the length of what the change writes, in 10 s pieces
    };
    const std::vector<Case> cases = {
        {"a.mp3", "-c:a libmp3lame -b:a 128k", 44100, Change::appended, 3},
        {"b.mp3", "-c:a libmp3lame -b:a 128k", 44100, Change::overwrittenInPlace, 36},  // the same size
        {"vorbis.ogg", "-c:a libvorbis", 44100, Change::writtenAnew, 30},
        {"opus.ogg", "-c:a libopus", 48000, Change::writtenAnew, 30},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = dir / ("made-" + c.name), other = dir / ("other-" + c.name), path = dir / c.name;
        encodeLong(made, 10, 36, 440, c.codec, c.rate);  // six minutes
        encodeLong(other, 10, c.otherCopies, 660, c.codec, c.rate);
        const auto size = std::filesystem::file_size(made);

        // Just written by another program (its time stamps ahead of the clock, so that it counts as
        // just written however slow the machine): every open reads it whole.
        ASSERT_EQ(run("cp " + q(made) + " " + q(path) + " && touch -d '+1 hour' " + q(path)), 0);
        auto held = AVAudioFile::forReading(path);
        uint64_t before = bytesRead();
        EXPECT_EQ(AVAudioFile::forReading(path)->length(), held->length());
        EXPECT_GT(bytesRead() - before, size / 2) << "a second open of a file another program just wrote";
        std::filesystem::remove(path);

        // Written here: the next open reads little.
        std::filesystem::copy_file(made, path);
        noteWrittenHere(path);
        held = AVAudioFile::forReading(path);
        const Channels written = readAt(*held, 0, AVAudioFrameCount(held->length()));
        before = bytesRead();
        auto again = AVAudioFile::forReading(path);
        EXPECT_LT(bytesRead() - before, size / 10) << "a second open of a file written here";
        EXPECT_TRUE(readAt(*again, 0, AVAudioFrameCount(again->length())) == written);

        // A change comes after the write's time-stamp tick, as a user's edit does (a whole second
        // where the file system keeps no fractions).
        const auto writtenAt = std::filesystem::last_write_time(path).time_since_epoch();
        const bool wholeSeconds = writtenAt % std::chrono::seconds(1) == writtenAt.zero();
        std::this_thread::sleep_for(std::chrono::milliseconds(wholeSeconds ? 1100 : 50));
        const std::string bytes = testsupport::readFile(other);
        if (c.change == Change::overwrittenInPlace) {
            ASSERT_EQ(bytes.size(), size);
        }
        {
            std::ofstream out(path, c.change == Change::appended             ? std::ios::binary | std::ios::app
                                    : c.change == Change::overwrittenInPlace ? std::ios::binary | std::ios::in | std::ios::out
                                                                             : std::ios::binary | std::ios::trunc);
            ASSERT_TRUE(out.write(bytes.data(), std::streamsize(bytes.size())).flush());
        }
        ASSERT_EQ(run("cp " + q(path) + " " + q(dir / ("copy-" + c.name))), 0);
        const Channels expected = readChannels(dir / ("copy-" + c.name));
        before = bytesRead();
        auto changed = AVAudioFile::forReading(path);
        EXPECT_GT(bytesRead() - before, std::min<uint64_t>(size, bytes.size()) / 2) << "the changed file is read anew";
        EXPECT_EQ(changed->length(), AVAudioFramePosition(expected[0].size()));
        EXPECT_TRUE(readAt(*changed, 0, AVAudioFrameCount(changed->length())) == expected);
        EXPECT_FALSE(expected == written);
        held.reset();
        again.reset();
        changed.reset();
        std::filesystem::remove(path);
    }
}
