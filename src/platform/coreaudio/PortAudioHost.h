// PortAudio, set up once per process with the ALSA and JACK chatter silenced, and set up
// again when its device list went stale (a sound server restarted since). Every PortAudio call
// runs on the device thread (DeviceThread.h); other threads read the device list it found last,
// and wait a bounded moment at most for the first one.
#pragma once

#include "platform/coreaudio/AudioDevice.h"
#include "platform/coreaudio/DeviceThread.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::detail {

namespace PortAudioHost {

// Starts setting PortAudio up on the device thread, without waiting.
void prepare();

// Whether PortAudio has been set up (it may have failed to start), waiting up to `wait` for it.
bool ready(std::chrono::steady_clock::duration wait);

// False when PortAudio could not start (then there are no real devices), or when it is not set up
// yet: a caller waits 15 ms at most, and none waits again before it is.
bool initialize();

// Device thread only: terminates and initialises PortAudio again, so that its device list is
// found anew. Refused (false) while a stream of this process is open (terminating would close it
// under its owner) or on another thread.
bool reinitialize();

// Asks the sound server again, on the device thread, what its default sink and source play (the
// desktop's output may have been switched since the list was found); the device list takes it
// once it answers (a server that does not answer leaves it as it was). The call is done then;
// none when PortAudio is not set up. A refresh still under way is not posted twice.
std::shared_ptr<DeviceThread::Call> refreshServerFormats();

// Streams count themselves here while open (reinitialize waits for none).
void streamOpened();
void streamClosed();

// The host's devices, with identifiers kAudioDeviceFirstReal + PortAudio index.
std::vector<AudioDevice> devices();

// The host's default output (or input) device, else its first one with such channels.
std::optional<AudioDeviceID> defaultDevice(bool output);

// The PortAudio index of a real device identifier, or -1.
int indexOf(AudioDeviceID deviceID);

// Whether a device of ALSA's is the desktop's sound server ("default", "pulse", "pipewire").
bool isSoundServer(const std::string& deviceName);
// Whether the sound server found with the device list is PipeWire's PulseAudio service.
bool serverIsPipeWire();

// The ALSA name behind a PortAudio device name: "default" stays "default", "HDA Intel: ALC (hw:0,0)"
// gives "hw:0,0".
std::string alsaName(const std::string& deviceName);

// Why the ALSA device cannot open for playback (or capture) now: a sound server that refuses the
// connection is said not to run (AudioDeviceFailure's cause), any other cause in the system's
// words; empty when it opens. With `error`, ALSA's error code too (negative; 0 when it opens). The
// device is closed again at once. It waits for a sound server that does not answer: call it on
// the device thread.
std::string probeCause(const std::string& alsaDeviceName, bool output = true, int* error = nullptr);

// The system's words for a PortAudio error: the host API's own text for an unanticipated host
// error, PortAudio's otherwise.
std::string errorText(int paError);

}  // namespace PortAudioHost

}  // namespace platform::detail
