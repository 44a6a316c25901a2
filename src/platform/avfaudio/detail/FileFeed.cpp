#include "platform/avfaudio/detail/FileFeed.h"

#include "platform/avfaudio/AVAudioFile.h"
#include "platform/foundation/OSLog.h"
#include "platform/foundation/ThreadState.h"
#include "platform/media/BufferListView.h"
#include "platform/media/PCMConverter.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>
#include <unordered_map>

namespace platform::detail {

namespace {
constexpr AVAudioFrameCount kChunk = 4096;
// Read at once when a file opens, and what a wait for the first frames waits for: several device
// cycles, enough for the reader to come round again (more before a real device, see setStartLead).
constexpr int64_t kReadyFrames = 2 * kChunk;
// The least time between two reports of a late feed's silence so far.
constexpr auto kLateReportInterval = std::chrono::milliseconds(250);

void log(OSLogType type, const std::string& message) { os_log(OSLog{"platform", "AVAudioPlayerNode"}, type, message); }

// Files the feeds of every engine in the process hold open now, against descriptorBudget().
std::atomic<int64_t> openFeedFiles{0};
std::atomic<FileFeed::IOHook> ioHook{nullptr};
// Set on the engines' reader threads; an offline render reads on its caller's thread instead.
thread_local bool onReaderThread = false;

int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool sameRateAndChannels(const AVAudioFormat& a, const AVAudioFormat& b) {
    return a.sampleRate() == b.sampleRate() && a.channelCount() == b.channelCount();
}

// Why a file that would not open cannot be opened, as the system says it: a process out of file
// descriptors must not read as a damaged file or a missing library. None when the system lets
// it be opened (the file's own content is then at fault).
// Opened without blocking, so that a pipe put in the file's place cannot hold the reader.
std::optional<NSError> systemCauseOfOpenFailure(const URL& url) {
    const std::string path = url.path();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    const int error = errno;
    return NSError{NSPOSIXErrorDomain, error,
                   "The file \u201C" + url.lastPathComponent() + "\u201D couldn\u2019t be opened: " + std::strerror(error) + "."};
}
// Files with a call into them stuck now, by path, and how many such calls each device has: shared
// by every engine of the process, so that no engine hands a file that hangs to a reader of its own.
struct HungFiles {
    std::mutex mutex;
    std::unordered_map<std::string, int> paths;
    std::unordered_map<dev_t, int> devices;
    std::atomic<int> calls{0};

    static HungFiles& shared() {
        static HungFiles* files = new HungFiles;  // outlives the readers stuck at exit
        return *files;
    }
    void add(const std::string& path, std::optional<dev_t> device, int by) {
        std::lock_guard lock(mutex);
        if ((paths[path] += by) <= 0) paths.erase(path);
        if (device && (devices[*device] += by) <= 0) devices.erase(*device);
        calls.fetch_add(by, std::memory_order_relaxed);
    }
    bool has(const std::string& path) {
        if (calls.load(std::memory_order_relaxed) == 0) return false;
        std::lock_guard lock(mutex);
        return paths.count(path) > 0;
    }
    bool hasDevice(dev_t device) {
        if (calls.load(std::memory_order_relaxed) == 0) return false;
        std::lock_guard lock(mutex);
        return devices.count(device) > 0;
    }
};

std::optional<dev_t> deviceOf(const FileFeed& feed) {
    if (const auto& identity = feed.expectedIdentity()) return identity->device;
    return std::nullopt;
}
}  // namespace

bool FileFeedReader::isHung(const std::string& path) { return HungFiles::shared().has(path); }

void FileFeedReader::noteStuckCall(const std::string& path, std::optional<dev_t> device, int by) {
    HungFiles::shared().add(path, device, by);
}

FileFeed::FileFeed(const URL& url, int64_t fileLength, const AVAudioFormat& fileFormat, AVAudioFramePosition startingFrame,
                   AVAudioFrameCount frameCount, const AVAudioFormat& outputFormat, AVAudioFrameCount ringFrames,
                   std::shared_ptr<FeedClock> clock)
    : url_(url),
      fileFormat_(fileFormat),
      outputFormat_(outputFormat),
      channels_(outputFormat.channelCount()),
      capacity_(1),
      clock_(std::move(clock)) {
    const int64_t length = std::max<int64_t>(fileLength, 0);
    segmentStart_ = std::clamp<int64_t>(startingFrame, 0, length);
    segmentEnd_ = std::min<int64_t>(length, segmentStart_ + int64_t(frameCount));
    const int64_t inputFrames = segmentEnd_ - segmentStart_;
    converts_ = !sameRateAndChannels(fileFormat, outputFormat);
    total_ = fileFormat.sampleRate() != outputFormat.sampleRate()
                 ? int64_t(std::llround(double(inputFrames) * outputFormat.sampleRate() / fileFormat.sampleRate()))
                 : inputFrames;
    // A short segment needs no more ring than its own frames: thousands of short clips due at
    // once then cost what they hold.
    capacity_ = size_t(std::clamp<int64_t>(total_, 1, std::max<int64_t>(ringFrames, 1)));
}

FileFeed::~FileFeed() {
    if (holdsFile_.load(std::memory_order_relaxed)) openFeedFiles.fetch_sub(1, std::memory_order_relaxed);
    // Its last owner may be any thread (the window's, dropping an engine): the file is closed elsewhere.
    if (file_) file_->closeInBackground();
}

void FileFeed::setIOHook(IOHook hook) { ioHook.store(hook); }

void FileFeed::beginIO(IOCall call) {
    blockedNs_.store(0, std::memory_order_relaxed);
    ioSince_.store(std::max<int64_t>(steadyNanoseconds(), 1), std::memory_order_release);
    if (const IOHook hook = ioHook.load(std::memory_order_relaxed)) hook(url_, call);
}

std::chrono::steady_clock::duration FileFeed::busyFor() const {
    const int64_t since = ioSince_.load(std::memory_order_acquire);
    if (since == 0) return {};
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(steadyNanoseconds() - since));
}

double FileFeed::secondsOfSoundAhead() const {
    const double rate = clock_ ? clock_->rate.load(std::memory_order_relaxed) : outputFormat_.sampleRate();
    const int64_t consumed = consumed_.load(std::memory_order_relaxed);
    const int64_t held = written_.load(std::memory_order_relaxed) - consumed;
    if (consumed > 0) return double(held) / (rate > 0 ? rate : 44100);
    return secondsUntilDue() + double(held) / (rate > 0 ? rate : 44100);
}

bool FileFeed::hasRoom(bool forHalfTheRing) const {
    const int64_t w = written_.load(std::memory_order_acquire);
    if (w >= total_) return false;
    const int64_t held = std::max<int64_t>(0, w - consumed_.load(std::memory_order_acquire));
    const int64_t block = forHalfTheRing ? std::max<int64_t>(kChunk, int64_t(capacity_) / 2) : int64_t(kChunk);
    return int64_t(capacity_) - held >= std::min<int64_t>(block, total_ - w);
}

bool FileFeed::reportLate(bool last) {
    const int64_t missed = missedFrames();
    const int64_t reported = lateReportedFrames_.load(std::memory_order_relaxed);
    if (missed <= reported) return false;
    const auto now = std::chrono::steady_clock::now();
    if (reported > 0 && !last && (available() <= 0 || now - lateReportedAt_ < kLateReportInterval)) return false;
    if (reported == 0)
        log(OSLogType::error, "late: " + url_.path() + " was not read in time (" + std::to_string(missed) +
                                  " frames played as silence so far)");
    lateReportedFrames_.store(missed, std::memory_order_relaxed);
    lateReportedAt_ = now;
    if (lateHandler_) lateHandler_(url_, missed);
    return true;
}

double FileFeed::secondsUntilDue() const {
    const int64_t due = due_.load(std::memory_order_relaxed);
    if (due == kNotDue) return std::numeric_limits<double>::infinity();
    const double rate = clock_ ? clock_->rate.load(std::memory_order_relaxed) : outputFormat_.sampleRate();
    const int64_t now = clock_ ? clock_->nodeTime.load(std::memory_order_relaxed) : 0;
    return double(due - now) / (rate > 0 ? rate : 44100);
}

int64_t FileFeed::firstFrames(double leadSeconds) const {
    const auto lead = int64_t(std::ceil(std::max(leadSeconds, 0.0) * outputFormat_.sampleRate()));
    const int64_t wanted = std::min<int64_t>(
        {int64_t(prefill_.load(std::memory_order_relaxed)), std::max(kReadyFrames, lead), int64_t(capacity_), total_ - consumed()});
    return std::max<int64_t>(wanted, 0);
}

bool FileFeed::isReady(double leadSeconds) const {
    switch (state_.load(std::memory_order_acquire)) {
    case State::idle: return total_ <= 0;
    case State::failed:
    case State::closed: return true;
    case State::ready: break;
    }
    return available() >= firstFrames(leadSeconds) || isFilled();
}

void FileFeed::fail(const NSError& error) {
    // The file goes at once; the ring stays until the render can no longer be reading it.
    releaseFileLocked();
    converter_.reset();
    inputEnded_ = flushed_ = true;
    state_.store(State::failed, std::memory_order_release);
    log(OSLogType::error, "cannot play " + url_.path() + ": " + error.localizedDescription);
    if (failureHandler_) failureHandler_(url_, error);
}

bool FileFeed::openLocked() {
    if (state_.load(std::memory_order_relaxed) != State::idle) return state_.load(std::memory_order_relaxed) == State::ready;
    beginIO(IOCall::open);
    try {
        file_ = AVAudioFile::forReading(url_);
    } catch (const NSErrorException& e) {
        // The cause is looked for in the same watched call: it opens the file once more.
        const NSError error = systemCauseOfOpenFailure(url_).value_or(e.error());
        endIO();
        fail(error);
        return false;
    }
    holdsFile_.store(true, std::memory_order_release);
    openFeedFiles.fetch_add(1, std::memory_order_relaxed);
    if (expected_ && file_->identity() != expected_) {
        endIO();
        fail(AVAudioFile::notItsOwnError(url_));
        return false;
    }
    const AVAudioFormat& inFormat = file_->processingFormat();
    segmentEnd_ = std::min<int64_t>(segmentEnd_, file_->length());
    int64_t start = std::min(segmentStart_, segmentEnd_);
    try {
        if (!sameRateAndChannels(inFormat, outputFormat_)) {
            converter_ = std::make_unique<PCMConverter>(inFormat, outputFormat_, kChunk);
            if (!converter_->isValid()) {
                endIO();
                fail(makeOSStatusError(kAudio_ParamError, "The audio of \u201C" + url_.lastPathComponent() +
                                                              "\u201D cannot be converted to " + outputFormat_.description() + "."));
                return false;
            }
        } else if (const int64_t late = consumed_.load(std::memory_order_acquire); late > 0) {
            // Opened after the render passed its start: what it has passed is not read at all.
            const int64_t skip = std::min(late, segmentEnd_ - start);
            start += skip;
            written_.store(skip, std::memory_order_release);
        }
        if (segmentEnd_ > start) file_->setFramePosition(start);
        nextFileFrame_ = start;
        fileChunk_ = AVAudioPCMBuffer::make(inFormat, kChunk);
        // The converter's output chunk only where there is a converter; the chunk a read that wraps
        // round the ring goes through, when one first does (short segments never do).
        if (converter_) outChunk_ = AVAudioPCMBuffer::make(outputFormat_, kChunk);
        // Every page present from here, on the reader's thread: neither the reader's writes nor the
        // render's reads take a fault. Only frames written since are ever read from it.
        ring_ = PresentBlock(capacity_ * channels_ * sizeof(float));
        chunkPtrs_.assign(channels_, nullptr);
    } catch (const NSErrorException& e) {
        endIO();
        fail(e.error());
        return false;
    }
    endIO();
    state_.store(State::ready, std::memory_order_release);
    return true;
}

void FileFeed::reopenLocked() {
    beginIO(IOCall::open);
    try {
        auto file = AVAudioFile::forReading(url_);
        holdsFile_.store(true, std::memory_order_release);
        openFeedFiles.fetch_add(1, std::memory_order_relaxed);
        file_ = std::move(file);
        if (expected_ && file_->identity() != expected_) {
            endIO();
            fail(AVAudioFile::notItsOwnError(url_));
            return;
        }
        if (nextFileFrame_ < segmentEnd_) file_->setFramePosition(nextFileFrame_);
    } catch (const NSErrorException& e) {
        const NSError error = systemCauseOfOpenFailure(url_).value_or(e.error());
        endIO();
        fail(error);
        return;
    }
    endIO();
}

void FileFeed::releaseFileLocked(bool readThrough) {
    if (!file_) return;
    nextFileFrame_ = file_->framePosition();
    if (readThrough && onReaderThread) {
        // Nothing more is read from it: its close, slow or not, keeps no reader from other work
        // (offline, the caller closes it, so that its descriptor is gone when the render returns).
        file_->closeInBackground();
    } else {
        // Closed here, watched as any other call into the file: a close that hangs is a stall.
        beginIO(IOCall::close);
        try {
            file_->close();
        } catch (const NSErrorException&) {
            // A file only read loses nothing in a failing close.
        }
        endIO();
    }
    file_.reset();
    holdsFile_.store(false, std::memory_order_release);
    openFeedFiles.fetch_sub(1, std::memory_order_relaxed);
}

void FileFeed::releaseFile() {
    std::lock_guard lock(fillMutex_);
    releaseFileLocked();
}

void FileFeed::close() {
    std::lock_guard lock(fillMutex_);
    releaseFileLocked();
    converter_.reset();
    fileChunk_.reset();
    outChunk_.reset();
    wrapChunk_.reset();
    ring_.reset();
    if (state_.load(std::memory_order_relaxed) != State::failed) state_.store(State::closed, std::memory_order_release);
    disposed_.store(true, std::memory_order_release);
}

void FileFeed::noteShortRead(size_t asked, size_t got) {
    if (got >= asked || endedShort_) return;
    endedShort_ = true;
    const int64_t end = file_->framePosition();
    log(OSLogType::info, url_.path() + " ends at frame " + std::to_string(end) + " of the " +
                             std::to_string(file_->length()) + " it claims");
    if (shortEndHandler_) shortEndHandler_(end);
}

size_t FileFeed::produce(float* const* channels, size_t frames) {
    // Exactly `frames` output frames: file frames (converted), then the converter's tail, then
    // silence should the converter give fewer than the segment's length at the output rate.
    if (!converter_) {
        const int64_t left = segmentEnd_ - (file_ ? file_->framePosition() : nextFileFrame_);
        size_t got = 0;
        if (left > 0) {
            const auto asked = AVAudioFrameCount(std::min<int64_t>(left, int64_t(frames)));
            file_->read(*fileChunk_, asked);
            got = fileChunk_->frameLength();
            noteShortRead(asked, got);
            for (uint32_t c = 0; c < channels_; ++c)
                std::memcpy(channels[c], fileChunk_->floatChannelData()[c], got * sizeof(float));
        }
        for (uint32_t c = 0; c < channels_; ++c) std::fill(channels[c] + got, channels[c] + frames, 0.0f);
        return frames;
    }
    AudioBufferList* out = outChunk_->mutableAudioBufferList();
    size_t got = 0;
    if (!inputEnded_) {
        auto input = [this](size_t want, const AudioBufferList*& data) -> size_t {
            const int64_t left = segmentEnd_ - (file_ ? file_->framePosition() : nextFileFrame_);
            if (left <= 0 || !file_) return 0;
            const auto asked = AVAudioFrameCount(std::min<int64_t>({left, int64_t(want), int64_t(kChunk)}));
            file_->read(*fileChunk_, asked);
            noteShortRead(asked, fileChunk_->frameLength());
            data = fileChunk_->audioBufferList();
            return fileChunk_->frameLength();
        };
        got = converter_->convert(out, frames, input);
        if (got < frames) inputEnded_ = true;
    }
    BufferListView rest;
    while (inputEnded_ && !flushed_ && got < frames) {
        // Flush into the rest of the chunk.
        rest.point(*out, sizeof(float), got, kChunk - got);
        const size_t tail = converter_->flush(rest.list(), frames - got);
        if (tail == 0) flushed_ = true;
        got += tail;
    }
    for (uint32_t c = 0; c < channels_; ++c) {
        std::memcpy(channels[c], outChunk_->floatChannelData()[c], got * sizeof(float));
        std::fill(channels[c] + got, channels[c] + frames, 0.0f);
    }
    return frames;
}

size_t FileFeed::fill(size_t atMost) {
    std::lock_guard lock(fillMutex_);
    if (!openLocked()) return 0;
    if (!converter_) {
        // The render went past frames that came too late (a slow read): they are not read at all,
        // so the feed joins its timeline at once.
        const int64_t w = written_.load(std::memory_order_relaxed);
        const int64_t r = std::min(consumed_.load(std::memory_order_acquire), total_);
        if (r > w) {
            nextFileFrame_ = std::min(segmentEnd_, segmentStart_ + r);
            if (file_ && nextFileFrame_ < segmentEnd_) {
                beginIO(IOCall::read);
                try {
                    file_->setFramePosition(nextFileFrame_);
                } catch (const NSErrorException& e) {
                    endIO();
                    fail(e.error());
                    return 0;
                }
                endIO();
            } else if (file_) {
                releaseFileLocked(true);
                nextFileFrame_ = segmentEnd_;
            }
            written_.store(r, std::memory_order_release);
        }
    }
    const bool needsFile = converter_ ? !inputEnded_ : (file_ ? file_->framePosition() : nextFileFrame_) < segmentEnd_;
    if (!file_ && needsFile && written_.load(std::memory_order_relaxed) < total_) {
        reopenLocked();
        if (state_.load(std::memory_order_relaxed) != State::ready) return 0;
    }
    size_t added = 0;
    // One pointer per output channel, whatever their number.
    float* const* chunk = chunkPtrs_.data();
    const uint32_t channels = channels_;
    while (added < atMost) {
        const int64_t w = written_.load(std::memory_order_relaxed);
        const int64_t r = consumed_.load(std::memory_order_acquire);
        if (w >= total_) break;
        const int64_t space = int64_t(capacity_) - std::max<int64_t>(0, w - r);
        const int64_t n = std::min<int64_t>({space, int64_t(kChunk), total_ - w, int64_t(std::min<size_t>(atMost - added, kChunk))});
        if (n <= 0) break;
        // Write straight into the ring when the chunk does not wrap; else through the out chunk.
        const size_t at = size_t(w % int64_t(capacity_));
        const bool wraps = at + size_t(n) > capacity_;
        beginIO(IOCall::read);
        try {
            if (!wraps) {
                for (uint32_t c = 0; c < channels; ++c) chunkPtrs_[c] = ringData() + c * capacity_ + at;
                produce(chunk, size_t(n));
            } else {
                if (!wrapChunk_) wrapChunk_ = AVAudioPCMBuffer::make(outputFormat_, kChunk);
                for (uint32_t c = 0; c < channels; ++c) chunkPtrs_[c] = wrapChunk_->floatChannelData()[c];
                produce(chunk, size_t(n));
                const size_t first = capacity_ - at;
                for (uint32_t c = 0; c < channels; ++c) {
                    std::memcpy(ringData() + c * capacity_ + at, chunk[c], first * sizeof(float));
                    std::memcpy(ringData() + c * capacity_, chunk[c] + first, (size_t(n) - first) * sizeof(float));
                }
            }
        } catch (const NSErrorException& e) {
            // A file that cannot be read further fails the segment: silence from here, and said.
            endIO();
            fail(e.error());
            break;
        }
        endIO();
        written_.store(w + n, std::memory_order_release);
        added += size_t(n);
    }
    // Every frame is in the ring: the file is not needed any more.
    if (written_.load(std::memory_order_relaxed) >= total_) {
        releaseFileLocked(true);
        if (const FilledHandler filled = std::exchange(filledHandler_, nullptr)) filled(*this);
    }
    return added;
}

size_t FileFeed::read(AudioBufferList& out, AVAudioFrameCount offset, AVAudioFrameCount frames) {
    // Nothing asked leaves the ring alone: once every frame has been passed over (an item started
    // later than its whole length) the reader may be giving it back.
    if (frames == 0) return 0;
    const int64_t r = consumed_.load(std::memory_order_relaxed);
    size_t have = 0;
    // The ring exists only while the feed is open; a failed feed keeps it but gives silence.
    const uint32_t channels = std::min(out.mNumberBuffers, channels_);
    const State state = state_.load(std::memory_order_acquire);
    if (state == State::ready) {
        const int64_t w = written_.load(std::memory_order_acquire);
        have = size_t(std::clamp<int64_t>(w - r, 0, frames));
        const size_t at = size_t(r % int64_t(capacity_));
        const size_t first = std::min(have, capacity_ - at);
        for (uint32_t c = 0; c < channels; ++c) {
            float* dst = channel(out, c) + offset;
            const float* src = ringData() + c * capacity_;
            std::memcpy(dst, src + at, first * sizeof(float));
            std::memcpy(dst + first, src, (have - first) * sizeof(float));
        }
    }
    for (uint32_t c = 0; c < channels; ++c) std::fill(channel(out, c) + offset + have, channel(out, c) + offset + frames, 0.0f);
    for (uint32_t c = channels; c < out.mNumberBuffers; ++c) std::fill(channel(out, c) + offset, channel(out, c) + offset + frames, 0.0f);
    // Frames wanted before the reader had them: the segment came late (a failure is said apart).
    if (have < frames && state != State::failed)
        missed_.store(missed_.load(std::memory_order_relaxed) + int64_t(frames - have), std::memory_order_relaxed);
    consumed_.store(r + frames, std::memory_order_release);
    return have;
}

// ---------------------------------------------------------------------------------------------
// The readers
//
// One planner thread looks at the feeds every few milliseconds and lists the work due, soonest
// first: feeds to give back, files to let go when descriptors are short, files to open, rings to
// top up. It does no I/O itself, so it is never stuck; the readers take the work from the list.
// The mutex guards the lists and is never held through a call into a file.

namespace {
// The most reader threads alive at once, those stuck in a call included: as each file that hangs
// holds one reader at most, this is reached only with hundreds of such files tried. Once that near,
// no file is given out on a device with a call stuck (a mount that stopped answering), so that
// the readers left keep serving the other devices.
constexpr size_t kMostReaders = 256;
// A call blocked this long gets its reader a stand-in, long before it counts as stalled, and marks
// its file as one that answers slowly: with every reader in a file that may yet prove to hang or
// that answers in a tenth of a second, a clip whose file answers at once would otherwise wait for
// its next block behind them.
constexpr double kStandInAfterSeconds = 0.03;
// Calls at once on files that answer slowly, each stood in for by another reader so that kReaders
// stay free for the files that answer at once: a slow share gets a few more calls at once, not a
// thread per file, and past that its files' next calls wait for one of these. (A file that only
// seemed slow, its reader kept from a lock by a loaded machine, is thus not starved either.)
constexpr size_t kMostStandIns = 16;
constexpr auto kPlanEvery = std::chrono::milliseconds(2);
// Frames a top-up adds to a ring at a time.
constexpr size_t kTopUpFrames = 4 * kChunk;
constexpr auto kReplanAfter = std::chrono::milliseconds(10);
}  // namespace

struct FileFeedReader::State : std::enable_shared_from_this<State> {
    enum class Work { close, release, open, fill };
    struct Job {
        std::shared_ptr<FileFeed> feed;
        Work work;
        size_t frames = SIZE_MAX;  // the most a fill adds
    };
    struct InFlight {
        FileFeed* feed;
        uint64_t generation;
        pid_t thread = 0;  // the reader's, 0 on an offline caller's thread
        std::chrono::steady_clock::time_point seen{};
        bool hung = false;  // counted in HungFiles until the call returns
        bool slow = false;  // a call of this job was seen blocked a while
        int64_t call = 0;   // the feed's call last looked at (its start), and when and how scheduled then
        std::chrono::steady_clock::time_point callSeen{};
        int64_t scheduledAtCallSeen = 0;
    };

    std::mutex mutex;
    std::mutex reportMutex;            // one reporter of late feeds at a time, taken without `mutex`
    std::vector<std::pair<std::shared_ptr<FileFeed>, bool>> lateToReport;  // by plan(): feed, last report
    std::condition_variable planner;   // the planner waits here
    std::condition_variable readers;   // the readers wait here for work
    std::condition_variable progress;  // waitUntilReady waits here
    std::vector<std::shared_ptr<FileFeed>> feeds;
    std::deque<Job> jobs;
    std::vector<InFlight> inFlight;
    std::chrono::steady_clock::time_point plannedAt{};
    uint64_t generation = 0;  // raised by stop(): threads of an older one leave
    bool running = false;
    bool woken = false;
    std::atomic<double> startLead{0};
    size_t workers = 0;       // readers of the running generation
    size_t threads = 0;       // every reader thread alive

    bool busy(const FileFeed* feed) const {
        return std::any_of(inFlight.begin(), inFlight.end(), [&](const InFlight& f) { return f.feed == feed; });
    }

    static bool stalled(const FileFeed& feed) {
        return feed.busyFor() > std::chrono::steady_clock::duration::zero() &&
               std::chrono::duration<double>(feed.blockedFor()).count() >= kStalledSeconds;
    }

    // Readers of `gen` held in their call: stalled, or in a call on a file that answers slowly
    // (blocked a little while already, or known so from its last calls). Each is stood in for by
    // another reader, so that kReaders are always there for the files that answer at once.
    size_t stuck(uint64_t gen) const {
        size_t stalledNow = 0;
        for (const auto& f : inFlight)
            if (f.generation == gen && stalled(*f.feed)) ++stalledNow;
        return stalledNow + std::min(slowCalls(gen), kMostStandIns);
    }

    // Under mutex: calls of `gen` under way, not stalled, on files that answer slowly.
    size_t slowCalls(uint64_t gen) const {
        return size_t(std::count_if(inFlight.begin(), inFlight.end(), [&](const InFlight& f) {
            return f.generation == gen && !stalled(*f.feed) && (f.slow || f.feed->answersSlowly() || blockedLong(*f.feed));
        }));
    }

    // Under mutex: the most urgent job a reader of `gen` may take now; jobs.end() when none. A file
    // known to answer slowly waits while kMostStandIns such calls are under way.
    std::deque<Job>::iterator nextJob(uint64_t gen) {
        const bool slowFull = slowCalls(gen) >= kMostStandIns;
        return std::find_if(jobs.begin(), jobs.end(), [&](const Job& job) { return !slowFull || !job.feed->answersSlowly(); });
    }

    static bool blockedLong(const FileFeed& feed) {
        return feed.busyFor() > std::chrono::steady_clock::duration::zero() &&
               std::chrono::duration<double>(feed.blockedFor()).count() >= kStandInAfterSeconds;
    }

    // Under mutex, from the planner: the time each reader in a call of some length has spent
    // blocked in it (sleeping in the kernel: neither running nor waiting for a processor) is its
    // feed's. The kernel's scheduler statistics tell it, from the first look at the call on, however
    // seldom a loaded machine lets the planner look. Without them, the thread's state is sampled:
    // each look counts for 10 ms at most, so a planner held up itself does not make a call look stalled.
    void watchCalls() {
        const auto now = std::chrono::steady_clock::now();
        for (auto& f : inFlight) {
            const auto since = f.seen == std::chrono::steady_clock::time_point{} ? now : f.seen;
            f.seen = now;
            if (f.thread == 0 || f.feed->busyFor() < std::chrono::milliseconds(20)) continue;
            const int64_t call = f.feed->callStartedAt();
            if (const int64_t scheduled = threadScheduledNs(f.thread); scheduled >= 0) {
                if (f.call != call) {
                    f.call = call;
                    f.callSeen = now;
                    f.scheduledAtCallSeen = scheduled;
                    f.feed->setBlocked(std::chrono::nanoseconds::zero());
                } else {
                    const auto blocked = std::chrono::duration_cast<std::chrono::nanoseconds>(now - f.callSeen) -
                                         std::chrono::nanoseconds(scheduled - f.scheduledAtCallSeen);
                    f.feed->setBlocked(std::max(blocked, std::chrono::nanoseconds::zero()));
                }
            } else if (threadAsleepInKernel(f.thread)) {
                f.feed->addBlocked(std::min<std::chrono::nanoseconds>(now - since, std::chrono::milliseconds(10)));
            }
            if (!f.slow && blockedLong(*f.feed)) f.slow = true;
            if (!f.hung && stalled(*f.feed)) {
                f.hung = true;
                HungFiles::shared().add(f.feed->url().path(), deviceOf(*f.feed), 1);
            }
        }
    }

    // Under mutex: whether a call into the feed's file would be given to a reader that may never
    // come back: the file has a call stuck, or the readers are nearly used up and its device has.
    bool mayHang(const FileFeed& feed) const {
        auto& hung = HungFiles::shared();
        if (hung.has(feed.url().path())) return true;
        const auto device = deviceOf(feed);
        return threads + kReaders >= kMostReaders && device && hung.hasDevice(*device);
    }

    // Under mutex: the work due now, most urgent first.
    void plan() {
        plannedAt = std::chrono::steady_clock::now();
        jobs.clear();
        // A feed let go of before its lateness was reported (a stop under a late read) says it first.
        std::erase_if(feeds, [&](const std::shared_ptr<FileFeed>& feed) {
            if (!feed->isDisposed() || busy(feed.get())) return false;
            if (feed->hasLateToReport()) lateToReport.emplace_back(feed, true);
            return true;
        });

        // Every feed due gets its first frames (what the start waits for) before any ring is topped
        // up further, but for rings of clips sounding that hold less than that; within each, the
        // feed with the least sound ahead goes first. A top-up adds a round's worth at a time, so
        // that the rings of thousands of clips sounding at once all keep pace.
        const double lead = startLead.load(std::memory_order_relaxed);
        struct Wanted {
            bool first;
            double ahead;
            bool open;
            std::shared_ptr<FileFeed> feed;
        };
        const auto want = [&](const std::shared_ptr<FileFeed>& feed, std::vector<Wanted>& into) {
            const bool open = feed->isOpen();
            const bool short_ = !open || feed->available() < feed->firstFrames(lead);
            // A clip not yet opened whose time has come is late whenever it is served: it waits
            // beside clips sounding that are about to run dry rather than before them, and those
            // go first, since a top-up costs a fraction of an open.
            const double ahead = feed->secondsOfSoundAhead();
            into.push_back({short_, open ? ahead : std::max(ahead, 0.0), open, feed});
        };
        std::vector<Wanted> wanted;
        std::vector<std::pair<double, std::shared_ptr<FileFeed>>> held;
        for (const auto& feed : feeds) {
            // A feed stuck in a read is late too, and said so while it is stuck; one whose silence
            // was told whole is not listed again every round.
            if (feed->hasLateToReport()) lateToReport.emplace_back(feed, false);
            if (busy(feed.get()) || feed->isDisposed()) continue;
            // No one else holds it (its player dropped it), the render let go of it, or it took
            // every frame: file and ring go back (a failed feed keeps its ring until then, as the
            // render may be reading it as it fails).
            const bool dropped = feed.use_count() == 1 || feed->isAbandoned();
            const bool played = (feed->isOpen() || feed->hasFailed()) && feed->isConsumed();
            const bool done = dropped || played || feed->isClosed();
            // A file that hangs is given to no reader until its stuck call returns (a feed holding
            // no file may still give its ring back).
            if ((feed->holdsFile() || !done) && mayHang(*feed)) continue;
            if (done) {
                jobs.push_back({feed, Work::close});
                continue;
            }
            if (feed->hasFailed()) continue;
            if (!feed->isOpen()) {
                if (feed->secondsUntilDue() <= kLookAheadSeconds || feed->consumed() > 0) want(feed, wanted);
                continue;
            }
            // A file let go is opened again for half a ring at least, so that a shortage of
            // descriptors costs an open per half ring rather than per block.
            if (feed->hasRoom(!feed->holdsFile())) want(feed, wanted);
            else if (feed->holdsFile()) held.emplace_back(feed->secondsOfSoundAhead(), feed);
        }
        std::sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) {
            if (a.first != b.first) return a.first;
            if (a.ahead != b.ahead) return a.ahead < b.ahead;
            return a.open && !b.open;
        });

        // Files are opened within the budget, the soonest due first; when that leaves some out,
        // files whose rings are full are let go (the least urgent first) for the next round.
        const auto budget = int64_t(descriptorBudget());
        // Descriptors still waiting for a slow close count: slow closes never use up the limit.
        int64_t open = openFeedFiles.load(std::memory_order_relaxed) + int64_t(AVAudioFile::closingCount());
        size_t leftOut = 0;
        std::vector<Job> work;
        for (auto& [first, ahead, isOpen, feed] : wanted) {
            if (!feed->holdsFile() && !feed->isFilled()) {
                if (open >= budget) {
                    ++leftOut;
                    continue;
                }
                ++open;
            }
            const Work kind = feed->isOpen() ? Work::fill : Work::open;
            // A file let go is read for half its ring at least (see above); else a first read to its
            // first frames, a top-up for a round.
            size_t frames = kTopUpFrames;
            if (feed->isOpen() && !feed->holdsFile()) frames = SIZE_MAX;
            else if (first) frames = size_t(std::max<int64_t>(feed->firstFrames(lead) - std::max<int64_t>(feed->available(), 0), kChunk));
            work.push_back({std::move(feed), kind, frames});
        }
        if (leftOut > 0) {
            std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            held.resize(std::min(held.size(), leftOut));
            for (auto& [ahead, feed] : held) jobs.push_back({std::move(feed), Work::release});
        }
        for (auto& job : work) jobs.push_back(std::move(job));
    }

    // Called with `lock` held, which it lets go of meanwhile: the late feeds the last plan listed say
    // so (their handlers post to the window and log; the readers need not wait for that).
    void reportLate(std::unique_lock<std::mutex>& lock) {
        if (lateToReport.empty()) return;
        std::vector<std::pair<std::shared_ptr<FileFeed>, bool>> late;
        late.swap(lateToReport);
        lock.unlock();
        {
            std::lock_guard reporting(reportMutex);
            for (const auto& [feed, last] : late) feed->reportLate(last);
        }
        late.clear();
        lock.lock();
    }

    // The job's I/O, with no lock held.
    static void perform(const Job& job, bool offline) {
        switch (job.work) {
        case Work::close: job.feed->close(); break;
        case Work::release: job.feed->releaseFile(); break;
        case Work::open:
        case Work::fill: job.feed->fill(offline ? SIZE_MAX : job.frames); break;
        }
    }

    // Under mutex: starts readers until enough of the running generation are not stuck.
    void replaceStuckReaders() {
        if (!running) return;
        while (workers < kReaders + stuck(generation) && threads < kMostReaders) spawnReader();
    }

    // A reader's clock and the kernel's count of its run and wait time, read around a job off the
    // mutex (reading them costs a file's open, read and close).
    struct JobTimes {
        std::chrono::steady_clock::time_point at;
        int64_t scheduled;  // -1: not known
        static JobTimes now(pid_t thread) { return {std::chrono::steady_clock::now(), threadScheduledNs(thread)}; }
    };

    // Under mutex: the call on `feed` returned; a file counted as hung by it no longer is, and it
    // answers slowly as long as its last job had a call blocked a while.
    void finished(FileFeed* feed) { finished(feed, {{}, -1}, {{}, -1}); }
    void finished(FileFeed* feed, const JobTimes& began, const JobTimes& ended) {
        const auto at = std::find_if(inFlight.begin(), inFlight.end(), [&](const InFlight& f) { return f.feed == feed; });
        if (at == inFlight.end()) return;
        if (at->hung) HungFiles::shared().add(feed->url().path(), deviceOf(*feed), -1);
        if (at->thread != 0) {
            // Blocked a while over the whole job, as the kernel counts it: however seldom a loaded
            // machine let the planner look at its calls, the file is known to answer slowly.
            const bool known = began.scheduled >= 0 && ended.scheduled >= 0;
            const auto blocked = ended.at - began.at - std::chrono::nanoseconds(ended.scheduled - began.scheduled);
            feed->setAnswersSlowly(at->slow || (known && std::chrono::duration<double>(blocked).count() >= kStandInAfterSeconds));
        }
        inFlight.erase(at);
    }

    void spawnReader() {
        ++workers;
        ++threads;
        std::thread([self = shared_from_this(), gen = generation] { self->readerLoop(gen); }).detach();
    }

    void readerLoop(uint64_t gen) {
        onReaderThread = true;
        const auto thread = pid_t(::syscall(SYS_gettid));
        std::unique_lock lock(mutex);
        for (;;) {
            std::deque<Job>::iterator next;
            readers.wait(lock, [&] { return gen != generation || (next = nextJob(gen)) != jobs.end(); });
            if (gen != generation) break;
            Job job = std::move(*next);
            jobs.erase(next);
            if (busy(job.feed.get())) continue;
            inFlight.push_back({job.feed.get(), gen, thread});
            // A call on a file known to answer slowly gets its stand-in now, not at the planner's next look.
            if (job.feed->answersSlowly()) replaceStuckReaders();
            lock.unlock();
            const JobTimes began = JobTimes::now(thread);
            perform(job, false);
            const JobTimes ended = JobTimes::now(thread);
            lock.lock();
            finished(job.feed.get(), began, ended);
            job.feed.reset();
            progress.notify_all();
            // A slow call's end may let a file that answers slowly have its next.
            readers.notify_all();
            // A reader replaced while it was stuck leaves once it is back.
            if (gen == generation && workers > kReaders + stuck(gen)) break;
        }
        if (gen == generation) --workers;
        --threads;
    }

    void plannerLoop(uint64_t gen) {
        std::unique_lock lock(mutex);
        while (gen == generation) {
            const auto now = std::chrono::steady_clock::now();
            if (woken || jobs.empty() || now - plannedAt >= kReplanAfter) {
                woken = false;
                plan();
                if (!jobs.empty()) readers.notify_all();
                progress.notify_all();
                reportLate(lock);
                if (gen != generation) break;
            }
            watchCalls();
            replaceStuckReaders();
            // With no feed to look after the planner sleeps until one comes.
            if (feeds.empty()) planner.wait(lock, [&] { return woken || gen != generation; });
            else planner.wait_for(lock, kPlanEvery, [&] { return woken || gen != generation; });
        }
    }
};

FileFeedReader::FileFeedReader() : state_(std::make_shared<State>()) {}

FileFeedReader::~FileFeedReader() { stop(); }

size_t FileFeedReader::descriptorBudget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return size_t(std::clamp<rlim_t>(limit.rlim_cur / 4, 4, 4096));
}

void FileFeedReader::add(const std::shared_ptr<FileFeed>& feed) {
    std::lock_guard lock(state_->mutex);
    state_->feeds.push_back(feed);
    if (state_->feeds.size() == 1 || feed->secondsUntilDue() <= kLookAheadSeconds) {
        state_->woken = true;
        state_->planner.notify_one();
    }
}

void FileFeedReader::setStartLead(double seconds) { state_->startLead.store(std::max(seconds, 0.0), std::memory_order_relaxed); }

void FileFeedReader::wake() {
    std::lock_guard lock(state_->mutex);
    state_->woken = true;
    state_->planner.notify_one();
    state_->replaceStuckReaders();
}

void FileFeedReader::start() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.running) return;
    s.running = true;
    s.workers = 0;
    s.woken = true;
    for (size_t i = 0; i < kReaders && s.threads < kMostReaders; ++i) s.spawnReader();
    std::thread([self = state_, gen = s.generation] { self->plannerLoop(gen); }).detach();
}

void FileFeedReader::stop() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.running) return;
    s.running = false;
    ++s.generation;
    s.workers = 0;
    s.jobs.clear();
    s.planner.notify_all();
    s.readers.notify_all();
}

size_t FileFeedReader::threadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

size_t FileFeedReader::openCount() const {
    std::lock_guard lock(state_->mutex);
    return size_t(std::count_if(state_->feeds.begin(), state_->feeds.end(), [](const auto& feed) { return feed->holdsFile(); }));
}

void FileFeedReader::fillNow() {
    State& s = *state_;
    std::deque<State::Job> jobs;
    {
        std::unique_lock lock(s.mutex);
        s.plan();
        jobs.swap(s.jobs);
        for (const auto& job : jobs) s.inFlight.push_back({job.feed.get(), s.generation});
        s.reportLate(lock);
    }
    for (const auto& job : jobs) State::perform(job, true);
    std::lock_guard lock(s.mutex);
    for (const auto& job : jobs) s.finished(job.feed.get());
}

bool FileFeedReader::waitUntilReady(double withinSeconds, std::chrono::steady_clock::time_point deadline) {
    std::vector<std::shared_ptr<FileFeed>> feeds;
    {
        std::lock_guard lock(state_->mutex);
        feeds = state_->feeds;
    }
    return waitUntilReady(feeds, withinSeconds, deadline);
}

bool FileFeedReader::waitUntilReady(const std::vector<std::shared_ptr<FileFeed>>& feeds, double withinSeconds,
                                    std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono_literals;
    const double within = std::min(withinSeconds, kLookAheadSeconds);
    const double lead = state_->startLead.load(std::memory_order_relaxed);
    // A feed whose open or read has stalled is not waited for: it comes in late, on its frames.
    auto ready = [&] {
        return std::all_of(feeds.begin(), feeds.end(), [&](const std::shared_ptr<FileFeed>& feed) {
            return !feed || feed->isReady(lead) || (feed->secondsUntilDue() > within && feed->consumed() == 0) ||
                   State::stalled(*feed) || HungFiles::shared().has(feed->url().path());
        });
    };
    if (ready()) return true;
    start();
    wake();
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        s.progress.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 2ms));
    }
    return true;
}

}  // namespace platform::detail
