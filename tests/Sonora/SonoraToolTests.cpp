// sonora-tool checked against sox and ffmpeg from the shell.
#include "main/TestSupport.h"
#include "platform/audiotoolbox/detail/SamplerInstrument.h"
#include "platform/media/FFmpegSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using testsupport::capture;
using testsupport::q;
using testsupport::readFile;
using testsupport::run;
using testsupport::ScratchDir;
using testsupport::toolPath;

namespace {

// The quoted path of the built tool, ready to paste into shell command lines.
std::string tool() { return q(toolPath("sonora-tool")); }

// The `length: N` line of `sonora-tool info`.
std::string lengthLine(const std::filesystem::path& file) {
    const std::string out = capture(tool() + " info " + q(file));
    const auto at = out.find("length: ");
    // When no length line is printed, the whole output is returned, so a failed comparison shows
    // what the tool said.
    if (at == std::string::npos) return out;
    // Takes from "length: " up to the end of that line; with no newline after it, find returns
    // npos and substr takes the rest.
    return out.substr(at, out.find('\n', at) - at);
}

}  // namespace

class SonoraTool : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test skips unless both sox and ffmpeg exist; it then gets a 3 s, 44.1 kHz, 16-bit
        // stereo two-tone WAV and a 2 s, 48 kHz, 24-bit mono pink-noise AIFF in its own scratch
        // folder.
        if (!testsupport::haveTool("sox") || !testsupport::haveTool("ffmpeg")) GTEST_SKIP() << "sox or ffmpeg missing";
        ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 " + q(t / "a.wav") + " synth 3 sine 440 sine 1000 gain -6"), 0);
        ASSERT_EQ(run("sox -n -r 48000 -c 1 -b 24 " + q(t / "b.aiff") + " synth 2 pinknoise gain -3"), 0);
    }
    ScratchDir t;
};

TEST_F(SonoraTool, DumpMatchesSoxByteForByte) {
    for (const std::string name : {"a.wav", "b.aiff"}) {
        // For each input, the tool's float dump and sox's raw 32-bit float conversion must be
        // identical byte for byte.
        ASSERT_EQ(run(tool() + " dump " + q(t / name) + " " + q(t / (name + ".f32"))), 0) << name;
        ASSERT_EQ(run("sox " + q(t / name) + " -t f32 " + q(t / (name + ".ref"))), 0);
        const std::string dumped = readFile(t / (name + ".f32"));
        EXPECT_FALSE(dumped.empty()) << name;
        EXPECT_TRUE(dumped == readFile(t / (name + ".ref"))) << name << ": dump differs from sox";
    }
}

TEST_F(SonoraTool, InfoGivesTheExactLengthOfCompressedFiles) {
    ASSERT_EQ(run("ffmpeg -loglevel error -y -i " + q(t / "a.wav") + " -c:a libmp3lame -q:a 4 " + q(t / "a.mp3")), 0);
    ASSERT_EQ(run("ffmpeg -loglevel error -y -i " + q(t / "a.wav") + " -c:a aac -b:a 192k " + q(t / "a.m4a")), 0);
    // 3 s at 44100 Hz is 132300 frames; the MP3 and AAC copies must report the same count rather
    // than a padded one.
    EXPECT_EQ(lengthLine(t / "a.wav"), "length: 132300");
    EXPECT_EQ(lengthLine(t / "a.mp3"), "length: 132300");
    EXPECT_EQ(lengthLine(t / "a.m4a"), "length: 132300");
}

TEST_F(SonoraTool, ExtractWritesTheRangeAsCaf) {
    int status = -1;
    // The tool is asked for x.wav, but it writes x.caf and prints that path, which the test
    // expects.
    const std::string printed = capture(tool() + " extract " + q(t / "a.wav") + " " + q(t / "x.wav") + " 0.5 1.25", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(printed, (t / "x.caf").string() + "\n");
    ASSERT_EQ(run(tool() + " dump " + q(t / "x.caf") + " " + q(t / "x.f32")), 0);
    // 0.5 s to 1.25 s at 44100 Hz starts at frame 22050 and runs 0.75 × 44100 = 33075 frames,
    // which sox's trim takes as sample counts with the "s" suffix.
    ASSERT_EQ(run("sox " + q(t / "a.wav") + " -t f32 " + q(t / "t.ref") + " trim 22050s 33075s"), 0);
    // 33075 frames × 2 channels × 4 bytes per float.
    EXPECT_EQ(readFile(t / "x.f32").size(), 33075u * 2 * 4);
    EXPECT_TRUE(readFile(t / "x.f32") == readFile(t / "t.ref")) << "extracted samples differ from sox's trim";
}

TEST_F(SonoraTool, RoundTripThroughInt16IsLossless) {
    ASSERT_EQ(run(tool() + " roundtrip-int16 " + q(t / "a.wav") + " " + q(t / "r.wav")), 0);
    ASSERT_EQ(run("sox " + q(t / "a.wav") + " -t s16 " + q(t / "a.s16")), 0);
    ASSERT_EQ(run("sox " + q(t / "r.wav") + " -t s16 " + q(t / "r.s16")), 0);
    EXPECT_FALSE(readFile(t / "a.s16").empty());
    EXPECT_TRUE(readFile(t / "a.s16") == readFile(t / "r.s16")) << "16-bit samples changed on the way";
    // soxi -b must report 16 bits per sample for the file written.
    EXPECT_EQ(capture("soxi -b " + q(t / "r.wav")), "16\n");
}

TEST_F(SonoraTool, BadInputFailsWithOneClearLine) {
    testsupport::writeFile(t / "empty.wav", "");
    testsupport::writeFile(t / "text.wav", "RIFF? no, just some text that is not audio at all\n");
    testsupport::writeFile(t / "truncated.wav", readFile(t / "a.wav").substr(0, 30));
    // Five bad inputs: a missing file, an empty file, text, the first 30 bytes of a real WAV, and
    // a directory with a .wav name.
    std::filesystem::create_directory(t / "folder.wav");
    for (const std::string name : {"missing.wav", "empty.wav", "text.wav", "truncated.wav", "folder.wav"}) {
        // Each command gets the other arguments it needs (an output for all but info, a 0..1 range
        // for extract), so only the bad input can cause the failure.
        for (const std::string command : {" info ", " dump ", " roundtrip-int16 ", " extract "}) {
            std::string line = tool() + command + q(t / name);
            if (command != " info ") line += " " + q(t / "out.wav");
            if (command == " extract ") line += " 0 1";
            int status = -1;
            const std::string err = capture(line + " 2>&1 >/dev/null", &status);
            EXPECT_EQ(status, 1) << line;
            EXPECT_EQ(err.rfind("sonora-tool: ", 0), 0u) << line << ": " << err;
            // A single line means the only newline is the last character.
            EXPECT_EQ(err.find('\n'), err.size() - 1) << line << ": one line expected, got " << err;
        }
    }
    // Data cut short after a valid header: whatever is there is read, nothing crashes.
    const std::string whole = readFile(t / "a.wav");
    // Half the file plus one byte keeps the header and cuts the data; exit 0 and exit 1 both pass,
    // since only a crash fails.
    testsupport::writeFile(t / "short.wav", whole.substr(0, whole.size() / 2 + 1));
    const int status = run(tool() + " dump " + q(t / "short.wav") + " " + q(t / "short.f32") + " 2>/dev/null");
    EXPECT_TRUE(status == 0 || status == 1) << status;
}

TEST_F(SonoraTool, BadArgumentsPrintUsage) {
    // No command, a command without its file, an unknown command, a missing output, a missing end,
    // a non-numeric start and a NaN end; each must exit 2 and print the usage.
    for (const std::string args : {"", "info", "frobnicate x", "dump onlyone", "extract a b c", "extract a b zero 1",
                                   "extract a b 0 nan"}) {
        int status = -1;
        const std::string err = capture(tool() + " " + args + " 2>&1 >/dev/null", &status);
        EXPECT_EQ(status, 2) << args;
        EXPECT_NE(err.find("usage: sonora-tool"), std::string::npos) << args;
    }
}

TEST_F(SonoraTool, AnEmptyInputIsNoSilentM4a) {
    // sox with "trim 0 0" writes a CAF with no frames.
    ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 " + q(t / "e.caf") + " trim 0 0"), 0);
    int status = -1;
    const std::string err = capture(tool() + " convert " + q(t / "e.caf") + " " + q(t / "e.m4a") + " 2>&1 >/dev/null", &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(err.rfind("sonora-tool: ", 0), 0u) << err;
    EXPECT_FALSE(std::filesystem::exists(t / "e.m4a")) << "no m4a without an audio stream is left behind";
}

TEST_F(SonoraTool, InfoOnADamagedM4aGivesFFmpegsReason) {
    ASSERT_EQ(run("ffmpeg -v error -i " + q(t / "a.wav") + " -c:a aac " + q(t / "a.m4a")), 0);
    // Keeps only the first 40 bytes; the error must mention damage and must not name libsndfile,
    // so the reason comes from the FFmpeg path.
    testsupport::writeFile(t / "cut.m4a", readFile(t / "a.m4a").substr(0, 40));
    int status = -1;
    const std::string err = capture(tool() + " info " + q(t / "cut.m4a") + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    EXPECT_EQ(err.find("libsndfile"), std::string::npos) << err;
}

// A writing command of sonora-tool run in the scratch folder ($T is the tool) and a shell
// check of what it left there.
struct OutputCase {
    std::string what;
    // Shell setup run in the folder before the command; empty means none.
    std::string prepare;
    std::string command;
    // Whether the command must exit 0; otherwise it must exit 1 with the tool's prefixed error
    // line.
    bool succeeds;
    std::string check;
};

// Whatever fails, the tools remove only a file they made themselves and write through a link to
// its target; a device or a pipe is written into, never replaced.
TEST_F(SonoraTool, WritingCommandsTouchNothingButTheirOwnOutput) {
    // Checks that p.txt still holds exactly its earlier content "x".
    const std::string kept = "test \"$(cat p.txt)\" = x";
    // No entry whose name contains "sonora-tool-" may remain; ls -A also lists dot entries, so a
    // hidden staging folder such as the .sonora-tool-* one the last case waits for would count.
    const std::string noLeftovers = "! ls -A | grep -q sonora-tool-";
    // The failures cover an existing file, which must keep its content, and a new name, which must
    // not appear; the successes write through live and dangling symlinks (the link stays, the
    // target gets the audio), into a pipe (still a pipe afterwards), and over a file whose mode
    // 640 must survive.
    const std::vector<OutputCase> cases{
        {"convert to a format it cannot write", "echo x > p.txt", "$T convert a.wav p.txt --format m4a", false, kept},
        {"convert from a missing input", "echo x > p.txt", "$T convert missing.wav p.txt --format wav", false, kept},
        {"convert past the file-size limit", "echo x > p.txt", "ulimit -f 10; $T convert a.wav p.txt --format wav", false,
         kept},
        {"convert past the file-size limit, new file", "", "ulimit -f 10; $T convert a.wav n.wav", false, "test ! -e n.wav"},
        {"convert through a link", "echo x > target.wav; ln -s target.wav link.wav", "$T convert b.aiff link.wav", true,
         "test -L link.wav && test \"$(soxi -r target.wav)\" = 48000"},
        {"convert through a dangling link", "ln -s made.wav dangling.wav", "$T convert b.aiff dangling.wav", true,
         "test -L dangling.wav && test \"$(soxi -r made.wav)\" = 48000"},
        {"convert into a pipe", "mkfifo pipe; (timeout 20 cat pipe > got.part && mv got.part got.wav &)", "$T convert b.aiff pipe --format wav", true,
         "for i in $(seq 100); do test -e got.wav && break; sleep 0.1; done; test -p pipe && test \"$(soxi -r got.wav)\" = 48000"},
        {"convert over a file that was there", "echo x > p.wav; chmod 640 p.wav", "$T convert b.aiff p.wav", true,
         "test \"$(soxi -r p.wav)\" = 48000 && test \"$(stat -c %a p.wav)\" = 640"},
        {"extract past the file-size limit", "", "ulimit -f 64; $T extract a.wav cut.caf 0 3", false, "test ! -e cut.caf"},
        {"extract past the file-size limit over a file", "echo x > p.caf", "ulimit -f 64; $T extract a.wav p.caf 0 3",
         false, "test \"$(cat p.caf)\" = x"},
        {"extract into a pipe", "mkfifo pipe; (timeout 20 cat pipe > got.part && mv got.part got.caf &)", "$T extract a.wav pipe 0 1", true,
         "for i in $(seq 100); do test -e got.caf && break; sleep 0.1; done; test -p pipe && test ! -e pipe.caf && test \"$(soxi -s got.caf)\" = 44100"},
        {"extract through a link", "ln -s real.caf link.caf", "$T extract a.wav link.caf 0 1", true,
         "test -L link.caf && test \"$(soxi -s real.caf)\" = 44100"},
        // Stopped once it writes its staged file, so that the rename falls while that file is open.
        {"a file renamed over the output while it is written, the write then failing", "",
         "ulimit -f 200000; $T osc sine 440 0.5 600 out.wav & pid=$!; "
         "while ! find . -path './.sonora-tool-*/out.wav' -size +0 | grep -q . && kill -0 $pid 2>/dev/null; do :; done; "
         "kill -STOP $pid; echo theirs > other; "
         "mv other out.wav; kill -CONT $pid; wait $pid",
         false, "test \"$(cat out.wav)\" = theirs"},
    };
    for (const auto& c : cases) {
        ScratchDir d;
        // Each case gets a fresh folder holding copies of both inputs; `cd` moves into it and sets
        // $T before the setup, the command and the checks.
        ASSERT_EQ(run("cp " + q(t / "a.wav") + " " + q(t / "b.aiff") + " " + q(d.path())), 0);
        const std::string cd = "cd " + q(d.path()) + " && T=" + tool() + " && ";
        const std::string& command = c.command;
        if (!c.prepare.empty()) ASSERT_EQ(run(cd + c.prepare), 0) << c.what;
        int status = -1;
        // The command runs in a subshell, so its ulimit and background jobs stay inside it; stderr
        // is captured and stdout dropped.
        const std::string err = capture(cd + "(" + command + ") 2>&1 >/dev/null", &status);
        if (c.succeeds) {
            EXPECT_EQ(status, 0) << c.what << ": " << err;
        } else {
            EXPECT_EQ(status, 1) << c.what;
            EXPECT_EQ(err.rfind("sonora-tool: ", 0), 0u) << c.what << ": " << err;
        }
        // On failure, the folder's listing is attached to the message.
        EXPECT_EQ(run(cd + c.check), 0) << c.what << ": " << capture("ls -lA " + q(d.path()));
        EXPECT_EQ(run(cd + noLeftovers), 0) << c.what << ": " << capture("ls -lA " + q(d.path()));
    }
}

// A command of sonora-tool (its arguments) and whether it works without a library it may load.
struct NeedsCase {
    std::string args;
    bool works;
};

// Runs the commands with `library` unloadable (a broken file found first under its name): those that
// need it fail with a clear line, the log saying once that `what` cannot be loaded, naming the
// library; the others work without trying to load it. Returns the command prefix that runs the tool
// so, for further checks.
std::string expectOnlyWhatNeedsItFails(const testsupport::ScratchDir& t, const std::string& library,
                                       const std::string& what, const std::vector<NeedsCase>& cases) {
    // A text file named like the library is placed in a folder that LD_LIBRARY_PATH puts first, so
    // the dynamic loader finds it and fails to load it.
    std::filesystem::create_directories(t / "lib");
    testsupport::writeFile(t / "lib" / library, "not a library");
    const std::string broken = "TAMBERLO_LOG_STDERR=1 LD_LIBRARY_PATH=" + q(t / "lib") + " " + tool();
    for (const auto& c : cases) {
        int status = -1;
        const std::string err = capture(broken + c.args + " 2>&1 >/dev/null", &status);
        if (c.works) {
            EXPECT_EQ(status, 0) << c.args << ": " << err;
            // A working command must not mention the library at all, which shows it never tried to
            // load it.
            EXPECT_EQ(err.find(library), std::string::npos) << c.args << ": " << what << " was loaded: " << err;
            continue;
        }
        EXPECT_EQ(status, 1) << c.args;
        const std::vector<std::string> lines = testsupport::lines(err);
        if (lines.empty()) {
            ADD_FAILURE() << c.args << ": no message";
            continue;
        }
        // The last line must be the tool's own error line; among the other lines, the log of the
        // failed load must appear exactly once.
        EXPECT_EQ(lines.back().rfind("sonora-tool: ", 0), 0u) << c.args << ": " << err;
        // Counts the lines saying "<what> cannot be loaded" that are not the tool's own error
        // line.
        const auto logged = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(what + " cannot be loaded") != std::string::npos && line.rfind("sonora-tool: ", 0) != 0;
        });
        EXPECT_EQ(logged, 1) << c.args << ": " << err;
        EXPECT_NE(err.find(library), std::string::npos) << c.args << ": " << err;
    }
    return broken;
}

// FFmpeg is loaded when a file first needs it: without it only MP3, AAC, M4A... fail.
TEST_F(SonoraTool, WithoutFFmpegOnlyWhatNeedsItFails) {
    ASSERT_EQ(run("ffmpeg -v error -i " + q(t / "a.wav") + " -c:a aac " + q(t / "a.m4a")), 0);
    // The last name in the FFmpeg library list is the one broken, and the check below makes sure
    // it is the libavformat shared object.
    const std::string library = platform::detail::ffmpegLibraryNames().back();
    ASSERT_EQ(library.rfind("libavformat.so.", 0), 0u) << library;
    // WAV and AIFF commands must work; reading an M4A, converting from one, or converting to one
    // must fail.
    const std::vector<NeedsCase> cases = {
        {" info " + q(t / "a.wav"), true},
        {" convert " + q(t / "b.aiff") + " " + q(t / "b.wav"), true},
        {" info " + q(t / "a.m4a"), false},
        {" convert " + q(t / "a.m4a") + " " + q(t / "m.wav"), false},
        {" convert " + q(t / "a.wav") + " " + q(t / "w.m4a"), false},
    };
    const std::string broken = expectOnlyWhatNeedsItFails(t, library, "FFmpeg", cases);
    // Where the reader reports it, the message itself names the library.
    EXPECT_NE(capture(broken + " info " + q(t / "a.m4a") + " 2>&1 >/dev/null | grep '^sonora-tool: '").find(library),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(t / "w.m4a")) << "no half-written m4a is left behind";
    // The same commands with FFmpeg there.
    for (const auto& c : cases) EXPECT_EQ(run(tool() + c.args + " 2>/dev/null"), 0) << c.args;
}

// FluidSynth is loaded with the first SoundFont: without it only what plays a SoundFont fails, with
// the sampler's error for an unusable instrument file; sound-file zones and MIDI files work.
TEST_F(SonoraTool, WithoutFluidSynthOnlySoundFontsFail) {
    const std::string font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (!std::filesystem::exists(font)) GTEST_SKIP() << "no SoundFont";
    const std::string library = platform::detail::fluidSynthLibraryName();
    ASSERT_EQ(library.rfind("libfluidsynth.so.", 0), 0u) << library;
    // A one-note MIDI file made with the test-support helper, for the MIDI commands below.
    testsupport::writeFile(t / "one.mid", testsupport::midiFile({"", std::string("\0\x90\x3C\x40\x83\x60\x80\x3C\x40", 9)}));
    const std::string soundFont = " --soundfont " + q(font);
    // Rendering a sound-file zone and reading MIDI info must work; every command given --soundfont
    // must fail.
    const std::vector<NeedsCase> cases = {
        {" sampler-render " + q(t / "z.wav") + " --seconds 1 --audio " + q(t / "a.wav") + " --note 60", true},
        {" seq-info " + q(t / "one.mid"), true},
        {" sampler-render " + q(t / "s.wav") + " --seconds 1" + soundFont + " --note 60", false},
        {" sequence " + q(t / "one.mid") + " " + q(t / "q.wav") + soundFont + " --seconds 1", false},
        {" midiplayer " + q(t / "one.mid") + " " + q(t / "p.wav") + soundFont + " --seconds 1", false},
    };
    const std::string broken = expectOnlyWhatNeedsItFails(t, library, "FluidSynth", cases);
    // The tool's own error line for the SoundFont render must name FluidSynth and the library, and
    // carry the sampler's error number.
    const std::string message =
        capture(broken + " sampler-render " + q(t / "s.wav") + " --seconds 1" + soundFont + " --note 60 2>&1 >/dev/null | grep '^sonora-tool: '");
    EXPECT_NE(message.find("FluidSynth"), std::string::npos) << message;
    EXPECT_NE(message.find(library), std::string::npos) << message;
    EXPECT_NE(message.find("-10871"), std::string::npos) << "the sampler's invalid-file error: " << message;
    for (const std::string out : {"s.wav", "q.wav", "p.wav"})
        EXPECT_FALSE(std::filesystem::exists(t / out)) << out << ": nothing is left behind";
    // The same commands with FluidSynth there.
    for (const auto& c : cases) EXPECT_EQ(run(tool() + c.args + " >/dev/null 2>&1"), 0) << c.args;
}
