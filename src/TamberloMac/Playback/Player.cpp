#include "TamberloMac/Playback/Player.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "Sonora/Internals/Utilities/AVAudioTimeArithmetic.h"
#include "Sonora/Internals/Utilities/SecondsToFrame.h"
#include "Sonora/Nodes/Mixing/Mixer.h"
#include "Sonora/Nodes/Playback/AudioPlayer/AudioPlayer.h"
#include "TamberloMac/Interface/GCD.h"
#include "TamberloMac/Interface/NotifyManager.h"
#include "TamberloMac/Interface/TimerAddition.h"
#include "TamberloMac/detail/DebugText.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDeviceStream.h"
#include "platform/foundation/OSLog.h"


#include <algorithm>
#include <cmath>
#include <iostream>
#include <numeric>

namespace tamberlo {

using detail::debugBool;
using detail::debugNumber;

namespace {

constexpr int kTimerIntervalMs = 20;
constexpr double kFadeStepSeconds = 0.1;
// How far ahead of now the clips of one scheduling start together: long enough for the main
// thread to schedule every clip (each opens and reads ahead its file) before the first is due.
constexpr double kStartAheadSeconds = 0.1;
// A start this close to what the render thread may have rendered already (the device's cycle, and
// a resampled player pulled further ahead: the engine's render horizon, which is exact) is too
// close. On a machine too busy to schedule in time, the scheduling is tried again further ahead,
// up to this far.
constexpr double kStartGuardSeconds = 0.005;
constexpr double kLatestStartSeconds = 1.6;

const platform::OSLog& playerLog() {
    static const platform::OSLog log{"io.tamberlo.editor", "Player"};
    return log;
}

// The value of a linear fade `length` seconds long with `left` seconds of it still to come: rising
// for a fade-in, falling for a fade-out. A fade that was removed meanwhile counts as full gain.
double fadeFraction(double length, double left, bool fadeIn) {
    if (!(length > 0)) return 1.0;
    const double done = (length - left) * (1.0 / length);
    return std::clamp(fadeIn ? done : 1.0 - done, 0.0, 1.0);
}

// The clip player at the source end of a mixer input, or null.
std::shared_ptr<sonora::AudioPlayer> clipPlayer(std::shared_ptr<sonora::Node> node) {
    while (node) {
        const auto inputs = node->connections();
        if (inputs.empty()) break;
        node = inputs.front();
    }
    return std::dynamic_pointer_cast<sonora::AudioPlayer>(node);
}

// The earliest host time at which a clip scheduled now starts on its frame: now, or past what the
// engine may have rendered already when the schedule reaches it.
uint64_t earliestStart(const sonora::AudioEngine& engine) {
    const uint64_t now = sonora::now().hostTime();
    const auto horizon = engine.avEngine()->renderHorizon();
    return horizon && horizon->hostTime() > now ? horizon->hostTime() : now;
}

// Stops every clip player of an engine's output. Called with the engine stopped, so that the
// players drop what they had scheduled at once (file readers and completion handlers included):
// a stop sent to a running engine is applied by its next render cycle, which a stop of the engine
// right after it would never run.
void stopPlayers(const sonora::AudioEngine& engine) {
    const auto output = engine.output();
    if (!output) return;
    for (const auto& input : output->connections())
        if (const auto player = clipPlayer(input)) player->stop();
}

// The clip's file rate, or 0 when it has none usable.
double fileRate(const MusicModel& clip) {
    if (!clip.file) return 0;
    const double rate = clip.file->fileFormat().sampleRate();
    return rate > 0 && std::isfinite(rate) ? rate : 0;
}

// The output frames after which a clip at `fileRate` meets the output's frames in the same way
// again: a converter from 48000 to 44100 Hz repeats every 147 output frames (160 input frames).
int64_t resamplingPeriod(double outputRate, double fileRate) {
    const auto whole = [](double rate) { return rate == std::floor(rate) && rate > 0 && rate < 1e7; };
    if (!whole(outputRate) || !whole(fileRate)) return 1;
    const auto out = int64_t(outputRate);
    return out / std::gcd(out, int64_t(fileRate));
}

}  // namespace

Player& Player::shared() {
    // Lives as long as the process: clips, engine and timer must outlast every caller.
    static Player* player = new Player();
    return *player;
}

Player::Player() : engine_(std::make_shared<sonora::AudioEngine>()), playStart_(std::chrono::steady_clock::now()) {
    // Created paused: it runs only while playing.
    timer_ = platform::NSTimer::make(kTimerIntervalMs / 1000.0, true, [this](platform::NSTimer&) { updatePlayTime(); });
    pause(*timer_);
}

void Player::setSelectMusic(std::shared_ptr<MusicModel> music) {
    selectMusic_ = std::move(music);
    NotifyManager::post(NotifyManager::SelectedMusicDidChange());
}

void Player::setTracks(std::vector<std::shared_ptr<TrackModel>> tracks) {
    tracks_ = std::move(tracks);
    rebuildPlayers();
}

void Player::setIsPlay(bool isPlay) {
    isPlay_ = isPlay;
    NotifyManager::post(NotifyManager::PlayStateDidChange());
    ++lastFadeIdentify_;
}

bool Player::isTimerRunning() const { return timer_->fireDate() != platform::NSTimer::distantFuture(); }

void Player::rebuildPlayers() {
    allPlayers_.clear();
    for (const auto& track : tracks_) {
        if (!track) continue;
        for (const auto& clip : track->musics)
            if (clip) allPlayers_.push_back(clip);
    }

    engine_->stop();
    stopPlayers(*engine_);
    engine_ = std::make_shared<sonora::AudioEngine>();

    std::vector<std::shared_ptr<sonora::Node>> players;
    players.reserve(allPlayers_.size());
    for (const auto& clip : allPlayers_) {
        // A clip without audio still gets a (silent) player, so that input i stays clip i.
        if (clip->file)
            players.push_back(std::make_shared<sonora::AudioPlayer>(clip->file));
        else
            players.push_back(std::make_shared<sonora::AudioPlayer>());
    }
    engine_->setOutput(std::make_shared<sonora::Mixer>(std::move(players)));
    std::cout << engine_->connectionTreeDescription() << std::endl;
}

void Player::play() {
    const auto output = engine_->output();
    if (!output || output->connections().empty()) return;

    resume(*timer_);
    // The clock counts nanoseconds in 64 bits: a start beyond ~292 years would wrap, not a past.
    const double startSeconds = std::isfinite(start) ? std::clamp(start, 0.0, 9.0e9) : 0.0;
    playStart_ = std::chrono::steady_clock::now() -
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(startSeconds));
    if (engineWillStart) engineWillStart(*engine_);
    try {
        engine_->start();
    } catch (const platform::NSErrorException& e) {
        // Playback goes on without sound (the players refuse to play); the reason must not be lost.
        platform::os_log(playerLog(), platform::OSLogType::error,
                         "could not start the audio engine: " + e.error().localizedDescription);
    }
    isPlay_ = true;
    NotifyManager::post(NotifyManager::PlayStateDidChange());
    ++lastFadeIdentify_;
    updatePlayer();
}

void Player::stop() {
    pause(*timer_);
    engine_->stop();
    stopPlayers(*engine_);
    isPlay_ = false;
    NotifyManager::post(NotifyManager::PlayStateDidChange());
    ++lastFadeIdentify_;
}

void Player::updatePlayTime() {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - playStart_).count();
    if (updateTimeBlock) updateTimeBlock(elapsed);
}

void Player::updatePlayer() {
    if (!isPlay_) return;
    ++lastFadeIdentify_;
    const auto output = engine_->output();
    if (!output) return;
    const auto inputs = output->connections();
    // Every clip must reach the render thread before the shared start. When the main thread is
    // too slow for that, the clips scheduled so far are taken back and all of them are scheduled
    // again further ahead, so that they still start together. They are silent until all are in
    // time, so that nothing of a try taken back is heard, however late it is taken back.
    StartActions actions;
    platform::AVAudioTime anchor{uint64_t(0)};
    for (double ahead = kStartAheadSeconds;; ahead *= 2) {
        const StartPoint startPoint = sharedStart(ahead);
        anchor = startPoint.anchor;
        const auto onTime = [&] {
            return sonora::secondsSinceHostTime(startPoint.anchor, earliestStart(*engine_)) > kStartGuardSeconds;
        };
        actions.clear();
        size_t scheduled = 0;
        while (scheduled < inputs.size() && onTime()) {
            applySoloRule(scheduled, inputs[scheduled], startPoint, actions);
            ++scheduled;
        }
        if ((scheduled == inputs.size() && onTime()) || ahead * 2 > kLatestStartSeconds) break;
        for (size_t i = 0; i < scheduled; ++i)
            if (const auto player = clipPlayer(inputs[i])) player->stop();
    }
    const double untilStart = std::max(0.0, sonora::secondsSinceHostTime(anchor, sonora::now().hostTime()));
    for (const auto& action : actions) action(untilStart);
}

Player::StartPoint Player::sharedStart(double ahead) const {
    // One instant for every clip, ahead of now, so that each one is scheduled before it is due and
    // their distances on the timeline are kept exactly.
    StartPoint point;
    const auto clock = engine_->avEngine()->outputClock();
    const double playhead = std::isfinite(start) ? std::max(start, 0.0) : 0.0;
    if (!clock || !(clock->sampleRate() > 0)) {
        point.anchor = sonora::now() + ahead;
        point.playheadFrame = sonora::secondsToFrame(playhead, point.rate).value_or(0);
        return point;
    }
    point.rate = clock->sampleRate();
    point.playheadFrame = sonora::secondsToFrame(playhead, point.rate).value_or(0);
    const uint64_t now = sonora::now().hostTime();
    const double nowFrame =
        double(clock->sampleTime()) + double(int64_t(now - clock->hostTime())) * 1e-9 * point.rate;
    double earliest = nowFrame + ahead * point.rate;
    // Clear of what the engine may have rendered already (a long device cycle, clips at a low
    // rate pulled ahead through their resamplers), with room to schedule: a device cycle that
    // begins meanwhile takes that a cycle further.
    if (const auto horizon = engine_->avEngine()->renderHorizon()) {
        const double cycle = engine_->avEngine()->outputNode()->deviceStream()->framesPerCycle();
        earliest = std::max(earliest, double(horizon->sampleTime()) + cycle + ahead / 2 * point.rate);
    }
    int64_t frame = int64_t(std::ceil(earliest));
    // The output's converters start with its sample time 0, as the export's do with the timeline:
    // the playhead's frame lands on a frame a whole number of periods from its own, so that every
    // clip at another rate is resampled in the same phase as in the export, sample for sample.
    int64_t period = 1;
    for (const auto& clip : allPlayers_)
        if (const double rate = clip ? fileRate(*clip) : 0; rate > 0)
            period = std::lcm(period, resamplingPeriod(point.rate, rate));
    frame += ((point.playheadFrame - frame) % period + period) % period;
    const double seconds = double(frame - clock->sampleTime()) / point.rate;
    point.anchor = platform::AVAudioTime(clock->hostTime()) + seconds;
    return point;
}

void Player::applySoloRule(size_t index, std::shared_ptr<sonora::Node> node, const StartPoint& startPoint,
                           StartActions& actions) {
    const auto player = clipPlayer(std::move(node));
    if (!player || index >= allPlayers_.size()) return;

    const auto& clip = allPlayers_[index];
    std::shared_ptr<TrackModel> owner;
    std::shared_ptr<TrackModel> soloTrack;
    for (const auto& track : tracks_) {
        if (!track) continue;
        if (!owner && track->holds(clip)) owner = track;
        if (!soloTrack && track->isOnlyPlay) soloTrack = track;
    }
    if (!soloTrack || soloTrack->holds(clip))
        scheduleClip(clip, owner, player, startPoint, actions);
    else
        player->stop();
}

void Player::scheduleClip(const std::shared_ptr<MusicModel>& clip, const std::shared_ptr<TrackModel>& owner,
                          const std::shared_ptr<sonora::AudioPlayer>& player, const StartPoint& startPoint,
                          StartActions& actions) {
    const double s = start;
    const double c = clip->startTime;
    double atWhen = s <= c ? c - s : 0;
    double seek = c < s ? s - c : 0;
    // In frames, as the export places the clip: its first frame at its start time in frames of its
    // own rate, the playhead at its frame of the output. Seconds alone would put a time between
    // two frames on either of them.
    if (const double rate = fileRate(*clip); rate > 0) {
        const double outputRate = startPoint.rate;
        const int64_t lead = std::max<int64_t>(sonora::secondsToFrame(c, rate).value_or(0), 0);
        const int64_t playhead = startPoint.playheadFrame;
        if (double(lead) * outputRate >= double(playhead) * rate) {
            atWhen = double(lead) / rate - double(playhead) / outputRate;
            seek = 0;
        } else {
            atWhen = 0;
            seek = double(std::llround(double(playhead) * rate / outputRate) - lead) / rate;
        }
    }
    std::cout << "start===" << debugNumber(s) << ",atwhen===" << debugNumber(atWhen) << ",seek===" << debugNumber(seek)
              << ",ismute===" << debugBool(clip->isMute) << "\n"
              << "trackVolume===" << debugNumber(owner ? owner->volume : 0)
              << ",trackMute===" << debugBool(owner && owner->isMute) << std::endl;

    float volume = 0;
    if (!clip->isMute && !(owner && owner->isMute)) {
        const float gain = float((owner ? owner->volume : 1.0) * mainVolume);
        volume = gain;
        const long generation = lastFadeIdentify_;
        // The steps are timed from the shared start, where the clip's sound is timed from.
        const double fadeInLeft = clip->fadeInTime - seek;
        if (fadeInLeft > 0) {
            volume = float(fadeFraction(clip->fadeInTime, fadeInLeft, true)) * gain;
            actions.push_back([this, clip, player, gain, fadeInLeft, generation, atWhen](double ahead) {
                GCDAfterMain([this, clip, player, gain, fadeInLeft, generation] {
                    fadeStep(clip, player, gain, fadeInLeft, Fade::in, generation);
                }, ahead + atWhen);
            });
        }

        const double duration = clip->duration();
        const double fadeOutLength = std::min(clip->fadeOutTime, duration - seek);
        if (fadeOutLength > 0) {
            // Never before the clip itself starts: a fade-out longer than what is left of the clip
            // begins with the clip, at the matching ramp value.
            const double delay = atWhen + std::max(0.0, duration - clip->fadeOutTime - seek);
            actions.push_back([this, clip, player, gain, fadeOutLength, generation, delay](double ahead) {
                GCDAfterMain([this, clip, player, gain, fadeOutLength, generation] {
                    fadeStep(clip, player, gain, fadeOutLength, Fade::out, generation);
                }, ahead + delay);
            });
        }
    }
    player->setVolume(0);
    actions.insert(actions.begin(), [player, volume](double) { player->setVolume(volume); });

    if (seek > player->duration()) {
        player->stop();
    } else {
        player->play(seek, std::nullopt, startPoint.anchor + atWhen,
                     platform::AVAudioPlayerNodeCompletionCallbackType::dataPlayedBack);
    }
}

void Player::fadeStep(std::shared_ptr<MusicModel> clip, std::shared_ptr<sonora::AudioPlayer> player, float gain,
                      double remaining, Fade direction, long generation) {
    if (lastFadeIdentify_ != generation) return;
    const double left = std::max(remaining, 0.0);
    const bool fadeIn = direction == Fade::in;
    const double fraction = fadeFraction(fadeIn ? clip->fadeInTime : clip->fadeOutTime, left, fadeIn);
    player->setVolume(float(fraction) * gain);
    if (remaining > 0) {
        GCDAfterMain([this, clip = std::move(clip), player = std::move(player), gain, remaining, direction, generation] {
            fadeStep(clip, player, gain, remaining - kFadeStepSeconds, direction, generation);
        }, kFadeStepSeconds);
    }
}

}  // namespace tamberlo
