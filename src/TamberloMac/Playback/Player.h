// The editor's playback service, one per process: one file player per clip, summed by one mixer
// that is the output of an engine. It schedules every clip from the playhead position `start`,
// applies clip and track mute, solo (only the first soloed track sounds), track and master volume
// as the mixer's input volumes, runs clip fades as volume steps of 0.1 s that the mixer applies at
// their output frames, reports the timeline position of the frame heard now every 0.02 s to
// updateTimeBlock, and holds the editor's selected clip. Main thread only.
//
// Every start is placed by output sample time: a run fixes where its timeline meets the output's
// frames, and an edit while it plays keeps every clip on that timeline. Each edit takes effect
// whole on one output frame, a fixed lag after the frame heard when it was made, so that edits are
// heard in the order given whatever their kind: an edit of gains only changes input volumes; an
// edit of a clip's place reschedules that clip alone; an edit of fades re-plans its steps.
//
//   auto& player = Player::shared();
//   player.updateTimeBlock = [](double seconds) { moveThePlayhead(seconds); };
//   player.setTracks(tracks);   // builds the graph (kept while the clips' files stay the same)
//   player.start = 3.0;         // the playhead
//   player.play();
#pragma once

#include "TamberloMac/Model/MusicModel.h"
#include "TamberloMac/Model/TrackModel.h"
#include "platform/avfaudio/AVAudioPlayerNode.h"
#include "platform/avfaudio/AVAudioTime.h"
#include "platform/foundation/NSError.h"
#include "platform/foundation/NSTimer.h"
#include "platform/foundation/URL.h"

#include <chrono>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>


namespace platform {
struct OSLog;
}  // namespace platform

namespace sonora {
class AudioEngine;
class AudioPlayer;
class Mixer;
}  // namespace sonora

namespace tamberlo {

class Player {
public:
    // The process-wide service, created on first use (on the main thread, with the Qt
    // application in place: its position timer lives in the main event loop).
    static Player& shared();

    // The editor's selected clip, or null.
    std::shared_ptr<MusicModel> selectMusic() const { return selectMusic_; }
    // Stores the clip (or null) and posts "NotifyManager.SelectedMusicDidChange" (no object).
    void setSelectMusic(std::shared_ptr<MusicModel> music);

    // The tracks to play.
    const std::vector<std::shared_ptr<TrackModel>>& tracks() const { return tracks_; }
    // Stores the list and leaves the engine stopped (isPlay does not change). The graph is built
    // anew when the clips' files differ from the players' (in order); otherwise the players are
    // kept and only take the new clips.
    void setTracks(std::vector<std::shared_ptr<TrackModel>> tracks);
    // The document's tracks were replaced by copies (an undo or a redo): stores them, and while
    // playing, what sounds follows them at once, on the same timeline where the clips' files are
    // the same (else the graph is built anew and the play goes on from where the sound was).
    void replaceTracks(std::vector<std::shared_ptr<TrackModel>> tracks);

    bool isPlay() const { return isPlay_; }
    // Whether the play going on, or the last one, has been heard at all (a frame of it played).
    bool hasSounded() const { return sounded_; }
    // Stores the state, posts "NotifyManager.PlayStateDidChange" and raises the fade generation.
    void setIsPlay(bool isPlay);

    // Master gain; takes effect at the next updatePlayer.
    double mainVolume = 1.0;
    // Timeline position (seconds) from which the next scheduling starts: the playhead.
    double start = 0;
    // Called on every timer tick with the timeline position heard, and once more by stop.
    std::function<void(double)> updateTimeBlock;
    // Called just before the engine starts (by play, once the clips are scheduled): where a
    // headless run asks the output device to capture what it plays.
    std::function<void(sonora::AudioEngine&)> engineWillStart;

    // Starts playback from `start` (nothing at all when there is no clip). `askedAt` is when the
    // user asked for it: the first sound is timed from there, a graph built for it included.
    void play(std::chrono::steady_clock::time_point askedAt = std::chrono::steady_clock::now());
    // Stops playback at once. The playhead is reported once more (through updateTimeBlock, while
    // isPlay still holds) at the frame heard last, so that the next play goes on with the first
    // frame not heard.
    void stop();
    // While playing: applies mute, solo, volumes, fades and the clips' places. When `start` is
    // still where this run reported it, the timeline goes on where the sound is: on the edit's
    // output frame (see editFrame) gains change, a clip that moved is rescheduled alone, fades are
    // re-planned, and nothing else is touched. When `start` was moved, every clip is scheduled again from it.
    void updatePlayer();
    // The timer's action: reports the timeline position of the frame heard now (the position play
    // started from until the sound starts).
    void updatePlayTime();

    // The graph's engine (replaced when the graph is built anew).
    const std::shared_ptr<sonora::AudioEngine>& engine() const { return engine_; }
    // Every clip of every track, flattened; clip i feeds the mixer's input i.
    const std::vector<std::shared_ptr<MusicModel>>& allPlayers() const { return allPlayers_; }
    // The volume last given to the mixer's input i for now (before the fade steps still due).
    float inputVolume(size_t index) const;
    // The fade generation: raised by play, stop, updatePlayer and setIsPlay.
    long lastFadeIdentify() const { return lastFadeIdentify_; }
    // Whether the position timer is running.
    bool isTimerRunning() const;

    // The status overlay's text for an output device that stopped, could not be opened or is
    // missing, with the device's name and the system's cause, in the user's language.
    static std::string deviceFailureMessage(const platform::NSError& error);

private:
    Player();

    // The service's log, for playback and device failures.
    static const platform::OSLog& playerLog();

    // The output device (PlayerDevice.cpp). Hands the new engine's device failures to the service.
    void watchDevice();
    // The device failed: the log and the status overlay say so; a play stops where the sound
    // stopped (at once when the device stopped; from the main queue when it could not be opened
    // in the middle of play, which goes on to its end first).
    void deviceFailed(const platform::NSError& error, bool opening);

    // What a clip's player was last scheduled with in the current run.
    struct Slot {
        std::shared_ptr<sonora::AudioPlayer> player;
        bool scheduled = false;
        double startTime = 0;
        double fadeIn = 0, fadeOut = 0;
        float gain = -1;
        float volumeNow = 0;
        // The output frame its volumes were last planned from: steps before it are not its own.
        int64_t volumesFrom = 0;
        // Seconds the clip's file gives when it decodes fewer frames than it claims (learnt while
        // playing): its fade-out ends there.
        std::optional<double> givenDuration;
    };
    // Where a run's timeline meets the output: output frame = timeline frame + offset, both at the
    // output's rate. Known from the run's first start, whether the output's clock runs yet or not.
    struct Run {
        const void* engine = nullptr;
        double rate = 44100;
        int64_t offset = 0;
        double from = 0;  // the playhead the run began at: shown until the sound starts
        bool started = false;  // its engine was started for it: only then is its heard frame its own
        // Every clip's fade steps up to this output frame are with the mixer.
        int64_t volumesPlannedTo = 0;
        // How long after the frame heard an edit takes effect (the longest the device has needed
        // in this run), and the frame the last edit took effect on.
        int64_t editLag = 0;
        int64_t lastEditFrame = INT64_MIN;
    };

    // `start` as a usable timeline position.
    double playheadSeconds() const;
    void startEngine();
    // Stops the engine; the timeline position of the first frame not heard when it played this run.
    std::optional<double> stopEngine();
    // Stops the players of the run, which ends: nothing stays scheduled.
    void endRun();
    // Makes a new engine for the graph (its start leaves the waiting for the clips to the service).
    void makeEngine();
    // Waits up to `waitSeconds` for the clips that sound first to be read ahead; false when that
    // was not enough. Goes on from `readyThrough_`.
    bool clipsAtThePlayheadReady(double waitSeconds);
    // Starts the engine of a new run once the clips that sound first are read ahead: at once when
    // they are within a moment, else from the main queue (the run is `starting_` meanwhile, and
    // edits are placed on its timeline by sample time), and at the latest a moment after the play
    // command, with the clips that are ready then (the others come in late on their frames).
    void startWhenReady();
    // Those clips are read ahead and the output device's rate is known.
    bool readyToStart(double waitSeconds);
    // Starts the engine, or plans the run again when the device's rate is not the one it was planned at.
    void startOrPlanAgain();
    // A clip's file cannot be opened or read while playing: logged, and said in the window once a play.
    void clipFailed(const platform::URL& file, const platform::NSError& error);
    // A clip's file was read too late for some of its frames (a slow disk), or its rate converter
    // was built too late (a loaded machine), `missedFrames` silent so far: the clip is logged once a
    // play (and again as its converter's silence grows), and every late clip is named in the window
    // a moment later (also when the reports come after the stop), the longest silence first, each
    // with the cause of most of its silence.
    void clipLate(const platform::URL& file, int64_t missedFrames, platform::AVAudioPlayerNodeLateCause cause);
    // Names the late clips in the window, when they or their order changed since last named.
    void nameLateClips();
    // The name the user knows of the clip that plays `file` (its file's name for none).
    std::string clipNameOf(const platform::URL& file) const;
    // The output's rate: its clock's, else the device's.
    double outputRate() const;
    // The rate the clips are mixed at (resampled to the output's when that differs); 0 without a mix.
    double mixRate() const;
    // The first output frame from `atLeast` a whole number of resampling periods of `rates` away
    // from `playheadFrame` (as far as that holds the start back at most 50 ms).
    int64_t alignedFrame(int64_t atLeast, int64_t playheadFrame, const std::vector<double>& rates) const;
    std::optional<platform::AVAudioTime> outputClock() const;
    // The first output frame a start may name on the running engine: past what the render has
    // taken from the players, a cycle and a little ahead of what is heard (and, in the same run,
    // not before the run's own start).
    int64_t earliestFrame(bool sameRun) const;
    // The first output frame an edit while playing may take effect on now.
    int64_t earliestEditFrame() const;
    // The output frame the edit given now takes effect on, all of it, whatever its kind: the frame
    // heard now plus the run's edit lag, and never before the last edit's; a whole number of
    // resampling periods of `rates` from the output's frame 0.
    int64_t editFrame(const std::vector<double>& rates);
    // The position timer's tick: the run's edit lag follows what the device renders ahead.
    void noteEditLag();
    // The output frame heard now, when the output's clock runs.
    std::optional<double> heardFrame() const;
    // The timeline position (seconds) of the frame heard now.
    double heardPosition() const;
    void reportPosition(double seconds);
    void rebuildPlayers();
    // Takes the clips of `tracks_`: true when they have the players' files, in order.
    bool rebindClips();
    // The gain of clip i (mute, solo, track and master volume), before its fades.
    float clipGain(size_t index) const;
    // Schedules clip i so that the output's frame `outputFrame` is the timeline's frame
    // `outputFrame - run_.offset`; false when the clip has nothing left there (its player stopped).
    // With `handOver`, what the clip's player plays now goes on up to that frame (a clip moved
    // while it sounds changes on one frame).
    bool scheduleClip(size_t index, int64_t outputFrame, bool handOver = false);
    // Every clip from the run's timeline at `outputFrame` on, its volumes from there.
    void scheduleAll(int64_t outputFrame);
    // Hands the mixer input i's volume from the output's frame `outputFrame` on and its fade steps
    // up to what the run has planned, into `batch` (given to the mixer in one call, replacing what
    // was pending). The first volume applies at once, or with `atThatFrame` on that frame (a clip
    // that goes on sounding where it was until then).
    template <class Batch>
    void planVolumes(size_t index, int64_t outputFrame, Batch& batch, bool atThatFrame = false);
    // Hands the mixer every clip's fade steps up to a few seconds ahead of what is heard, once the
    // plan runs short (the timer's tick): an edit and a render cycle deal with the steps due soon,
    // however long the fades and however many the clips.
    void topUpVolumes();
    // A clip's file gave `frames` frames where it claims more: its fade-out is planned again to end
    // there.
    void clipEndedShort(const sonora::AudioPlayer* player, int64_t frames);

    std::shared_ptr<sonora::AudioEngine> engine_;
    std::shared_ptr<sonora::Mixer> mixer_;
    std::vector<std::shared_ptr<MusicModel>> allPlayers_;
    // The track clip i was taken from (its mute and volume apply to it).
    std::vector<std::shared_ptr<TrackModel>> owners_;
    std::vector<Slot> slots_;
    Run run_;
    // The last position reported, and the one the device stopped at when the engine went away
    // while playing (a rebuild of the graph).
    double reported_ = 0;
    std::optional<double> stoppedAt_;
    std::shared_ptr<platform::NSTimer> timer_;
    long lastFadeIdentify_ = 0;
    bool isPlay_ = false;
    bool clipFailureShown_ = false;
    // This play's clips that came late: their files and the frames silent for want of each.
    struct LateClip {
        platform::URL file;
        int64_t readFrames = 0, conversionFrames = 0;
    };
    std::vector<LateClip> lateClips_;
    std::string lateClipsNamed_;  // the window's last message naming them
    bool lateNamingDue_ = false;
    long playGeneration_ = 0;
    bool sounded_ = false;
    // When the play was asked for: the first sound's wait counts from there, and a stop that
    // comes before anything was heard is told from it.
    std::chrono::steady_clock::time_point playCalled_;
    bool starting_ = false;
    long startAttempt_ = 0;
    // The clips before this one were read ahead when the start last checked.
    size_t readyThrough_ = 0;
    std::vector<std::shared_ptr<TrackModel>> tracks_;
    std::shared_ptr<MusicModel> selectMusic_;
};

}  // namespace tamberlo
