#include "platform/coreaudio/AudioDeviceFailure.h"

#include "platform/coreaudio/AudioObject.h"

namespace platform {

namespace {

const std::string kOpen = "The audio device \u201c";
const std::string kClose = "\u201d";
const std::string kStopped = " stopped";
const std::string kCannotOpen = " could not be opened";
const std::string kNotResponding = " does not respond";
const std::string kNoDevice = "No audio output device is available";

OSStatus codeOf(AudioDeviceFailure::Kind kind) {
    switch (kind) {
    case AudioDeviceFailure::Kind::stopped: return kAudioHardwareNotRunningError;
    case AudioDeviceFailure::Kind::cannotOpen: return kAudioHardwareUnspecifiedError;
    case AudioDeviceFailure::Kind::noDevice: return kAudioHardwareBadDeviceError;
    case AudioDeviceFailure::Kind::notResponding: return kAudioHardwareNotRunningError;
    }
    return kAudioHardwareUnspecifiedError;
}

}  // namespace

NSError AudioDeviceFailure::error() const {
    std::string text = kind == Kind::noDevice
                           ? kNoDevice
                           : kOpen + device + kClose +
                                 (kind == Kind::stopped         ? kStopped
                                  : kind == Kind::notResponding ? kNotResponding
                                                                : kCannotOpen);
    text += cause.empty() ? "." : ": " + cause;
    return makeOSStatusError(codeOf(kind), text);
}

std::optional<AudioDeviceFailure> AudioDeviceFailure::from(const NSError& error) {
    if (error.domain != NSOSStatusErrorDomain) return std::nullopt;
    const std::string& text = error.localizedDescription;
    AudioDeviceFailure failure;
    size_t rest = 0;
    if (error.code == kAudioHardwareBadDeviceError && text.starts_with(kNoDevice)) {
        failure.kind = Kind::noDevice;
        rest = kNoDevice.size();
    } else {
        if (!text.starts_with(kOpen)) return std::nullopt;
        const size_t close = text.find(kClose, kOpen.size());
        if (close == std::string::npos) return std::nullopt;
        failure.device = text.substr(kOpen.size(), close - kOpen.size());
        rest = close + kClose.size();
        const std::string_view tail(text.c_str() + rest);
        if (error.code == kAudioHardwareNotRunningError && tail.starts_with(kStopped)) {
            failure.kind = Kind::stopped;
            rest += kStopped.size();
        } else if (error.code == kAudioHardwareNotRunningError && tail.starts_with(kNotResponding)) {
            failure.kind = Kind::notResponding;
            rest += kNotResponding.size();
        } else if (tail.starts_with(kCannotOpen)) {
            failure.kind = Kind::cannotOpen;
            rest += kCannotOpen.size();
        } else {
            return std::nullopt;
        }
    }
    if (text.compare(rest, 2, ": ") == 0) failure.cause = text.substr(rest + 2);
    return failure;
}

}  // namespace platform
