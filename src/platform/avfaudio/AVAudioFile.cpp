#include "platform/avfaudio/AVAudioFile.h"

#include "platform/media/AudioFileBackend.h"
#include "platform/media/ContainerMark.h"
#include "platform/media/FFmpegBackend.h"
#include "platform/media/SndfileBackend.h"
#include "platform/avfaudio/detail/FileFeed.h"
#include "platform/detail/SharedLibraries.h"
#include "platform/foundation/ThreadState.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

[[noreturn]] void fail(OSStatus status, const std::string& text) {
    throw NSErrorException(makeOSStatusError(status, text));
}

std::string quoted(const URL& url) { return "\u201C" + url.lastPathComponent() + "\u201D"; }

std::string lowercased(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

detail::SndfileContainer containerFor(const URL& url) {
    const std::string ext = lowercased(url.pathExtension());
    if (ext == "wav" || ext == "wave") return detail::SndfileContainer::wav;
    if (ext == "aif" || ext == "aiff") return detail::SndfileContainer::aiff;
    if (ext == "aifc") return detail::SndfileContainer::aifc;
    // Work files have no extension; they, like any other name, get CAF.
    return detail::SndfileContainer::caf;
}

constexpr std::string_view kIsAFolder = " is a folder, not an audio file.";
constexpr std::string_view kIsEmpty = " is empty.";
constexpr std::string_view kHoldsNoAudioStream = " holds no audio stream.";

// The reader for the content at `url`: libsndfile's, else FFmpeg's; throws, saying why, when neither
// reads it.
std::unique_ptr<detail::AudioFileBackend> openReadingBackend(const URL& url) {
    const std::string path = url.path();
    std::string sndfileFailure, ffmpegFailure;
    std::unique_ptr<detail::AudioFileBackend> backend = detail::openSndfileForReading(path, &sndfileFailure);
    if (!backend) backend = detail::openFFmpegForReading(path, &ffmpegFailure);
    if (!backend) {
        if (ffmpegFailure == detail::kNoAudioStream)
            fail(kAudioFileUnsupportedDataFormatError, "The file " + quoted(url) + std::string(kHoldsNoAudioStream));
        // A known container is damaged rather than of an unknown type; the reader meant for it says why.
        switch (detail::containerMarkOf(path)) {
        case detail::ContainerMark::sndfile:
            fail(kAudioFileInvalidFileError, "The file " + quoted(url) + " is damaged: " + sndfileFailure);
        case detail::ContainerMark::ffmpeg:
            fail(kAudioFileInvalidFileError, "The file " + quoted(url) + " is damaged: " + ffmpegFailure);
        case detail::ContainerMark::unknown: break;
        }
        fail(kAudioFileUnsupportedFileTypeError, "The file " + quoted(url) + " is not an audio file of a known type.");
    }
    return backend;
}

// A reader of the file, as openReadingBackend; when the descriptors have run out while files let go
// are still on their way to a closer, once more after those closes.
std::unique_ptr<detail::AudioFileBackend> openReadingBackendOnceClosesEnd(const URL& url);

// What the path names now; nothing when it names nothing.
std::optional<AVAudioFile::Identity> identityAt(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileVersion::at(status);
}

}  // namespace

// Backends of files open for reading that no one reads any more, closed on threads of their own:
// a close can take seconds on a mount that answers slowly (or never return on one that stopped),
// and neither the thread that let go of the file (a reader, the window's) nor anyone waiting on a
// lock it holds may wait for that. A close finds an idle closer or gets one of its own at once, so
// that no descriptor waits behind a slow close. A closer blocked in its close past the readers'
// stall bound, as the kernel counts it, is left to finish alone (its file counted as hung, as a
// stuck reader's is) and no longer counts against the closers free for the rest; the descriptors
// waiting or in a close count in the players' descriptor budget.
struct Closer {
    struct Entry {
        std::unique_ptr<detail::AudioFileBackend> backend;
        std::string path;
        std::optional<dev_t> device;
    };
    // One closer thread: the close it is in, if any.
    struct Slot {
        pid_t thread = 0;
        bool busy = false;
        std::chrono::steady_clock::time_point since{};
        // The thread's run and wait time then (-1: not known), read by the closer off the mutex.
        std::atomic<int64_t> scheduledAtStart{-1};
        std::string path;
        std::optional<dev_t> device;
        bool hung = false;  // counted as hung until its close returns
    };

    static Closer& shared() {
        static Closer* closer = [] {
            auto* made = new Closer;  // outlives every file, at exit too
            // A child forked meanwhile has none of the closers: its first close starts its own.
            ::pthread_atfork(nullptr, nullptr, [] {
                Closer& c = shared();
                new (&c.mutex) std::mutex;
                new (&c.wake) std::condition_variable;
                new (&c.watch) std::condition_variable;
                c.slots.clear();
                c.idle = 0;
                c.pending.store(int64_t(c.waiting.size()), std::memory_order_relaxed);
                c.watching = false;
            });
            return made;
        }();
        return *closer;
    }

    // The backend of `file`, with what tells its file should its close hang.
    static Entry entryOf(std::unique_ptr<detail::AudioFileBackend> backend, const AVAudioFile& file) {
        Entry entry{std::move(backend), file.url().path(), std::nullopt};
        if (file.identity()) entry.device = file.identity()->device;
        return entry;
    }

    void close(Entry entry) {
        if (!entry.backend) return;
        std::lock_guard lock(mutex);
        waiting.push_back(std::move(entry));
        pending.fetch_add(1, std::memory_order_relaxed);
        if (idle > 0) wake.notify_one();
        else addCloser();
        if (!watching) {
            watching = true;
            std::thread([this] { watchLoop(); }).detach();
        } else {
            watch.notify_one();
        }
    }

    // Under mutex: a closer stuck in its close (blocked past the stall bound).
    static bool stuck(const Slot& slot, std::chrono::steady_clock::time_point now) {
        if (!slot.busy) return false;
        // Marked by the watch: a close blocked that long stays stuck until it returns, and the
        // callers of close() (the window's thread among them) need not ask the kernel again.
        if (slot.hung) return true;
        const auto inCall = std::chrono::duration_cast<std::chrono::nanoseconds>(now - slot.since);
        // Blocked no longer than it has been in the call: the kernel is asked only past the bound
        // (reading its count costs a file's open), so a close here takes no time under the mutex.
        if (std::chrono::duration<double>(inCall).count() < detail::FileFeedReader::kStalledSeconds) return false;
        std::chrono::nanoseconds blocked = inCall;
        const int64_t atStart = slot.scheduledAtStart.load(std::memory_order_relaxed);
        if (const int64_t scheduled = atStart >= 0 ? threadScheduledNs(slot.thread) : -1; scheduled >= 0)
            blocked -= std::chrono::nanoseconds(scheduled - atStart);
        return std::chrono::duration<double>(blocked).count() >= detail::FileFeedReader::kStalledSeconds;
    }

    // Waits up to `most` for the closes under way or waiting that are not stuck: a file opened
    // when the descriptors ran out may find them given back. False when none could be waited for.
    bool waitForCloses(std::chrono::steady_clock::duration most) {
        std::unique_lock lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + most;
        const auto stuckNow = [&] {
            const auto now = std::chrono::steady_clock::now();
            return int64_t(std::count_if(slots.begin(), slots.end(), [&](const Slot& slot) { return stuck(slot, now); }));
        };
        if (pending.load(std::memory_order_relaxed) <= stuckNow()) return false;
        closed.wait_until(lock, deadline, [&] { return pending.load(std::memory_order_relaxed) <= stuckNow(); });
        return true;
    }

    // Under mutex: another closer when those not stuck are fewer than kMostClosers.
    void addCloser() {
        const auto now = std::chrono::steady_clock::now();
        const auto free = std::count_if(slots.begin(), slots.end(), [&](const Slot& slot) { return !stuck(slot, now); });
        if (size_t(free) >= kMostClosers || slots.size() >= kMostThreads) return;
        Slot& slot = slots.emplace_back();
        std::thread([this, &slot] { run(slot); }).detach();
    }

    void run(Slot& slot) {
        std::unique_lock lock(mutex);
        slot.thread = pid_t(::syscall(SYS_gettid));
        for (;;) {
            ++idle;
            const bool work = wake.wait_for(lock, kIdleFor, [&] { return !waiting.empty(); });
            --idle;
            if (!work) {
                // Idle a while: one closer stays ready, the others leave. A burst of closes (a play
                // of thousands of clips ending) thus keeps its closers rather than starting a
                // thread per close.
                if (idle >= 1) break;
                continue;
            }
            Entry entry = std::move(waiting.front());
            waiting.pop_front();
            slot.busy = true;
            slot.since = std::chrono::steady_clock::now();
            slot.scheduledAtStart.store(-1, std::memory_order_relaxed);
            slot.path = entry.path;
            slot.device = entry.device;
            lock.unlock();
            slot.scheduledAtStart.store(threadScheduledNs(slot.thread), std::memory_order_relaxed);
            try {
                entry.backend->close();
            } catch (...) {
                // A file only read has nothing to lose in a failing close.
            }
            entry.backend.reset();
            lock.lock();
            pending.fetch_sub(1, std::memory_order_relaxed);
            closed.notify_all();
            if (slot.hung) detail::FileFeedReader::noteStuckCall(slot.path, slot.device, -1);
            slot.busy = slot.hung = false;
        }
        slots.remove_if([&](const Slot& s) { return &s == &slot; });
    }

    // While closes are under way: marks the files of closers stuck as hung, and gives closes that
    // wait a closer of their own when those they wait for are stuck.
    void watchLoop() {
        std::unique_lock lock(mutex);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            bool busy = false;
            for (Slot& slot : slots) {
                busy = busy || slot.busy;
                if (!slot.hung && stuck(slot, now)) {
                    slot.hung = true;
                    if (!slot.path.empty()) detail::FileFeedReader::noteStuckCall(slot.path, slot.device, 1);
                }
            }
            if (!waiting.empty() && idle == 0) addCloser();
            if (busy || !waiting.empty()) watch.wait_for(lock, kWatchEvery);
            else watch.wait(lock);
        }
    }

    static constexpr size_t kMostClosers = 8;  // closers not stuck
    static constexpr auto kIdleFor = std::chrono::seconds(2);  // a closer idle this long leaves, but one
    static constexpr size_t kMostThreads = 256;
    static constexpr auto kWatchEvery = std::chrono::milliseconds(20);
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable watch;
    std::condition_variable closed;  // a close returned
    std::deque<Entry> waiting;
    std::list<Slot> slots;
    size_t idle = 0;
    bool watching = false;
    std::atomic<int64_t> pending{0};  // descriptors waiting or in a close
};

// Files open for reading whose backend is open, most recently used first. Past the bound, the least
// recently used that no thread is reading lets go of its backend (closed by the closer: the lock
// here is never held through a call into a file).
struct OpenReaders {
    static OpenReaders& shared() {
        static OpenReaders* readers = new OpenReaders;  // outlives every file, at exit too
        return *readers;
    }

    // The bound: half the process's limit of open files as it is now (tests lower it in children),
    // at least 16, and at most 4,096, the players' own budget of files, so that every file a player
    // holds keeps its reader rather than opening it again for each block; an open reader holds its
    // decoder's buffers (about 60 KB for 16-bit WAV through libsndfile) where an idle one holds
    // about 2 KB.
    static size_t bound() {
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
        return std::clamp<size_t>(size_t(limit.rlim_cur / 2), 16, 4096);
    }

    // `file` (its useMutex_ held) was used: it goes first, and the bound is kept.
    void used(AVAudioFile& file) {
        std::vector<Closer::Entry> idleBackends;
        {
            std::lock_guard lock(mutex);
            if (file.pooled_) {
                order.splice(order.begin(), order, file.poolEntry_);
                return;
            }
            order.push_front(&file);
            file.poolEntry_ = order.begin();
            file.pooled_ = true;
            const size_t most = bound();
            for (auto at = order.end(); order.size() > most && at != order.begin();) {
                --at;
                AVAudioFile* idle = *at;
                if (idle == &file || !idle->useMutex_.try_lock()) continue;  // being read: kept
                std::unique_lock held(idle->useMutex_, std::adopt_lock);
                idleBackends.push_back(Closer::entryOf(std::move(idle->backend_), *idle));
                idle->pooled_ = false;
                at = order.erase(at);
            }
        }
        for (auto& entry : idleBackends) Closer::shared().close(std::move(entry));
    }

    void forget(AVAudioFile& file) {
        std::lock_guard lock(mutex);
        if (!file.pooled_) return;
        order.erase(file.poolEntry_);
        file.pooled_ = false;
    }

    std::mutex mutex;
    std::list<AVAudioFile*> order;
};

namespace {
std::unique_ptr<detail::AudioFileBackend> openReadingBackendOnceClosesEnd(const URL& url) {
    try {
        return openReadingBackend(url);
    } catch (const NSErrorException& e) {
        if (e.error().domain != NSPOSIXErrorDomain || !detail::tooManyOpenFiles(int(e.error().code))) throw;
        // Well under the bound past which a reader counts as stalled.
        if (!Closer::shared().waitForCloses(std::chrono::milliseconds(100))) throw;
    }
    return openReadingBackend(url);
}
}  // namespace

std::shared_ptr<AVAudioFile> AVAudioFile::forReading(const URL& url) {
    const std::string path = url.path();
    std::error_code ec;
    const auto status = std::filesystem::status(url.filePath(), ec);
    // A path the system cannot follow (a link to itself) is not a missing file: its cause is said.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw NSErrorException(NSError{NSPOSIXErrorDomain, ec.value(),
                                       "The file " + quoted(url) + " couldn\u2019t be opened: " + ec.message() + "."});
    if (path.empty() || !std::filesystem::exists(status))
        fail(kAudioFileFileNotFoundError, "The file " + quoted(url) + " couldn\u2019t be opened because there is no such file.");
    if (std::filesystem::is_directory(status)) fail(kAudioFileUnsupportedFileTypeError, "The file " + quoted(url) + std::string(kIsAFolder));
    // A pipe or a device could block or never end.
    if (!std::filesystem::is_regular_file(status)) throw NSErrorException(AVAudioFile::notARegularFileError(url));
    if (::access(path.c_str(), R_OK) != 0)
        fail(kAudioFilePermissionsError, "You don\u2019t have permission to read the file " + quoted(url) + ".");
    if (std::filesystem::file_size(url.filePath(), ec) == 0)
        fail(kAudioFileInvalidFileError, "The file " + quoted(url) + std::string(kIsEmpty));

    std::unique_ptr<detail::AudioFileBackend> backend = openReadingBackendOnceClosesEnd(url);
    const AudioStreamBasicDescription onDisk = backend->fileDescription();
    // Header fields size buffers all the way to the output: values no real recording has are
    // damage, refused before anything is allocated for them.
    if (!(onDisk.mSampleRate >= kMinimumSampleRate && onDisk.mSampleRate <= kMaximumSampleRate))
        fail(kAudioFileUnsupportedDataFormatError, "The sample rate of " + quoted(url) + " (" +
                                                       std::to_string(std::llround(onDisk.mSampleRate)) +
                                                       " Hz) is outside 1 … 1536000 Hz.");
    if (onDisk.mChannelsPerFrame < 1 || onDisk.mChannelsPerFrame > kMaximumChannels)
        fail(kAudioFileUnsupportedDataFormatError, "The channel count of " + quoted(url) + " (" +
                                                       std::to_string(onDisk.mChannelsPerFrame) + ") is outside 1 … " +
                                                       std::to_string(kMaximumChannels) + ".");
    std::shared_ptr<AVAudioFile> file(new AVAudioFile());
    file->url_ = url;
    file->fileFormat_ = AVAudioFormat(onDisk);
    // A file of more than two channels says which speakers they feed where it can: a mix takes them down by it.
    const auto layout = onDisk.mChannelsPerFrame > 2 ? AVAudioChannelLayout::layoutWithChannelBitmap(backend->channelBitmap()) : std::nullopt;
    file->processingFormat_ = layout && layout->channelCount() == onDisk.mChannelsPerFrame
                                  ? AVAudioFormat::standardFormatWithSampleRate(onDisk.mSampleRate, *layout)
                                  : AVAudioFormat::standardFormatWithSampleRate(onDisk.mSampleRate, onDisk.mChannelsPerFrame);
    if (!file->fileFormat_.isValid() || !file->processingFormat_.isValid())
        fail(kAudioFileUnsupportedDataFormatError, "The audio format of " + quoted(url) + " is not supported.");
    file->identity_ = identityAt(path);
    if (!file->identity_) fail(kAudioFileFileNotFoundError, "The file " + quoted(url) + " was removed while it was opened.");
    file->readLength_ = backend->length();
    file->rawReads_ = backend->readsRaw();
    file->backend_ = std::move(backend);
    {
        std::lock_guard lock(file->useMutex_);
        OpenReaders::shared().used(*file);
    }
    return file;
}

std::shared_ptr<AVAudioFile> AVAudioFile::forWriting(const URL& url, const AVAudioSettings& settings) {
    return forWriting(-1, url, settings);
}

std::shared_ptr<AVAudioFile> AVAudioFile::forWriting(int descriptor, const URL& url, const AVAudioSettings& settings) {
    // Closed here when refused before the backend takes it over.
    struct Owned {
        int descriptor;
        ~Owned() {
            if (descriptor >= 0) ::close(descriptor);
        }
    } owned{descriptor};
    const auto id = settings.find(AVFormatIDKey);
    if (id != settings.end() && id->second != double(kAudioFormatLinearPCM))
        fail(kAudioFileUnsupportedDataFormatError, "Only linear PCM can be written to an audio file.");
    const AVAudioFormat wanted(settings);
    if (!wanted.isValid() || !wanted.isPCM())
        fail(kAudioFileUnsupportedDataFormatError, "The settings describe no writable audio format.");

    owned.descriptor = -1;
    auto backend = detail::createSndfileForWriting(url.path(), containerFor(url), wanted.streamDescription(), descriptor);
    const AudioStreamBasicDescription onDisk = backend->fileDescription();
    std::shared_ptr<AVAudioFile> file(new AVAudioFile());
    file->url_ = url;
    file->writing_ = true;
    file->fileFormat_ = AVAudioFormat(onDisk);
    file->processingFormat_ = AVAudioFormat::standardFormatWithSampleRate(onDisk.mSampleRate, onDisk.mChannelsPerFrame);
    if (!file->processingFormat_.isValid())
        fail(kAudioFileUnsupportedDataFormatError, "The settings describe no writable audio format.");
    file->backend_ = std::move(backend);
    return file;
}

std::shared_ptr<AVAudioFile> AVAudioFile::forWriting(const URL& url, const AVAudioSettings& settings,
                                                     AVAudioCommonFormat commonFormat, bool interleaved) {
    if (commonFormat != AVAudioCommonFormat::pcmFormatFloat32)
        fail(kAudioFileUnsupportedDataFormatError, "Only Float32 is offered as the processing format.");
    auto file = forWriting(url, settings);
    const auto& f = file->processingFormat_;
    file->processingFormat_ = AVAudioFormat(commonFormat, f.sampleRate(), f.channelCount(), interleaved);
    return file;
}

AVAudioFile::~AVAudioFile() {
    OpenReaders::shared().forget(*this);
    if (!writing_) {
        // A file only read loses nothing when its descriptor goes a moment later: whoever drops it
        // last (the window's thread) does not wait on a slow or dead mount.
        Closer::shared().close(Closer::entryOf(std::move(backend_), *this));
        return;
    }
    try {
        close();
    } catch (...) {
        // A failing flush in a destructor has nobody to tell.
    }
}

AVAudioFramePosition AVAudioFile::length() const {
    if (!writing_) return readLength_;
    return backend_ ? backend_->length() : closedLength_;
}

std::optional<NSError> AVAudioFile::checkStillItsOwn() const {
    if (!identity_) return std::nullopt;
    const auto now = identityAt(url_.path());
    if (!now)
        return makeOSStatusError(kAudioFileFileNotFoundError,
                                 "The file " + quoted(url_) + " couldn\u2019t be opened because there is no such file.");
    if (*now != *identity_) return notItsOwnError(url_);
    return std::nullopt;
}

namespace {
constexpr std::string_view kNotItsOwn = " is no longer its own: it was replaced or changed since it was opened.";
constexpr std::string_view kNotARegularFile = " is not a regular file.";
}

NSError AVAudioFile::notItsOwnError(const URL& url) {
    return makeOSStatusError(kAudioFileInvalidFileError, "The file " + quoted(url) + std::string(kNotItsOwn));
}

bool AVAudioFile::isNotItsOwnError(const NSError& error) {
    return error.code == kAudioFileInvalidFileError && error.localizedDescription.ends_with(kNotItsOwn);
}

NSError AVAudioFile::notARegularFileError(const URL& url) {
    return makeOSStatusError(kAudioFileUnsupportedFileTypeError, "The file " + quoted(url) + std::string(kNotARegularFile));
}

bool AVAudioFile::isNotARegularFileError(const NSError& error) {
    return error.code == kAudioFileUnsupportedFileTypeError && error.localizedDescription.ends_with(kNotARegularFile);
}

bool AVAudioFile::isFolderError(const NSError& error) {
    return error.code == kAudioFileUnsupportedFileTypeError && error.localizedDescription.ends_with(kIsAFolder);
}

bool AVAudioFile::isEmptyFileError(const NSError& error) {
    return error.code == kAudioFileInvalidFileError && error.localizedDescription.ends_with(kIsEmpty);
}

bool AVAudioFile::isNoAudioStreamError(const NSError& error) {
    return error.code == kAudioFileUnsupportedDataFormatError && error.localizedDescription.ends_with(kHoldsNoAudioStream);
}

size_t AVAudioFile::openReaderCount() {
    auto& readers = OpenReaders::shared();
    std::lock_guard lock(readers.mutex);
    size_t open = 0;
    for (const AVAudioFile* file : readers.order) open += file->backend_ ? 1 : 0;
    return open;
}

void AVAudioFile::useForReading() {
    if (!backend_) {
        // Opened again by its path: only while the path still names the file opened, before and after.
        if (auto changed = checkStillItsOwn()) throw NSErrorException(*changed);
        auto backend = openReadingBackendOnceClosesEnd(url_);
        if (auto changed = checkStillItsOwn()) {
            backend->close();
            throw NSErrorException(*changed);
        }
        backend_ = std::move(backend);
    }
    OpenReaders::shared().used(*this);
}

void AVAudioFile::setFramePosition(AVAudioFramePosition position) { framePosition_ = std::max<AVAudioFramePosition>(0, position); }

void AVAudioFile::read(AVAudioPCMBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

void AVAudioFile::read(AVAudioPCMBuffer& buffer, AVAudioFrameCount frameCount) {
    if (writing_) fail(kAudioFileNotOpenError, "The file " + quoted(url_) + " is open for writing, not reading.");
    if (closed_) fail(kAudioFileNotOpenError, "The file " + quoted(url_) + " is closed.");
    if (!(buffer.format() == processingFormat_))
        fail(kAudio_ParamError, "The buffer's format is not the file's processing format.");
    const AVAudioFrameCount wanted = std::min(frameCount, buffer.frameCapacity());
    if (framePosition_ >= readLength_ || wanted == 0) {
        buffer.setFrameLength(0);
        return;
    }
    std::lock_guard lock(useMutex_);
    useForReading();
    if (backend_->position() != framePosition_) backend_->seek(framePosition_);
    const uint32_t got = backend_->read(buffer.floatChannelData(), wanted);
    buffer.setFrameLength(got);
    framePosition_ += got;
    // Data that ends before its header says shortens the file.
    readLength_ = std::min(readLength_, backend_->length());
}

bool AVAudioFile::readsRaw() const { return !writing_ && !closed_ && rawReads_; }

AVAudioFrameCount AVAudioFile::readRaw(void* bytes, AVAudioFrameCount frameCount) {
    if (!readsRaw()) fail(kAudioFileNotOpenError, "The file " + quoted(url_) + " gives no raw reads.");
    if (framePosition_ >= readLength_ || frameCount == 0) return 0;
    std::lock_guard lock(useMutex_);
    useForReading();
    if (backend_->position() != framePosition_) backend_->seek(framePosition_);
    const uint32_t got = backend_->readRaw(bytes, frameCount);
    framePosition_ += got;
    readLength_ = std::min(readLength_, backend_->length());
    return got;
}

void AVAudioFile::write(const AVAudioPCMBuffer& buffer) {
    if (!backend_) fail(kAudioFileNotOpenError, "The file " + quoted(url_) + " is closed.");
    if (!writing_) fail(kAudioFileNotOpenError, "The file " + quoted(url_) + " is open for reading, not writing.");
    const AVAudioFormat& format = buffer.format();
    if (format.commonFormat() != AVAudioCommonFormat::pcmFormatFloat32 || format.sampleRate() != processingFormat_.sampleRate() ||
        format.channelCount() != processingFormat_.channelCount())
        fail(kAudio_ParamError, "The buffer's format " + format.description() + " does not match the file's " +
                                    processingFormat_.description() + ".");
    if (backend_->position() != framePosition_) backend_->seek(framePosition_);
    const AVAudioFrameCount frames = buffer.frameLength();
    if (format.isInterleaved() && format.channelCount() > 1) {
        const uint32_t channels = format.channelCount();
        deinterleaved_.resize(size_t(frames) * channels);
        std::vector<const float*> pointers(channels);
        const float* in = buffer.floatChannelData()[0];
        for (uint32_t c = 0; c < channels; ++c) {
            float* out = deinterleaved_.data() + size_t(c) * frames;
            for (AVAudioFrameCount i = 0; i < frames; ++i) out[i] = in[size_t(i) * channels + c];
            pointers[c] = out;
        }
        backend_->write(pointers.data(), frames);
    } else {
        backend_->write(buffer.floatChannelData(), frames);
    }
    framePosition_ = backend_->position();
}

void AVAudioFile::close() {
    if (!writing_) {
        std::lock_guard lock(useMutex_);
        OpenReaders::shared().forget(*this);
        closed_ = true;
        if (auto backend = std::move(backend_)) backend->close();
        return;
    }
    if (!backend_) return;
    closedLength_ = backend_->length();
    auto backend = std::move(backend_);
    backend->close();
}

void AVAudioFile::closeInBackground() {
    if (writing_) return close();
    std::unique_ptr<detail::AudioFileBackend> backend;
    {
        std::lock_guard lock(useMutex_);
        OpenReaders::shared().forget(*this);
        closed_ = true;
        backend = std::move(backend_);
    }
    Closer::shared().close(Closer::entryOf(std::move(backend), *this));
}

size_t AVAudioFile::closingCount() { return size_t(std::max<int64_t>(Closer::shared().pending.load(std::memory_order_relaxed), 0)); }

void AVAudioFile::closeWithoutSync() {
    if (backend_) backend_->skipSyncOnClose();
    close();
}

bool AVAudioFile::isOpen() const { return writing_ ? backend_ != nullptr : !closed_; }

}  // namespace platform
