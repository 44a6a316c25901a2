// The playback service and its output device: a device that stops while playing, or cannot be
// opened when a play starts, stops the play and is named in the status overlay.
#include "TamberloMac/Playback/Player.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Shell/Localized.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/coreaudio/AudioDeviceFailure.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/OSLog.h"

namespace tamberlo {

namespace {

// A device's cause in the desktop's language where the platform words it alike everywhere; the
// system's own words otherwise.
std::string deviceCauseText(const std::string& cause) {
    using Cause = platform::AudioDeviceFailure::Cause;
    const auto known = platform::AudioDeviceFailure::causeOf(cause);
    switch (known.cause) {
    case Cause::serverNotRunning: return localized("声音服务器没有运行");
    case Cause::noneFound: return localized("系统中没有找到任何音频设备");
    case Cause::noLongerListed: return localized("系统已不再列出这个设备");
    case Cause::streamEnded: return localized("设备结束了它的音频流");
    case Cause::rateRefused: return localizedWith("它不能以 %1 Hz 播放", {std::to_string(known.number)});
    case Cause::notAsking: return localizedWith("它已有 %1 毫秒没有要求音频", {std::to_string(known.number)});
    case Cause::systemWords: break;
    }
    return cause;
}

}  // namespace

std::string Player::deviceFailureMessage(const platform::NSError& error) {
    using Kind = platform::AudioDeviceFailure::Kind;
    const auto failure = platform::AudioDeviceFailure::from(error);
    if (!failure) return localized("无法播放") + localized("：") + error.localizedDescription;
    std::string text;
    switch (failure->kind) {
    case Kind::stopped: text = localizedWith("音频设备“%1”停止了", {failure->device}); break;
    case Kind::cannotOpen: text = localizedWith("无法打开音频设备“%1”", {failure->device}); break;
    case Kind::noDevice: text = localized("没有可以播放声音的音频设备"); break;
    case Kind::notResponding: text = localizedWith("音频设备“%1”没有响应", {failure->device}); break;
    case Kind::unknownSetting:
        return localizedWith("TAMBERLO_AUDIO_DEVICE=“%1” 不是任何音频设备：它可以是 null，或 null:采样率（8000 到 384000）",
                             {failure->device});
    }
    return failure->cause.empty() ? text : text + localized("：") + deviceCauseText(failure->cause);
}

void Player::watchDevice() {
    const platform::AVAudioEngine* watched = engine_->avEngine().get();
    engine_->avEngine()->setDeviceFailureHandler([this, watched](const platform::NSError& error) {
        // A failure of an engine that setTracks has replaced since is no news for the play.
        if (engine_->avEngine().get() == watched) deviceFailed(error, false);
    });
}

void Player::deviceFailed(const platform::NSError& error, bool opening) {
    platform::os_log(playerLog(), platform::OSLogType::error,
                     std::string(opening ? "the play cannot sound: " : "the play stopped: ") + error.localizedDescription);
    HUD::showErrorWithStatus(deviceFailureMessage(error));
    if (!opening) {
        if (isPlay_) stop();
        return;
    }
    // play() is still under way: it stops once it is through.
    const void* failed = engine_.get();
    platform::DispatchQueue::main().async([this, failed] {
        if (isPlay_ && engine_.get() == failed && !engine_->avEngine()->isRunning()) stop();
    });
}

}  // namespace tamberlo
