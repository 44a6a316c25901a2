/*
 * Lists the audio devices, with the null output and input ahead of PortAudio's, and picks the
 * defaults. Each call reads TAMBERLO_AUDIO_DEVICE afresh. Test seams live in process-wide state:
 * atomics for the null output's rate override and timing, and a mutex-guarded shared pointer to a
 * decoded input file. The null output's rate comes from the override first, then from the
 * setting's rate, then 44100.
 */
#include "platform/coreaudio/AudioDeviceRegistry.h"

#include "platform/coreaudio/PortAudioHost.h"

#include <sndfile.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::AudioDeviceRegistry {

namespace {

std::string forcedDevice() {
    const char* value = std::getenv("TAMBERLO_AUDIO_DEVICE");
    return value ? value : "";
}

// 0 means no override, and setNullOutputRate stores 0 for any rate out of range.
std::atomic<double> nullRateOverride{0};

// TAMBERLO_AUDIO_DEVICE=null:48000 runs the null output at that rate (8 kHz to 384 kHz), as a
// sound server at another rate than 44.1 kHz would; a test may change it while the process runs.
// The rate of "null:RATE", or none when the setting is not of that form or its rate is out of range.
std::optional<double> settingRate(const std::string& forced) {
    if (forced.rfind("null:", 0) != 0) return std::nullopt;
    char* end = nullptr;
    const double rate = std::strtod(forced.c_str() + 5, &end);
    // This refuses an empty number, trailing text, NaN (which fails both comparisons) and rates
    // out of range. "null:48000" gives 48000; "null:48k" and "null:1000" give none.
    if (end == forced.c_str() + 5 || !end || *end != '\0' || !(rate >= 8000 && rate <= 384000)) return std::nullopt;
    return rate;
}

double nullOutputRate() {
    if (const double rate = nullRateOverride.load(); rate > 0) return rate;
    return settingRate(forcedDevice()).value_or(44100);
}

// No input channels, two output channels, a 512-frame buffer, and the rate worked out on each
// call.
AudioDevice nullOutput() { return {kAudioDeviceNullOutput, "Null Output", 0, 2, nullOutputRate(), 512, true}; }
std::mutex& signalMutex() {
    static std::mutex mutex;
    return mutex;
}
// Only touched while signalMutex is held.
std::shared_ptr<const NullInputSignal>& currentSignal() {
    static std::shared_ptr<const NullInputSignal> signal;
    return signal;
}

AudioDevice nullInput() {
    // The silent default; a loaded file replaces the channel count and rate.
    AudioDevice device{kAudioDeviceNullInput, "Null Input", 2, 0, 44100, 512, true};
    if (auto signal = nullInputSignal()) {
        device.inputChannels = signal->channels;
        device.sampleRate = signal->sampleRate;
    }
    return device;
}
// Not part of devices(): only device() and the "fail" default reach it.
AudioDevice failingOutput() { return {kAudioDeviceFailing, "Failing Output", 0, 2, 44100, 512, true}; }

std::vector<AudioDevice> realDevices() {
    if (nullDevicesForced()) return {};
    return detail::PortAudioHost::devices();
}

}  // namespace

bool nullDevicesForced() {
    const std::string forced = forcedDevice();
    // Any value that names no device also forces the null devices, so no real device is touched.
    // "fail" does not force them.
    return forced == "null" || forced.rfind("null:", 0) == 0 || settingNamingNoDevice();
}

std::optional<std::string> settingNamingNoDevice() {
    const std::string forced = forcedDevice();
    // Any other non-empty value, such as "hw:0", is returned as it stands.
    if (forced.empty() || forced == "null" || forced == "fail" || settingRate(forced)) return std::nullopt;
    return forced;
}

bool setNullInputFile(const std::filesystem::path& path) {
    if (path.empty()) {
        std::lock_guard lock(signalMutex());
        currentSignal().reset();
        return true;
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return false;
    auto signal = std::make_shared<NullInputSignal>();
    signal->sampleRate = info.samplerate;
    signal->channels = uint32_t(info.channels);
    // A file with no channels or a zero rate is refused.
    bool ok = info.channels > 0 && info.samplerate > 0;
    if (ok) {
        signal->samples.resize(size_t(info.frames) * size_t(info.channels));
        // A short read counts as failure, so only a fully decoded file is installed.
        ok = sf_readf_float(file, signal->samples.data(), info.frames) == info.frames;
    }
    sf_close(file);
    // On failure the signal already in place stays, because it is replaced only after a full read.
    if (!ok) return false;
    std::lock_guard lock(signalMutex());
    // Readers that already hold the previous pointer keep it alive until they drop it.
    currentSignal() = std::move(signal);
    return true;
}

std::shared_ptr<const NullInputSignal> nullInputSignal() {
    std::lock_guard lock(signalMutex());
    return currentSignal();
}

namespace {
// Both in seconds, read by the null output each time it starts.
std::atomic<double> nullDelay{0};
std::atomic<double> nullLatency{0};
}  // namespace

void setNullOutputTiming(NullOutputTiming timing) {
    nullDelay.store(timing.firstCycleDelay);
    nullLatency.store(timing.latency);
}

NullOutputTiming nullOutputTiming() { return {nullDelay.load(), nullLatency.load()}; }

void setNullOutputRate(double rate) { nullRateOverride.store(rate >= 8000 && rate <= 384000 ? rate : 0); }

std::vector<AudioDevice> devices() {
    // Null output first, then null input, then the real devices in PortAudio's order.
    std::vector<AudioDevice> list{nullOutput(), nullInput()};
    for (auto& d : realDevices()) list.push_back(std::move(d));
    return list;
}

std::optional<AudioDevice> device(AudioDeviceID deviceID) {
    // Checked before listing, since the failing device is never listed.
    if (deviceID == kAudioDeviceFailing) return failingOutput();
    for (auto& d : devices())
        if (d.deviceID == deviceID) return d;
    return std::nullopt;
}

AudioDeviceID defaultOutputDevice() {
    // "fail" is checked before the null forcing, which does not count "fail" anyway.
    if (forcedDevice() == "fail") return kAudioDeviceFailing;
    if (nullDevicesForced()) return kAudioDeviceNullOutput;
    if (auto id = detail::PortAudioHost::defaultDevice(/*output=*/true)) return *id;
    // Only TAMBERLO_AUDIO_DEVICE=null plays on the null output: a machine without an output
    // device must hear about it, not play silently.
    return kAudioObjectUnknown;
}

AudioDeviceID defaultInputDevice() {
    if (nullDevicesForced()) return kAudioDeviceNullInput;
    if (auto id = detail::PortAudioHost::defaultDevice(/*output=*/false)) return *id;
    // Unlike the output, a missing real input falls back to the null input.
    return kAudioDeviceNullInput;
}

bool devicesKnown(std::chrono::steady_clock::duration wait) {
    // When the null devices are forced, this returns without asking PortAudio, so no wait happens.
    return nullDevicesForced() || detail::PortAudioHost::ready(wait);
}

}  // namespace platform::AudioDeviceRegistry
