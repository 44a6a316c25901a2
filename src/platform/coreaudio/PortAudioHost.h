// PortAudio, set up once per process with the ALSA and JACK chatter on stderr silenced, and set up
// again when its device list went stale (a sound server restarted since).
#pragma once

#include "platform/coreaudio/AudioDevice.h"

#include <optional>
#include <string>
#include <vector>

namespace platform::detail {

namespace PortAudioHost {

// False when PortAudio could not start (then there are no real devices).
bool initialize();

// Terminates and initialises PortAudio again, so that its device list is found anew. Refused
// (false) while a stream of this process is open: terminating would close it under its owner.
bool reinitialize();

// Streams count themselves here while open (reinitialize waits for none).
void streamOpened();
void streamClosed();

// The host's devices, with identifiers kAudioDeviceFirstReal + PortAudio index.
std::vector<AudioDevice> devices();

// The host's default output (or input) device, else its first one with such channels.
std::optional<AudioDeviceID> defaultDevice(bool output);

// The PortAudio index of a real device identifier, or -1.
int indexOf(AudioDeviceID deviceID);

// The ALSA name behind a PortAudio device name: "default" stays "default", "HDA Intel: ALC (hw:0,0)"
// gives "hw:0,0".
std::string alsaName(const std::string& deviceName);

// Why the ALSA device cannot open for playback (or capture) now, in the system's words; empty
// when it opens. The device is closed again at once.
std::string probeCause(const std::string& alsaDeviceName, bool output = true);

// The system's words for a PortAudio error: the host API's own text for an unanticipated host
// error, PortAudio's otherwise.
std::string errorText(int paError);

}  // namespace PortAudioHost

}  // namespace platform::detail
