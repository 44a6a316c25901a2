// The editor's playback service, one per process: one file player per clip, summed by one mixer
// that is the output of an engine. It schedules every clip from the playhead position `start`,
// applies clip and track mute, solo (only the first soloed track sounds), track and master volume,
// runs clip fades as volume steps of 0.1 s, reports the timeline position of the frame the device
// plays every 0.02 s to updateTimeBlock, and holds the editor's selected clip. Main thread only.
//
//   auto& player = Player::shared();
//   player.updateTimeBlock = [](double seconds) { moveThePlayhead(seconds); };
//   player.setTracks(tracks);   // rebuilds the graph
//   player.start = 3.0;         // the playhead
//   player.play();
#pragma once

#include "TamberloMac/Model/MusicModel.h"
#include "TamberloMac/Model/TrackModel.h"
#include "platform/avfaudio/AVAudioTime.h"
#include "platform/foundation/NSError.h"
#include "platform/foundation/NSTimer.h"

#include <chrono>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>


namespace sonora {
class AudioEngine;
class AudioPlayer;
class Node;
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
    // Stores the list and rebuilds the graph (also for the same list): the engine is replaced and
    // left stopped; isPlay does not change.
    void setTracks(std::vector<std::shared_ptr<TrackModel>> tracks);

    bool isPlay() const { return isPlay_; }
    // Stores the state, posts "NotifyManager.PlayStateDidChange" and cancels pending fade steps.
    void setIsPlay(bool isPlay);

    // Master gain; takes effect at the next updatePlayer.
    double mainVolume = 1.0;
    // Timeline position (seconds) from which the next scheduling starts: the playhead.
    double start = 0;
    // Called on every timer tick with the timeline position played, and once more by stop.
    std::function<void(double)> updateTimeBlock;
    // Called just before the engine starts (by play, once the clips are ready): where a headless
    // run asks the output device to capture what it plays.
    std::function<void(sonora::AudioEngine&)> engineWillStart;

    // Starts playback from `start` (nothing at all when there is no clip).
    void play();
    // Stops playback. The playhead is reported once more (through updateTimeBlock, while isPlay
    // still holds) at the frame after the last one the device played, so that the next play goes
    // on from there.
    void stop();
    // While playing: reapplies mute, solo, volumes and fades and reschedules every clip. When
    // `start` is still where this run reported it, the timeline goes on where the sound is (the
    // edit neither skips nor repeats); when it was moved, scheduling starts from it.
    void updatePlayer();
    // The timer's action: reports the timeline position of the frame the device plays now (the
    // position play started from until the clips sound).
    void updatePlayTime();

    // The graph's engine (replaced by every setTracks).
    const std::shared_ptr<sonora::AudioEngine>& engine() const { return engine_; }
    // Every clip of every track, flattened; clip i feeds the mixer's input i.
    const std::vector<std::shared_ptr<MusicModel>>& allPlayers() const { return allPlayers_; }
    // The fade generation: raised by play, stop, updatePlayer and setIsPlay.
    long lastFadeIdentify() const { return lastFadeIdentify_; }
    // Whether the position timer is running.
    bool isTimerRunning() const;

    // The status overlay's text for an output device that stopped, could not be opened or is
    // missing, with the device's name and the system's cause, in the user's language.
    static std::string deviceFailureMessage(const platform::NSError& error);

private:
    Player();

    // The output device (PlayerDevice.cpp). Hands the new engine's device failures to the service.
    void watchDevice();
    // The device failed: the log and the status overlay say so; a play stops where the sound
    // stopped (at once when the device stopped; from the main queue when it could not be opened
    // in the middle of play, which goes on to its end first).
    void deviceFailed(const platform::NSError& error, bool opening);

    enum class Fade { in, out };

    // Where one scheduling meets the output: every clip is timed from `anchor`, the host time at
    // which the output plays its frame `outputFrame` (when it has a clock), which is the
    // timeline's frame `playheadFrame` at the output's `rate`.
    struct StartPoint {
        platform::AVAudioTime anchor{uint64_t(0)};
        double rate = 44100;
        int64_t playheadFrame = 0;
        std::optional<int64_t> outputFrame;
    };
    // A clip's player made ready to start, its volume, and what happens when the clips start (its
    // fade chains), given the seconds until the shared start.
    struct Ready {
        std::shared_ptr<sonora::AudioPlayer> player;
        double rate = 0;  // of the player's frames (its file's), 0 without one
        float volume = 0;
        std::vector<std::function<void(double)>> actions;
    };
    // The run now playing: how its timeline meets the output, for the playhead.
    struct Run {
        const void* engine = nullptr;
        double rate = 44100;
        std::optional<int64_t> offset;  // output frame − timeline frame, with a clock
        platform::AVAudioTime anchor{uint64_t(0)};  // without one: the host time of `headFrame`
        int64_t headFrame = 0;
        double from = 0;  // the playhead the run began at: shown until the sound starts
    };

    // `start` as a usable timeline position.
    double playheadSeconds() const;
    void startEngine();
    // The output's rate: its clock's, else the device's.
    double outputRate() const;
    // The first output frame from `atLeast` in the export's resampling phase of the playhead's
    // frame for every clip's rate (as far as that holds the start back at most 50 ms).
    int64_t alignedFrame(int64_t atLeast, int64_t playheadFrame, double rate) const;
    std::optional<platform::AVAudioTime> outputClock() const;
    // Where a scheduling starts: for a new run from the playhead's frame, a cycle and a little
    // ahead of the output (in the export's resampling phase); for a run that goes on (none), at
    // the output's frame now, on the run's timeline.
    StartPoint sharedStart(std::optional<int64_t> playheadFrame) const;
    // The timeline position (seconds) of the frame the output plays at `hostTime`, or after the
    // last frame it rendered (`rendered`).
    double heardPosition(uint64_t hostTime, bool rendered) const;
    void reportPosition(double seconds);
    void rebuildPlayers();
    Ready applySoloRule(size_t index, std::shared_ptr<sonora::Node> node, const StartPoint& startPoint);
    Ready scheduleClip(const std::shared_ptr<MusicModel>& clip, const std::shared_ptr<TrackModel>& owner,
                       const std::shared_ptr<sonora::AudioPlayer>& player, const StartPoint& startPoint);
    // One step of a fade, due at the host time `due`; the next is due 0.1 s later.
    void fadeStep(std::shared_ptr<MusicModel> clip, std::shared_ptr<sonora::AudioPlayer> player, float gain,
                  double remaining, Fade direction, long generation, uint64_t due);

    std::shared_ptr<sonora::AudioEngine> engine_;
    std::vector<std::shared_ptr<MusicModel>> allPlayers_;
    Run run_;
    // The last position reported, and the one the device stopped at when the engine went away
    // while playing (a rebuild of the graph).
    double reported_ = 0;
    std::optional<double> stoppedAt_;
    std::shared_ptr<platform::NSTimer> timer_;
    long lastFadeIdentify_ = 0;
    bool isPlay_ = false;
    std::vector<std::shared_ptr<TrackModel>> tracks_;
    std::shared_ptr<MusicModel> selectMusic_;
};

}  // namespace tamberlo
