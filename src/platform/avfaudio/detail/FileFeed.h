// The frames of one scheduled file segment on their way to a player. Scheduling only records the
// segment: the engine's readers open the file on its URL (a reader of its own, so the caller's
// AVAudioFile position is never touched) when the segment comes within a look-ahead of what the
// player renders, seek, convert into the player's output format and keep a ring filled that the
// render thread reads. The file is held only while the segment is being read: it is closed once
// every frame is in the ring, and, when the players' files reach their budget, while the ring is
// full (reopened and sought for the next block). The ring, no longer than the segment, exists
// from the open until the segment has been played or dropped. Offline the render fills the ring on the caller's thread,
// so no frame is ever dropped there.
#pragma once

#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioFormat.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"
#include "platform/avfaudio/detail/PresentBlock.h"
#include "platform/avfaudio/detail/RenderContext.h"
#include "platform/foundation/NSError.h"
#include "platform/foundation/URL.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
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
    // Called once, on the thread that found it (a reader, or an offline render), when the file
    // cannot be opened or read; the feed then gives silence.
    using FailureHandler = std::function<void(const URL& url, const NSError& error)>;
    // Called once, on a reader thread, when the render first wanted frames the ring did not hold
    // yet (the read came late): the frames it missed so far.
    using LateHandler = std::function<void(const URL& url, int64_t missedFrames)>;
    // The calls into a file the reader makes, as the test hook is told.
    enum class IOCall { open, read, close };
    // Called on the reader's thread before each open, block read and close: where tests make a
    // file slow.
    using IOHook = void (*)(const URL& url, IOCall call);
    // Called once, on the thread that found it, when the file's frames end before the segment
    // does (a damaged file that decodes fewer frames than it claims): the file frame it ended at.
    using ShortEndHandler = std::function<void(int64_t fileFrame)>;
    // Called once, on the producer's thread, when every frame of the segment is in the ring and
    // the file let go of: for a consumer that takes the whole segment at once.
    using FilledHandler = std::function<void(FileFeed& feed)>;
    // A due frame that is not known yet: the feed is not opened for it.
    static constexpr int64_t kNotDue = INT64_MAX;

    // Records the segment of the file (whose length and processing format the caller's open file
    // gives); reads nothing, allocates nothing large.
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
    // Seconds of sound the ring holds before the render would want a frame it lacks.
    double secondsOfSoundAhead() const;
    // Frames to read ahead as soon as the file is open (the rest follows as the ring has room).
    void setPrefill(AVAudioFrameCount frames) { prefill_.store(frames, std::memory_order_relaxed); }
    void setFailureHandler(FailureHandler handler) { failureHandler_ = std::move(handler); }
    // The file the segment was scheduled from: a file at the URL that is not that one any more
    // (replaced or changed) is not played, and fails the feed.
    void setExpectedIdentity(std::optional<AVAudioFile::Identity> identity) { expected_ = identity; }
    const std::optional<AVAudioFile::Identity>& expectedIdentity() const { return expected_; }
    void setLateHandler(LateHandler handler) { lateHandler_ = std::move(handler); }
    // Process-wide; null for none. Tests only.
    static void setIOHook(IOHook hook);
    void setShortEndHandler(ShortEndHandler handler) { shortEndHandler_ = std::move(handler); }
    void setFilledHandler(FilledHandler handler) { filledHandler_ = std::move(handler); }

    // Producer (a reader thread, or the offline render; one at a time). fill(): opens the file
    // when it is not open yet (a failure is reported through the failure handler), then adds up
    // to `atMost` frames; returns them. The file is let go once every frame is in the ring.
    // releaseFile(): closes the file but keeps the ring and the place (the next fill reopens and
    // seeks). close(): gives the file and the ring back.
    size_t fill(size_t atMost = SIZE_MAX);
    void releaseFile();
    void close();
    bool isOpen() const { return state_.load(std::memory_order_acquire) == State::ready; }
    bool hasFailed() const { return state_.load(std::memory_order_acquire) == State::failed; }
    bool isClosed() const { return state_.load(std::memory_order_acquire) == State::closed; }
    // close() ran: nothing is left to give back.
    bool isDisposed() const { return disposed_.load(std::memory_order_acquire); }
    bool isFilled() const { return written_.load(std::memory_order_acquire) >= total_; }
    // The file itself is open (a descriptor is held).
    bool holdsFile() const { return holdsFile_.load(std::memory_order_acquire); }
    // The ring has room for another block (or for half the ring).
    bool hasRoom(bool forHalfTheRing = false) const;
    // Its first frames are there (or it failed, or it has nothing to give): a render finds it ready.
    // Those are its prefill, at most the larger of a few blocks and `leadSeconds` of sound.
    bool isReady(double leadSeconds = 0) const;
    // The frames isReady waits for, counted from what the render has taken.
    int64_t firstFrames(double leadSeconds) const;
    // The render has taken every frame: the file is no longer needed.
    bool isConsumed() const { return consumed_.load(std::memory_order_acquire) >= total_; }
    // How long the open, read or close under way has lasted (zero when none is).
    std::chrono::steady_clock::duration busyFor() const;
    // How long of it the reader spent blocked (not runnable), as its reader thread's state was
    // seen: a busy machine that keeps a reader waiting for the processor does not count.
    std::chrono::nanoseconds blockedFor() const { return std::chrono::nanoseconds(blockedNs_.load(std::memory_order_relaxed)); }
    void addBlocked(std::chrono::nanoseconds time) { blockedNs_.fetch_add(time.count(), std::memory_order_relaxed); }
    void setBlocked(std::chrono::nanoseconds time) { blockedNs_.store(time.count(), std::memory_order_relaxed); }
    // The readers': the file's last calls were blocked a while (a busy network share), so its next
    // calls are kept from the readers that files answering at once need.
    bool answersSlowly() const { return answersSlowly_.load(std::memory_order_relaxed); }
    void setAnswersSlowly(bool slowly) { answersSlowly_.store(slowly, std::memory_order_relaxed); }
    // When the call under way began (steady clock nanoseconds), 0 when none is: tells one call from the next.
    int64_t callStartedAt() const { return ioSince_.load(std::memory_order_acquire); }
    // Frames the render wanted that were not there yet (not counting a failed file's silence).
    int64_t missedFrames() const { return missed_.load(std::memory_order_relaxed); }
    // Reader: calls the late handler when frames were first missed, and again with every frame
    // missed so far once the ring is ahead of the render again (at most a few times a second), or
    // when `last` (the feed is let go of); true when it did.
    bool reportLate(bool last = false);
    // Frames were missed since the last report: the planner lists the feed for reportLate only then.
    bool hasLateToReport() const { return missedFrames() > lateReportedFrames_.load(std::memory_order_relaxed); }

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
    // Opens the file again at the next frame to read, after releaseFile().
    void reopenLocked();
    // Closes the file: watched on this reader, or, once it is read through, in the background.
    void releaseFileLocked(bool readThrough = false);
    // Marks a call into the file under way (for busyFor) and runs the test hook.
    void beginIO(IOCall call);
    void endIO() { ioSince_.store(0, std::memory_order_release); }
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
    std::optional<AVAudioFile::Identity> expected_;
    LateHandler lateHandler_;
    ShortEndHandler shortEndHandler_;
    FilledHandler filledHandler_;
    bool endedShort_ = false;
    std::atomic<int64_t> due_{kNotDue};
    std::atomic<AVAudioFrameCount> prefill_{std::numeric_limits<AVAudioFrameCount>::max()};
    std::atomic<State> state_{State::idle};
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> disposed_{false};
    std::atomic<bool> holdsFile_{false};
    std::atomic<int64_t> ioSince_{0};  // steady clock nanoseconds, 0 when no I/O is under way
    std::atomic<int64_t> blockedNs_{0};  // of the I/O under way
    std::atomic<int64_t> lateReportedFrames_{0};  // written by the reporter, read by the planner
    std::chrono::steady_clock::time_point lateReportedAt_{};
    std::atomic<bool> answersSlowly_{false};

    // Producer side, under fillMutex_ (which only producers take, never the main or render
    // thread); allocated when the file opens, released when it closes.
    std::mutex fillMutex_;
    std::shared_ptr<AVAudioFile> file_;
    int64_t nextFileFrame_ = 0;  // where the file is read next, kept while it is released
    PresentBlock ring_;  // floats, channel-major, capacity_ frames each
    float* ringData() const { return static_cast<float*>(ring_.data()); }
    std::vector<float*> chunkPtrs_;  // where fill() has produce() write, one per channel
    std::unique_ptr<PCMConverter> converter_;
    std::shared_ptr<AVAudioPCMBuffer> fileChunk_;
    std::shared_ptr<AVAudioPCMBuffer> outChunk_;
    std::shared_ptr<AVAudioPCMBuffer> wrapChunk_;
    bool inputEnded_ = false;
    bool flushed_ = false;

    alignas(64) std::atomic<int64_t> written_{0};
    alignas(64) std::atomic<int64_t> consumed_{0};
    std::atomic<int64_t> missed_{0};  // written by the render only
};

// The threads that open, fill and close the feeds of an engine's players: a few readers working
// on the feeds soonest due first, so that a file whose open, read or close is slow (a sleeping
// disk, a stalled network mount) holds up only its own feed. No lock that a reader holds through
// I/O is ever taken by the caller's thread: start, stop, add and wake return at once, and a reader
// stuck in a call is left to finish it alone (it holds what it needs), never waited for; readers
// stuck that way are replaced, and so are readers in a call on a file that answers slowly, whose
// next calls wait for one of a few such calls at once. A file with a call stuck (in any engine of the process) is given
// to no reader until that call returns: its feeds wait, late, so that hung files never use up
// the readers. Files are opened within a descriptor budget taken from the process's open-file
// limit. Offline the render calls fillNow() instead.
class FileFeedReader {
public:
    // A segment's file is opened this long before it sounds: room for a loaded machine to open
    // and read ahead every clip due in time, also behind a converter that pulls a low-rate
    // player ahead of the output.
    static constexpr double kLookAheadSeconds = 4.0;
    // Readers at work at once.
    static constexpr size_t kReaders = 4;
    // An open, a read or a close blocked this long is stalled: its feed is no longer waited for,
    // its reader is replaced, and its file is given to no reader until the call returns.
    static constexpr double kStalledSeconds = 0.2;

    FileFeedReader();
    ~FileFeedReader();  // never waits for a reader
    FileFeedReader(const FileFeedReader&) = delete;
    FileFeedReader& operator=(const FileFeedReader&) = delete;

    // Any thread: the reader takes the feed over; it is dropped (closed) once no one else holds it.
    void add(const std::shared_ptr<FileFeed>& feed);
    void start();
    // Returns at once: the readers leave after the call each is in; feeds stay and are served
    // after the next start().
    void stop();
    // Offline: one pass on the caller's thread (opens what is due, tops every open ring up).
    void fillNow();
    // Waits until every feed given that starts within `withinSeconds` of its player's clock is
    // ready (its first frames read, or failed, or its file stalled); false when the deadline came
    // first. Takes no lock a reader holds through I/O; starts the readers when they do not run.
    bool waitUntilReady(const std::vector<std::shared_ptr<FileFeed>>& feeds, double withinSeconds,
                        std::chrono::steady_clock::time_point deadline);
    // The same over every feed the reader holds.
    bool waitUntilReady(double withinSeconds, std::chrono::steady_clock::time_point deadline);
    // Any thread: the readers look at the feeds again now (a start was given, a wait begins).
    void wake();
    // The sound, in seconds of output, that the device takes at once when it starts (a sound
    // server asks for its whole buffer): each feed's first read, and what a wait for it waits for,
    // holds that much (a few blocks at least), at whatever rate the file is.
    void setStartLead(double seconds);
    // Feeds whose file is open now.
    size_t openCount() const;
    // Reader threads alive now, those stuck in a call included (tests).
    size_t threadCount() const;
    // Whether a call into the file at `path` is stuck now (in any engine of the process).
    static bool isHung(const std::string& path);
    // A call into the file at `path` (on `device`) made elsewhere (a closer's) is stuck (+1), or
    // has returned (-1): the file counts as hung meanwhile.
    static void noteStuckCall(const std::string& path, std::optional<dev_t> device, int by);
    // Files the players of the whole process may hold open at once: a quarter of the soft
    // open-file limit (the rest is the export's, the documents', the device's and the window's),
    // at most 4,096 (thousands of clips sounding at once each keep their file).
    static size_t descriptorBudget();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::detail
