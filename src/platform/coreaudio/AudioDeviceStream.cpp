#include "platform/coreaudio/AudioDeviceStream.h"

#include "platform/coreaudio/AudioDeviceFailure.h"
#include "platform/coreaudio/AudioDeviceRegistry.h"
#include "platform/coreaudio/PortAudioHost.h"
#include "platform/foundation/HostTime.h"
#include "platform/foundation/OSLog.h"

#include <pa_linux_alsa.h>
#include <portaudio.h>
#include <sndfile.h>

#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace platform {

namespace {

const OSLog kAudioLog{"com.tamberlo.platform", "audio"};

NSError deviceError(OSStatus status, const std::string& text) { return makeOSStatusError(status, text); }

// One buffer per channel over preallocated storage, re-pointed before every cycle because a
// callback may move the pointers.
class ChannelBuffers {
public:
    ChannelBuffers(uint32_t channels, uint32_t frames)
        : channels_(channels), frames_(frames), samples_(size_t(channels) * frames),
          list_(AudioBufferListSize(channels) / sizeof(uint64_t) + 1) {}

    AudioBufferList* prepare(float* const* external = nullptr, bool zero = true) {
        auto* list = reinterpret_cast<AudioBufferList*>(list_.data());
        list->mNumberBuffers = channels_;
        for (uint32_t c = 0; c < channels_; ++c) {
            float* data = external ? external[c] : samples_.data() + size_t(c) * frames_;
            if (zero && !external) std::memset(data, 0, sizeof(float) * frames_);
            list->mBuffers[c] = AudioBuffer{1, uint32_t(sizeof(float) * frames_), data};
        }
        return list;
    }
    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(list_.data()); }

private:
    uint32_t channels_;
    uint32_t frames_;
    std::vector<float> samples_;
    std::vector<uint64_t> list_;  // 8-byte aligned storage for the variable-length list
};

}  // namespace

class detail::AudioDeviceBackend {
public:
    virtual ~AudioDeviceBackend() = default;
    // Stops calling back; returns once no callback runs any more.
    virtual void halt() = 0;
    // The sample time the next cycle would have had.
    virtual int64_t nextSampleTime() const = 0;
    // Whether the device itself still opens (only a real device is asked).
    virtual bool stillOpens() const { return false; }
    // Why the device stopped, in the system's words, once the watchdog found it stopped.
    virtual std::string stoppedCause(bool ended, double silentSeconds) const {
        return ended ? "the device ended its stream"
                     : "it has not asked for audio for " + std::to_string(int(std::lround(silentSeconds * 1000))) + " ms";
    }
    virtual void injectFault(AudioDeviceStream::NullFault) {}
    std::string name;
    // Host time at which halt() told the device to stop (0 until then).
    std::atomic<uint64_t> haltedAt{0};
    double rate = 0;
    uint32_t channels = 0;
    uint32_t frames = 0;
    double latency = 0;
    // Cycles called back so far, and whether the stream ended without being halted.
    std::atomic<uint64_t> cycles{0};
    std::atomic<bool> ended{false};
};

namespace {

// Like a sound card's callback thread, a device thread asks for real-time scheduling so that a
// busy machine does not make it miss cycles; without the privilege it runs as it is.
int realtimeScheduling() {
    sched_param param{};
    param.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO) + 9);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void raisePriority(const char* what) {
    if (const int error = realtimeScheduling(); error != 0) {
        // Once a process: its cycles may then be late on a busy machine.
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            os_log(kAudioLog, OSLogType::info,
                   std::string(what) + " runs without real-time scheduling: " + std::strerror(error));
    }
}

// The calling thread on real-time scheduling for a while (where the system grants it), then back
// on its own. A device is opened and stopped in one: the threads a sound server's client library
// starts while the device opens (the one that carries the audio to the server) inherit it, so a
// busy desktop cannot starve the server of what the callback rendered; and a stop reaches the
// server at once, so that the moment the device was silenced is known.
class RealtimeSection {
public:
    RealtimeSection() {
        raised_ = pthread_getschedparam(pthread_self(), &policy_, &param_) == 0 && policy_ != SCHED_FIFO &&
                  policy_ != SCHED_RR && realtimeScheduling() == 0;
    }
    ~RealtimeSection() {
        if (raised_) pthread_setschedparam(pthread_self(), policy_, &param_);
    }
    RealtimeSection(const RealtimeSection&) = delete;
    RealtimeSection& operator=(const RealtimeSection&) = delete;

private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
    bool raised_ = false;
};

// A device without hardware: a thread that wakes at T0 + k·N/rate on the host clock, so its cycles
// keep real-time pace; the output can be captured to a WAV file.
class NullBackend final : public detail::AudioDeviceBackend {
public:
    NullBackend(AudioDeviceStream::Direction direction, double sampleRate, uint32_t channelCount, uint32_t frameCount,
                AudioDeviceStream::IOCallback callback, int64_t firstSampleTime, const std::filesystem::path& capture,
                std::atomic<uint64_t>& startHostTime, std::atomic<uint64_t>& overruns)
        : direction_(direction), callback_(std::move(callback)), firstSampleTime_(firstSampleTime),
          buffers_(channelCount, frameCount), startHostTime_(startHostTime), overruns_(overruns) {
        rate = sampleRate;
        channels = channelCount;
        frames = frameCount;
        const AudioDeviceRegistry::NullOutputTiming timing =
            direction == AudioDeviceStream::Direction::output ? AudioDeviceRegistry::nullOutputTiming()
                                                              : AudioDeviceRegistry::NullOutputTiming{};
        latency = timing.latency;
        if (!capture.empty() && direction == AudioDeviceStream::Direction::output) openCapture(capture);
        if (direction == AudioDeviceStream::Direction::input) signal_ = AudioDeviceRegistry::nullInputSignal();
        // The clock starts on the device thread itself, so thread start-up does not make cycle 0 late.
        std::promise<void> started;
        std::future<void> ready = started.get_future();
        thread_ = std::thread([this, started = std::move(started), delay = timing.firstCycleDelay]() mutable {
            raisePriority("The null device's thread");
            t0_ = mach_absolute_time() + uint64_t(std::llround(std::max(0.0, delay) * 1e9));
            started.set_value();
            run();
        });
        ready.wait();
    }

    ~NullBackend() override {
        halt();
        if (capture_) sf_close(capture_);
    }

    void halt() override {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) haltedAt.store(mach_absolute_time(), std::memory_order_release);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    int64_t nextSampleTime() const override {
        return firstSampleTime_ + cycles_.load(std::memory_order_acquire) * int64_t(frames);
    }

    void injectFault(AudioDeviceStream::NullFault fault) override {
        {
            std::lock_guard lock(mutex_);
            fault_ = fault == AudioDeviceStream::NullFault::stall ? Fault::stall : Fault::end;
        }
        wake_.notify_all();
    }

private:
    enum class Fault { none, stall, end };

    uint64_t dueTime(int64_t cycle) const {
        return t0_ + uint64_t(std::llround(double(cycle) * double(frames) * 1e9 / rate));
    }

    void openCapture(const std::filesystem::path& path) {
        SF_INFO info{};
        info.samplerate = int(std::lround(rate));
        info.channels = int(channels);
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        capture_ = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!capture_) {
            os_log(kAudioLog, OSLogType::error, "Cannot write the capture file " + path.string() + ": " + sf_strerror(nullptr));
            return;
        }
        interleaved_.resize(size_t(channels) * frames);
    }

    void run() {
        for (int64_t cycle = 0;; ++cycle) {
            const uint64_t due = dueTime(cycle);
            {
                std::unique_lock lock(mutex_);
                const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due));
                if (wake_.wait_until(lock, until, [this] { return stopping_ || fault_ != Fault::none; }) || fault_ != Fault::none) {
                    if (fault_ == Fault::end) ended.store(true, std::memory_order_release);
                    // A stalled device calls back no more until it is halted.
                    wake_.wait(lock, [this] { return stopping_; });
                    return;
                }
            }
            AudioBufferList* list = buffers_.prepare();
            if (signal_) play(list);
            const uint64_t began = mach_absolute_time();
            // A cycle is heard `latency` after it is due.
            const uint64_t heard = due + uint64_t(std::llround(latency * 1e9));
            if (cycle == 0) startHostTime_.store(heard, std::memory_order_release);
            callback_(frames, list, heard, firstSampleTime_ + cycle * int64_t(frames));
            const uint64_t cost = mach_absolute_time() - began;
            cycles_.store(cycle + 1, std::memory_order_release);
            cycles.store(uint64_t(cycle + 1), std::memory_order_release);
            // An overrun is a callback that needs longer than its cycle. A thread that woke late
            // (the machine's scheduling) is not one: the cycles after it run at once until the
            // clock is caught up, as a device's buffer would absorb it.
            if (cost > dueTime(cycle + 1) - due) overruns_.fetch_add(1, std::memory_order_relaxed);
            if (capture_) writeCapture(list);
        }
    }

    // The null input's file, from its start, then silence.
    void play(AudioBufferList* list) {
        const size_t total = signal_->channels ? signal_->samples.size() / signal_->channels : 0;
        for (uint32_t i = 0; i < frames && played_ < total; ++i, ++played_)
            for (uint32_t c = 0; c < channels && c < signal_->channels; ++c)
                static_cast<float*>(list->mBuffers[c].mData)[i] = signal_->samples[played_ * signal_->channels + c];
    }

    void writeCapture(const AudioBufferList* list) {
        for (uint32_t c = 0; c < channels && c < list->mNumberBuffers; ++c) {
            const auto* data = static_cast<const float*>(list->mBuffers[c].mData);
            for (uint32_t i = 0; i < frames; ++i) interleaved_[size_t(i) * channels + c] = data ? data[i] : 0.f;
        }
        sf_writef_float(capture_, interleaved_.data(), frames);
    }

    AudioDeviceStream::Direction direction_;
    AudioDeviceStream::IOCallback callback_;
    int64_t firstSampleTime_;
    ChannelBuffers buffers_;
    std::atomic<uint64_t>& startHostTime_;
    std::atomic<uint64_t>& overruns_;
    uint64_t t0_ = 0;
    std::atomic<int64_t> cycles_{0};
    SNDFILE* capture_ = nullptr;
    std::vector<float> interleaved_;
    std::shared_ptr<const AudioDeviceRegistry::NullInputSignal> signal_;
    size_t played_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    Fault fault_ = Fault::none;
    std::thread thread_;
};

// A real device through PortAudio, deinterleaved Float32 with a fixed number of frames per cycle.
class PortAudioBackend final : public detail::AudioDeviceBackend {
public:
    // Desktop audio players ask a sound server for a buffer of a few tenths of a second rather than
    // its lowest: a busy desktop starves the server's and its client library's ordinary threads,
    // which no real-time callback thread helps. It costs no accuracy (the clock says when each
    // frame is heard) and no reaction to a stop (it drops the buffer); edits are heard that late.
    static constexpr double kSuggestedLatency = 0.25;

    PortAudioBackend(const AudioDevice& device, AudioDeviceStream::Direction direction, double wantedRate,
                     uint32_t wantedChannels, uint32_t wantedFrames, AudioDeviceStream::IOCallback callback,
                     int64_t firstSampleTime, std::atomic<uint64_t>& startHostTime, std::atomic<uint64_t>& overruns,
                     std::atomic<uint64_t>& underruns)
        : direction_(direction), callback_(std::move(callback)), firstSampleTime_(firstSampleTime),
          startHostTime_(startHostTime), overruns_(overruns), underruns_(underruns) {
        name = device.name;
        const int index = detail::PortAudioHost::indexOf(device.deviceID);
        const PaDeviceInfo* info = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
        if (!info) throw NSErrorException(AudioDeviceFailure{AudioDeviceFailure::Kind::cannotOpen, device.name,
                                                             "the system no longer lists it"}.error());
        const bool output = direction == AudioDeviceStream::Direction::output;
        const uint32_t available = output ? device.outputChannels : device.inputChannels;
        channels = wantedChannels ? std::min(wantedChannels, available) : std::min(2u, available);
        frames = wantedFrames ? wantedFrames : device.bufferFrames;

        PaStreamParameters params{};
        params.device = index;
        params.channelCount = int(channels);
        params.sampleFormat = paFloat32 | paNonInterleaved;
        params.suggestedLatency =
            std::max(kSuggestedLatency, output ? info->defaultLowOutputLatency : info->defaultLowInputLatency);
        const PaStreamParameters* in = output ? nullptr : &params;
        const PaStreamParameters* out = output ? &params : nullptr;
        // The device's own rate when it refuses the wanted one; the engine converts.
        rate = wantedRate > 0 ? wantedRate : device.sampleRate;
        if (Pa_IsFormatSupported(in, out, rate) != paFormatIsSupported) rate = device.sampleRate;
        buffers_ = std::make_unique<ChannelBuffers>(channels, frames);
        settledFrom_ = settleFrames_ = int64_t(std::ceil(2 * params.suggestedLatency * rate));

        const RealtimeSection realtime;
        PaError error = Pa_OpenStream(&stream_, in, out, rate, frames, paNoFlag, &PortAudioBackend::paCallback, this);
        if (error == paNoError) {
            detail::PortAudioHost::streamOpened();
            Pa_SetStreamFinishedCallback(stream_, &PortAudioBackend::paFinished);
            // PortAudio's ALSA thread asks for SCHED_FIFO itself and goes on quietly without it.
            const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
            if (api && api->type == paALSA) PaAlsa_EnableRealtimeScheduling(stream_, 1);
            error = Pa_StartStream(stream_);
        }
        if (error != paNoError) {
            std::string cause = detail::PortAudioHost::errorText(error);
            // PortAudio words some refusals of ALSA vaguely ("Illegal combination of I/O devices"
            // for a sound server that is down): ALSA says why when asked directly.
            if (error != paUnanticipatedHostError)
                if (std::string probed = detail::PortAudioHost::probeCause(detail::PortAudioHost::alsaName(device.name), output);
                    !probed.empty())
                    cause = probed;
            closeStream();
            throw NSErrorException(AudioDeviceFailure{AudioDeviceFailure::Kind::cannotOpen, device.name, cause}.error());
        }
        if (const PaStreamInfo* streamInfo = Pa_GetStreamInfo(stream_))
            latency = output ? streamInfo->outputLatency : streamInfo->inputLatency;
    }

    ~PortAudioBackend() override { halt(); }

    void halt() override {
        if (!stream_) return;
        halting_.store(true, std::memory_order_release);
        // A stop is heard at once: what the device still holds is dropped.
        const RealtimeSection realtime;
        haltedAt.store(mach_absolute_time(), std::memory_order_release);
        Pa_AbortStream(stream_);
        closeStream();
    }

    int64_t nextSampleTime() const override { return firstSampleTime_ + framesDone_.load(std::memory_order_acquire); }

    bool stillOpens() const override { return probe().empty(); }

    std::string stoppedCause(bool hasEnded, double silentSeconds) const override {
        if (std::string probed = probe(); !probed.empty()) return probed;
        return AudioDeviceBackend::stoppedCause(hasEnded, silentSeconds);
    }

private:
    std::string probe() const {
        return detail::PortAudioHost::probeCause(detail::PortAudioHost::alsaName(name),
                                                 direction_ == AudioDeviceStream::Direction::output);
    }

    void closeStream() {
        if (!stream_) return;
        Pa_CloseStream(stream_);
        stream_ = nullptr;
        detail::PortAudioHost::streamClosed();
    }

    static void paFinished(void* user) {
        auto* self = static_cast<PortAudioBackend*>(user);
        if (!self->halting_.load(std::memory_order_acquire)) self->ended.store(true, std::memory_order_release);
    }

    // The host time at which the cycle's first frame is heard (output) or was captured (input).
    // PortAudio's stream clock may differ from the host clock: only the offset from the report's
    // "now" carries over. A report of the device serves all the cycles PortAudio cuts its buffer
    // into, so its "now" is the host time of its first cycle (the later ones come after rendering
    // the earlier). The device's line (host time against frame) is followed smoothly: a report
    // jitters by a millisecond, and one that comes before the device plays (the first fill of its
    // buffer) or after it lost time is too early; a jump of more than 20 ms restarts the line.
    // Returns in `lostTime` whether this report found the device more than kLostTime later than
    // the line once it had settled: it played nothing of the stream for that long (a sound server
    // whose stream ran dry may say so only this way).
    uint64_t cycleHostTime(const PaStreamCallbackTimeInfo* timeInfo, int64_t frame, bool& lostTime) {
        const bool isOutput = direction_ == AudioDeviceStream::Direction::output;
        double offset = 0;
        bool newReport = true;
        if (timeInfo && timeInfo->currentTime > 0) {
            newReport = timeInfo->currentTime != reportTime_;
            reportTime_ = timeInfo->currentTime;
            const double seconds =
                (isOutput ? timeInfo->outputBufferDacTime : timeInfo->inputBufferAdcTime) - timeInfo->currentTime;
            if (std::isfinite(seconds) && std::abs(seconds) < 10.0) offset = seconds * 1e9;
        }
        if (newReport) reportHost_ = double(mach_absolute_time());
        const double framesNs = double(frame) * 1e9 / rate;
        const double origin = reportHost_ + offset - framesNs;
        lostTime = newReport && hasOrigin_ && origin - origin_ > kLostTime && frame >= settledFrom_;
        if (!hasOrigin_ || std::abs(origin - origin_) > 20e6) {
            origin_ = origin;
            hasOrigin_ = true;
        } else {
            origin_ += (origin - origin_) / 4.0;
        }
        return uint64_t(std::llround(origin_ + framesNs));
    }

    static int paCallback(const void* input, void* output, unsigned long frameCount,
                          const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags, void* user) {
        auto* self = static_cast<PortAudioBackend*>(user);
        const bool isOutput = self->direction_ == AudioDeviceStream::Direction::output;
        const int64_t done = self->framesDone_.load(std::memory_order_relaxed);
        bool lostTime = false;
        const uint64_t hostTime = self->cycleHostTime(timeInfo, done, lostTime);
        if (done == 0) self->startHostTime_.store(hostTime, std::memory_order_release);
        const bool flagged = flags & (paOutputUnderflow | paInputOverflow);
        if (flagged) self->overruns_.fetch_add(1, std::memory_order_relaxed);
        // One underrun however many cycles show it: after one, the device fills its buffer and
        // settles again before its clock counts another.
        if ((flagged || lostTime) && done >= self->settledFrom_)
            self->underruns_.fetch_add(1, std::memory_order_relaxed);
        if (flagged || lostTime) self->settledFrom_ = done + self->settleFrames_;
        float* const* channelsData = static_cast<float* const*>(isOutput ? output : const_cast<void*>(input));
        AudioBufferList* list = self->buffers_->prepare(channelsData);
        if (isOutput)
            for (uint32_t c = 0; c < self->channels; ++c) std::memset(channelsData[c], 0, sizeof(float) * frameCount);
        for (uint32_t c = 0; c < list->mNumberBuffers; ++c)
            list->mBuffers[c].mDataByteSize = uint32_t(sizeof(float) * frameCount);
        self->callback_(AVAudioFrameCount(frameCount), list, hostTime, self->firstSampleTime_ + done);
        self->framesDone_.store(done + int64_t(frameCount), std::memory_order_release);
        self->cycles.fetch_add(1, std::memory_order_release);
        return paContinue;
    }

    AudioDeviceStream::Direction direction_;
    AudioDeviceStream::IOCallback callback_;
    int64_t firstSampleTime_;
    std::atomic<uint64_t>& startHostTime_;
    std::atomic<uint64_t>& overruns_;
    std::atomic<uint64_t>& underruns_;
    std::unique_ptr<ChannelBuffers> buffers_;
    std::atomic<int64_t> framesDone_{0};
    std::atomic<bool> halting_{false};
    // More than this later than the line says: the device lost time (in ns; its reports jitter
    // by a millisecond or two).
    static constexpr double kLostTime = 5e6;
    // Device thread: the host time of frame 0 on the smoothed line, the last report's time on
    // PortAudio's clock and its host time, and the frame from which the device counts as settled
    // (its buffer filled twice since it started or lost time).
    double origin_ = 0;
    bool hasOrigin_ = false;
    double reportTime_ = 0;
    double reportHost_ = 0;
    int64_t settledFrom_ = 0;
    int64_t settleFrames_ = 0;
    PaStream* stream_ = nullptr;
};

}  // namespace

AudioDeviceStream::AudioDeviceStream(Direction direction) : direction_(direction), deviceID_(kAudioObjectUnknown) {}

AudioDeviceStream::~AudioDeviceStream() { stop(); }

void AudioDeviceStream::open(AudioDeviceID deviceID, double sampleRate, uint32_t channels, uint32_t framesPerCycle) {
    std::lock_guard lock(mutex_);
    deviceID_ = deviceID;
    wantedRate_ = sampleRate > 0 && std::isfinite(sampleRate) ? sampleRate : 0;
    wantedChannels_ = channels;
    wantedFrames_ = framesPerCycle;
}

AudioDeviceID AudioDeviceStream::deviceID() const {
    std::lock_guard lock(mutex_);
    return chosenDeviceLocked();
}

AudioDeviceID AudioDeviceStream::chosenDeviceLocked() const {
    if (deviceID_ != kAudioObjectUnknown) return deviceID_;
    return direction_ == Direction::output ? AudioDeviceRegistry::defaultOutputDevice()
                                           : AudioDeviceRegistry::defaultInputDevice();
}

void AudioDeviceStream::start(IOCallback callback) {
    std::lock_guard lock(mutex_);
    if (backend_) return;  // already running
    runUnderruns_.store(0, std::memory_order_relaxed);
    startLocked(std::move(callback), 0, true);
}

void AudioDeviceStream::restart() {
    std::lock_guard lock(mutex_);
    if (!backend_) return;
    const int64_t next = backend_->nextSampleTime();
    stopLocked();
    startLocked(callback_, next, false);
}

void AudioDeviceStream::startLocked(IOCallback callback, int64_t firstSampleTime, bool capture) {
    if (!callback) throw NSErrorException(deviceError(kAudio_ParamError, "No render callback to start with."));
    const bool output = direction_ == Direction::output;
    auto usable = [&](const std::optional<AudioDevice>& d) {
        return d && (output ? d->outputChannels : d->inputChannels) > 0;
    };
    AudioDeviceID id = chosenDeviceLocked();
    std::optional<AudioDevice> device = AudioDeviceRegistry::device(id);
    // A sound server that was down when PortAudio looked for devices, or restarted since, is
    // found only by looking again.
    if (!usable(device) && (id == kAudioObjectUnknown || id >= kAudioDeviceFirstReal) &&
        !AudioDeviceRegistry::nullDevicesForced() && detail::PortAudioHost::reinitialize()) {
        id = chosenDeviceLocked();
        device = AudioDeviceRegistry::device(id);
    }
    if (id == kAudioObjectUnknown && output) {
        std::string cause = detail::PortAudioHost::probeCause("default");
        if (cause.empty()) cause = "the system lists none";
        throw NSErrorException(AudioDeviceFailure{AudioDeviceFailure::Kind::noDevice, "", cause}.error());
    }
    if (!device)
        throw NSErrorException(deviceError(kAudioHardwareBadDeviceError, "No audio device with ID " + std::to_string(id) + "."));
    if (id == kAudioDeviceFailing)
        throw NSErrorException(AudioDeviceFailure{AudioDeviceFailure::Kind::cannotOpen, device->name, ""}.error());
    if (!usable(device)) {
        const std::string none = std::string("it has no ") + (output ? "output" : "input") + " channels";
        if (device->isNull)
            throw NSErrorException(
                deviceError(kAudioHardwareIllegalOperationError, "The audio device \u201c" + device->name + "\u201d: " + none + "."));
        std::string cause = detail::PortAudioHost::probeCause(detail::PortAudioHost::alsaName(device->name), output);
        throw NSErrorException(
            AudioDeviceFailure{AudioDeviceFailure::Kind::cannotOpen, device->name, cause.empty() ? none : cause}.error());
    }
    startHostTime_.store(0, std::memory_order_release);
    try {
        openBackendLocked(*device, callback, firstSampleTime, capture);
    } catch (const NSErrorException&) {
        // Once more after PortAudio looked for devices anew: the device may be back under
        // another index (a restarted sound server). The default device is found again by name.
        if (device->isNull || AudioDeviceRegistry::nullDevicesForced() || !detail::PortAudioHost::reinitialize()) throw;
        const std::string name = device->name;
        std::optional<AudioDevice> again;
        for (auto& d : AudioDeviceRegistry::devices())
            if (!d.isNull && d.name == name) again = d;
        if (deviceID_ == kAudioObjectUnknown) again = AudioDeviceRegistry::device(chosenDeviceLocked());
        if (!again || again->isNull) throw;
        if (deviceID_ != kAudioObjectUnknown) deviceID_ = again->deviceID;
        openBackendLocked(*again, callback, firstSampleTime, capture);
    }
    callback_ = std::move(callback);
    running_.store(true, std::memory_order_release);
    {
        std::lock_guard watchLock(watchMutex_);
        watchStop_ = false;
    }
    watchdog_ = std::thread([this] { watch(); });
}

void AudioDeviceStream::openBackendLocked(const AudioDevice& device, const IOCallback& callback, int64_t firstSampleTime,
                                          bool capture) {
    const bool output = direction_ == Direction::output;
    if (device.isNull) {
        backend_ = std::make_unique<NullBackend>(
            direction_, wantedRate_ > 0 ? wantedRate_ : device.sampleRate,
            wantedChannels_ ? wantedChannels_ : (output ? device.outputChannels : device.inputChannels),
            wantedFrames_ ? wantedFrames_ : device.bufferFrames, callback, firstSampleTime,
            capture ? capturePath_ : std::filesystem::path(), startHostTime_, overruns_);
        backend_->name = device.name;
    } else {
        backend_ = std::make_unique<PortAudioBackend>(device, direction_, wantedRate_, wantedChannels_, wantedFrames_,
                                                      callback, firstSampleTime, startHostTime_, overruns_,
                                                      runUnderruns_);
    }
}

void AudioDeviceStream::watch() {
    // The device is taken for stopped when its stream ended, or when no cycle came for a while
    // that this thread itself was awake to see: a machine too busy to run either thread is not
    // a device that stopped.
    using namespace std::chrono;
    constexpr auto kTick = milliseconds(100);
    const detail::AudioDeviceBackend* backend = backend_.get();
    const double cycleSeconds = backend->rate > 0 ? backend->frames / backend->rate : 0.05;
    const auto silence = duration<double>(std::max(1.5, 8 * cycleSeconds + 2 * backend->latency));
    uint64_t seen = backend->cycles.load(std::memory_order_acquire);
    auto since = steady_clock::now();
    int ticks = 0;
    std::unique_lock lock(watchMutex_);
    while (!watchWake_.wait_for(lock, kTick, [this] { return watchStop_; })) {
        const uint64_t cycles = backend->cycles.load(std::memory_order_acquire);
        const bool ended = backend->ended.load(std::memory_order_acquire);
        const auto now = steady_clock::now();
        if (cycles != seen) {
            seen = cycles;
            since = now;
            ticks = 0;
        }
        ++ticks;
        const duration<double> silent = now - since;
        if (!ended && !(silent > silence && ticks * kTick > silence * 0.8)) continue;
        lock.unlock();
        const std::string cause = backend->stoppedCause(ended, silent.count());
        const bool stillOpens = backend->stillOpens();
        const NSError error = AudioDeviceFailure{AudioDeviceFailure::Kind::stopped, backend->name, cause}.error();
        os_log(kAudioLog, OSLogType::error,
               error.localizedDescription + (stillOpens ? " (the device itself still opens)" : ""));
        FailureHandler handler;
        {
            std::lock_guard handlerLock(watchMutex_);
            handler = failureHandler_;
        }
        if (handler) handler(error, stillOpens);
        lock.lock();
        watchWake_.wait(lock, [this] { return watchStop_; });
        return;
    }
}

void AudioDeviceStream::stop() {
    std::lock_guard lock(mutex_);
    stopLocked();
    capturePath_.clear();
}

void AudioDeviceStream::stopLocked() {
    if (!backend_) return;
    {
        std::lock_guard watchLock(watchMutex_);
        watchStop_ = true;
    }
    watchWake_.notify_all();
    // The device is silenced first: the watchdog may take a while to wake on a busy machine.
    backend_->halt();
    silencedAt_.store(backend_->haltedAt.load(std::memory_order_acquire), std::memory_order_release);
    if (watchdog_.joinable()) watchdog_.join();
    backend_.reset();
    running_.store(false, std::memory_order_release);
}

void AudioDeviceStream::setFailureHandler(FailureHandler handler) {
    std::lock_guard lock(watchMutex_);
    failureHandler_ = std::move(handler);
}

void AudioDeviceStream::injectNullFault(NullFault fault) {
    std::lock_guard lock(mutex_);
    if (backend_) backend_->injectFault(fault);
}

double AudioDeviceStream::outputLatency() const {
    std::lock_guard lock(mutex_);
    return backend_ ? backend_->latency : 0;
}

bool AudioDeviceStream::isNullDevice() const {
    std::lock_guard lock(mutex_);
    return backend_ && dynamic_cast<const NullBackend*>(backend_.get()) != nullptr;
}

std::string AudioDeviceStream::deviceName() const {
    std::lock_guard lock(mutex_);
    if (backend_) return backend_->name;
    const auto device = AudioDeviceRegistry::device(chosenDeviceLocked());
    return device ? device->name : std::string();
}

void AudioDeviceStream::setDevice(AudioDeviceID deviceID) {
    std::lock_guard lock(mutex_);
    if (!AudioDeviceRegistry::device(deviceID))
        throw NSErrorException(deviceError(kAudioHardwareBadDeviceError, "No audio device with ID " + std::to_string(deviceID) + "."));
    if (!backend_) {
        deviceID_ = deviceID;
        return;
    }
    const AudioDeviceID previous = deviceID_;
    const int64_t next = backend_->nextSampleTime();
    stopLocked();
    deviceID_ = deviceID;
    try {
        startLocked(callback_, next, false);
    } catch (const NSErrorException&) {
        deviceID_ = previous;
        try {
            startLocked(callback_, next, false);
        } catch (const NSErrorException& e) {
            os_log(kAudioLog, OSLogType::error, "The previous audio device could not restart: " + e.error().description());
        }
        throw;
    }
}

double AudioDeviceStream::sampleRate() const {
    std::lock_guard lock(mutex_);
    if (backend_) return backend_->rate;
    if (wantedRate_ > 0) return wantedRate_;
    const auto device = AudioDeviceRegistry::device(chosenDeviceLocked());
    return device ? device->sampleRate : 44100;
}

uint32_t AudioDeviceStream::channelCount() const {
    std::lock_guard lock(mutex_);
    if (backend_) return backend_->channels;
    if (wantedChannels_) return wantedChannels_;
    const bool output = direction_ == Direction::output;
    const auto device = AudioDeviceRegistry::device(chosenDeviceLocked());
    if (!device) return 2;
    const uint32_t n = output ? device->outputChannels : device->inputChannels;
    return device->isNull ? n : std::min(2u, n);
}

uint32_t AudioDeviceStream::framesPerCycle() const {
    std::lock_guard lock(mutex_);
    if (backend_) return backend_->frames;
    if (wantedFrames_) return wantedFrames_;
    return 512;
}

void AudioDeviceStream::startCapture(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    capturePath_ = path;
}

void AudioDeviceStream::stopCapture() {
    std::lock_guard lock(mutex_);
    capturePath_.clear();
}

}  // namespace platform
