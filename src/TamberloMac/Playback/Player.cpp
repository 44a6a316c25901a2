#include "TamberloMac/Playback/Player.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "Sonora/Internals/Utilities/AVAudioTimeArithmetic.h"
#include "Sonora/Internals/Utilities/SecondsToFrame.h"
#include "Sonora/Nodes/Mixing/Mixer.h"
#include "Sonora/Nodes/Playback/AudioPlayer/AudioPlayer.h"
#include "TamberloMac/Interface/GCD.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Interface/NotifyManager.h"
#include "TamberloMac/Interface/TimerAddition.h"
#include "TamberloMac/Model/ClipFileFault.h"
#include "TamberloMac/Model/ClipName.h"
#include "TamberloMac/Shell/Localized.h"
#include "TamberloMac/detail/DebugText.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/coreaudio/AudioDeviceStream.h"
#include "platform/foundation/OSLog.h"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <numeric>
#include <utility>

namespace tamberlo {

using detail::debugBool;
using detail::debugNumber;

namespace {

constexpr int kTimerIntervalMs = 20;
constexpr double kFadeStepSeconds = 0.1;
// How far past the render's horizon (and a cycle past what is heard) a start on the running engine
// is placed: the main thread may be interrupted between reading the horizon and the start.
constexpr double kStartLeadSeconds = 0.01;
// How long a play waits on the main thread for the clips at the playhead to be read ahead before
// the engine starts; when that is not enough, the engine starts from the main queue once they are
// (checked every few milliseconds), so that every clip comes in on its frame. The first sound does
// not wait for the slowest clip, though: once the wait since the play command reaches
// kFirstSoundWaitSeconds, the engine starts with the clips that are ready, and the others come in
// on their frames as their data comes (each named as late).
constexpr double kReadyWaitSeconds = 0.02;
constexpr double kReadyPollSeconds = 0.005;
constexpr double kFirstSoundWaitSeconds = 0.2;
// The clips waited for before the start: those that sound this soon after it, with their rate
// converters.
constexpr double kFirstClipsWithinSeconds = 0.5;
// The longest a play waits for its output device's rate to be known (the device list found late).
constexpr double kRateWaitSeconds = 0.5;
// The longest a new run waits to start in the export's resampling phase for its clips' rates; a
// clip whose phase would need longer keeps its frames but not the export's resampler phase.
constexpr double kLongestAlignmentSeconds = 0.05;
// How far past the earliest frame an edit while playing takes effect: a clip that moves while it
// sounds has its new frames read from its file meanwhile, while the old ones play on.
constexpr double kHandOverSeconds = 0.1;
// A play stopped this long after it was asked for, with nothing heard because its clips were still
// being read, is reported: the user waited for a sound that never came.
constexpr double kSilentPlaySeconds = 0.3;
// How far ahead of what is heard the fade steps are with the mixer, and how far the timer's tick
// moves that on at a time: far enough that a busy main thread never lets a step come late.
constexpr double kVolumePlanAheadSeconds = 3.0;
constexpr double kVolumeTopUpSeconds = 0.5;
// How long the reports of late clips are gathered before the window names them, and how many it
// names (the longest silences; the others are counted, and each is in the log).
constexpr double kLateNamingSeconds = 0.3;
constexpr size_t kMostLateClipsNamed = 5;

// The value of a linear fade `length` seconds long with `left` seconds of it still to come: rising
// for a fade-in, falling for a fade-out. A fade that was removed meanwhile counts as full gain.
double fadeFraction(double length, double left, bool fadeIn) {
    if (!(length > 0)) return 1.0;
    const double done = (length - left) * (1.0 / length);
    return std::clamp(fadeIn ? done : 1.0 - done, 0.0, 1.0);
}

using InputVolume = sonora::Mixer::InputVolume;

// One chain of a clip's fade steps, 0.1 s apart on the timeline: step k is at `first + 0.1 k`, with
// `left - 0.1 k` seconds of the fade still to come; the last step is the one where none is left.
struct FadeChain {
    double first = 0;
    double left = 0;
    double length = 0;
    bool fadeIn = false;
    int64_t last = -1;  // no steps

    FadeChain() = default;
    FadeChain(double first, double left, double length, bool fadeIn) : first(first), left(left), length(length), fadeIn(fadeIn) {
        const double estimate = std::ceil((left - 1e-9) / kFadeStepSeconds) - 1;
        // A fade of absurd length never ends within any play.
        if (!(estimate < 1e15)) {
            last = INT64_MAX / 2;
            return;
        }
        int64_t k = std::max<int64_t>(0, int64_t(estimate));
        while (left - kFadeStepSeconds * double(k) > 1e-9) ++k;
        while (k > 0 && left - kFadeStepSeconds * double(k - 1) <= 1e-9) --k;
        last = k;
    }
    double at(int64_t k) const { return first + kFadeStepSeconds * double(k); }
    double value(int64_t k) const { return fadeFraction(length, std::max(left - kFadeStepSeconds * double(k), 0.0), fadeIn); }
    // The step nearest below timeline second `seconds` (clamped to the chain).
    int64_t stepNear(double seconds) const {
        return int64_t(std::clamp(std::floor((seconds - first) / kFadeStepSeconds), 0.0, double(last)));
    }
    // The last step at or before `seconds`, or -1.
    int64_t lastStepBy(double seconds) const {
        if (last < 0 || at(0) > seconds) return -1;
        int64_t k = stepNear(seconds);
        while (k < last && at(k + 1) <= seconds) ++k;
        while (k > 0 && at(k) > seconds) --k;
        return k;
    }
};

// A clip's fades as chains of steps: a fade-in from the clip's start, a fade-out from where it
// begins (never before the clip: a longer one begins with the clip at its ramp value). Where the
// chains meet, the later step holds, and at the same time the fade-out's.
struct ClipFades {
    FadeChain in, out;
    double start = 0, fadeIn = 0;

    ClipFades(double start, double duration, double fadeInTime, double fadeOutTime) : start(start) {
        fadeIn = fadeInTime > 0 && std::isfinite(fadeInTime) ? fadeInTime : 0;
        const double fadeOut = fadeOutTime > 0 && std::isfinite(fadeOutTime) ? fadeOutTime : 0;
        if (fadeIn > 0) in = FadeChain(start, fadeIn, fadeIn, true);
        if (fadeOut > 0) {
            const double begins = std::max(start, start + duration - fadeOut);
            out = FadeChain(begins, fadeOut - (begins - (start + duration - fadeOut)), fadeOut, false);
        }
    }

    // The value at timeline second `from`: inside the fade-in its exact ramp value (as a play
    // started there begins), unless a fade-out step came later.
    double valueAt(double from) const {
        const int64_t kIn = in.lastStepBy(from), kOut = out.lastStepBy(from);
        if (kIn < 0 && kOut < 0) {
            if (in.last >= 0 && (out.last < 0 || in.at(0) <= out.at(0))) return in.value(0);
            return out.last >= 0 ? out.value(0) : 1.0;
        }
        if (kOut >= 0 && (kIn < 0 || out.at(kOut) >= in.at(kIn))) return out.value(kOut);
        if (from < start + fadeIn) return fadeFraction(fadeIn, start + fadeIn - from, true);
        return in.value(kIn);
    }

    // The steps that fall on output frames (after, through] of a run whose output frame is the
    // timeline's frame plus `offset`, in the order they apply, scaled by `gain`.
    template <class Batch>
    void steps(size_t bus, float gain, double rate, int64_t offset, int64_t after, int64_t through, Batch& batch) const {
        struct Timed {
            double at;
            int64_t frame;
            float volume;
        };
        Timed timed[2][64];
        const auto frameOf = [&](double at) { return std::llround(at * rate) + offset; };
        // A window holds a few tens of steps per chain; a longer one is taken in pieces.
        for (int64_t lo = after; lo < through;) {
            size_t count[2] = {0, 0};
            int64_t next = through;
            for (int c = 0; c < 2; ++c) {
                const FadeChain& chain = c == 0 ? in : out;
                if (chain.last < 0) continue;
                for (int64_t k = std::max<int64_t>(0, chain.stepNear(double(lo - offset) / rate) - 1); k <= chain.last; ++k) {
                    const int64_t frame = frameOf(chain.at(k));
                    if (frame <= lo) continue;
                    if (frame > through) break;
                    if (count[c] == 64) {
                        next = std::min(next, timed[c][63].frame);
                        break;
                    }
                    timed[c][count[c]++] = {chain.at(k), frame, float(chain.value(k)) * gain};
                }
            }
            // Each chain is in time order: merge them, the fade-in's step first at the same time.
            size_t i = 0, o = 0;
            while (i < count[0] || o < count[1]) {
                const bool takeIn = o == count[1] || (i < count[0] && timed[0][i].at <= timed[1][o].at);
                const Timed& step = takeIn ? timed[0][i++] : timed[1][o++];
                if (step.frame <= next) batch.push_back({bus, step.volume, step.frame});
            }
            lo = next;
        }
    }
};

// The frames of one cycle of the engine's output device.
int64_t framesPerCycle(const sonora::AudioEngine& engine) {
    return int64_t(engine.avEngine()->outputNode()->deviceStream()->framesPerCycle());
}

// The clip's file rate, or 0 when it has none usable.
double fileRate(const MusicModel& clip) {
    if (!clip.file) return 0;
    const double rate = clip.file->fileFormat().sampleRate();
    return rate > 0 && std::isfinite(rate) ? rate : 0;
}

// Frame `frame` of a clock at `from` Hz, counted at `to` Hz: the nearest frame.
int64_t frameAtRate(int64_t frame, double from, double to) { return std::llround(double(frame) * to / from); }

// The output frames after which a clip at `fileRate` meets the output's frames in the same way
// again: a converter from 48000 to 44100 Hz repeats every 147 output frames (160 input frames).
int64_t resamplingPeriod(double outputRate, double fileRate) {
    const auto whole = [](double rate) { return rate == std::floor(rate) && rate > 0 && rate < 1e7; };
    if (!whole(outputRate) || !whole(fileRate)) return 1;
    const auto out = int64_t(outputRate);
    return out / std::gcd(out, int64_t(fileRate));
}

}  // namespace

const platform::OSLog& Player::playerLog() {
    static const platform::OSLog log{"io.tamberlo.editor", "Player"};
    return log;
}

Player& Player::shared() {
    // Lives as long as the process: clips, engine and timer must outlast every caller.
    static Player* player = new Player();
    return *player;
}

Player::Player() {
    makeEngine();
    // Created paused: it runs only while playing.
    timer_ = platform::NSTimer::make(kTimerIntervalMs / 1000.0, true, [this](platform::NSTimer&) { updatePlayTime(); });
    pause(*timer_);
}

void Player::makeEngine() {
    engine_ = std::make_shared<sonora::AudioEngine>();
    // The service waits for the clips that sound first from the main queue, and no longer than the
    // first sound allows: the engine's start does not wait for them again.
    engine_->avEngine()->setStartWait(std::chrono::milliseconds(0));
    watchDevice();
}

void Player::setSelectMusic(std::shared_ptr<MusicModel> music) {
    selectMusic_ = std::move(music);
    NotifyManager::post(NotifyManager::SelectedMusicDidChange());
}

void Player::setTracks(std::vector<std::shared_ptr<TrackModel>> tracks) {
    tracks_ = std::move(tracks);
    if (!rebindClips()) return rebuildPlayers();
    // The same players: the engine only stops. Where its sound stopped is where a play that
    // follows goes on.
    if (const auto heard = stopEngine(); heard && isPlay_) stoppedAt_ = heard;
    endRun();
}

void Player::replaceTracks(std::vector<std::shared_ptr<TrackModel>> tracks) {
    const auto askedAt = std::chrono::steady_clock::now();
    tracks_ = std::move(tracks);
    if (rebindClips()) return updatePlayer();
    const bool playing = isPlay_;
    rebuildPlayers();
    if (!playing) return;
    if (allPlayers_.empty()) return stop();
    // Other files than the graph's: the play goes on, from where the sound was, over a new graph.
    play(askedAt);
}

void Player::setIsPlay(bool isPlay) {
    isPlay_ = isPlay;
    NotifyManager::post(NotifyManager::PlayStateDidChange());
    ++lastFadeIdentify_;
}

bool Player::isTimerRunning() const { return timer_->fireDate() != platform::NSTimer::distantFuture(); }

float Player::inputVolume(size_t index) const { return index < slots_.size() ? slots_[index].volumeNow : 0.0f; }

bool Player::rebindClips() {
    allPlayers_.clear();
    owners_.clear();
    for (const auto& track : tracks_) {
        if (!track) continue;
        for (const auto& clip : track->musics) {
            if (!clip) continue;
            allPlayers_.push_back(clip);
            owners_.push_back(track);
        }
    }
    if (!mixer_ || allPlayers_.size() != slots_.size()) return false;
    for (size_t i = 0; i < slots_.size(); ++i)
        if (!slots_[i].player || slots_[i].player->file() != allPlayers_[i]->file) return false;
    return true;
}

void Player::rebuildPlayers() {
    // The engine goes away while it may play: where its sound stopped is where a stop that follows
    // leaves the playhead.
    if (const auto heard = stopEngine(); heard && isPlay_) stoppedAt_ = heard;
    endRun();
    makeEngine();

    slots_.assign(allPlayers_.size(), Slot{});
    std::vector<std::shared_ptr<sonora::Node>> players;
    players.reserve(allPlayers_.size());
    for (size_t i = 0; i < allPlayers_.size(); ++i) {
        const auto& clip = allPlayers_[i];
        // A clip without audio still gets a (silent) player, so that input i stays clip i.
        slots_[i].player = clip->file ? std::make_shared<sonora::AudioPlayer>(clip->file) : std::make_shared<sonora::AudioPlayer>();
        slots_[i].player->setFailureHandler([this](const platform::URL& file, const platform::NSError& error) { clipFailed(file, error); });
        slots_[i].player->setLateHandler([this](const platform::URL& file, int64_t missed, platform::AVAudioPlayerNodeLateCause cause) {
            clipLate(file, missed, cause);
        });
        slots_[i].player->setShortFileHandler(
            [this, player = slots_[i].player.get()](const platform::URL&, int64_t frames) { clipEndedShort(player, frames); });
        players.push_back(slots_[i].player);
    }
    try {
        mixer_ = std::make_shared<sonora::Mixer>(std::move(players));
        engine_->setOutput(mixer_);
    } catch (const platform::NSErrorException& e) {
        // A graph that cannot take every clip (a mixer past its last input bus) plays none of them:
        // the play is refused with the reason, and the editor goes on.
        platform::os_log(playerLog(), platform::OSLogType::error, "cannot make the play's graph: " + e.error().localizedDescription);
        HUD::showErrorWithStatus(localized("无法播放") + localized("：") + e.error().localizedDescription);
        mixer_ = nullptr;
        slots_.clear();
        makeEngine();
        return;
    }
    std::cout << engine_->connectionTreeDescription() << std::endl;
}

void Player::play(std::chrono::steady_clock::time_point askedAt) {
    if (!mixer_ || allPlayers_.empty()) return;

    resume(*timer_);
    // A play right after the graph was rebuilt under the sound goes on where that sound stopped,
    // unless the playhead was moved since.
    if (stoppedAt_ && start == reported_) start = *stoppedAt_;
    stoppedAt_.reset();
    run_ = Run{};
    run_.from = playheadSeconds();
    clipFailureShown_ = false;
    lateClips_.clear();
    lateClipsNamed_.clear();
    ++playGeneration_;
    sounded_ = false;
    playCalled_ = askedAt;
    reported_ = start;
    isPlay_ = true;
    NotifyManager::post(NotifyManager::PlayStateDidChange());
    ++lastFadeIdentify_;
    updatePlayer();
}

void Player::clipFailed(const platform::URL& file, const platform::NSError& error) {
    platform::os_log(playerLog(), platform::OSLogType::error,
                     "cannot play the clip's file " + file.path() + ": " + error.localizedDescription);
    // Once a play: a project of many clips on one missing disk would otherwise flood the overlay.
    if (clipFailureShown_) return;
    clipFailureShown_ = true;
    HUD::showErrorWithStatus(localizedWith("无法读取片段的文件“%1”", {clipNameOf(file)}) + localized("：") + clipFileFaultText(error));
}

void Player::clipLate(const platform::URL& file, int64_t missedFrames, platform::AVAudioPlayerNodeLateCause cause) {
    // A report that reaches the main queue after the play stopped is the last play's: it is counted
    // and named all the same (a silence the user heard is never left unexplained).
    const bool read = cause == platform::AVAudioPlayerNodeLateCause::read;
    auto clip = std::find_if(lateClips_.begin(), lateClips_.end(), [&](const LateClip& c) { return c.file.path() == file.path(); });
    const bool known = clip != lateClips_.end();
    if (!known) clip = lateClips_.insert(lateClips_.end(), LateClip{file});
    int64_t& frames = read ? clip->readFrames : clip->conversionFrames;
    const int64_t before = frames;
    frames = std::max(frames, missedFrames);
    // Logged when it first comes late, and again as its converter's silences grow (each told whole,
    // a few a play), so that the log holds every frame the clip was silent for want of them.
    if (!known || (!read && frames > before))
        platform::os_log(playerLog(), platform::OSLogType::error,
                         (read ? "the clip's file " + file.path() + " was read too late: "
                               : "the clip " + file.path() + " had its rate converter built too late: ") +
                             std::to_string(missedFrames) + " frames silent so far; " + std::to_string(lateClips_.size()) +
                             " clips late in this play");
    // Reports of many clips come together, and a silence's whole length a while after its start:
    // they are gathered a moment before the window names them.
    if (lateNamingDue_) return;
    lateNamingDue_ = true;
    GCDAfterMain([this, generation = playGeneration_] {
        lateNamingDue_ = false;
        if (generation == playGeneration_) nameLateClips();
    }, kLateNamingSeconds);
}

void Player::nameLateClips() {
    std::vector<const LateClip*> order;
    for (const auto& clip : lateClips_) order.push_back(&clip);
    const auto silence = [](const LateClip* c) { return std::max(c->readFrames, c->conversionFrames); };
    std::stable_sort(order.begin(), order.end(), [&](const LateClip* a, const LateClip* b) { return silence(a) > silence(b); });
    std::string message;
    for (size_t i = 0; i < std::min(order.size(), kMostLateClipsNamed); ++i) {
        const LateClip& clip = *order[i];
        if (i > 0) message += "\n";
        message += clip.readFrames >= clip.conversionFrames
                       ? localizedWith("片段的文件“%1”读取过慢，读到之前静音", {clipNameOf(clip.file)})
                       : localizedWith("片段“%1”未能及时转换采样率，转换好之前静音", {clipNameOf(clip.file)});
    }
    if (order.size() > kMostLateClipsNamed)
        message += "\n" + localizedWith("另有%1个片段也曾静音", {std::to_string(order.size() - kMostLateClipsNamed)});
    if (message.empty() || message == lateClipsNamed_) return;
    lateClipsNamed_ = message;
    HUD::showErrorWithStatus(message);
}

std::string Player::clipNameOf(const platform::URL& file) const {
    for (size_t i = 0; i < allPlayers_.size(); ++i)
        if (allPlayers_[i]->file && allPlayers_[i]->file->url().path() == file.path())
            return clipDisplayName(*allPlayers_[i], i < owners_.size() ? owners_[i].get() : nullptr);
    return file.lastPathComponent();
}

void Player::startEngine() {
    if (engineWillStart) engineWillStart(*engine_);
    try {
        engine_->start();
        run_.started = true;
    } catch (const platform::NSErrorException& e) {
        // The play stops and the window says why (deviceFailed); the log keeps the reason too.
        platform::os_log(playerLog(), platform::OSLogType::error,
                         "could not start the audio engine: " + e.error().localizedDescription);
        deviceFailed(e.error(), true);
    }
}

void Player::stop() {
    pause(*timer_);
    const bool waitedForClips = starting_;
    // The device is silenced at once; the first frame not heard is where the next play goes on.
    const auto heard = stopEngine();
    if (heard && *heard > run_.from) sounded_ = true;
    if (isPlay_ && !sounded_ && waitedForClips &&
        std::chrono::steady_clock::now() - playCalled_ >= std::chrono::duration<double>(kSilentPlaySeconds)) {
        // The user waited for a sound that never came: the window says why rather than nothing.
        platform::os_log(playerLog(), platform::OSLogType::error,
                         "the play was stopped before it sounded: its clips' files were still being read");
        HUD::showErrorWithStatus(localized("播放没有出声：片段的文件没能及时读取"));
    }
    if (isPlay_) reportPosition(heard.value_or(stoppedAt_.value_or(reported_)));
    // The late clips gathered so far are named with the stop; those reported after it, later.
    if (lateNamingDue_) nameLateClips();
    endRun();
    stoppedAt_.reset();
    isPlay_ = false;
    NotifyManager::post(NotifyManager::PlayStateDidChange());
    ++lastFadeIdentify_;
}

void Player::updatePlayTime() {
    if (stoppedAt_) return reportPosition(*stoppedAt_);
    const double heard = heardPosition();
    if (heard > run_.from) sounded_ = true;
    noteEditLag();
    reportPosition(heard);
    topUpVolumes();
}

void Player::reportPosition(double seconds) {
    reported_ = seconds;
    if (updateTimeBlock) updateTimeBlock(seconds);
}

double Player::playheadSeconds() const {
    // The clock counts nanoseconds in 64 bits: a start beyond ~292 years would wrap, not a past.
    return std::isfinite(start) ? std::clamp(start, 0.0, 9.0e9) : 0.0;
}

std::optional<platform::AVAudioTime> Player::outputClock() const {
    auto clock = engine_->avEngine()->outputClock();
    if (clock && clock->sampleRate() > 0 && clock->isSampleTimeValid() && clock->isHostTimeValid()) return clock;
    return std::nullopt;
}

std::optional<double> Player::heardFrame() const {
    if (!outputClock() || !engine_->avEngine()->isRunning()) return std::nullopt;
    // As far as the device has shown that it plays: one that stopped taking frames is not heard.
    return engine_->avEngine()->heardSampleTime(sonora::now().hostTime());
}

std::optional<double> Player::stopEngine() {
    // An engine paused by its device keeps what was heard; one this run never started holds an
    // earlier run's heard frame, which says nothing of this one.
    const bool ran = engine_->avEngine()->isRunning() || (run_.started && engine_->avEngine()->heardAtStop());
    engine_->stop();
    if (!ran || run_.engine != engine_.get()) return std::nullopt;
    const auto heard = engine_->avEngine()->heardAtStop();
    if (!heard || !heard->isSampleTimeValid()) return run_.from;
    return std::max(run_.from, double(heard->sampleTime() - run_.offset) / run_.rate);
}

void Player::endRun() {
    // Called with the engine stopped, so that the players drop what they had scheduled at once
    // (file readers and completion handlers included): a stop sent to a running engine is applied
    // by its next render cycle, which a stop of the engine right after it would never run.
    for (const auto& slot : slots_)
        if (slot.player) slot.player->stop();
    for (auto& slot : slots_) slot.scheduled = false;
    run_.engine = nullptr;
    starting_ = false;
}

double Player::heardPosition() const {
    if (run_.engine == engine_.get())
        if (const auto frame = heardFrame()) return std::max(run_.from, (*frame - double(run_.offset)) / run_.rate);
    // Until the sound starts, the playhead stays where the run began.
    return run_.from;
}

int64_t Player::earliestFrame(bool sameRun) const {
    const double rate = run_.rate;
    const auto cycle = double(framesPerCycle(*engine_));
    // Before anything is heard, the run's own start is still ahead.
    double earliest = sameRun ? double(run_.offset) + std::floor(run_.from * rate) : 0;
    if (const auto heard = heardFrame()) earliest = std::max(earliest, *heard + cycle);
    if (const auto horizon = engine_->avEngine()->renderHorizon(); horizon && horizon->isSampleTimeValid())
        earliest = std::max(earliest, double(horizon->sampleTime()));
    // Before the engine runs nothing is rendered: the run's own start is free.
    if (!engine_->avEngine()->isRunning()) return int64_t(std::ceil(earliest));
    return int64_t(std::ceil(earliest + kStartLeadSeconds * rate));
}

void Player::updatePlayer() {
    if (!isPlay_) return;
    ++lastFadeIdentify_;
    if (!mixer_) return;

    const bool running = engine_->avEngine()->isRunning();
    if ((!running && !starting_) || run_.engine != engine_.get() || start != reported_) {
        // A new run: its timeline meets the output at the first frame that may start, in the
        // export's resampling phase of the playhead's frame for every clip's rate.
        std::vector<double> rates{mixRate()};
        for (const auto& clip : allPlayers_)
            if (const double rate = fileRate(*clip); rate > 0) rates.push_back(rate);
        const double from = playheadSeconds();
        run_.engine = engine_.get();
        // The output's rate is settled for this run: the engine starts at the rate it is planned at.
        if (!running) engine_->avEngine()->settleOutputRate();
        run_.rate = outputRate();
        run_.from = from;
        run_.started = running;
        const int64_t playheadFrame = sonora::secondsToFrame(from, run_.rate).value_or(0);
        const int64_t frame = alignedFrame(running ? earliestFrame(false) : 0, playheadFrame, rates);
        run_.offset = frame - playheadFrame;
        run_.lastEditFrame = frame;
        reported_ = start;
        scheduleAll(frame);
        if (running) return;
        startWhenReady();
        return;
    }
    // The run goes on: every clip stays on its timeline. The edit takes effect whole on the output
    // frame its time maps to: gains and fades as input volumes timed there, a clip whose place
    // changed scheduled again alone from there.
    std::vector<double> rates{mixRate()};
    for (size_t i = 0; i < slots_.size(); ++i)
        if (!slots_[i].scheduled || slots_[i].startTime != allPlayers_[i]->startTime)
            if (const double rate = fileRate(*allPlayers_[i]); rate > 0) rates.push_back(rate);
    const int64_t frame = editFrame(rates);
    std::vector<InputVolume> batch;
    for (size_t i = 0; i < slots_.size(); ++i) {
        auto& slot = slots_[i];
        const auto& clip = allPlayers_[i];
        if (!slot.scheduled || slot.startTime != clip->startTime) {
            // A clip scheduled in this run sounds where it was up to that frame.
            scheduleClip(i, frame, slot.scheduled);
            planVolumes(i, frame, batch, true);
        } else if (slot.gain != clipGain(i) || slot.fadeIn != clip->fadeInTime || slot.fadeOut != clip->fadeOutTime) {
            planVolumes(i, frame, batch, true);
        }
    }
    if (!batch.empty()) mixer_->setInputVolumes(batch, true);
}

int64_t Player::earliestEditFrame() const {
    // A moved clip's reader has its new frames there by then.
    return earliestFrame(true) + int64_t(kHandOverSeconds * run_.rate);
}

int64_t Player::editFrame(const std::vector<double>& rates) {
    int64_t frame = earliestEditFrame();
    // The lag from what is heard is the longest the device has needed in this run, so that every
    // edit lands as long after its time as the one before it did, whatever the device rendered
    // ahead just then, and never before an earlier edit.
    if (const auto heard = heardFrame()) {
        const auto now = int64_t(std::floor(*heard));
        run_.editLag = std::max(run_.editLag, frame - now);
        frame = now + run_.editLag;
    }
    frame = alignedFrame(std::max(frame, run_.lastEditFrame), 0, rates);
    run_.lastEditFrame = frame;
    return frame;
}

void Player::noteEditLag() {
    if (!isPlay_ || !mixer_ || run_.engine != engine_.get() || !engine_->avEngine()->isRunning()) return;
    if (const auto heard = heardFrame()) run_.editLag = std::max(run_.editLag, earliestEditFrame() - int64_t(std::floor(*heard)));
}

void Player::scheduleAll(int64_t outputFrame) {
    run_.volumesPlannedTo = outputFrame + int64_t(kVolumePlanAheadSeconds * run_.rate);
    std::vector<InputVolume> batch;
    for (size_t i = 0; i < slots_.size(); ++i) {
        scheduleClip(i, outputFrame);
        planVolumes(i, outputFrame, batch);
    }
    mixer_->setInputVolumes(batch, true);
}

bool Player::clipsAtThePlayheadReady(double waitSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                   std::chrono::duration<double>(waitSeconds));
    // With the engine stopped a clip read ahead stays so: each check goes on from the first clip
    // not ready at the last, so that waiting for thousands of clips costs the main thread once.
    for (; readyThrough_ < slots_.size(); ++readyThrough_) {
        const auto& player = slots_[readyThrough_].player;
        if (player && player->isPlaying() && !player->waitUntilReady(deadline, kFirstClipsWithinSeconds)) return false;
    }
    // A clip at another rate is ready once its rate converter is built too.
    return mixer_->mixerAU()->waitUntilConvertersReady(kFirstClipsWithinSeconds, deadline);
}

void Player::startWhenReady() {
    readyThrough_ = 0;
    const auto waitEnds = playCalled_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(kFirstSoundWaitSeconds));
    const double waitLeft = std::chrono::duration<double>(waitEnds - std::chrono::steady_clock::now()).count();
    if (readyToStart(std::clamp(waitLeft, 0.0, kReadyWaitSeconds))) {
        starting_ = false;
        return startOrPlanAgain();
    }
    // The reader is still behind: the main thread goes on, and the engine starts once it is done,
    // or once the first sound may wait no longer.
    starting_ = true;
    const long attempt = ++startAttempt_;
    const auto check = std::make_shared<std::function<void()>>();
    *check = [this, attempt, check] {
        if (!starting_ || !isPlay_ || startAttempt_ != attempt) return void(*check = nullptr);
        if (readyToStart(0)) {
            starting_ = false;
            startOrPlanAgain();
            *check = nullptr;
            return;
        }
        GCDAfterMain(*check, kReadyPollSeconds);
    };
    GCDAfterMain(*check, kReadyPollSeconds);
}

bool Player::readyToStart(double waitSeconds) {
    // The device's rate is waited for a moment only: a device list that a held sound server keeps
    // from coming must not keep the play from starting (and its device from being found silent).
    const auto sincePlay = std::chrono::steady_clock::now() - playCalled_;
    const bool rateKnown =
        engine_->avEngine()->outputRateKnown() || sincePlay >= std::chrono::duration<double>(kRateWaitSeconds);
    // The clips that sound first are waited for a moment only too (a play whose graph took that
    // long to build starts at once): the others join on their frames as their data comes.
    const bool clipsWaited = sincePlay >= std::chrono::duration<double>(kFirstSoundWaitSeconds);
    return rateKnown && (clipsWaited || clipsAtThePlayheadReady(waitSeconds));
}

void Player::startOrPlanAgain() {
    // The device's rate came late or changed since the run was planned: it is planned at the new one.
    if (engine_->avEngine()->outputRateMoved()) return updatePlayer();
    startEngine();
}

double Player::mixRate() const {
    const double rate = mixer_ ? mixer_->avAudioNode()->outputFormat(0).sampleRate() : 0;
    return rate > 0 && std::isfinite(rate) ? rate : 0;
}

double Player::outputRate() const {
    if (const auto clock = outputClock()) return clock->sampleRate();
    const double rate = engine_->avEngine()->outputNode()->hardwareFormat().sampleRate();
    return rate > 0 && std::isfinite(rate) ? rate : 44100;
}

int64_t Player::alignedFrame(int64_t atLeast, int64_t playheadFrame, const std::vector<double>& rates) const {
    // The output's converters start with its sample time 0, as the export's do with the
    // timeline: the playhead's frame lands on a frame a whole number of periods from its own, so
    // that every clip at another rate is resampled in the same phase as in the export, sample for
    // sample. A rate whose period would hold the start back too long is left out.
    const double rate = run_.rate;
    const auto longest = int64_t(kLongestAlignmentSeconds * rate);
    int64_t period = 1;
    for (const double clipRate : rates)
        if (const int64_t joint = std::lcm(period, resamplingPeriod(rate, clipRate)); joint <= longest) period = joint;
    return atLeast + ((playheadFrame - atLeast) % period + period) % period;
}

float Player::clipGain(size_t index) const {
    const auto& clip = allPlayers_[index];
    const auto& owner = owners_[index];
    // Only the first soloed track sounds; its own mute and its clips' still apply.
    const auto solo = std::find_if(tracks_.begin(), tracks_.end(), [](const auto& track) { return track && track->isOnlyPlay; });
    if (solo != tracks_.end() && *solo != owner) return 0;
    if (clip->isMute || owner->isMute) return 0;
    return float(owner->volume * mainVolume);
}

bool Player::scheduleClip(size_t index, int64_t outputFrame, bool handOver) {
    auto& slot = slots_[index];
    const auto& clip = allPlayers_[index];
    slot.scheduled = true;
    slot.startTime = clip->startTime;
    const auto& player = slot.player;
    if (!player) return false;

    const double outRate = run_.rate;
    const int64_t playheadFrame = outputFrame - run_.offset;
    const double s = double(playheadFrame) / outRate;
    const double c = clip->startTime;
    double atWhen = s <= c ? c - s : 0;
    double seek = c < s ? s - c : 0;
    // In frames, as the export places the clip: its first frame at its start time in frames of its
    // own rate, the playhead at its frame of the output. The player's time 0 is the output's frame
    // `outputFrame`, which is the node frame half-way or more up from the playhead's place in the
    // clip's rate (as the render counts it); the clip starts that many of its frames later, or
    // plays from as far into it.
    std::optional<platform::AVAudioTime> at = platform::AVAudioTime(int64_t(0), outRate);
    const double rate = fileRate(*clip);
    if (rate > 0) {
        const int64_t lead = std::max<int64_t>(sonora::secondsToFrame(c, rate).value_or(0), 0);
        const int64_t here = frameAtRate(playheadFrame, outRate, rate);
        const int64_t delay = std::max<int64_t>(lead - here, 0);
        atWhen = double(delay) / rate;
        seek = double(std::max<int64_t>(here - lead, 0)) / rate;
        at = platform::AVAudioTime(delay, rate);
    }
    const auto& owner = owners_[index];
    std::cout << "start===" << debugNumber(start) << ",atwhen===" << debugNumber(atWhen) << ",seek===" << debugNumber(seek)
              << ",ismute===" << debugBool(clip->isMute) << "\n"
              << "trackVolume===" << debugNumber(owner->volume) << ",trackMute===" << debugBool(owner->isMute) << "\n";

    // Player time 0 is the output's frame `outputFrame`, named in the player's own frames.
    const double playerRate = rate > 0 ? rate : outRate;
    const platform::AVAudioTime zero(frameAtRate(outputFrame, outRate, playerRate), playerRate);
    // A clip resampled on its way into the mix goes on from that frame as the export resamples it,
    // on both sides: the old place's last frames are resampled from the old frames that follow
    // them, so the player hands over only after those, the new converter skipping them.
    int64_t oldGoesOn = 0;
    if (handOver && rate > 0 && player->mixerNode())
        oldGoesOn = player->mixerNode()->handOverInput(0, outputFrame, clip->file->url(), clip->file->identity(),
                                                       frameAtRate(playheadFrame, outRate, rate) - std::max<int64_t>(sonora::secondsToFrame(c, rate).value_or(0), 0));
    const platform::AVAudioTime handOverAt(zero.sampleTime() + oldGoesOn, playerRate);
    if (seek > player->duration()) {
        if (handOver) player->stop(handOverAt);
        else player->stop();
        return false;
    }
    if (handOver) player->prepare(seek, at, handOverAt);
    else player->prepare(seek, at);
    player->start(zero);
    return true;
}

template <class Batch>
void Player::planVolumes(size_t index, int64_t outputFrame, Batch& batch, bool atThatFrame) {
    auto& slot = slots_[index];
    const auto& clip = *allPlayers_[index];
    slot.gain = clipGain(index);
    slot.fadeIn = clip.fadeInTime;
    slot.fadeOut = clip.fadeOutTime;
    slot.volumesFrom = outputFrame;
    const ClipFades fades(slot.startTime, slot.givenDuration.value_or(clip.duration()), slot.fadeIn, slot.fadeOut);
    slot.volumeNow = slot.gain == 0 ? 0.0f : float(fades.valueAt(double(outputFrame - run_.offset) / run_.rate)) * slot.gain;
    batch.push_back({index, slot.volumeNow, atThatFrame ? std::optional<int64_t>(outputFrame) : std::nullopt});
    if (slot.gain != 0)
        fades.steps(index, slot.gain, run_.rate, run_.offset, outputFrame, std::max(outputFrame, run_.volumesPlannedTo), batch);
}

void Player::topUpVolumes() {
    if (!isPlay_ || !mixer_ || stoppedAt_ || run_.engine != engine_.get()) return;
    // Where the sound is: the frame heard, else the render's progress, else the run's start.
    double now = double(run_.offset) + std::floor(run_.from * run_.rate);
    if (const auto heard = heardFrame()) now = *heard;
    else if (const auto horizon = engine_->avEngine()->renderHorizon(); horizon && horizon->isSampleTimeValid())
        now = std::max(now, double(horizon->sampleTime()));
    const auto target = int64_t(now + kVolumePlanAheadSeconds * run_.rate);
    if (target - run_.volumesPlannedTo < int64_t(kVolumeTopUpSeconds * run_.rate)) return;
    std::vector<InputVolume> batch;
    for (size_t i = 0; i < slots_.size(); ++i) {
        const auto& slot = slots_[i];
        if (!slot.scheduled || slot.gain == 0 || slot.gain < 0) continue;
        const ClipFades fades(slot.startTime, slot.givenDuration.value_or(allPlayers_[i]->duration()), slot.fadeIn, slot.fadeOut);
        fades.steps(i, slot.gain, run_.rate, run_.offset, std::max(run_.volumesPlannedTo, slot.volumesFrom), target, batch);
    }
    run_.volumesPlannedTo = target;
    if (!batch.empty()) mixer_->setInputVolumes(batch);
}

void Player::clipEndedShort(const sonora::AudioPlayer* player, int64_t frames) {
    const auto slot = std::find_if(slots_.begin(), slots_.end(), [player](const Slot& s) { return s.player.get() == player; });
    if (slot == slots_.end()) return;
    const auto index = size_t(slot - slots_.begin());
    const auto& clip = *allPlayers_[index];
    const double rate = fileRate(clip);
    if (rate <= 0) return;
    const double given = double(frames) / rate;
    if (slot->givenDuration && *slot->givenDuration <= given) return;
    slot->givenDuration = given;
    platform::os_log(playerLog(), platform::OSLogType::info,
                     "the clip's file " + clip.file->url().path() + " gives " + std::to_string(frames) + " of the " +
                         std::to_string(clip.file->length()) + " frames it claims: its fade-out ends there");
    // A fade-out that began before this is learnt ends where it should, from its ramp value now.
    if (!isPlay_ || !mixer_ || !slot->scheduled || run_.engine != engine_.get() || !(clip.fadeOutTime > 0)) return;
    std::vector<InputVolume> batch;
    planVolumes(index, earliestFrame(true), batch);
    mixer_->setInputVolumes(batch, true);
}

}  // namespace tamberlo
