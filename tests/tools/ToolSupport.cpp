#include "ToolSupport.h"

#include "platform/coreaudio/CoreAudioTypes.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tool {

std::optional<double> parseNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<double> parseNonNegative(const std::string& text) {
    const auto value = parseNumber(text);
    if (!value || *value < 0) return std::nullopt;
    return value;
}

std::optional<uint32_t> parseCount(const std::string& text) {
    const auto value = parseNumber(text);
    if (!value || *value < 0 || *value > 4294967295.0 || std::floor(*value) != *value) return std::nullopt;
    return uint32_t(*value);
}

std::optional<std::pair<std::string, std::string>> splitClip(const std::string& text) {
    const auto at = text.rfind('@');
    if (at == std::string::npos || at == 0) return std::nullopt;
    return std::pair{text.substr(0, at), text.substr(at + 1)};
}

void requireMIDIHeader(const sonora::MIDIFile& file, const std::string& path) {
    if (!file.headerChunk())
        throw std::runtime_error(path + " is not a Standard MIDI File: it holds no MThd header chunk");
}

int printUsage(const char* lines) {
    std::cerr << lines;
    return 2;
}

void printError(const std::string& text) { std::cerr << "sonora-tool: " << text << "\n"; }

void printError(const platform::NSError& error) {
    std::cerr << "sonora-tool: " << error.localizedDescription << " (" << error.domain << " " << error.code << ")\n";
}

std::optional<FileStamp> stampOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;  // a dangling link names no file yet
    return FileStamp{status.st_dev, status.st_ino, status.st_mode, status.st_size,
                     int64_t(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec};
}

std::string writeTarget(const std::string& path) {
    std::filesystem::path at(path);
    // As many links as the system follows itself; a loop ends there too (the open then says ELOOP).
    for (int hops = 0; hops < 40; ++hops) {
        // The process's own descriptors (/dev/stdout) name what they are open on, not a path.
        if (at.string().rfind("/proc/", 0) == 0) break;
        struct stat status {};
        if (::lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
        std::vector<char> text(size_t(status.st_size > 0 ? status.st_size : PATH_MAX) + 1);
        const ssize_t length = ::readlink(at.c_str(), text.data(), text.size());
        if (length < 0 || size_t(length) >= text.size()) break;
        const std::filesystem::path next(std::string(text.data(), size_t(length)));
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return at.string();
}

bool isDeviceOutput(const std::string& out) {
    const std::string target = writeTarget(out);
    if (target.rfind("/proc/", 0) == 0) return true;
    struct stat status {};
    return ::stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

namespace {

// Staged outputs alive now, where a signal handler can reach them: it may only make system calls,
// so the paths are kept as plain characters.
struct StagedSlot {
    std::atomic<int> used{0};
    char folder[PATH_MAX] = {};
};
constexpr int kStagedSlots = 4;
StagedSlot stagedSlots[kStagedSlots];

// Empties and removes a folder of the command's own with system calls alone. A writer on another
// thread may make a file in it meanwhile: emptied again until it goes.
void removeStagedFolder(const char* folder) {
    for (int tries = 0; tries < 16; ++tries) {
        const int descriptor = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor >= 0) {
            alignas(8) char entries[4096];
            for (;;) {
                const long got = ::syscall(SYS_getdents64, descriptor, entries, sizeof entries);
                if (got <= 0) break;
                for (long at = 0; at < got;) {
                    const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
                    const char* name = entry->d_name;
                    if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))) ::unlinkat(descriptor, name, 0);
                    at += entry->d_reclen;
                }
            }
            ::close(descriptor);
        }
        if (::rmdir(folder) == 0 || errno != ENOTEMPTY) return;
    }
}

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// While a step that must not be cut runs (a folder made and noted, a file written over in place),
// an ending signal waits for it: the handler notes the signal and returns, and the step's end
// finishes the command by it. Atomics of this size take no lock, so the handler may use them.
std::atomic<int> deferring{0};
std::atomic<int> deferredSignal{0};

// Removes every staged folder, then ends the command by `signal`, as it would have ended without
// a handler.
void endBySignal(int signal) {
    for (StagedSlot& slot : stagedSlots)
        if (slot.used.load()) removeStagedFolder(slot.folder);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::raise(signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // in a handler the signal is held until this
    ::_exit(128 + signal);                            // not reached
}

extern "C" void onEndingSignal(int signal) {
    if (deferring.load() > 0) {
        int none = 0;
        deferredSignal.compare_exchange_strong(none, signal);
        return;
    }
    endBySignal(signal);
}

// Ending signals wait while this lives (on every thread, since any thread may take them).
struct EndingDeferred {
    EndingDeferred() { deferring.fetch_add(1); }
    ~EndingDeferred() {
        if (deferring.fetch_sub(1) == 1)
            if (const int signal = deferredSignal.exchange(0)) endBySignal(signal);
    }
    EndingDeferred(const EndingDeferred&) = delete;
    EndingDeferred& operator=(const EndingDeferred&) = delete;
};

void handleEndingSignals() {
    static const bool installed = [] {
        for (int signal : kEndingSignals) {
            struct sigaction now {};
            // A signal the command was started to ignore stays ignored.
            if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
            struct sigaction action {};
            action.sa_handler = onEndingSignal;
            sigemptyset(&action.sa_mask);
            for (int other : kEndingSignals) sigaddset(&action.sa_mask, other);
            // A deferred signal returns to what it interrupted, which goes on as if nothing came.
            action.sa_flags = SA_RESTART;
            ::sigaction(signal, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
}

// For the checks of the tools: with SONORA_TOOL_PAUSE=POINT:FIFO in the environment, the command
// waits at POINT until a writer has opened FIFO and closed it again, so that a check can act on it
// at that very moment (send a signal, put a file in OUT's place). Points: "commit" (the output is
// staged whole, nothing is at OUT yet), "truncated" (a file written in place is empty), "copying"
// (part of the new bytes are in it).
void pauseForChecks(const char* point) {
    const char* setting = std::getenv("SONORA_TOOL_PAUSE");
    if (!setting) return;
    const char* colon = std::strchr(setting, ':');
    if (!colon || size_t(colon - setting) != std::strlen(point) || std::strncmp(setting, point, size_t(colon - setting)) != 0)
        return;
    int gate;
    while ((gate = ::open(colon + 1, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {}
    if (gate < 0) return;
    for (char byte;;) {
        const ssize_t got = ::read(gate, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ::close(gate);
}

// Copies what is left of `in` into `out` as it comes; 0, or the errno of what failed. `copying`
// (when given) runs once the first block is written.
int copyDescriptor(int in, int out, const char* copying = nullptr) {
    std::vector<char> block(1 << 16);
    for (bool first = true;; first = false) {
        const ssize_t got = ::read(in, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, block.data() + done, size_t(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return put < 0 ? errno : EIO;
            done += put;
        }
        if (first && copying) pauseForChecks(copying);
    }
}

// Copies the bytes of `from` into `to`, opened with `flags` (a device or a pipe takes them as they
// come); 0, or the errno of what failed.
int copyBytes(const std::string& from, const std::string& to, int flags) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    const int out = ::open(to.c_str(), flags | O_NOCTTY | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    int error = copyDescriptor(in, out);
    ::close(in);
    if (::close(out) != 0 && !error) error = errno;
    return error;
}

std::optional<FileStamp> entryAt(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return FileStamp{status.st_dev, status.st_ino, status.st_mode, status.st_size, 0};
}

bool sameFile(const FileStamp& a, const FileStamp& b) { return a.device == b.device && a.inode == b.inode; }

}  // namespace

StagedOutput::StagedOutput(const std::string& out, const std::string& name)
    : out_(out), target_(writeTarget(out)), before_(entryAt(target_)) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (std::filesystem::is_directory(target_, error)) throw std::runtime_error(out_ + " is a folder, not a file");
    device_ = isDeviceOutput(out_);
    // Beside the target, so that the rename onto it is one step on one file system; a device's
    // folder (/dev) is no place for files.
    fs::path folder = device_ ? fs::temp_directory_path() : fs::path(target_).parent_path();
    if (folder.empty()) folder = ".";
    handleEndingSignals();
    // The folder is made and noted for the handler in one step.
    const EndingDeferred deferred;
    std::string pattern = (folder / ".sonora-tool-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        const int cause = errno;
        // A file the user may write in a folder they may not: written over in place, as a writer
        // opening it would, once complete.
        const bool closedFolder = cause == EACCES || cause == EPERM || cause == EROFS;
        struct stat there {};
        if (!device_ && closedFolder && ::stat(target_.c_str(), &there) == 0 && S_ISREG(there.st_mode) &&
            ::access(target_.c_str(), W_OK) == 0) {
            inPlace_ = true;
            pattern = (fs::temp_directory_path() / ".sonora-tool-XXXXXX").string();
        }
        if (!inPlace_ || !::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot write " + out_ + ": cannot make a folder in " +
                                     (inPlace_ ? fs::temp_directory_path().string() : folder.string()) + ": " +
                                     std::strerror(inPlace_ ? errno : cause));
    }
    folder_ = pattern;
    staged_ = folder_ + "/" + (name.empty() ? fs::path(out_).filename().string() : name);
    for (int i = 0; i < kStagedSlots; ++i) {
        StagedSlot& slot = stagedSlots[i];
        if (slot.used.load() || folder_.size() >= sizeof slot.folder) continue;
        std::memcpy(slot.folder, folder_.c_str(), folder_.size() + 1);
        slot.used.store(1);
        slot_ = i;
        break;
    }
}

StagedOutput::~StagedOutput() {
    const EndingDeferred deferred;
    if (slot_ >= 0) stagedSlots[slot_].used.store(0);
    // The folder is this command's own (mode 0700): whatever the writers left in it goes.
    removeStagedFolder(folder_.c_str());
}

std::string StagedOutput::named(std::string text) const {
    for (auto at = text.find(staged_); at != std::string::npos; at = text.find(staged_, at + out_.size()))
        text.replace(at, staged_.size(), out_);
    return text;
}

void StagedOutput::writeInPlace() const {
    const std::string cannot = "cannot write " + out_ + " in place: ";
    // One descriptor for every step, so that every step acts on the file that was there.
    const int file = ::open(target_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) throw std::runtime_error(cannot + std::strerror(errno));
    const std::unique_ptr<int, void (*)(int*)> closing(new int(file), [](int* d) { ::close(*d); delete d; });
    struct stat status {};
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || !before_ ||
        !sameFile(*before_, FileStamp{status.st_dev, status.st_ino}))
        throw std::runtime_error("the output could not be put at " + out_ +
                                 ": another file took its place while the command ran, and is left as it is");
    const int input = ::open(staged_.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) throw std::runtime_error(cannot + std::strerror(errno));
    const std::unique_ptr<int, void (*)(int*)> closingInput(new int(input), [](int* d) { ::close(*d); delete d; });
    // Its bytes as they were, to put back should the write fail part-way (a full disk).
    const std::string aside = folder_ + "/.before";
    const int before = ::open(aside.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int error = before < 0 ? errno : copyDescriptor(file, before);
    if (before >= 0 && !error && ::lseek(before, 0, SEEK_SET) != 0) error = errno;
    if (error) {
        if (before >= 0) ::close(before);
        throw std::runtime_error(cannot + "cannot keep a copy of it to put back: " + std::strerror(error));
    }
    std::string failure;
    {
        // From the truncation until the file is whole again (new or old), an ending signal waits.
        const EndingDeferred deferred;
        error = ::ftruncate(file, 0) != 0 || ::lseek(file, 0, SEEK_SET) != 0 ? errno : 0;
        pauseForChecks("truncated");
        if (!error) error = copyDescriptor(input, file, "copying");
        if (error) {
            const int restore = ::ftruncate(file, 0) != 0 || ::lseek(file, 0, SEEK_SET) != 0 ? errno : copyDescriptor(before, file);
            failure = std::string(std::strerror(error)) +
                      (restore ? std::string("; it could not be put back as it was: ") + std::strerror(restore) +
                                     ", and is cut short"
                               : "; it was put back as it was");
        }
    }
    ::close(before);
    if (!failure.empty()) throw std::runtime_error(cannot + failure);
}

void StagedOutput::rename() const {
    const std::string refused =
        "the output could not be put at " + out_ + ": another file took its place while the command ran, and is left as it is";
    const std::optional<FileStamp> now = entryAt(target_);
    if (now) {
        if (!before_ || !sameFile(*now, *before_)) throw std::runtime_error(refused);
        // The file that was there keeps its permissions. What is at OUT is looked at just before
        // the rename; a file put there between the two is replaced, which no check can prevent.
        if (S_ISREG(now->mode)) ::chmod(staged_.c_str(), now->mode & 07777);
        if (::rename(staged_.c_str(), target_.c_str()) != 0)
            throw std::runtime_error("cannot put the output at " + out_ + ": " + std::strerror(errno));
        return;
    }
    // Nothing there: put the output there only while nothing is.
    if (::renameat2(AT_FDCWD, staged_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) return;
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system without it: a new name fails in the same way when something is there.
        error = ::link(staged_.c_str(), target_.c_str()) == 0 ? 0 : errno;
        if (!error) return;
    }
    if (error == EEXIST) throw std::runtime_error(refused);
    throw std::runtime_error("cannot put the output at " + out_ + ": " + std::strerror(error));
}

void StagedOutput::commit() {
    pauseForChecks("commit");
    struct stat written {};
    if (::stat(staged_.c_str(), &written) != 0 || !S_ISREG(written.st_mode))
        throw std::runtime_error("no output was written for " + out_);
    if (inPlace_) return writeInPlace();
    if (!device_) return rename();
    // Neither made nor replaced: a device or a pipe takes the bytes as they come.
    if (const int error = copyBytes(staged_, target_, O_WRONLY))
        throw std::runtime_error("cannot write " + out_ + ": " + std::strerror(error));
}

std::shared_ptr<platform::AVAudioFile> createAudioOutput(const StagedOutput& staged, const platform::AVAudioSettings& settings) {
    return platform::AVAudioFile::forWriting(platform::URL(staged.path()), settings);
}

std::FILE* openOutputStream(const StagedOutput& staged) { return std::fopen(staged.path().c_str(), "wb"); }

platform::AVAudioSettings floatStereoSettings(double sampleRate) {
    return {
        {platform::AVFormatIDKey, double(platform::kAudioFormatLinearPCM)},
        {platform::AVSampleRateKey, sampleRate},
        {platform::AVNumberOfChannelsKey, 2},
        {platform::AVLinearPCMBitDepthKey, 32},
        {platform::AVLinearPCMIsFloatKey, 1},
    };
}

namespace {
// "35.2 GB", "493 TB": three digits in the largest unit that keeps one before the point.
std::string byteText(double bytes) {
    static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    size_t unit = 0;
    while (bytes >= 1000 && unit + 1 < std::size(units)) {
        bytes /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3g %s", bytes, units[unit]);
    return text;
}
}  // namespace

int64_t renderFrames(const std::string& out, double seconds, std::optional<double> limit, double rate) {
    if (limit) seconds = std::min(seconds, *limit);
    const double frames = std::ceil(seconds * rate);
    const double bytes = frames * 2 * sizeof(float);
    // A folder that cannot be looked at is left to the writer to report; no file holds 2^62 bytes.
    double free = 0x1p62;
    std::error_code error;
    const auto folder = std::filesystem::absolute(out, error).parent_path();
    struct statvfs disk{};
    if (!error && ::statvfs(folder.c_str(), &disk) == 0) free = std::min(free, double(disk.f_bavail) * double(disk.f_frsize));
    if (!(bytes <= free)) {
        char length[32];
        std::snprintf(length, sizeof length, "%.0f s", seconds);
        throw std::runtime_error(std::string("a render of ") + length + " (" + byteText(bytes) + ") does not fit in the " +
                                 byteText(free) + " free at " + folder.string());
    }
    return int64_t(frames);
}

}  // namespace tool

// ---------------------------------------------------------------------------------------------
// The engine commands' source.

#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"
#include "platform/avfaudio/AVAudioSourceNode.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace tool {

namespace {

std::shared_ptr<platform::AVAudioFile> openInput(const std::string& path) {
    auto file = platform::AVAudioFile::forReading(path);
    const auto& format = file->processingFormat();
    if (format.sampleRate() != kInputRate || format.channelCount() < 1 || format.channelCount() > 2)
        throw std::runtime_error(path + " is not 44100 Hz mono or stereo: " + format.description());
    return file;
}

}  // namespace

std::vector<std::vector<float>> readInput(const std::string& path) {
    const auto file = openInput(path);
    const auto& format = file->processingFormat();
    const auto frames = platform::AVAudioFrameCount(file->length());
    auto buffer = platform::AVAudioPCMBuffer::make(format, std::max<platform::AVAudioFrameCount>(frames, 1));
    if (!buffer) throw std::runtime_error("cannot hold " + path + " in memory");
    file->read(*buffer, frames);
    std::vector<std::vector<float>> samples(2);
    for (uint32_t c = 0; c < 2; ++c) {
        const float* data = buffer->floatChannelData()[std::min(c, format.channelCount() - 1)];
        samples[c].assign(data, data + buffer->frameLength());
    }
    return samples;
}

BufferSource::BufferSource(std::vector<std::vector<float>> samples) {
    auto data = std::make_shared<std::vector<std::vector<float>>>(std::move(samples));
    auto position = std::make_shared<size_t>(0);
    node_ = std::make_shared<platform::AVAudioSourceNode>(
        [data, position](bool&, const platform::AudioTimeStamp&, platform::AVAudioFrameCount frames, platform::AudioBufferList* out) {
            for (uint32_t c = 0; c < out->mNumberBuffers; ++c) {
                auto* channel = static_cast<float*>(out->mBuffers[c].mData);
                const auto& source = (*data)[std::min<size_t>(c, data->size() - 1)];
                for (platform::AVAudioFrameCount i = 0; i < frames; ++i) {
                    const size_t at = *position + i;
                    channel[i] = at < source.size() ? source[at] : 0.0f;
                }
            }
            *position += frames;
            return platform::noErr;
        });
}

std::shared_ptr<platform::AVAudioNode> BufferSource::avAudioNode() const { return node_; }


struct FileSource::Reader {
    static constexpr platform::AVAudioFrameCount kChunkFrames = 65536;
    std::shared_ptr<platform::AVAudioFile> file;
    std::shared_ptr<platform::AVAudioPCMBuffer> chunk;
    platform::AVAudioFrameCount at = 0;  // the next frame of the chunk to play
    bool ended = false;
    std::exception_ptr failure;

    // Fills `frames` frames of every buffer of `out` from `offset` on; silence after the end.
    void play(platform::AVAudioFrameCount frames, platform::AudioBufferList* out) {
        const uint32_t channels = file->processingFormat().channelCount();
        for (platform::AVAudioFrameCount done = 0; done < frames;) {
            if (at >= chunk->frameLength() && !ended) {
                try {
                    file->read(*chunk);
                } catch (...) {
                    failure = std::current_exception();
                    chunk->setFrameLength(0);
                }
                at = 0;
                ended = chunk->frameLength() == 0;
            }
            const platform::AVAudioFrameCount n = ended ? frames - done : std::min(frames - done, chunk->frameLength() - at);
            for (uint32_t c = 0; c < out->mNumberBuffers; ++c) {
                float* channel = static_cast<float*>(out->mBuffers[c].mData) + done;
                if (ended)
                    std::fill_n(channel, n, 0.0f);
                else
                    std::copy_n(chunk->floatChannelData()[std::min(c, channels - 1)] + at, n, channel);
            }
            if (!ended) at += n;
            done += n;
        }
    }
};

FileSource::FileSource(const std::string& path) : reader_(std::make_shared<Reader>()) {
    reader_->file = openInput(path);
    length_ = reader_->file->length();
    reader_->chunk = platform::AVAudioPCMBuffer::make(reader_->file->processingFormat(), Reader::kChunkFrames);
    if (!reader_->chunk) throw std::runtime_error("cannot read " + path);
    node_ = std::make_shared<platform::AVAudioSourceNode>(
        [reader = reader_](bool&, const platform::AudioTimeStamp&, platform::AVAudioFrameCount frames,
                           platform::AudioBufferList* out) {
            reader->play(frames, out);
            return platform::noErr;
        });
}

void FileSource::checkReads() const {
    if (reader_->failure) std::rethrow_exception(reader_->failure);
}

std::shared_ptr<platform::AVAudioNode> FileSource::avAudioNode() const { return node_; }

}  // namespace tool
