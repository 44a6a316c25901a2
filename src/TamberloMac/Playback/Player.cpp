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
// How far beyond one device cycle ahead of the output's frame now a new run starts while the
// engine runs (the playhead moved under the sound): the render may have taken that much from the
// players already, pulling those at a low rate through their converters well ahead of the output.
constexpr double kStartLeadSeconds = 0.15;
// The longest a new run waits to start in the export's resampling phase for its clips' rates; a
// clip whose phase would need longer keeps its frames but not the export's resampler phase.
constexpr double kLongestAlignmentSeconds = 0.05;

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

Player::Player() : engine_(std::make_shared<sonora::AudioEngine>()) {
    watchDevice();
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

    // The engine goes away while it may play: where its sound stopped is where a stop that follows
    // leaves the playhead.
    if (isPlay_ && outputClock()) stoppedAt_ = heardPosition(sonora::now().hostTime(), true);
    engine_->stop();
    stopPlayers(*engine_);
    engine_ = std::make_shared<sonora::AudioEngine>();
    watchDevice();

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
    // A play right after the graph was rebuilt under the sound goes on where that sound stopped,
    // unless the playhead was moved since.
    if (stoppedAt_ && start == reported_) start = *stoppedAt_;
    stoppedAt_.reset();
    run_ = Run{};
    run_.from = playheadSeconds();
    run_.headFrame = sonora::secondsToFrame(run_.from, run_.rate).value_or(0);
    run_.anchor = sonora::now();
    reported_ = start;
    isPlay_ = true;
    NotifyManager::post(NotifyManager::PlayStateDidChange());
    ++lastFadeIdentify_;
    // Starts the engine once every clip is ready.
    updatePlayer();
}

void Player::startEngine() {
    if (engineWillStart) engineWillStart(*engine_);
    try {
        engine_->start();
    } catch (const platform::NSErrorException& e) {
        // The play stops and the window says why (deviceFailed); the log keeps the reason too.
        platform::os_log(playerLog(), platform::OSLogType::error,
                         "could not start the audio engine: " + e.error().localizedDescription);
        deviceFailed(e.error(), true);
    }
}

void Player::stop() {
    pause(*timer_);
    if (isPlay_) {
        // The frame after the last one the device played: the next play goes on from it.
        const double stoppedAt =
            outputClock() ? heardPosition(sonora::now().hostTime(), true) : stoppedAt_.value_or(reported_);
        engine_->stop();
        reportPosition(stoppedAt);
    } else {
        engine_->stop();
    }
    stopPlayers(*engine_);
    stoppedAt_.reset();
    isPlay_ = false;
    NotifyManager::post(NotifyManager::PlayStateDidChange());
    ++lastFadeIdentify_;
}

void Player::updatePlayTime() {
    reportPosition(stoppedAt_ ? *stoppedAt_ : heardPosition(sonora::now().hostTime(), false));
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

double Player::heardPosition(uint64_t hostTime, bool rendered) const {
    double seconds = 0;
    const auto clock = outputClock();
    if (clock && run_.offset && run_.engine == engine_.get()) {
        double frame = 0;
        if (rendered) {
            // Every cycle of the device is the same length from its sample time 0: what it has
            // played ends with the cycle of its last render.
            const int64_t cycle = framesPerCycle(*engine_);
            frame = double(cycle > 0 ? (clock->sampleTime() / cycle + 1) * cycle : clock->sampleTime());
        } else {
            frame = double(clock->sampleTime()) + double(int64_t(hostTime - clock->hostTime())) * 1e-9 * clock->sampleRate();
        }
        seconds = (frame - double(*run_.offset)) / run_.rate;
    } else {
        seconds = double(run_.headFrame) / run_.rate + sonora::secondsSinceHostTime(platform::AVAudioTime(hostTime), run_.anchor.hostTime());
    }
    // Until the clips sound, the playhead stays where the run began.
    return std::max(run_.from, seconds);
}

void Player::updatePlayer() {
    if (!isPlay_) return;
    ++lastFadeIdentify_;
    const auto output = engine_->output();
    if (!output) return;
    const auto inputs = output->connections();

    // An edit while playing goes on where the sound is, on the same timeline; a new run, or one
    // whose playhead was moved, starts at the playhead.
    const bool running = engine_->avEngine()->isRunning();
    const bool goesOn = running && outputClock() && run_.offset && run_.engine == engine_.get() && start == reported_;
    StartPoint point;
    if (goesOn) {
        point = sharedStart(std::nullopt);
    } else {
        point.rate = outputRate();
        point.playheadFrame = sonora::secondsToFrame(playheadSeconds(), point.rate).value_or(0);
    }

    // Every clip's player is made ready first (its file opened, sought and read ahead) while what
    // plays goes on; then all start together, so that none is late, none is left out and nothing
    // is taken back.
    std::vector<Ready> ready;
    ready.reserve(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) ready.push_back(applySoloRule(i, inputs[i], point));
    for (auto& clip : ready)
        if (clip.player) clip.player->setVolume(clip.volume);
    if (!running) {
        // The engine starts with every clip handed over, so each is there from its first cycle:
        // the run starts on the first output frame in the export's resampling phase, each player's
        // time 0 at its own frame there.
        const int64_t frame = alignedFrame(0, point.playheadFrame, point.rate);
        for (auto& clip : ready) {
            const double rate = clip.rate > 0 ? clip.rate : point.rate;
            if (clip.player) clip.player->start(platform::AVAudioTime(std::llround(double(frame) * rate / point.rate), rate));
        }
        startEngine();
        const auto clock = outputClock();
        if (clock && clock->sampleRate() != point.rate) {
            // The device opened at another rate than it announced: scheduled again at its own.
            updatePlayer();
            return;
        }
        point.outputFrame = frame;
        point.anchor = clock ? platform::AVAudioTime(clock->hostTime()) + double(frame - clock->sampleTime()) / point.rate
                             : sonora::now();
    } else {
        if (!goesOn) point = sharedStart(point.playheadFrame);
        for (auto& clip : ready)
            if (clip.player) clip.player->start(point.anchor);
    }
    const double untilStart = std::max(0.0, sonora::secondsSinceHostTime(point.anchor, sonora::now().hostTime()));
    for (auto& clip : ready)
        for (auto& action : clip.actions) action(untilStart);

    if (!goesOn) {
        run_.engine = engine_.get();
        run_.rate = point.rate;
        run_.offset.reset();
        if (point.outputFrame && outputClock()) run_.offset = *point.outputFrame - point.playheadFrame;
    }
    run_.anchor = point.anchor;
    run_.headFrame = point.playheadFrame;
}

double Player::outputRate() const {
    if (const auto clock = outputClock()) return clock->sampleRate();
    const double rate = engine_->avEngine()->outputNode()->hardwareFormat().sampleRate();
    return rate > 0 && std::isfinite(rate) ? rate : 44100;
}

int64_t Player::alignedFrame(int64_t atLeast, int64_t playheadFrame, double rate) const {
    // The output's converters start with its sample time 0, as the export's do with the
    // timeline: the playhead's frame lands on a frame a whole number of periods from its own, so
    // that every clip at another rate is resampled in the same phase as in the export, sample for
    // sample. A rate whose period would hold the start back too long is left out.
    const auto longest = int64_t(kLongestAlignmentSeconds * rate);
    int64_t period = 1;
    for (const auto& clip : allPlayers_)
        if (const double clipRate = clip ? fileRate(*clip) : 0; clipRate > 0)
            if (const int64_t joint = std::lcm(period, resamplingPeriod(rate, clipRate)); joint <= longest) period = joint;
    return atLeast + ((playheadFrame - atLeast) % period + period) % period;
}

Player::StartPoint Player::sharedStart(std::optional<int64_t> playheadFrame) const {
    StartPoint point;
    const uint64_t now = sonora::now().hostTime();
    const auto clock = outputClock();
    if (!clock) {
        point.anchor = platform::AVAudioTime(now) + kStartLeadSeconds;
        point.playheadFrame = playheadFrame.value_or(0);
        return point;
    }
    point.rate = clock->sampleRate();
    const double nowFrame =
        double(clock->sampleTime()) + double(int64_t(now - clock->hostTime())) * 1e-9 * point.rate;
    int64_t frame = 0;
    if (playheadFrame) {
        // One instant for every clip, ahead of what the render has already taken from the
        // players (a converter pulls a player at a low rate well ahead of the output).
        point.playheadFrame = *playheadFrame;
        double earliest = nowFrame + double(framesPerCycle(*engine_)) + kStartLeadSeconds * point.rate;
        // Never before what the render may already have taken from a player behind a converter.
        if (const auto horizon = engine_->avEngine()->renderHorizon(); horizon && horizon->isSampleTimeValid())
            earliest = std::max(earliest, double(horizon->sampleTime()));
        frame = alignedFrame(int64_t(std::ceil(earliest)), point.playheadFrame, point.rate);
    } else {
        // The run goes on: its timeline keeps its place on the output, and the clips join from the
        // output's frame now, as far into their material as the render has gone past it when
        // they reach it.
        frame = int64_t(std::ceil(nowFrame));
        point.playheadFrame = frame - run_.offset.value_or(0);
    }
    point.outputFrame = frame;
    point.anchor = platform::AVAudioTime(clock->hostTime()) + double(frame - clock->sampleTime()) / point.rate;
    return point;
}

Player::Ready Player::applySoloRule(size_t index, std::shared_ptr<sonora::Node> node, const StartPoint& startPoint) {
    const auto player = clipPlayer(std::move(node));
    if (!player || index >= allPlayers_.size()) return {};

    const auto& clip = allPlayers_[index];
    std::shared_ptr<TrackModel> owner;
    std::shared_ptr<TrackModel> soloTrack;
    for (const auto& track : tracks_) {
        if (!track) continue;
        if (!owner && track->holds(clip)) owner = track;
        if (!soloTrack && track->isOnlyPlay) soloTrack = track;
    }
    if (!soloTrack || soloTrack->holds(clip)) return scheduleClip(clip, owner, player, startPoint);
    player->stop();
    return {};
}

Player::Ready Player::scheduleClip(const std::shared_ptr<MusicModel>& clip, const std::shared_ptr<TrackModel>& owner,
                                   const std::shared_ptr<sonora::AudioPlayer>& player, const StartPoint& startPoint) {
    const double s = double(startPoint.playheadFrame) / startPoint.rate;
    const double c = clip->startTime;
    double atWhen = s <= c ? c - s : 0;
    double seek = c < s ? s - c : 0;
    // In frames, as the export places the clip: its first frame at its start time in frames of its
    // own rate, the playhead at its frame of the output. The player's time 0 is the output's frame
    // at the shared start, which is the node frame half-way or more up from the playhead's place in
    // the clip's rate (as the render counts it); the clip starts that many of its frames later, or
    // plays from as far into it.
    std::optional<platform::AVAudioTime> at = platform::AVAudioTime(int64_t(0), startPoint.rate);
    if (const double rate = fileRate(*clip); rate > 0) {
        const int64_t lead = std::max<int64_t>(sonora::secondsToFrame(c, rate).value_or(0), 0);
        const int64_t here = std::llround(double(startPoint.playheadFrame) * rate / startPoint.rate);
        const int64_t delay = std::max<int64_t>(lead - here, 0);
        atWhen = double(delay) / rate;
        seek = double(std::max<int64_t>(here - lead, 0)) / rate;
        at = platform::AVAudioTime(delay, rate);
    }
    std::cout << "start===" << debugNumber(start) << ",atwhen===" << debugNumber(atWhen) << ",seek===" << debugNumber(seek)
              << ",ismute===" << debugBool(clip->isMute) << "\n"
              << "trackVolume===" << debugNumber(owner ? owner->volume : 0)
              << ",trackMute===" << debugBool(owner && owner->isMute) << std::endl;

    Ready ready;
    ready.player = player;
    ready.rate = fileRate(*clip);
    float volume = 0;
    if (!clip->isMute && !(owner && owner->isMute)) {
        const float gain = float((owner ? owner->volume : 1.0) * mainVolume);
        volume = gain;
        const long generation = lastFadeIdentify_;
        // The steps are timed from the shared start, where the clip's sound is timed from.
        const auto fade = [&](double length, Fade direction, double delay) {
            ready.actions.push_back([this, clip, player, gain, length, direction, generation, delay](double ahead) {
                const uint64_t due = sonora::now().hostTime() + uint64_t(std::llround((ahead + delay) * 1e9));
                GCDAfterMain([this, clip, player, gain, length, direction, generation, due] {
                    fadeStep(clip, player, gain, length, direction, generation, due);
                }, ahead + delay);
            });
        };
        const double fadeInLeft = clip->fadeInTime - seek;
        if (fadeInLeft > 0) {
            volume = float(fadeFraction(clip->fadeInTime, fadeInLeft, true)) * gain;
            fade(fadeInLeft, Fade::in, atWhen);
        }

        const double duration = clip->duration();
        const double fadeOutLength = std::min(clip->fadeOutTime, duration - seek);
        // Never before the clip itself starts: a fade-out longer than what is left of the clip
        // begins with the clip, at the matching ramp value.
        if (fadeOutLength > 0) fade(fadeOutLength, Fade::out, atWhen + std::max(0.0, duration - clip->fadeOutTime - seek));
    }
    ready.volume = volume;

    if (seek > player->duration()) {
        player->stop();
        ready.player = nullptr;
    } else {
        player->prepare(seek, at);
    }
    return ready;
}

void Player::fadeStep(std::shared_ptr<MusicModel> clip, std::shared_ptr<sonora::AudioPlayer> player, float gain,
                      double remaining, Fade direction, long generation, uint64_t due) {
    if (lastFadeIdentify_ != generation) return;
    const double left = std::max(remaining, 0.0);
    const bool fadeIn = direction == Fade::in;
    const double fraction = fadeFraction(fadeIn ? clip->fadeInTime : clip->fadeOutTime, left, fadeIn);
    player->setVolume(float(fraction) * gain);
    if (remaining > 0) {
        // Each step is due 0.1 s after the one before was due, not after it ran: a step that a
        // busy main thread runs late does not make the steps after it late too.
        const uint64_t next = due + uint64_t(std::llround(kFadeStepSeconds * 1e9));
        const double wait = std::max(0.0, double(int64_t(next - sonora::now().hostTime())) * 1e-9);
        GCDAfterMain([this, clip = std::move(clip), player = std::move(player), gain, remaining, direction, generation, next] {
            fadeStep(clip, player, gain, remaining - kFadeStepSeconds, direction, generation, next);
        }, wait);
    }
}

}  // namespace tamberlo
