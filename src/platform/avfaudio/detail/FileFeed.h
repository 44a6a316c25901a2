// The frames of one scheduled file segment on their way to a player. Scheduling only records the
// segment: the engine's reader thread opens the file on its URL (a reader of its own, so the
// caller's AVAudioFile position is never touched) when the segment comes within a look-ahead of
// what the player renders, seeks, converts into the player's output format and keeps a ring
// filled that the render thread reads, and closes the file when the segment has been played or
// dropped. So the files held open are those of the segments that sound soon, whatever the number
// scheduled. Offline the render fills the ring on the caller's thread, so no frame is ever dropped
// there.
#pragma once

#include "platform/avfaudio/AVAudioFormat.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"
#include "platform/avfaudio/detail/RenderContext.h"
#include "platform/foundation/NSError.h"
#include "platform/foundation/URL.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform {
class AVAudioFile;
}

namespace platform::detail {

class PCMConverter;

// Where a player stands, for its feeds: the node frame after its last render and its rate.
struct FeedClock {
    std::atomic<int64_t> nodeTime{0};
    std::atomic<double> rate{44100};
};

class FileFeed {
public:
    // Called once, on the thread that found it (the reader, or an offline render), when the file
    // cannot be opened or read; the feed then gives silence.
    using FailureHandler = std::function<void(const URL& url, const NSError& error)>;
    // Called once, on the thread that found it, when the file's frames end before the segment
    // does (a damaged file that decodes fewer frames than it claims): the file frame it ended at.
    using ShortEndHandler = std::function<void(int64_t fileFrame)>;
    // A due frame that is not known yet: the feed is not opened for it.
    static constexpr int64_t kNotDue = INT64_MAX;

    // Records the segment of the file (whose length and processing format the caller's open file
    // gives); reads nothing.
    FileFeed(const URL& url, int64_t fileLength, const AVAudioFormat& fileFormat, AVAudioFramePosition startingFrame,
             AVAudioFrameCount frameCount, const AVAudioFormat& outputFormat, AVAudioFrameCount ringFrames,
             std::shared_ptr<FeedClock> clock);
    ~FileFeed();
    FileFeed(const FileFeed&) = delete;
    FileFeed& operator=(const FileFeed&) = delete;

    const URL& url() const { return url_; }
    // Output frames the segment gives (its length at the output rate).
    int64_t totalFrames() const { return total_; }
    bool converts() const { return converts_; }

    // The node frame at which the segment starts to sound (an estimate; kNotDue when unknown).
    void setDue(int64_t nodeFrame) { due_.store(nodeFrame, std::memory_order_relaxed); }
    int64_t due() const { return due_.load(std::memory_order_relaxed); }
    // Seconds from what the player has rendered to the segment's start (negative once it plays).
    double secondsUntilDue() const;
    // Frames to read ahead as soon as the file is open (the rest follows as the ring has room).
    void setPrefill(AVAudioFrameCount frames) { prefill_.store(frames, std::memory_order_relaxed); }
    void setFailureHandler(FailureHandler handler) { failureHandler_ = std::move(handler); }
    void setShortEndHandler(ShortEndHandler handler) { shortEndHandler_ = std::move(handler); }

    // Producer (reader thread, or the offline render). fill(): opens the file when it is not open
    // yet (a failure is reported through the failure handler), then adds up to `atMost` frames;
    // returns them. close(): gives the file and the ring back.
    size_t fill(size_t atMost = SIZE_MAX);
    void close();
    bool isOpen() const { return state_.load(std::memory_order_acquire) == State::ready; }
    bool hasFailed() const { return state_.load(std::memory_order_acquire) == State::failed; }
    bool isClosed() const { return state_.load(std::memory_order_acquire) == State::closed; }
    bool isFilled() const { return written_.load(std::memory_order_acquire) >= total_; }
    // Its first frames are there (or it failed, or it has nothing to give): a render finds it ready.
    bool isReady() const;
    // The render has taken every frame: the file is no longer needed.
    bool isConsumed() const { return consumed_.load(std::memory_order_acquire) >= total_; }

    // Consumer (render thread): it will read no more (the player dropped the segment); the reader
    // then gives the file and the ring back.
    void abandon() { abandoned_.store(true, std::memory_order_release); }
    bool isAbandoned() const { return abandoned_.load(std::memory_order_acquire); }

    // Consumer (render thread): copies the next `frames` frames into `out` from frame `offset`;
    // frames not there yet (not read, not open, failed) are silence. Returns the frames that were there.
    size_t read(AudioBufferList& out, AVAudioFrameCount offset, AVAudioFrameCount frames);
    // Consumer: passes over the next `frames` frames unread.
    void skip(int64_t frames) { consumed_.fetch_add(frames, std::memory_order_release); }
    // Frames ready for the consumer.
    int64_t available() const {
        return written_.load(std::memory_order_acquire) - consumed_.load(std::memory_order_relaxed);
    }
    int64_t consumed() const { return consumed_.load(std::memory_order_relaxed); }

private:
    enum class State { idle, ready, failed, closed };
    size_t produce(float* const* channels, size_t frames);
    void fail(const NSError& error);
    bool openLocked();
    // A read gave `got` of the `asked` frames the file claims to hold from where it stood.
    void noteShortRead(size_t asked, size_t got);

    const URL url_;
    AVAudioFormat fileFormat_;
    AVAudioFormat outputFormat_;
    uint32_t channels_;
    int64_t segmentStart_ = 0;
    int64_t segmentEnd_ = 0;   // file frame after the segment
    int64_t total_ = 0;
    bool converts_ = false;
    size_t capacity_;
    std::shared_ptr<FeedClock> clock_;
    FailureHandler failureHandler_;
    ShortEndHandler shortEndHandler_;
    bool endedShort_ = false;
    std::atomic<int64_t> due_{kNotDue};
    std::atomic<AVAudioFrameCount> prefill_{8192};
    std::atomic<State> state_{State::idle};
    std::atomic<bool> abandoned_{false};

    // Producer side, under fillMutex_; allocated when the file opens, released when it closes.
    std::mutex fillMutex_;
    std::shared_ptr<AVAudioFile> file_;
    std::vector<float> ring_;  // channel-major, capacity_ frames each
    std::vector<float*> chunkPtrs_;  // where fill() has produce() write, one per channel
    std::unique_ptr<PCMConverter> converter_;
    std::shared_ptr<AVAudioPCMBuffer> fileChunk_;
    std::shared_ptr<AVAudioPCMBuffer> outChunk_;
    std::shared_ptr<AVAudioPCMBuffer> wrapChunk_;
    bool inputEnded_ = false;
    bool flushed_ = false;

    alignas(64) std::atomic<int64_t> written_{0};
    alignas(64) std::atomic<int64_t> consumed_{0};
};

// The thread that opens, fills and closes the feeds of an engine's players. It runs while feeds
// wait in real time (whether the engine renders yet or not); offline the render calls fillNow().
class FileFeedReader {
public:
    // A segment's file is opened this long before it sounds: room for a loaded machine to open
    // and read ahead every clip due in time, also behind a converter that pulls a low-rate
    // player ahead of the output.
    static constexpr double kLookAheadSeconds = 4.0;

    FileFeedReader() = default;
    ~FileFeedReader();
    // Any thread: the reader takes the feed over; it is dropped (closed) once no one else holds it.
    void add(const std::shared_ptr<FileFeed>& feed);
    void start();
    void stop();  // joins; feeds stay and are served after the next start()
    // Offline: one pass on the caller's thread (opens what is due, tops every open ring up).
    void fillNow();
    // Waits until every feed given that starts within `withinSeconds` of its player's clock is
    // ready (its first frames read, or failed); false when the deadline came first. Runs the
    // reader thread when it does not run.
    bool waitUntilReady(const std::vector<std::shared_ptr<FileFeed>>& feeds, double withinSeconds,
                        std::chrono::steady_clock::time_point deadline);
    // The same over every feed the reader holds.
    bool waitUntilReady(double withinSeconds, std::chrono::steady_clock::time_point deadline);
    // Any thread: the reader looks at the feeds again now (a start was given, a wait begins).
    void wake();
    // Feeds whose file is open now.
    size_t openCount() const { return openCount_.load(std::memory_order_relaxed); }

private:
    void run();
    // One pass over the feeds; returns true when it did some work. `budget` bounds the time spent
    // opening files before the open rings are topped up.
    bool pass(std::chrono::milliseconds budget);

    std::mutex mutex_;  // incoming_, quit_, thread_
    std::condition_variable wake_;
    std::vector<std::shared_ptr<FileFeed>> incoming_;
    bool quit_ = false;
    bool woken_ = false;
    std::thread thread_;

    std::mutex passMutex_;  // feeds_, one pass at a time
    std::vector<std::shared_ptr<FileFeed>> feeds_;
    std::atomic<size_t> openCount_{0};

    std::mutex readyMutex_;
    std::condition_variable readyChanged_;
};

}  // namespace platform::detail
