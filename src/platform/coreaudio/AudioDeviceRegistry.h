// The machine's audio devices: the null output and input first, then the PortAudio devices.
// TAMBERLO_AUDIO_DEVICE=null lists only the null devices and makes them the defaults (CI and the
// tests set it), TAMBERLO_AUDIO_DEVICE=null:RATE too, with the null output at RATE Hz (as a sound
// server at 48 kHz); TAMBERLO_AUDIO_DEVICE=fail makes the default output the failing device.
#pragma once

#include "platform/coreaudio/AudioDevice.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

namespace AudioDeviceRegistry {

// Every device, in listing order.
std::vector<AudioDevice> devices();

// The device with that identifier (also the unlisted failing device), or none.
std::optional<AudioDevice> device(AudioDeviceID deviceID);

// The host's default output, else its first real output; kAudioObjectUnknown when there is none
// (the null output only when the environment forces the null devices).
AudioDeviceID defaultOutputDevice();

// The first real input (the host's default one when it has it), else the null input.
AudioDeviceID defaultInputDevice();

// True when the environment forces the null devices, or names no device at all: no real device is
// touched then, and every stream refuses to open (settingNamingNoDevice).
bool nullDevicesForced();

// The value of TAMBERLO_AUDIO_DEVICE when it is set to something that names no device (anything
// but "null", "null:RATE" with RATE from 8000 to 384000, and "fail"): the stream refuses to open
// rather than play elsewhere. None when it is unset, empty or names a device.
std::optional<std::string> settingNamingNoDevice();

// A test seam: the null input plays this file (from its start at each device start, at real-time
// pace, then silence) and takes its rate and channel count. An empty path restores the silent
// 2-channel 44100 Hz null input. False (and nothing changes) when the file cannot be read.
bool setNullInputFile(const std::filesystem::path& path);

// A test seam: how the null output's cycles meet the host clock from its next start on. A real
// device calls back a while after its start, and each cycle is heard some time after it renders;
// the null output does the same with these (both 0 by default).
struct NullOutputTiming {
    double firstCycleDelay = 0;  // seconds from the start to the first cycle
    double latency = 0;          // seconds from a cycle's render to its first frame being heard
};
void setNullOutputTiming(NullOutputTiming timing);
NullOutputTiming nullOutputTiming();

// A test seam: the null output plays at this rate from its next start on, as a desktop's output
// switched to a device at another rate (0: the rate TAMBERLO_AUDIO_DEVICE gives).
void setNullOutputRate(double rate);

// The file the null input plays: interleaved samples, rate and channels (empty when none).
struct NullInputSignal {
    std::vector<float> samples;
    double sampleRate = 0;
    uint32_t channels = 0;
};
std::shared_ptr<const NullInputSignal> nullInputSignal();

// Whether the system's devices are known, waiting up to `wait` for them: a sound server that does
// not answer keeps them unknown (then devices() lists the null ones alone). Always true when the
// null devices are forced.
bool devicesKnown(std::chrono::steady_clock::duration wait);

}  // namespace AudioDeviceRegistry

}  // namespace platform
