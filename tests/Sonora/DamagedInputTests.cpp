// Damaged and unusual files through sonora-tool, each in a child process of its own: a clear error
// or exactly the frames the file holds, never a crash, and memory and disk bounded by what the file
// really holds rather than by what it claims.
#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using testsupport::haveTool;
using testsupport::midiFile;
using testsupport::q;
using testsupport::readFile;
using testsupport::run;
using testsupport::ScratchDir;
using testsupport::toolPath;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Set when built with AddressSanitizer; every peak-memory expectation below is skipped then.
constexpr bool kSanitized = true;  // shadow memory and quarantine count in the peak
#else
constexpr bool kSanitized = false;
#endif
// Ceiling, in megabytes, on each child's peak resident memory as measured by runTool.
constexpr long kPeakMegabytes = 200;
// The file-size limit of the tools that read huge claims: a safety net for the disk.
constexpr rlim_t kFileSizeLimit = 200u << 20;

// Outcome of one child process: its exit status or ending signal, its peak memory, and all the
// text it wrote to stdout and stderr.
struct Child {
    // It also stays -1 when fork or wait4 fails, because the fields are filled only after a
    // successful wait4.
    int status = -1;  // exit status; -1 when killed by a signal
    int signal = 0;
    // Peak resident memory of the child, in whole megabytes.
    long peakMegabytes = 0;
    std::string out, err;
};

// Runs a tool with its arguments; stdout and stderr go to files in `dir`, and no file it writes may
// pass `fileSizeLimit` bytes (a tool that meant to write more is killed).
Child runTool(const ScratchDir& dir, const std::vector<std::string>& args, rlim_t fileSizeLimit = RLIM_INFINITY) {
    // Both files live in the scratch folder and each run truncates them, so later calls in one
    // test overwrite earlier output.
    const fs::path outPath = dir / "child.out", errPath = dir / "child.err";
    // args[0] names the tool and is resolved to its full path; the other arguments pass unchanged,
    // so args must not be empty.
    std::vector<std::string> argv{toolPath(args[0]).string()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    // The char* array points into argv, which lives until after the exec; execv needs the trailing
    // null pointer.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    // Computed before fork, so the child only sets the environment, the limit and the descriptors,
    // then execs.
    const std::string state = (dir / "state").string();
    const pid_t pid = fork();
    if (pid == 0) {
        // The tool logs into the scratch folder.
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        // Soft and hard limits are equal, so an unprivileged tool cannot raise its own limit.
        // RLIM_INFINITY leaves writes unlimited; otherwise a write past the limit raises SIGXFSZ,
        // and if that signal is ignored the write fails with EFBIG, "File too large".
        const rlimit fileSize{fileSizeLimit, fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &fileSize);
        // Opened after setrlimit, so the tool's own stdout and stderr files are held to the same
        // limit.
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    Child child;
    int status = 0;
    rusage usage{};
    // wait4 blocks until this child ends and reports its resource usage; when fork returned -1 the
    // Child keeps its defaults and only the files are read.
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        // A normal exit fills status and leaves signal 0; a signal fills signal and leaves status
        // at -1, so callers can check each field alone.
        if (WIFEXITED(status)) child.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) child.signal = WTERMSIG(status);
        // ru_maxrss is in kilobytes on Linux, and the division rounds down; e.g. 204,800 KB gives
        // 200.
        child.peakMegabytes = usage.ru_maxrss / 1024;
    }
    // Read only after the child has ended, so the text is complete.
    child.out = readFile(outPath);
    child.err = readFile(errPath);
    return child;
}

// Writes a 32-bit value over four existing bytes at `at`, least significant byte first unless
// bigEndian; e.g. 0x01020304 becomes 04 03 02 01, or 01 02 03 04 big-endian. The caller must keep
// at + 4 within the string.
void put32(std::string& bytes, size_t at, uint32_t value, bool bigEndian = false) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = char(value >> (bigEndian ? 24 - 8 * i : 8 * i));
}
// Little-endian 16-bit counterpart for WAV header fields; e.g. 1024 becomes 00 04.
void put16(std::string& bytes, size_t at, uint16_t value) {
    bytes[at] = char(value & 0xFF);
    bytes[at + 1] = char(value >> 8);
}

// Makes `path` with a shell command, then changes its bytes.
void made(const std::string& command, const fs::path& path, const std::function<void(std::string&)>& change) {
    // ASSERT returns only from made. After a failing command or an empty file the change is not
    // applied, so the caller must check HasFatalFailure.
    ASSERT_EQ(run(command), 0) << command;
    std::string bytes = readFile(path);
    ASSERT_FALSE(bytes.empty());
    // A null change keeps the generated bytes as they are, as the channel-count cases use.
    if (change) change(bytes);
    writeFile(path, bytes);
}

// Half a second of a 440 Hz sine through sox, with rate, channels and bits set by `format`; at
// 8000 Hz that is 4000 frames.
std::string sox(const fs::path& p, const std::string& format) {
    return "sox -n " + format + " " + q(p) + " synth 0.5 sine 440";
}
// Half a second of 440 Hz stereo at 44100 Hz from FFmpeg's lavfi source, 22050 frames, encoded
// with the given codec options. -nostdin and -y keep FFmpeg from reading input or stopping at an
// existing file.
std::string ffmpeg(const fs::path& p, const std::string& codec) {
    return "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 -ac 2 " +
           codec + " " + q(p);
}

// either accepts a refusal or an opening; refused requires `info` to fail; opens requires it to
// succeed.
enum class Expect { either, refused, opens };

// One damaged-file case: a label for SCOPED_TRACE, the file name inside the scratch folder, the
// function that writes it there, and the required outcome.
struct Damaged {
    std::string name, file;
    std::function<void(const fs::path&)> make;
    Expect expect;
    // 44100 is twice the 22050 frames of the half-second 44.1 kHz sources; the 8000 Hz cases hold
    // exactly 4000, and refused cases use 0.
    int64_t mostFrames;  // a file that opens holds at most this many frames
};

// Built once on first use; the function-local static keeps the cases and their lambdas alive for
// every test.
const std::vector<Damaged>& damagedFiles() {
    static const std::vector<Damaged> cases = {
        // The packet size of the description (byte 39) no longer matches the samples.
        {"24-bit CAF, bytes per packet 16", "a.caf",
         [](const fs::path& p) { made(ffmpeg(p, "-c:a pcm_s24le"), p, [](std::string& b) { b[39] = 0x10; }); },
         Expect::either, 44100},
        {"16-bit CAF, bytes per packet 5", "b.caf",
         [](const fs::path& p) { made(sox(p, "-r 44100 -c 2 -b 16"), p, [](std::string& b) { b[39] = 0x05; }); },
         Expect::either, 44100},
        {"RF64 tagged MS-ADPCM, block align 62", "c.wav",
         [](const fs::path& p) {
             // RF64 output is forced. The format tag lies 8 bytes after the fmt chunk id and block
             // align lies 20 bytes after it, past the 4-byte id and the 4-byte size.
             made(ffmpeg(p, "-c:a pcm_s16le -rf64 always"), p, [](std::string& b) {
                 const size_t fmt = b.find("fmt ");
                 ASSERT_NE(fmt, std::string::npos);
                 put16(b, fmt + 8, 2);    // format tag
                 put16(b, fmt + 20, 62);  // block align
             });
         },
         Expect::either, 44100},
        // The first time-to-sample delta claims a gap of 13.5 hours of silence.
        {"M4A with a huge first sample delta", "d.m4a",
         [](const fs::path& p) {
             made(ffmpeg(p, "-c:a aac -b:a 64k"), p, [](std::string& b) {
                 // find returns the box type, which follows the 4-byte box size. After the type
                 // come 4 bytes of version and flags, then the entry count and the first entry's
                 // sample count, so +16 is the first sample delta. It is written big-endian, as
                 // MP4 fields are.
                 const size_t stts = b.find("stts");
                 ASSERT_NE(stts, std::string::npos);
                 put32(b, stts + 16, 0x7FFF0400, true);
             });
         },
         Expect::either, 44100},
        {"WAV at 2147483647 Hz", "e.wav",
         [](const fs::path& p) { made(sox(p, "-r 8000 -c 1 -b 16"), p, [](std::string& b) { put32(b, 24, 0x7FFFFFFF); }); },
         Expect::refused, 0},
        {"WAV at 3 Hz", "f.wav",
         [](const fs::path& p) { made(sox(p, "-r 8000 -c 1 -b 16"), p, [](std::string& b) { put32(b, 24, 3); }); },
         Expect::opens, 4000},
        {"22 KB WAV claiming 1024 channels", "g.wav",
         [](const fs::path& p) { made(sox(p, "-r 22050 -c 1 -b 16"), p, [](std::string& b) { put16(b, 22, 1024); }); },
         Expect::refused, 0},
        {"WAV whose RIFF tag is damaged", "h.wav",
         [](const fs::path& p) { made(sox(p, "-r 44100 -c 2 -b 16"), p, [](std::string& b) { b[3] = 'X'; }); },
         Expect::refused, 0},
        // Damaged RIFF tag over samples whose bytes resemble AMR frames: FFmpeg's guess is weak.
        {"WAV without its RIFF tag, AMR-like content", "k.wav",
         [](const fs::path& p) {
             // 88,200 two-byte pairs make 176,400 bytes: 44100 stereo 16-bit frames, one second.
             std::string data;
             for (int i = 0; i < 88200; ++i) data += std::string("\x04\0", 2);
             // Resized to the canonical 44-byte header with zero fill and written before made,
             // which needs the file to exist; made, run with the no-op command true, only rewrites
             // the bytes.
             std::string header = "XIFF    WAVEfmt ";
             header.resize(44);
             writeFile(p, header + data);
             made("true", p, [&](std::string& b) {
                 // Canonical WAV offsets: RIFF size (36 header bytes plus data), fmt size 16, PCM
                 // tag 1, 2 channels, 44100 Hz, byte rate 176,400, block align 4, 16 bits, then
                 // the data chunk id and size. Only the damaged RIFF tag is off.
                 put32(b, 4, uint32_t(36 + data.size()));
                 put32(b, 16, 16);
                 put16(b, 20, 1);
                 put16(b, 22, 2);
                 put32(b, 24, 44100);
                 put32(b, 28, 44100 * 4);
                 put16(b, 32, 4);
                 put16(b, 34, 16);
                 b.replace(36, 4, "data");
                 put32(b, 40, uint32_t(data.size()));
             });
         },
         Expect::refused, 0},
        {"65 channels", "i.wav", [](const fs::path& p) { made(sox(p, "-r 8000 -c 65 -b 16"), p, nullptr); },
         Expect::opens, 4000},
        {"100 channels", "j.wav", [](const fs::path& p) { made(sox(p, "-r 8000 -c 100 -b 16"), p, nullptr); },
         Expect::opens, 4000},
    };
    return cases;
}

// A "name: N" line of `sonora-tool info`; -1 when there is none.
int64_t field(const std::string& info, const std::string& name) {
    // A name matches only after a newline, so a field on the very first line is not found. The
    // number starts name.size() + 3 characters on, past the newline, colon and space; e.g.
    // "\nlength: 22050" gives 22050. stoll throws if no digits follow.
    const auto at = info.find("\n" + name + ": ");
    return at == std::string::npos ? -1 : std::stoll(info.substr(at + name.size() + 3));
}

// Tests that need a SoundFont skip when this file is absent.
const char* const kSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// Given an explicit length of 8 so the leading zero byte is kept instead of ending the literal.
const std::string kNote("\0\x90\x3C\x40\x60\x80\x3C\x40", 8);

}  // namespace

TEST(DamagedInput, EachFileIsRefusedClearlyOrReadsTheFramesItHolds) {
    if (!haveTool("sox") || !haveTool("ffmpeg")) GTEST_SKIP() << "sox or ffmpeg missing";
    for (const Damaged& c : damagedFiles()) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path file = dir / c.file;
        // A fatal failure while making a case ends the test, so the tools never run on a half-made
        // file.
        c.make(file);
        if (testing::Test::HasFatalFailure()) return;

        // All three tools run on every case, even one that info refuses, so each must survive the
        // file on its own.
        const Child info = runTool(dir, {"sonora-tool", "info", file.string()});
        const Child dump = runTool(dir, {"sonora-tool", "dump", file.string(), (dir / "dump.raw").string()});
        const Child mix = runTool(dir, {"sonora-tool", "mix", (dir / "mix.wav").string(), "--clip", file.string() + "@0"});
        for (const Child* child : {&info, &dump, &mix}) {
            EXPECT_EQ(child->signal, 0) << child->err;
            // Only 0 and 1 pass; 127 from a failed exec or a -1 from a signal fails here.
            EXPECT_TRUE(child->status == 0 || child->status == 1) << child->status << " " << child->err;
            if (child->status == 1) {
                // rfind at position 0 checks that the message starts with the tool's prefix.
                EXPECT_EQ(child->err.rfind("sonora-tool: ", 0), 0u) << child->err;
            }
            if (!kSanitized) {
                EXPECT_LT(child->peakMegabytes, kPeakMegabytes) << child->err;
            }
        }
        // A refused file must not be a case that is required to open, and dump must refuse it too.
        if (info.status != 0) {
            EXPECT_NE(c.expect, Expect::opens) << info.err;
            EXPECT_NE(dump.status, 0);
            continue;
        }
        EXPECT_NE(c.expect, Expect::refused) << info.out;
        // length is in frames; field gives -1 for a missing line, which the next assertions catch.
        const int64_t length = field(info.out, "length");
        const int64_t channels = field(info.out, "channels");
        ASSERT_GE(length, 0) << info.out;
        ASSERT_GT(channels, 0) << info.out;
        EXPECT_LE(length, c.mostFrames);
        // Exactly the promised frames come out, and the mix takes them.
        EXPECT_EQ(dump.status, 0) << dump.err;
        // dump writes 4-byte floats, so its size is frames × channels × 4; e.g. 4000 mono frames
        // give 16,000 bytes.
        EXPECT_EQ(int64_t(readFile(dir / "dump.raw").size()), length * channels * 4);
        EXPECT_EQ(mix.status, 0) << mix.err;
    }
}

TEST(DamagedInput, ShortMutationRunSurvivesEveryCase) {
    if (!haveTool("sox") || !haveTool("ffmpeg")) GTEST_SKIP() << "sox or ffmpeg missing";
    ScratchDir dir;
    // The fixed seed makes the 360 mutated cases the same on every run; the first argument is a
    // folder inside the scratch directory.
    const Child mutate = runTool(dir, {"sonora-mutate", (dir / "cases").string(), "--cases", "360", "--seed", "1"});
    EXPECT_EQ(mutate.signal, 0);
    EXPECT_EQ(mutate.status, 0) << mutate.out << mutate.err;
    // Status 0 is not enough on its own: the summary must report 360 cases with none failed.
    EXPECT_NE(mutate.out.find("360 cases, 0 failed"), std::string::npos) << mutate.out << mutate.err;
}

TEST(DamagedInput, ConvertingOntoAFolderFailsAndKeepsIt) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox missing";
    ScratchDir dir;
    ASSERT_EQ(run(sox(dir / "in.wav", "-r 44100 -c 2 -b 16")), 0);
    for (const char* name : {"out.wav", "out.caf", "out.m4a"}) {
        SCOPED_TRACE(name);
        // A folder holding a file stands where the output would go; convert must fail with status
        // 1 and leave both as they were.
        fs::create_directories(dir / name);
        writeFile(dir / name / "keep.txt", "mine");
        const Child convert = runTool(dir, {"sonora-tool", "convert", (dir / "in.wav").string(), (dir / name).string()});
        EXPECT_EQ(convert.status, 1) << convert.err;
        EXPECT_TRUE(fs::is_directory(dir / name));
        EXPECT_EQ(readFile(dir / name / "keep.txt"), "mine");
    }
}

TEST(DamagedInput, AThousandSoundingTracksShareOneSampler) {
    if (!fs::exists(kSoundFont)) GTEST_SKIP() << "no SoundFont";
    ScratchDir dir;
    // 999 tracks after the conductor, each sounding one note of its own on a channel of its own:
    // note 36 + t % 64 on channel t % 16, for 0x60 ticks (a fifth of a beat: 4410 frames at 120 BPM).
    std::vector<std::string> tracks(1000);
    // tracks[0] stays empty as the conductor track, so tracks 1 to 999 each carry one note; the
    // highest note is 36 + 63 = 99, which fits in a char.
    for (size_t t = 1; t < tracks.size(); ++t) {
        const char channel = char(t % 16), note = char(36 + t % 64);
        tracks[t] = std::string{'\0', char(0x90 | channel), note, '\x40', '\x60', char(0x80 | channel), note, '\x40'};
    }
    writeFile(dir / "many.mid", midiFile(tracks));
    // The 200 MiB file-size limit guards the disk if the render or the trace grows without bound.
    const Child sequence = runTool(dir,
                                   {"sonora-tool", "sequence", (dir / "many.mid").string(), (dir / "many.wav").string(),
                                    "--soundfont", kSoundFont, "--trace", (dir / "many.txt").string()},
                                   kFileSizeLimit);
    EXPECT_EQ(sequence.signal, 0);
    EXPECT_EQ(sequence.status, 0) << sequence.err;
    EXPECT_EQ(sequence.err, "");
    // The first output line starts with the track count, 999.
    EXPECT_EQ(sequence.out.rfind("tracks 999 ", 0), 0u) << sequence.out;
    // A synthesizer per track took 1.2 GB here.
    if (!kSanitized) {
        EXPECT_LT(sequence.peakMegabytes, kPeakMegabytes);
    }
    // Every track's note-on and note-off, at their frames, each named with its own track.
    std::vector<std::string> expected;
    // Each expected line is track, frame, status byte, note and velocity in hex; for t = 17 they
    // are "17 0 91 35 40" and "17 4410 81 35 40".
    for (size_t t = 1; t < tracks.size(); ++t) {
        char line[64];
        std::snprintf(line, sizeof line, "%zu 0 %02zX %02zX 40", t, 0x90 | t % 16, 36 + t % 64);
        expected.push_back(line);
        std::snprintf(line, sizeof line, "%zu 4410 %02zX %02zX 40", t, 0x80 | t % 16, 36 + t % 64);
        expected.push_back(line);
    }
    std::vector<std::string> traced = testsupport::lines(readFile(dir / "many.txt"));
    // Both lists are sorted because only the set of lines is checked, not the order in which
    // tracks were traced.
    std::sort(expected.begin(), expected.end());
    std::sort(traced.begin(), traced.end());
    EXPECT_TRUE(traced == expected) << traced.size() << " lines, " << expected.size() << " expected";
    const Child info = runTool(dir, {"sonora-tool", "info", (dir / "many.wav").string()});
    // 4410 frames of notes plus two seconds: 92,610 frames in all.
    EXPECT_EQ(field(info.out, "length"), 2 * 44100 + 4410) << info.out;
    ASSERT_EQ(runTool(dir, {"sonora-tool", "dump", (dir / "many.wav").string(), (dir / "many.f32").string()}).status, 0);
    const std::vector<float> samples = testsupport::readFloats(dir / "many.f32");
    // The empty check keeps max_element off an empty vector; a peak above 0.01 shows the notes
    // sounded.
    EXPECT_GT(samples.empty() ? 0.0f : *std::max_element(samples.begin(), samples.end()), 0.01f);
}

TEST(DamagedInput, AWritePastTheFileSizeLimitFailsAndLeavesNoPartialFile) {
    if (!fs::exists(kSoundFont) || !haveTool("sox")) GTEST_SKIP() << "no SoundFont or sox";
    ScratchDir dir;
    // Four minutes of notes, one a beat, and ten seconds of sound: each output passes 1 MiB.
    std::string notes;
    for (int i = 0; i < 480; ++i) notes += std::string("\0\x90\x3C\x40\x83\x60\x80\x3C\x40", 9);
    writeFile(dir / "long.mid", midiFile({"", notes}));
    const std::string in = (dir / "in.wav").string();
    // The 10 s input alone is 44100 × 2 channels × 2 bytes × 10 = 1,764,000 bytes, so even a
    // 16-bit copy of it passes 1 MiB.
    ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 " + q(in) + " synth 10 sine 440"), 0);
    const std::string mid = (dir / "long.mid").string();
    const std::string out = (dir / "out.wav").string();
    // Every command writes the same out path, so each must leave it absent for the next command's
    // check to hold.
    const std::vector<std::vector<std::string>> commands = {
        {"sonora-tool", "sequence", mid, out, "--soundfont", kSoundFont},
        {"sonora-tool", "midiplayer", mid, out, "--soundfont", kSoundFont},
        {"sonora-tool", "sampler-render", out, "--seconds", "10", "--soundfont", kSoundFont, "--note", "60"},
        {"sonora-tool", "mix", out, "--float", "--clip", in + "@0"},
        {"sonora-tool", "fx", "fader", in, out},
        {"sonora-tool", "osc", "sine", "440", "0.5", "10", out},
        {"sonora-tool", "roundtrip-int16", in, out},
        {"sonora-tool", "dump", in, out},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[1]);
        // 1u << 20 is 1 MiB.
        const Child child = runTool(dir, command, 1u << 20);
        EXPECT_EQ(child.signal, 0);
        EXPECT_EQ(child.status, 1) << child.err;
        EXPECT_EQ(child.err.rfind("sonora-tool: ", 0), 0u) << child.err;
        // The message must carry the system's EFBIG text and fit on exactly one line.
        EXPECT_NE(child.err.find("File too large"), std::string::npos) << child.err;
        EXPECT_EQ(std::count(child.err.begin(), child.err.end(), '\n'), 1) << child.err;
        // A failed write must remove its partial output.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(DamagedInput, ARenderPastTheFreeSpaceIsRefusedBeforeWritingAndSecondsCutIt) {
    if (!fs::exists(kSoundFont)) GTEST_SKIP() << "no SoundFont";
    ScratchDir dir;
    // 5,000 notes, each 0x0FFFFFFF ticks after the last: 44 years of sound, about 493 TB of float
    // stereo, more than any disk holds.
    std::string notes;
    // Each event starts with a 0x0FFFFFFF-tick gap. At 480 ticks a beat and 120 BPM, 5,000 gaps
    // plus 5,000 notes of 0x60 ticks make 1,342,177,755,000 ticks, or 1,398,101,828 s. Two more
    // seconds, as in the thousand-track length, give the message's 1398101830 s, and 1398101830 ×
    // 44100 × 2 × 4 bytes is about 493 TB.
    for (int i = 0; i < 5000; ++i) notes += std::string("\xFF\xFF\xFF\x7F\x90\x3C\x40\x60\x80\x3C\x40", 11);
    writeFile(dir / "long.mid", midiFile({"", notes}));
    // Each const char* in the list is converted to a std::string for one pass.
    for (const std::string command : {"sequence", "midiplayer"}) {
        SCOPED_TRACE(command);
        const std::string out = (dir / (command + ".wav")).string();
        const std::vector<std::string> args{"sonora-tool", command, (dir / "long.mid").string(), out, "--soundfont", kSoundFont};
        const Child refused = runTool(dir, args, kFileSizeLimit);
        EXPECT_EQ(refused.signal, 0);
        EXPECT_EQ(refused.status, 1) << refused.err;
        // The message is checked only up to where it names what the render does not fit in.
        EXPECT_EQ(refused.err.rfind("sonora-tool: a render of 1398101830 s (493 TB) does not fit in the ", 0), 0u) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        EXPECT_FALSE(fs::exists(out));

        // The same arguments plus --seconds 0.5 cut the render to 22050 frames at 44100 Hz; that
        // run must succeed and write the file.
        auto cutArgs = args;
        cutArgs.insert(cutArgs.end(), {"--seconds", "0.5"});
        const Child cut = runTool(dir, cutArgs, kFileSizeLimit);
        EXPECT_EQ(cut.status, 0) << cut.err;
        EXPECT_EQ(field(runTool(dir, {"sonora-tool", "info", out}).out, "length"), 22050);
    }
}

TEST(DamagedInput, ALogAtTheFileSizeLimitDoesNotEndTheTool) {
    ScratchDir dir;
    writeFile(dir / "one.mid", midiFile({kNote}));
    // The shared log has grown to the limit of the tool's file size (a sparse file: no disk taken).
    const fs::path log = dir / "state" / "Tamberlo" / "Tamberlo.log";
    fs::create_directories(log.parent_path());
    writeFile(log, "");
    // resize_file extends the empty file to exactly the limit, so any appended byte would pass it.
    fs::resize_file(log, kFileSizeLimit);
    // With the same limit every log write fails; the command must still succeed and print its
    // result.
    const Child info = runTool(dir, {"sonora-tool", "seq-info", (dir / "one.mid").string()}, kFileSizeLimit);
    EXPECT_EQ(info.signal, 0);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.rfind("resolution 480\n", 0), 0u) << info.out;
    // The log ends at exactly the limit, so nothing was appended to it.
    EXPECT_EQ(fs::file_size(log), kFileSizeLimit);
}

TEST(DamagedInput, OneSoundFileUnderEightSpellingsIsDecodedOnce) {
    if (!haveTool("sox")) GTEST_SKIP() << "sox missing";
    ScratchDir dir;
    // 2^22 frames: 16 MB once decoded.
    ASSERT_EQ(run("sox -n -r 44100 -c 1 -b 16 " + q(dir / "s.wav") + " synth 4194304s sine 440"), 0);
    const std::string folder = dir.path().string();
    const std::string name = dir.path().filename().string();
    // Eight different strings that name the same file through extra slashes, dot segments and a
    // trip through the parent folder.
    const std::string spellings[] = {folder + "/s.wav",    folder + "//s.wav",           folder + "/./s.wav",
                                     folder + "/.//s.wav", folder + "/../" + name + "/s.wav", folder + "/././s.wav",
                                     folder + "///s.wav",  folder + "/./../" + name + "/./s.wav"};
    // Builds a preset that maps the first `count` spellings to notes from 60 upward, renders 0.1 s
    // of note 60 from it, and returns the render's peak memory in MB.
    const auto peak = [&](size_t count) {
        const fs::path preset = dir / ("p" + std::to_string(count) + ".aupreset");
        std::vector<std::string> args{"sonora-tool", "preset", preset.string(), "--name", "s", "--attack", "0", "--release", "0"};
        for (size_t i = 0; i < count; ++i) args.insert(args.end(), {"--sample", std::to_string(60 + i) + ":0:127:-:" + spellings[i]});
        EXPECT_EQ(runTool(dir, args).status, 0);
        const Child render = runTool(dir, {"sonora-tool", "sampler-render", (dir / "o.wav").string(), "--seconds", "0.1",
                                           "--preset", preset.string(), "--note", "60"});
        EXPECT_EQ(render.status, 0) << render.err;
        return render.peakMegabytes;
    };
    // Eight separate decodes would add about seven more 16 MiB copies; a difference under 8 MB
    // leaves room for less than one.
    const long one = peak(1), eight = peak(std::size(spellings));
    if (!kSanitized) {
        EXPECT_LT(eight - one, 8) << one << " MB for one spelling, " << eight << " MB for eight";
    }
}
