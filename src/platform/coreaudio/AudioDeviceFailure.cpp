/*
 * Turns an audio device failure into an NSError and reads it back. error() builds the description
 * from the kind, the device and the cause, and picks an OSStatus code for each kind. from() undoes
 * this, using the code together with the fixed phrases to recover the kind, the device and the
 * cause. causeText and causeOf do the same round trip for the cause phrase, including the number
 * in a refused rate or a silence. Both directions share the phrase constants below, so changing
 * one changes what is both written and read.
 */
#include "platform/coreaudio/AudioDeviceFailure.h"

#include "platform/coreaudio/AudioObject.h"

#include <cstdlib>

namespace platform {

namespace {

const std::string kOpen = "The audio device \u201c";
const std::string kClose = "\u201d";
const std::string kStopped = " stopped";
const std::string kCannotOpen = " could not be opened";
const std::string kNotResponding = " does not respond";
const std::string kNoDevice = "No audio output device is available";
const std::string kSettingOpen = "TAMBERLO_AUDIO_DEVICE=\u201c";
const std::string kNamesNone = " names no audio device: it takes \u201cnull\u201d, or \u201cnull:RATE\u201d with RATE from 8000 to 384000";

const std::string kServerNotRunning = "the sound server is not running";
const std::string kNoneFound = "the system found none";
const std::string kNoLongerListed = "the system no longer lists it";
const std::string kStreamEnded = "the device ended its stream";
const std::string kRateRefusedBefore = "it does not play at ", kRateRefusedAfter = " Hz";
const std::string kNotAskingBefore = "it has not asked for audio for ", kNotAskingAfter = " ms";

// stopped and notResponding share one code, as do noDevice and unknownSetting, so from() must also
// match the phrase to tell them apart.
OSStatus codeOf(AudioDeviceFailure::Kind kind) {
    switch (kind) {
    case AudioDeviceFailure::Kind::stopped: return kAudioHardwareNotRunningError;
    case AudioDeviceFailure::Kind::cannotOpen: return kAudioHardwareUnspecifiedError;
    case AudioDeviceFailure::Kind::noDevice: return kAudioHardwareBadDeviceError;
    case AudioDeviceFailure::Kind::notResponding: return kAudioHardwareNotRunningError;
    case AudioDeviceFailure::Kind::unknownSetting: return kAudioHardwareBadDeviceError;
    }
    return kAudioHardwareUnspecifiedError;
}

// The whole number between `before` and `after` in `text`, or none.
std::optional<long> numberBetween(const std::string& text, const std::string& before, const std::string& after) {
    // At least one character must lie between the two phrases, so "it does not play at  Hz" gives
    // none.
    if (!text.starts_with(before) || !text.ends_with(after) || text.size() <= before.size() + after.size()) return std::nullopt;
    const std::string digits = text.substr(before.size(), text.size() - before.size() - after.size());
    char* end = nullptr;
    // For "it does not play at 48000 Hz", digits is "48000", end stops at its terminator, and the
    // result is 48000.
    const long number = std::strtol(digits.c_str(), &end, 10);
    // Trailing characters and an explicit sign are refused, so "48k" and "-5" give none.
    if (!end || *end != '\0' || digits.front() == '-' || digits.front() == '+') return std::nullopt;
    return number;
}

}  // namespace

NSError AudioDeviceFailure::error() const {
    // A setting failure carries no cause: the text always ends with kNamesNone and a period, and
    // from() stops reading there.
    if (kind == Kind::unknownSetting) return makeOSStatusError(codeOf(kind), kSettingOpen + device + kClose + kNamesNone + ".");
    std::string text = kind == Kind::noDevice
                           ? kNoDevice
                           : kOpen + device + kClose +
                                 (kind == Kind::stopped         ? kStopped
                                  : kind == Kind::notResponding ? kNotResponding
                                                                : kCannotOpen);
    // With no cause the text ends in a period, and with a cause it ends in the cause itself. This
    // lets from() treat everything after ": " as the cause.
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
    } else if (error.code == kAudioHardwareBadDeviceError && text.starts_with(kSettingOpen)) {
        // rfind keeps the whole value even if it contains a closing quote, since the search looks
        // for the last quote followed by kNamesNone.
        const size_t close = text.rfind(kClose + kNamesNone);
        if (close == std::string::npos || close < kSettingOpen.size()) return std::nullopt;
        failure.kind = Kind::unknownSetting;
        failure.device = text.substr(kSettingOpen.size(), close - kSettingOpen.size());
        return failure;
    } else {
        if (!text.starts_with(kOpen)) return std::nullopt;
        // The device name runs up to the first closing quote after kOpen.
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
    // A text ending in "." leaves the cause empty, which matches what error() wrote.
    if (text.compare(rest, 2, ": ") == 0) failure.cause = text.substr(rest + 2);
    return failure;
}

std::string AudioDeviceFailure::causeText(Cause cause, long number) {
    switch (cause) {
    case Cause::serverNotRunning: return kServerNotRunning;
    case Cause::noneFound: return kNoneFound;
    case Cause::noLongerListed: return kNoLongerListed;
    case Cause::streamEnded: return kStreamEnded;
    case Cause::rateRefused: return kRateRefusedBefore + std::to_string(number) + kRateRefusedAfter;
    case Cause::notAsking: return kNotAskingBefore + std::to_string(number) + kNotAskingAfter;
    // systemWords has no fixed wording, so it yields an empty string.
    case Cause::systemWords: break;
    }
    return {};
}

AudioDeviceFailure::KnownCause AudioDeviceFailure::causeOf(const std::string& cause) {
    // Only these four causes are compared as exact strings, because the other two carry a number.
    for (const Cause fixed : {Cause::serverNotRunning, Cause::noneFound, Cause::noLongerListed, Cause::streamEnded})
        if (cause == causeText(fixed)) return {fixed, 0};
    if (const auto rate = numberBetween(cause, kRateRefusedBefore, kRateRefusedAfter)) return {Cause::rateRefused, *rate};
    if (const auto ms = numberBetween(cause, kNotAskingBefore, kNotAskingAfter)) return {Cause::notAsking, *ms};
    // Anything else is treated as the system's own words, with number 0.
    return {};
}

}  // namespace platform
