// Why an audio device does not play: it stopped while running, it could not be opened, it does not
// respond (a sound server that stopped answering), there is no output device at all, or the
// TAMBERLO_AUDIO_DEVICE setting names no device. Carried inside an NSError (the stream's and
// engine's errors), whose description reads "The audio device “NAME” stopped: CAUSE", "The audio
// device “NAME” could not be opened: CAUSE", "The audio device “NAME” does not respond", "No audio
// output device is available: CAUSE" or "TAMBERLO_AUDIO_DEVICE=“VALUE” names no audio device: …";
// `from` reads it back, so that a window can say the same in its own language.
#pragma once

#include "platform/foundation/NSError.h"

#include <optional>
#include <string>

namespace platform {

struct AudioDeviceFailure {
    enum class Kind { stopped, cannotOpen, noDevice, notResponding, unknownSetting };
    Kind kind = Kind::cannotOpen;
    std::string device;  // the device's name; empty for noDevice; the setting's value for unknownSetting
    std::string cause;   // the system's words or one of the causes below; may be empty

    NSError error() const;
    // The failure an error of the audio devices describes; none for any other error.
    static std::optional<AudioDeviceFailure> from(const NSError& error);

    // The causes worded alike wherever they arise, so that a window can say them in its own
    // language; any other cause is the system's words. `number` is the rate in Hz of rateRefused
    // and the milliseconds of notAsking.
    enum class Cause { systemWords, serverNotRunning, noneFound, noLongerListed, rateRefused, streamEnded, notAsking };
    struct KnownCause {
        Cause cause = Cause::systemWords;
        long number = 0;
    };
    static std::string causeText(Cause cause, long number = 0);
    static KnownCause causeOf(const std::string& cause);
};

}  // namespace platform
