// Argument parsing and error printing shared by sonora-tool's commands.
#pragma once

#include "Sonora/MIDI/MIDIFile/MIDIFile.h"
#include "Sonora/Nodes/Node.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioSettings.h"
#include "platform/foundation/NSError.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <memory>
#include <utility>
#include <vector>

namespace tool {

// The whole text as a finite number; nullopt for anything else (empty, trailing characters, inf, nan).
std::optional<double> parseNumber(const std::string& text);

// As parseNumber, and at least 0.
std::optional<double> parseNonNegative(const std::string& text);

// A whole number that fits 32 bits unsigned.
std::optional<uint32_t> parseCount(const std::string& text);

// FILE@REST split at the last '@', so that file names may hold '@'; nullopt without '@' or a file name.
std::optional<std::pair<std::string, std::string>> splitClip(const std::string& text);

// Throws std::runtime_error, naming `path`, when the MIDI file reader found no header chunk in it:
// the file (a WAV, a text, an empty file) is no Standard MIDI File.
void requireMIDIHeader(const sonora::MIDIFile& file, const std::string& path);

// Writes a command's usage (whole lines) to stderr; returns 2, the exit status for bad arguments.
int printUsage(const char* lines);

// One line on stderr: "sonora-tool: <text>".
void printError(const std::string& text);

// One line on stderr: "sonora-tool: <description> (<domain> <code>)".
void printError(const platform::NSError& error);

// What a path names (through links), and when it last changed.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    int64_t changed = 0;  // status change, nanoseconds
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> stampOf(const std::string& path);

// Where writes to `path` land: the path itself or, through symbolic links (a dangling one too), the
// file they name.
std::string writeTarget(const std::string& path);

// OUT names (through links) a device, a pipe, a descriptor of the process (/dev/stdout) or anything
// else that takes bytes but is no regular file or folder.
bool isDeviceOutput(const std::string& out);

// How every command writes a file: whole somewhere of its own before it takes OUT's place. The
// command writes path(), a fresh name in a folder it made beside OUT (mode 0700, so that writers
// may open it by its name), and commit() renames that file onto OUT (through links: onto the file
// they name, the links stay) or, when OUT is a device or a pipe, copies its bytes there. A file OUT
// that may be written in a folder that may not (no folder of the command's own can be made beside
// it) is staged in the temporary folder and written over in place, its former bytes put back when
// that write fails; an ending signal that comes during that write waits for it to end, so that the
// file is always its old bytes or the whole new output. A file put at OUT by someone else while the
// command ran is left alone, and commit() says the output could not be put there. Whatever fails,
// OUT stays as it was, and everything the command made goes when this goes out of scope, or when
// SIGTERM, SIGINT or SIGHUP ends the command.
class StagedOutput {
public:
    // `name`: the staged file's name (its extension may choose the writer's format); OUT's own
    // by default. Throws std::runtime_error, with the cause, when no folder can be made for it.
    explicit StagedOutput(const std::string& out, const std::string& name = {});
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    ~StagedOutput();
    // Where the command writes.
    const std::string& path() const { return staged_; }
    // A file of the command's own for a step on the way to the output (a device's capture): it
    // goes with the staged file, whatever happens.
    std::string scratch(const std::string& name) const { return folder_ + "/" + name; }
    // OUT names a device, a pipe or anything else but a regular file or nothing (through links).
    bool intoDevice() const { return device_; }
    // `text` (a writer's message) with the staged file's path put as OUT.
    std::string named(std::string text) const;
    // Puts the staged file at OUT; throws std::runtime_error, with the cause, when it cannot.
    void commit();

private:
    // Writes the staged file over the file at OUT, which must still be the one that was there.
    void writeInPlace() const;
    // Renames the staged file onto OUT, when OUT is still what it was.
    void rename() const;

    std::string out_;
    std::string target_;  // out_ through its links
    std::optional<FileStamp> before_;  // what was at target_ (not through links) when the command began
    bool device_ = false;
    bool inPlace_ = false;  // OUT is written over, not replaced
    std::string folder_;  // made by this, holding only the staged file and the scratch files
    std::string staged_;
    int slot_ = -1;       // where the signal handler finds folder_
};

// A new audio file at the staged path. Throws NSErrorException as AVAudioFile::forWriting does.
std::shared_ptr<platform::AVAudioFile> createAudioOutput(const StagedOutput& staged, const platform::AVAudioSettings& settings);

// A stream for writing bytes to the staged path; null, with errno, when it cannot be had.
std::FILE* openOutputStream(const StagedOutput& staged);

// Settings of a 32-bit float stereo file at `sampleRate`, the form the tool writes rendered audio in.
platform::AVAudioSettings floatStereoSettings(double sampleRate);

// The frames of a render of `seconds` (at most `limit`, when given) at `rate` into OUT as 32-bit
// float stereo. Throws
// std::runtime_error, naming the length, when they would not fit in the free space of the file
// system OUT is on, so that a file stating an absurd length is refused before anything is written.
int64_t renderFrames(const std::string& out, double seconds, std::optional<double> limit, double rate);

// The rate of the files the engine commands play.
inline constexpr double kInputRate = 44100;

// IN (44100 Hz, mono or stereo) as two channels of samples; throws for anything else.
std::vector<std::vector<float>> readInput(const std::string& path);

// A source node that plays its samples from its first render on, then silence.
class BufferSource : public sonora::Node {
public:
    explicit BufferSource(std::vector<std::vector<float>> samples);
    std::vector<std::shared_ptr<sonora::Node>> connections() const override { return {}; }
    std::shared_ptr<platform::AVAudioNode> avAudioNode() const override;

private:
    std::shared_ptr<platform::AVAudioNode> node_;
};

// A source node that plays IN (44100 Hz, mono or stereo; throws for anything else) from its first
// render on, then silence, reading the file a piece at a time as it plays, so that a long file
// costs no more memory than a short one. For offline renders: reading happens in the render call.
class FileSource : public sonora::Node {
public:
    explicit FileSource(const std::string& path);
    // Frames in the file.
    int64_t length() const { return length_; }
    // Throws what a read during the render threw (the frames after it played as silence).
    void checkReads() const;
    std::vector<std::shared_ptr<sonora::Node>> connections() const override { return {}; }
    std::shared_ptr<platform::AVAudioNode> avAudioNode() const override;

private:
    struct Reader;
    std::shared_ptr<Reader> reader_;
    int64_t length_ = 0;
    std::shared_ptr<platform::AVAudioNode> node_;
};

}  // namespace tool
