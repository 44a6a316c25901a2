// Plays scheduled buffers, files and file segments, one after the other in schedule order.
//
// Times: a sample time given to a schedule call is player time (frames since play() at the
// player's output rate, converted when given at another rate); a sample time given to play(at:)
// names the output's frame sampleTime * outputRate / rate, counted from the engine's start,
// whether the engine runs yet or not; a host time alone is converted on the render cycle that
// reaches it. An
// item given a time that has already passed starts at once, as far into it as it is late (never
// earlier than the end of the item before it); an item given no time plays whole, right after the
// item before it or at once. File items read through a reader of
// their own on the file's URL (the caller's AVAudioFile position is never touched); data in
// another format than the output is converted, with a log line.
//
// Scheduling and play do no file I/O: the engine's reader thread opens a scheduled file when its
// start comes within a few seconds of what the player renders (kFileLookAheadSeconds), reads
// ahead and keeps it read ahead, and closes it once read or dropped; waitUntilReady() waits for
// the material due first. A file that cannot be opened or read plays as silence and is reported
// to the failure handler on the main queue; one read too late plays silence until its frames are
// there, then goes on on its frames, and is reported to the late handler.
//
// Completions: a natural end runs the handler once, on the engine's callback thread, in schedule
// order (dataPlayedBack: once the device clock passed the last frame; offline: as dataRendered).
// stop() runs every pending handler itself before it returns; detaching drops them unrun.
#pragma once

#include "platform/avfaudio/AVAudioMixing.h"
#include "platform/avfaudio/AVAudioNode.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"
#include "platform/foundation/NSError.h"
#include "platform/foundation/URL.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

class AVAudioFile;

enum class AVAudioPlayerNodeCompletionCallbackType : int {
    dataConsumed = 0,
    dataRendered = 1,
    dataPlayedBack = 2,
};

using AVAudioPlayerNodeBufferOptions = uint32_t;
inline constexpr AVAudioPlayerNodeBufferOptions AVAudioPlayerNodeBufferLoops = 1;
inline constexpr AVAudioPlayerNodeBufferOptions AVAudioPlayerNodeBufferInterrupts = 2;
inline constexpr AVAudioPlayerNodeBufferOptions AVAudioPlayerNodeBufferInterruptsAtLoop = 4;

using AVAudioNodeCompletionHandler = std::function<void()>;
// A scheduled file that cannot be opened or read: its URL and the cause.
using AVAudioPlayerNodeFailureHandler = std::function<void(const URL& file, const NSError& error)>;
// Why a scheduled file's sound came late: its frames were not read in time (a slow disk), or the
// mixer's rate converter for the player was not built in time (a loaded machine).
enum class AVAudioPlayerNodeLateCause { read, conversion };
// A scheduled file whose sound came late: its URL, the frames played as silence by then, and why.
using AVAudioPlayerNodeLateHandler =
    std::function<void(const URL& file, int64_t missedFrames, AVAudioPlayerNodeLateCause cause)>;
using AVAudioPlayerNodeCompletionHandler = std::function<void(AVAudioPlayerNodeCompletionCallbackType)>;
// A scheduled file whose frames end before it says they do: its URL and the frames it gives.
using AVAudioPlayerNodeShortFileHandler = std::function<void(const URL& file, AVAudioFramePosition frames)>;

class AVAudioPlayerNode : public AVAudioNode, public AVAudioMixing {
public:
    AVAudioPlayerNode();
    ~AVAudioPlayerNode() override;

    // scheduleBuffer(_:completionHandler:): plays after what is scheduled.
    void scheduleBuffer(const std::shared_ptr<AVAudioPCMBuffer>& buffer, AVAudioNodeCompletionHandler handler = {});
    // scheduleBuffer(_:at:options:completionHandler:)
    void scheduleBuffer(const std::shared_ptr<AVAudioPCMBuffer>& buffer, const std::optional<AVAudioTime>& when,
                        AVAudioPlayerNodeBufferOptions options, AVAudioNodeCompletionHandler handler = {});
    // scheduleBuffer(_:at:options:completionCallbackType:completionHandler:)
    void scheduleBuffer(const std::shared_ptr<AVAudioPCMBuffer>& buffer, const std::optional<AVAudioTime>& when,
                        AVAudioPlayerNodeBufferOptions options, AVAudioPlayerNodeCompletionCallbackType callbackType,
                        AVAudioPlayerNodeCompletionHandler handler);

    // scheduleFile(_:at:completionHandler:) and with a callback type: the whole file.
    void scheduleFile(const std::shared_ptr<AVAudioFile>& file, const std::optional<AVAudioTime>& when,
                      AVAudioNodeCompletionHandler handler = {});
    void scheduleFile(const std::shared_ptr<AVAudioFile>& file, const std::optional<AVAudioTime>& when,
                      AVAudioPlayerNodeCompletionCallbackType callbackType, AVAudioPlayerNodeCompletionHandler handler);

    // scheduleSegment(_:startingFrame:frameCount:at:...): frames past the file's end are not played.
    void scheduleSegment(const std::shared_ptr<AVAudioFile>& file, AVAudioFramePosition startingFrame,
                         AVAudioFrameCount frameCount, const std::optional<AVAudioTime>& when,
                         AVAudioNodeCompletionHandler handler = {});
    void scheduleSegment(const std::shared_ptr<AVAudioFile>& file, AVAudioFramePosition startingFrame,
                         AVAudioFrameCount frameCount, const std::optional<AVAudioTime>& when,
                         AVAudioPlayerNodeCompletionCallbackType callbackType, AVAudioPlayerNodeCompletionHandler handler);

    // play() / play(at:): player time 0 is the given node time (sample or host time), else the next
    // cycle. After pause() playing resumes where it paused.
    void play();
    void play(const std::optional<AVAudioTime>& when);
    // Holds the player time; the schedule stays.
    void pause();
    // Drops the schedule, running every pending completion handler (schedule order) before it
    // returns; the player time goes back to 0.
    void stop();
    // As stop(), but the render plays what was scheduled on up to the output's frame that `when`
    // names (a sample time as play(at:) takes it; at once when that has passed), and only then
    // takes the commands sent after it: a new schedule started with play(when) takes over on
    // that very frame, with no gap between the two.
    void stop(const AVAudioTime& when);
    bool isPlaying() const;

    // Holds back what the calls after it ask of the render (schedules, play, pause, stop) until
    // sendHeldCommands(), which hands them over together: the render goes on with what it had
    // meanwhile, so that a player can be made ready (files opened and read ahead) while it still
    // plays, and many players can start in the same render cycle.
    void holdCommands();
    void sendHeldCommands();

    // Asks for the first `frameCount` frames of the scheduled files to be read ahead as soon as
    // each is opened (the reader opens the ones due soon first); returns at once.
    void prepare(AVAudioFrameCount frameCount);

    // A scheduled file's start within this of what the player renders has its file opened and
    // read ahead.
    static constexpr double kFileLookAheadSeconds = 4.0;
    // Waits until the scheduled files whose material starts within `withinSeconds` (at most
    // kFileLookAheadSeconds) of what the player renders now are read ahead, or have failed; with
    // the engine stopped, "now" is the engine's start. False when the deadline came first (the
    // reading goes on). Offline it returns true at once: the render reads what it needs.
    bool waitUntilReady(std::chrono::steady_clock::time_point deadline, double withinSeconds = 0.5);
    // Called on the main queue for every scheduled file that cannot be opened or read.
    void setFailureHandler(AVAudioPlayerNodeFailureHandler handler);
    // Called on the main queue, once per scheduled file, when its frames first came late; and once
    // per start for the file sounding when its rate converter came late.
    void setLateHandler(AVAudioPlayerNodeLateHandler handler);
    // Called on the main queue, once per scheduled segment, when its file ends early.
    void setShortFileHandler(AVAudioPlayerNodeShortFileHandler handler);

    // nodeTime(forPlayerTime:) / playerTime(forNodeTime:): none while the player is not playing.
    std::optional<AVAudioTime> nodeTime(const AVAudioTime& playerTime) const;
    std::optional<AVAudioTime> playerTime(const AVAudioTime& nodeTime) const;

    // As stop().
    void reset() override;

    std::string className() const override { return "AVAudioPlayerNode"; }
    // Seconds until the first item not yet played sounds, as far as the reader's estimates tell
    // (a buffer: now); infinity when nothing is scheduled.
    std::optional<double> secondsUntilSound() const override;
    void soundCameLate(int64_t missedFrames) override;

protected:
    OSStatus render(const detail::RenderCycle& cycle, int64_t sampleTime, AVAudioFrameCount frames,
                    AudioBufferList& output, detail::RenderInputs& inputs) override;
    void allocateRenderResources(const detail::RenderConfig& config) override;
    void didDetach() override;
    void engineDidStop() override;

private:
    struct Item;
    struct Shared;
    void applyWaitingStop();
    void schedule(std::shared_ptr<Item> item);
    std::shared_ptr<Item> makeFileItem(const std::shared_ptr<AVAudioFile>& file, AVAudioFramePosition startingFrame,
                                       AVAudioFrameCount frameCount, const std::optional<AVAudioTime>& when);
    void dropPending(bool runHandlers, const std::optional<AVAudioTime>& until = std::nullopt);
    // Main thread: when each scheduled file starts to sound, for the reader; true when one of
    // them starts within the look-ahead.
    bool updateDue();

    std::shared_ptr<Shared> shared_;
    double renderRate_ = 44100;
};

}  // namespace platform
