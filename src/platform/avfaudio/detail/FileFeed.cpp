#include "platform/avfaudio/detail/FileFeed.h"

#include "platform/avfaudio/AVAudioFile.h"
#include "platform/foundation/OSLog.h"
#include "platform/media/BufferListView.h"
#include "platform/media/PCMConverter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace platform::detail {

namespace {
constexpr AVAudioFrameCount kChunk = 4096;
// Read at once when a file opens, and what a wait for the first frames waits for: several device
// cycles, enough for the reader to come round again.
constexpr int64_t kReadyFrames = 2 * kChunk;

void log(OSLogType type, const std::string& message) { os_log(OSLog{"platform", "AVAudioPlayerNode"}, type, message); }

bool sameRateAndChannels(const AVAudioFormat& a, const AVAudioFormat& b) {
    return a.sampleRate() == b.sampleRate() && a.channelCount() == b.channelCount();
}

// Why a file that would not open cannot be opened, as the system says it: a process out of file
// descriptors must not read as a damaged file or a missing library. None when the system lets
// it be opened (the file's own content is then at fault).
std::optional<NSError> systemCauseOfOpenFailure(const URL& url) {
    const std::string path = url.path();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    const int error = errno;
    return NSError{NSPOSIXErrorDomain, error,
                   "The file \u201C" + url.lastPathComponent() + "\u201D couldn\u2019t be opened: " + std::strerror(error) + "."};
}
}  // namespace

FileFeed::FileFeed(const URL& url, int64_t fileLength, const AVAudioFormat& fileFormat, AVAudioFramePosition startingFrame,
                   AVAudioFrameCount frameCount, const AVAudioFormat& outputFormat, AVAudioFrameCount ringFrames,
                   std::shared_ptr<FeedClock> clock)
    : url_(url),
      fileFormat_(fileFormat),
      outputFormat_(outputFormat),
      channels_(outputFormat.channelCount()),
      capacity_(std::max<AVAudioFrameCount>(ringFrames, kChunk)),
      clock_(std::move(clock)) {
    const int64_t length = std::max<int64_t>(fileLength, 0);
    segmentStart_ = std::clamp<int64_t>(startingFrame, 0, length);
    segmentEnd_ = std::min<int64_t>(length, segmentStart_ + int64_t(frameCount));
    const int64_t inputFrames = segmentEnd_ - segmentStart_;
    converts_ = !sameRateAndChannels(fileFormat, outputFormat);
    total_ = fileFormat.sampleRate() != outputFormat.sampleRate()
                 ? int64_t(std::llround(double(inputFrames) * outputFormat.sampleRate() / fileFormat.sampleRate()))
                 : inputFrames;
}

FileFeed::~FileFeed() = default;

double FileFeed::secondsUntilDue() const {
    const int64_t due = due_.load(std::memory_order_relaxed);
    if (due == kNotDue) return std::numeric_limits<double>::infinity();
    const double rate = clock_ ? clock_->rate.load(std::memory_order_relaxed) : outputFormat_.sampleRate();
    const int64_t now = clock_ ? clock_->nodeTime.load(std::memory_order_relaxed) : 0;
    return double(due - now) / (rate > 0 ? rate : 44100);
}

bool FileFeed::isReady() const {
    switch (state_.load(std::memory_order_acquire)) {
    case State::idle: return total_ <= 0;
    case State::failed:
    case State::closed: return true;
    case State::ready: break;
    }
    const int64_t wanted = std::min<int64_t>({int64_t(prefill_.load(std::memory_order_relaxed)), kReadyFrames, total_ - consumed()});
    return available() >= std::max<int64_t>(wanted, 0) || isFilled();
}

void FileFeed::fail(const NSError& error) {
    // The file goes at once; the ring stays until the render can no longer be reading it.
    file_.reset();
    converter_.reset();
    inputEnded_ = flushed_ = true;
    state_.store(State::failed, std::memory_order_release);
    log(OSLogType::error, "cannot play " + url_.path() + ": " + error.localizedDescription);
    if (failureHandler_) failureHandler_(url_, error);
}

bool FileFeed::openLocked() {
    if (state_.load(std::memory_order_relaxed) != State::idle) return state_.load(std::memory_order_relaxed) == State::ready;
    try {
        file_ = AVAudioFile::forReading(url_);
    } catch (const NSErrorException& e) {
        fail(systemCauseOfOpenFailure(url_).value_or(e.error()));
        return false;
    }
    const AVAudioFormat& inFormat = file_->processingFormat();
    segmentEnd_ = std::min<int64_t>(segmentEnd_, file_->length());
    int64_t start = std::min(segmentStart_, segmentEnd_);
    try {
        if (!sameRateAndChannels(inFormat, outputFormat_)) {
            converter_ = std::make_unique<PCMConverter>(inFormat, outputFormat_, kChunk);
            if (!converter_->isValid()) {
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
        fileChunk_ = AVAudioPCMBuffer::make(inFormat, kChunk);
        outChunk_ = AVAudioPCMBuffer::make(outputFormat_, kChunk);
        wrapChunk_ = AVAudioPCMBuffer::make(outputFormat_, kChunk);
        ring_.assign(capacity_ * channels_, 0.0f);
        chunkPtrs_.assign(channels_, nullptr);
    } catch (const NSErrorException& e) {
        fail(e.error());
        return false;
    }
    state_.store(State::ready, std::memory_order_release);
    return true;
}

void FileFeed::close() {
    std::lock_guard lock(fillMutex_);
    file_.reset();
    converter_.reset();
    fileChunk_.reset();
    outChunk_.reset();
    wrapChunk_.reset();
    std::vector<float>().swap(ring_);
    if (state_.load(std::memory_order_relaxed) != State::failed) state_.store(State::closed, std::memory_order_release);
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
        const int64_t left = segmentEnd_ - file_->framePosition();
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
            const int64_t left = segmentEnd_ - file_->framePosition();
            if (left <= 0) return 0;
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
        try {
            if (!wraps) {
                for (uint32_t c = 0; c < channels; ++c) chunkPtrs_[c] = ring_.data() + c * capacity_ + at;
                produce(chunk, size_t(n));
            } else {
                for (uint32_t c = 0; c < channels; ++c) chunkPtrs_[c] = wrapChunk_->floatChannelData()[c];
                produce(chunk, size_t(n));
                const size_t first = capacity_ - at;
                for (uint32_t c = 0; c < channels; ++c) {
                    std::memcpy(ring_.data() + c * capacity_ + at, chunk[c], first * sizeof(float));
                    std::memcpy(ring_.data() + c * capacity_, chunk[c] + first, (size_t(n) - first) * sizeof(float));
                }
            }
        } catch (const NSErrorException& e) {
            // A file that cannot be read further fails the segment: silence from here, and said.
            fail(e.error());
            break;
        }
        written_.store(w + n, std::memory_order_release);
        added += size_t(n);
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
    if (state_.load(std::memory_order_acquire) == State::ready) {
        const int64_t w = written_.load(std::memory_order_acquire);
        have = size_t(std::clamp<int64_t>(w - r, 0, frames));
        const size_t at = size_t(r % int64_t(capacity_));
        const size_t first = std::min(have, capacity_ - at);
        for (uint32_t c = 0; c < channels; ++c) {
            float* dst = channel(out, c) + offset;
            const float* src = ring_.data() + c * capacity_;
            std::memcpy(dst, src + at, first * sizeof(float));
            std::memcpy(dst + first, src, (have - first) * sizeof(float));
        }
    }
    for (uint32_t c = 0; c < channels; ++c) std::fill(channel(out, c) + offset + have, channel(out, c) + offset + frames, 0.0f);
    for (uint32_t c = channels; c < out.mNumberBuffers; ++c) std::fill(channel(out, c) + offset, channel(out, c) + offset + frames, 0.0f);
    consumed_.store(r + frames, std::memory_order_release);
    return have;
}

// ---------------------------------------------------------------------------------------------
// The reader

FileFeedReader::~FileFeedReader() { stop(); }

void FileFeedReader::add(const std::shared_ptr<FileFeed>& feed) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(feed);
    if (incoming_.size() == 1 || feed->secondsUntilDue() <= kLookAheadSeconds) {
        woken_ = true;
        wake_.notify_one();
    }
}

void FileFeedReader::wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    wake_.notify_one();
}

void FileFeedReader::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    quit_ = false;
    thread_ = std::thread([this] { run(); });
}

void FileFeedReader::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        quit_ = true;
        wake_.notify_one();
    }
    thread_.join();
}

bool FileFeedReader::pass(std::chrono::milliseconds budget) {
    using Clock = std::chrono::steady_clock;
    std::lock_guard passLock(passMutex_);
    {
        std::lock_guard lock(mutex_);
        for (auto& feed : incoming_) feeds_.push_back(std::move(feed));
        incoming_.clear();
    }
    bool worked = false;
    bool changed = false;
    // Feeds no one else holds any more (their player dropped them) and feeds played to their end
    // give their file back here, on this thread.
    std::erase_if(feeds_, [&](const std::shared_ptr<FileFeed>& feed) {
        // A failed feed keeps its ring until then: the render may be reading it as it fails.
        const bool abandoned = feed.use_count() == 1 || feed->isAbandoned();
        if (!abandoned && !(feed->isOpen() && feed->isConsumed()) && !feed->isClosed()) return false;
        feed->close();
        worked = true;
        return true;
    });

    std::vector<std::pair<double, FileFeed*>> due;
    for (const auto& feed : feeds_) {
        if (feed->isOpen() || feed->hasFailed() || feed->isClosed() || feed->isAbandoned()) continue;
        const double until = feed->secondsUntilDue();
        if (until <= kLookAheadSeconds || feed->consumed() > 0) due.emplace_back(until, feed.get());
    }
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto openUntil = Clock::now() + budget;
    for (const auto& [until, feed] : due) {
        feed->fill(size_t(kReadyFrames));
        worked = changed = true;
        if (Clock::now() >= openUntil) break;
    }
    if (changed) {
        std::lock_guard lock(readyMutex_);
        readyChanged_.notify_all();
    }

    // Top up the open rings, the ones that sound soonest first.
    std::vector<std::pair<double, FileFeed*>> open;
    size_t openFiles = 0;
    for (const auto& feed : feeds_) {
        if (!feed->isOpen()) continue;
        ++openFiles;
        if (!feed->isFilled()) open.emplace_back(feed->secondsUntilDue(), feed.get());
    }
    openCount_.store(openFiles, std::memory_order_relaxed);
    std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool filled = false;
    for (const auto& [until, feed] : open) filled |= feed->fill() > 0;
    if (filled) {
        worked = true;
        std::lock_guard lock(readyMutex_);
        readyChanged_.notify_all();
    }
    return worked;
}

void FileFeedReader::fillNow() { pass(std::chrono::hours(24)); }

void FileFeedReader::run() {
    using namespace std::chrono_literals;
    for (;;) {
        const bool worked = pass(20ms);
        bool idle = false;
        {
            std::lock_guard passLock(passMutex_);
            idle = feeds_.empty();
        }
        std::unique_lock lock(mutex_);
        if (quit_) return;
        // With no feed to look after the thread sleeps until one comes.
        if (idle && incoming_.empty()) wake_.wait(lock, [this] { return woken_ || quit_; });
        else wake_.wait_for(lock, worked ? 1ms : 4ms, [this] { return woken_ || quit_; });
        woken_ = false;
        if (quit_) return;
    }
}

bool FileFeedReader::waitUntilReady(double withinSeconds, std::chrono::steady_clock::time_point deadline) {
    std::vector<std::shared_ptr<FileFeed>> feeds;
    {
        std::lock_guard lock(mutex_);
        feeds = incoming_;
    }
    {
        std::lock_guard lock(passMutex_);
        feeds.insert(feeds.end(), feeds_.begin(), feeds_.end());
    }
    return waitUntilReady(feeds, withinSeconds, deadline);
}

bool FileFeedReader::waitUntilReady(const std::vector<std::shared_ptr<FileFeed>>& feeds, double withinSeconds,
                                    std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono_literals;
    const double within = std::min(withinSeconds, kLookAheadSeconds);
    auto ready = [&] {
        return std::all_of(feeds.begin(), feeds.end(), [&](const std::shared_ptr<FileFeed>& feed) {
            return !feed || feed->isReady() || (feed->secondsUntilDue() > within && feed->consumed() == 0);
        });
    };
    if (ready()) return true;
    start();
    wake();
    std::unique_lock lock(readyMutex_);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        readyChanged_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 2ms));
    }
    return true;
}

}  // namespace platform::detail
