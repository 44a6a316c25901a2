// Why an audio device does not play: it stopped while running, it could not be opened, it does not
// respond (a sound server that stopped answering), or there is no output device at all. Carried
// inside an NSError (the stream's and engine's errors), whose description reads "The audio device
// “NAME” stopped: CAUSE", "The audio device “NAME” could not be opened: CAUSE", "The audio device
// “NAME” does not respond" or "No audio output device is available: CAUSE"; `from` reads it back,
// so that a window can say the same in its own language.
#pragma once

#include "platform/foundation/NSError.h"

#include <optional>
#include <string>

namespace platform {

struct AudioDeviceFailure {
    enum class Kind { stopped, cannotOpen, noDevice, notResponding };
    Kind kind = Kind::cannotOpen;
    std::string device;  // the device's name; empty for noDevice
    std::string cause;   // the system's words; may be empty

    NSError error() const;
    // The failure an error of the audio devices describes; none for any other error.
    static std::optional<AudioDeviceFailure> from(const NSError& error);
};

}  // namespace platform
