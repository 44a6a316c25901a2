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
    }
    return failure->cause.empty() ? text : text + localized("：") + failure->cause;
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
