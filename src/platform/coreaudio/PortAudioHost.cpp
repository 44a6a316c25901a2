#include "platform/coreaudio/PortAudioHost.h"

#include "platform/coreaudio/AudioDeviceFailure.h"
#include "platform/coreaudio/DeviceThread.h"
#include "platform/coreaudio/SoundServer.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>

#include "platform/foundation/OSLog.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>

namespace platform::detail::PortAudioHost {

namespace {

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

void quietJack(const char*) {}

// ALSA and JACK print their failures to find devices or a JACK server while PortAudio looks for
// devices; they are not errors of ours. Both libraries take a handler for them (JACK's client
// library is loaded with PortAudio's JACK host, and found by name), so the process's stderr,
// where other threads log meanwhile, is left alone.
// PortAudio prints its own failures ("Expression '...' failed in ..." when a sound server goes
// away) with vfprintf on stderr, and its library hides the setter that would take them. Its calls
// of vfprintf are sent here instead (its import of the function is pointed at this one), and
// written to the log at debug level: the caller reports the failure in its own words.
int portAudioPrint(FILE* stream, const char* format, va_list arguments) {
    if (stream != stderr) return std::vfprintf(stream, format, arguments);
    char text[512];
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    if (length < 0) return length;  // nothing formatted: the buffer holds no text
    std::string line(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty()) os_log(OSLog{"platform", "PortAudio"}, OSLogType::debug, line);
    return length;
}

// Points the import of vfprintf of the loaded PortAudio library at portAudioPrint.
int redirectPortAudioPrints(struct dl_phdr_info* info, size_t, void*) {
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libportaudio")) return 0;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const ElfW(Dyn)* dynamic = nullptr;
    // The pages the loader made read-only after filling them (whole pages of the RELRO segment).
    uintptr_t readOnlyStart = 0, readOnlyEnd = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + header.p_vaddr);
        if (header.p_type == PT_GNU_RELRO) {
            readOnlyStart = (info->dlpi_addr + header.p_vaddr) & ~(page - 1);
            readOnlyEnd = (info->dlpi_addr + header.p_vaddr + header.p_memsz) & ~(page - 1);
        }
    }
    if (!dynamic) return 1;
    // The loader has made these addresses absolute on this system; offsets are taken as well.
    const auto at = [info](ElfW(Addr) address) { return address < info->dlpi_addr ? address + info->dlpi_addr : address; };
    const ElfW(Sym)* symbols = nullptr;
    const char* names = nullptr;
    const ElfW(Rela)* relocations = nullptr;
    size_t size = 0;
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_SYMTAB) symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr));
        if (d->d_tag == DT_STRTAB) names = reinterpret_cast<const char*>(at(d->d_un.d_ptr));
        if (d->d_tag == DT_JMPREL) relocations = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr));
        if (d->d_tag == DT_PLTRELSZ) size = d->d_un.d_val;
    }
    if (!symbols || !names || !relocations) return 1;
    for (size_t i = 0; i < size / sizeof(ElfW(Rela)); ++i) {
        const ElfW(Sym)& symbol = symbols[ELF64_R_SYM(relocations[i].r_info)];
        if (std::strcmp(names + symbol.st_name, "vfprintf") != 0) continue;
        auto* slot = reinterpret_cast<void**>(info->dlpi_addr + relocations[i].r_offset);
        const uintptr_t start = reinterpret_cast<uintptr_t>(slot) & ~(page - 1);
        const bool readOnly = start >= readOnlyStart && start < readOnlyEnd;
        if (readOnly && mprotect(reinterpret_cast<void*>(start), page, PROT_READ | PROT_WRITE) != 0) return 1;
        *slot = reinterpret_cast<void*>(&portAudioPrint);
        if (readOnly) mprotect(reinterpret_cast<void*>(start), page, PROT_READ);
    }
    return 1;
}

void quietLibraries() {
    snd_lib_error_set_handler(&quietAlsa);
    using Setter = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
        if (auto set = reinterpret_cast<Setter>(dlsym(RTLD_DEFAULT, name))) set(&quietJack);
    static const bool redirected = (dl_iterate_phdr(&redirectPortAudioPrints, nullptr), true);
    (void)redirected;
}

// What the device thread found when it last set PortAudio up; read by any thread.
struct Snapshot {
    bool ready = false;        // PortAudio has been set up (successfully or not)
    bool initialized = false;  // and it started
    std::vector<AudioDevice> devices;
    std::optional<AudioDeviceID> defaultOutput, defaultInput;
    bool pipewire = false;
};
std::mutex& snapshotMutex() {
    static std::mutex mutex;
    return mutex;
}
Snapshot& snapshot() {
    static Snapshot s;
    return s;
}
// Device thread only.
bool started = false;
bool initialized = false;
std::atomic<int> openStreams{0};
// The set-up under way on the device thread, and whether a thread gave up waiting for it (then
// no other waits: a server that does not answer costs the main thread one bounded wait).
std::mutex pendingMutex;
std::shared_ptr<DeviceThread::Call> pending;
std::atomic<bool> gaveUp{false};

// A process that ends while PortAudio sets up may leave a lock held for good in what its JACK host
// shares with every other process of the machine (its metadata database in /dev/shm), and every
// later set-up on the machine then waits on it: the end waits for the set-up a bounded moment.
struct SetUpAtExit {
    ~SetUpAtExit() {
        std::shared_ptr<DeviceThread::Call> call;
        {
            std::lock_guard lock(pendingMutex);
            call = pending;
        }
        if (call && !DeviceThread::isCurrent()) call->waitFor(std::chrono::seconds(2));
    }
} setUpAtExit;
// A refresh holds the device thread (and a start's open behind it) this long at most.
constexpr std::chrono::milliseconds kRefreshPatience{50};
// The last refresh of the sound server's formats posted.
std::mutex refreshMutex;
std::shared_ptr<DeviceThread::Call> refreshing;

// ALSA's devices that are the desktop's sound server: they take any channel count and rate.
bool isServerName(const std::string& name) { return name == "default" || name == "pulse" || name == "pipewire"; }

// PortAudio gives a sound server's devices the most channels they accept (32); what they offer is
// the server's default sink and source, at the sink's rate.
void takeServerFormats(AudioDevice& d, const PaDeviceInfo& info, const SoundServer::Defaults& server) {
    if (!isServerName(d.name)) return;
    if (server.sink && info.maxOutputChannels > 0) {
        d.outputChannels = std::min(uint32_t(info.maxOutputChannels), server.sink->channels);
        d.sampleRate = server.sink->sampleRate;
    }
    if (server.source && info.maxInputChannels > 0)
        d.inputChannels = std::min(uint32_t(info.maxInputChannels), server.source->channels);
}

// Device thread: reads PortAudio's device list into the snapshot.
void takeSnapshot() {
    Snapshot next;
    next.ready = true;
    next.initialized = initialized;
    if (initialized) {
        // What the sound server behind ALSA's plugin devices plays.
        const std::optional<SoundServer::Defaults> server = SoundServer::defaults();
        next.pipewire = server && server->pipewire;
        const int count = Pa_GetDeviceCount();
        for (int i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (!info) continue;
            AudioDevice d;
            d.deviceID = kAudioDeviceFirstReal + AudioDeviceID(i);
            d.name = info->name ? info->name : "";
            d.inputChannels = uint32_t(std::max(0, info->maxInputChannels));
            d.outputChannels = uint32_t(std::max(0, info->maxOutputChannels));
            d.sampleRate = info->defaultSampleRate > 0 ? info->defaultSampleRate : 44100;
            d.bufferFrames = 512;
            if (server) takeServerFormats(d, *info, *server);
            next.devices.push_back(std::move(d));
        }
        for (const bool output : {true, false}) {
            std::optional<AudioDeviceID>& chosen = output ? next.defaultOutput : next.defaultInput;
            const PaDeviceIndex preferred = output ? Pa_GetDefaultOutputDevice() : Pa_GetDefaultInputDevice();
            if (preferred != paNoDevice) chosen = kAudioDeviceFirstReal + AudioDeviceID(preferred);
            else
                for (const auto& d : next.devices)
                    if (!chosen && (output ? d.outputChannels : d.inputChannels) > 0) chosen = d.deviceID;
        }
    }
    std::lock_guard lock(snapshotMutex());
    snapshot() = std::move(next);
}

// Device thread.
void setUp() {
    if (started) return;
    started = true;
    quietLibraries();
    setenv("JACK_NO_START_SERVER", "1", 0);
    initialized = Pa_Initialize() == paNoError;
    takeSnapshot();
    gaveUp.store(false);
}

Snapshot current() {
    std::lock_guard lock(snapshotMutex());
    return snapshot();
}

}  // namespace

bool ready(std::chrono::steady_clock::duration wait) {
    if (current().ready) return true;
    if (DeviceThread::isCurrent()) {
        setUp();
        return true;
    }
    std::shared_ptr<DeviceThread::Call> call;
    {
        std::lock_guard lock(pendingMutex);
        if (!pending) pending = DeviceThread::post(&setUp);
        call = pending;
    }
    return call->waitFor(wait);
}

void prepare() { ready(std::chrono::steady_clock::duration::zero()); }

bool initialize() {
    // The set-up starts when the first stream is made: a play rarely finds it under way.
    constexpr auto kListWait = std::chrono::milliseconds(15);
    if (!ready(gaveUp.load() ? std::chrono::steady_clock::duration::zero()
                             : std::chrono::steady_clock::duration(kListWait))) {
        gaveUp.store(true);
        return false;
    }
    return current().initialized;
}

std::shared_ptr<DeviceThread::Call> refreshServerFormats() {
    if (!current().initialized) return nullptr;
    std::lock_guard lock(refreshMutex);
    if (refreshing && !refreshing->done()) return refreshing;
    refreshing = DeviceThread::post([] {
        if (!initialized) return;
        // A server that does not answer now keeps what it said last.
        const std::optional<SoundServer::Defaults> server = SoundServer::defaults(kRefreshPatience);
        if (!server) return;
        std::vector<std::pair<AudioDeviceID, PaDeviceInfo>> infos;
        for (const auto& d : current().devices)
            if (isServerName(d.name))
                if (const PaDeviceInfo* info = Pa_GetDeviceInfo(int(d.deviceID - kAudioDeviceFirstReal)))
                    infos.emplace_back(d.deviceID, *info);
        std::lock_guard snapshotLock(snapshotMutex());
        Snapshot& s = snapshot();
        s.pipewire = server->pipewire;
        for (auto& d : s.devices)
            for (const auto& [id, info] : infos)
                if (d.deviceID == id) takeServerFormats(d, info, *server);
    });
    return refreshing;
}

bool reinitialize() {
    if (!DeviceThread::isCurrent()) return false;
    if (!started) {
        setUp();
        return initialized;
    }
    if (openStreams.load() > 0) return false;
    quietLibraries();
    if (initialized) Pa_Terminate();
    initialized = Pa_Initialize() == paNoError;
    takeSnapshot();
    return initialized;
}

void streamOpened() { ++openStreams; }

void streamClosed() {
    if (openStreams.load() > 0) --openStreams;
}

std::vector<AudioDevice> devices() {
    if (!initialize()) return {};
    return current().devices;
}

std::optional<AudioDeviceID> defaultDevice(bool output) {
    if (!initialize()) return std::nullopt;
    const Snapshot s = current();
    return output ? s.defaultOutput : s.defaultInput;
}

int indexOf(AudioDeviceID deviceID) {
    if (deviceID < kAudioDeviceFirstReal || !initialize()) return -1;
    const int index = int(deviceID - kAudioDeviceFirstReal);
    return index < int(current().devices.size()) ? index : -1;
}

bool isSoundServer(const std::string& deviceName) { return isServerName(deviceName); }

bool serverIsPipeWire() { return current().pipewire; }

std::string alsaName(const std::string& deviceName) {
    // PortAudio names a hardware device "<card>: <device> (hw:C,D)".
    const auto open = deviceName.rfind("(hw:");
    if (open != std::string::npos && !deviceName.empty() && deviceName.back() == ')')
        return deviceName.substr(open + 1, deviceName.size() - open - 2);
    return deviceName;
}

std::string probeCause(const std::string& alsaDeviceName, bool output, int* error) {
    snd_lib_error_set_handler(&quietAlsa);
    snd_pcm_t* pcm = nullptr;
    const int opened = snd_pcm_open(&pcm, alsaDeviceName.c_str(),
                                    output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (opened >= 0) snd_pcm_close(pcm);
    if (error) *error = std::min(opened, 0);
    if (opened >= 0) return {};
    // The desktop's sound server refuses its ALSA plugin's connection when it is not running.
    if (opened == -ECONNREFUSED) return AudioDeviceFailure::causeText(AudioDeviceFailure::Cause::serverNotRunning);
    return snd_strerror(opened);
}

std::string errorText(int paError) {
    if (paError == paUnanticipatedHostError) {
        if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info && info->errorText && *info->errorText)
            return info->errorText;
    }
    return Pa_GetErrorText(paError);
}

}  // namespace platform::detail::PortAudioHost
