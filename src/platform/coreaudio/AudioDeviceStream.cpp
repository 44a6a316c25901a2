#include "platform/coreaudio/AudioDeviceStream.h"

#include "platform/coreaudio/AudioDeviceFailure.h"
#include "platform/coreaudio/AudioDeviceRegistry.h"
#include "platform/coreaudio/DeviceClockLine.h"
#include "platform/coreaudio/DeviceThread.h"
#include "platform/coreaudio/PortAudioHost.h"
#include "platform/foundation/HostTime.h"
#include "platform/foundation/OSLog.h"

#include <pa_linux_alsa.h>
#include <portaudio.h>
#include <sndfile.h>

#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <optional>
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

// Lets a stop silence a device whose stream is still running: once closed, the stream's callback
// fills silence and calls no one; close() returns when no callback of ours runs any more.
struct CallbackGate {
    std::atomic<bool> closed{false};
    std::atomic<bool> inside{false};

    bool enter() {
        inside.store(true, std::memory_order_seq_cst);
        if (!closed.load(std::memory_order_seq_cst)) return true;
        inside.store(false, std::memory_order_release);
        return false;
    }
    void leave() { inside.store(false, std::memory_order_release); }
    void close() {
        closed.store(true, std::memory_order_seq_cst);
        // A callback under way renders one cycle at most; it takes no lock and does not block.
        while (inside.load(std::memory_order_seq_cst)) std::this_thread::yield();
    }
};

class detail::AudioDeviceBackend {
public:
    virtual ~AudioDeviceBackend() = default;
    virtual bool isNull() const { return false; }
    // Stops calling back; returns once no callback runs any more.
    virtual void halt() = 0;
    // The sample time the next cycle would have had.
    virtual int64_t nextSampleTime() const = 0;
    // Whether the device itself still opens (only a real device is asked).
    virtual bool stillOpens() const { return false; }
    // Why the device stopped, in the system's words, once the watchdog found it stopped.
    virtual std::string stoppedCause(bool ended, double silentSeconds) const {
        return ended ? AudioDeviceFailure::causeText(AudioDeviceFailure::Cause::streamEnded)
                     : AudioDeviceFailure::causeText(AudioDeviceFailure::Cause::notAsking, std::lround(silentSeconds * 1000));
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
                std::shared_ptr<detail::StreamCounters> counters)
        : direction_(direction), callback_(std::move(callback)), firstSampleTime_(firstSampleTime),
          buffers_(channelCount, frameCount), counters_(std::move(counters)), pace_(sampleRate) {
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

    ~NullBackend() override { halt(); }

    bool isNull() const override { return true; }

    void halt() override {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) haltedAt.store(mach_absolute_time(), std::memory_order_release);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        // The capture is complete once halted, whoever still holds the backend.
        if (capture_) {
            sf_close(capture_);
            capture_ = nullptr;
        }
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
            if (cycle == 0) counters_->startHostTime.store(heard, std::memory_order_release);
            if (const uint64_t until = pace_.wake(began, cycle * int64_t(frames)))
                counters_->playingShownUntil.store(until, std::memory_order_release);
            callback_(frames, list, heard, firstSampleTime_ + cycle * int64_t(frames));
            const uint64_t cost = mach_absolute_time() - began;
            cycles_.store(cycle + 1, std::memory_order_release);
            cycles.store(uint64_t(cycle + 1), std::memory_order_release);
            // An overrun is a callback that needs longer than its cycle. A thread that woke late
            // (the machine's scheduling) is not one: the cycles after it run at once until the
            // clock is caught up, as a device's buffer would absorb it.
            if (cost > dueTime(cycle + 1) - due) counters_->overruns.fetch_add(1, std::memory_order_relaxed);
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
    std::shared_ptr<detail::StreamCounters> counters_;
    detail::DevicePace pace_;  // device thread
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

// A real device through PortAudio, deinterleaved Float32. Made, halted and destroyed on the
// device thread; its callback renders in the stream's cycles.
class PortAudioBackend final : public detail::AudioDeviceBackend {
public:
    // Desktop audio players ask a sound server for a buffer of a few tenths of a second rather than
    // its lowest: a busy desktop starves the server's and its client library's ordinary threads,
    // which no real-time callback thread helps. It costs no accuracy (the clock says when each
    // frame is heard) and no reaction to a stop (it drops the buffer); edits are heard that late.
    static constexpr double kSuggestedLatency = 0.25;

    PortAudioBackend(const AudioDevice& device, AudioDeviceStream::Direction direction, double wantedRate,
                     uint32_t wantedChannels, uint32_t wantedFrames, AudioDeviceStream::IOCallback callback,
                     int64_t firstSampleTime, std::shared_ptr<detail::StreamCounters> counters,
                     std::shared_ptr<CallbackGate> gate)
        : direction_(direction), callback_(std::move(callback)), firstSampleTime_(firstSampleTime),
          counters_(std::move(counters)), gate_(std::move(gate)) {
        name = device.name;
        const int index = detail::PortAudioHost::indexOf(device.deviceID);
        const PaDeviceInfo* info = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
        if (!info)
            throw NSErrorException(AudioDeviceFailure{AudioDeviceFailure::Kind::cannotOpen, device.name,
                                                      AudioDeviceFailure::causeText(AudioDeviceFailure::Cause::noLongerListed)}
                                       .error());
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
        // Exactly the rate asked for: the engine has planned its render for it, and a stream at any
        // other would play everything at the wrong speed.
        rate = wantedRate > 0 ? wantedRate : device.sampleRate;
        if (Pa_IsFormatSupported(in, out, rate) != paFormatIsSupported) {
            // A device that does not open at all any more (its sound server gone since the list
            // was found) is refused for that, not for its rate.
            std::string cause = detail::PortAudioHost::probeCause(detail::PortAudioHost::alsaName(device.name), output);
            if (cause.empty()) cause = AudioDeviceFailure::causeText(AudioDeviceFailure::Cause::rateRefused, std::lround(rate));
            throw NSErrorException(AudioDeviceFailure{AudioDeviceFailure::Kind::cannotOpen, device.name, cause}.error());
        }
        // A sound server is called back for about a quarter of its buffer at a time, as desktop
        // players write to it (aplay's default): short periods make its client library wake its
        // server far more often, and PipeWire's service then drops audio where longer periods play
        // cleanly. PortAudio's ALSA host makes its own periods from it (at 0.25 s, two callbacks to
        // a period, three periods to the buffer). The engine still renders in its own cycles,
        // several to a callback.
        periodFrames_ = frames;
        if (output && detail::PortAudioHost::isSoundServer(device.name) && frames > 0)
            periodFrames_ = frames * std::max<uint32_t>(1, uint32_t(params.suggestedLatency * rate / 4 / frames));
        buffers_ = std::make_unique<ChannelBuffers>(channels, frames);
        cycleData_.assign(channels, nullptr);
        clock_.emplace(rate, int64_t(std::ceil(2 * params.suggestedLatency * rate)));
        pace_.emplace(rate);

        const RealtimeSection realtime;
        PaError error = Pa_OpenStream(&stream_, in, out, rate, periodFrames_, paNoFlag, &PortAudioBackend::paCallback, this);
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

    // Frames PortAudio asks for at a time (its host's period, which it does not tell, may be longer).
    uint32_t periodFrames() const { return periodFrames_; }

    // Why the device does not open now, in the system's words (empty: it opens). Blocks while a
    // sound server does not answer: the device thread asks, on real-time scheduling so that a
    // busy machine does not make a server that answers look like one that does not.
    std::string probe() const {
        const RealtimeSection realtime;
        return detail::PortAudioHost::probeCause(detail::PortAudioHost::alsaName(name),
                                                 direction_ == AudioDeviceStream::Direction::output);
    }

private:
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

    static int paCallback(const void* input, void* output, unsigned long frameCount,
                          const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags, void* user) {
        auto* self = static_cast<PortAudioBackend*>(user);
        const bool isOutput = self->direction_ == AudioDeviceStream::Direction::output;
        float* const* channelsData = static_cast<float* const*>(isOutput ? output : const_cast<void*>(input));
        if (isOutput)
            for (uint32_t c = 0; c < self->channels; ++c) std::memset(channelsData[c], 0, sizeof(float) * frameCount);
        // A stopped stream whose device has not let go yet plays silence and calls no one.
        if (!self->gate_->enter()) return paContinue;
        const int64_t done = self->framesDone_.load(std::memory_order_relaxed);
        std::optional<detail::DeviceClockLine::Report> report;
        if (timeInfo)
            report = detail::DeviceClockLine::Report{
                timeInfo->currentTime, isOutput ? timeInfo->outputBufferDacTime : timeInfo->inputBufferAdcTime};
        const bool flagged = flags & (paOutputUnderflow | paInputOverflow);
        const uint64_t now = mach_absolute_time();
        const auto cycle = self->clock_->cycle(report, done, now, flagged);
        if (cycle.newReport)
            if (const uint64_t until = self->pace_->wake(now, done))
                self->counters_->playingShownUntil.store(until, std::memory_order_release);
        if (done == 0) self->counters_->startHostTime.store(cycle.hostTime, std::memory_order_release);
        if (flagged) self->counters_->overruns.fetch_add(1, std::memory_order_relaxed);
        if (cycle.underrun) self->counters_->underruns.fetch_add(1, std::memory_order_relaxed);
        // The period in the engine's cycles, each with the host time of its first frame.
        for (unsigned long at = 0; at < frameCount;) {
            const auto n = AVAudioFrameCount(std::min<unsigned long>(frameCount - at, self->frames ? self->frames : frameCount));
            for (uint32_t c = 0; c < self->channels; ++c) self->cycleData_[c] = channelsData[c] + at;
            AudioBufferList* list = self->buffers_->prepare(self->cycleData_.data());
            for (uint32_t c = 0; c < list->mNumberBuffers; ++c) list->mBuffers[c].mDataByteSize = uint32_t(sizeof(float) * n);
            const uint64_t hostTime = cycle.hostTime + uint64_t(std::llround(double(at) * 1e9 / self->rate));
            self->callback_(n, list, hostTime, self->firstSampleTime_ + done + int64_t(at));
            at += n;
        }
        self->framesDone_.store(done + int64_t(frameCount), std::memory_order_release);
        self->cycles.fetch_add(1, std::memory_order_release);
        self->gate_->leave();
        return paContinue;
    }

    AudioDeviceStream::Direction direction_;
    AudioDeviceStream::IOCallback callback_;
    int64_t firstSampleTime_;
    std::shared_ptr<detail::StreamCounters> counters_;
    std::shared_ptr<CallbackGate> gate_;
    std::unique_ptr<ChannelBuffers> buffers_;
    std::vector<float*> cycleData_;  // callback thread: a cycle's place in the period
    uint32_t periodFrames_ = 0;
    std::atomic<int64_t> framesDone_{0};
    std::atomic<bool> halting_{false};
    std::optional<detail::DeviceClockLine> clock_;  // callback thread
    std::optional<detail::DevicePace> pace_;        // callback thread
    PaStream* stream_ = nullptr;
};

// How long a real device may neither call back nor answer before it counts as not responding,
// and how long it may stay quiet while its server answers before its stream is taken for broken.
constexpr auto kProbeAfterSilence = std::chrono::milliseconds(600);
constexpr auto kProbeWait = std::chrono::milliseconds(900);
constexpr auto kNoAnswer = std::chrono::milliseconds(1500);
constexpr auto kOpenNoAnswer = std::chrono::milliseconds(1500);
constexpr auto kBrokenAfterSilence = std::chrono::seconds(4);

// How long a start waits for a real device to open before it goes on (a failure that comes later
// reaches the failure handler). A stop waits DeviceThread::kBoundedWait for the device to let go,
// so that it knows when the sound stopped.
constexpr auto kOpenWait = std::chrono::milliseconds(5);

// What a start of a real device asks the device thread for.
struct OpenRequest {
    AudioDeviceStream::Direction direction;
    AudioDeviceID deviceID;  // kAudioObjectUnknown: the default device of the direction
    double rate;
    uint32_t channels;
    uint32_t frames;
    std::filesystem::path capture;
};

AudioDeviceID defaultDevice(AudioDeviceStream::Direction direction) {
    return direction == AudioDeviceStream::Direction::output ? AudioDeviceRegistry::defaultOutputDevice()
                                                             : AudioDeviceRegistry::defaultInputDevice();
}

std::shared_ptr<detail::AudioDeviceBackend> openBackend(const OpenRequest& request, const AudioDevice& device,
                                                        const AudioDeviceStream::IOCallback& callback,
                                                        int64_t firstSampleTime,
                                                        const std::shared_ptr<detail::StreamCounters>& counters,
                                                        const std::shared_ptr<CallbackGate>& gate) {
    const bool output = request.direction == AudioDeviceStream::Direction::output;
    if (device.isNull) {
        auto backend = std::make_shared<NullBackend>(
            request.direction, request.rate > 0 ? request.rate : device.sampleRate,
            request.channels ? request.channels : (output ? device.outputChannels : device.inputChannels),
            request.frames ? request.frames : device.bufferFrames, callback, firstSampleTime, request.capture, counters);
        backend->name = device.name;
        return backend;
    }
    return std::make_shared<PortAudioBackend>(device, request.direction, request.rate, request.channels, request.frames,
                                              callback, firstSampleTime, counters, gate);
}

// Finds the device a start asks for and opens it; throws NSErrorException when it cannot. Real
// devices on the device thread only.
std::shared_ptr<detail::AudioDeviceBackend> openDevice(const OpenRequest& request,
                                                       const AudioDeviceStream::IOCallback& callback,
                                                       int64_t firstSampleTime,
                                                       const std::shared_ptr<detail::StreamCounters>& counters,
                                                       const std::shared_ptr<CallbackGate>& gate) {
    // A setting that names no device is refused, not passed over for another device.
    if (const auto setting = AudioDeviceRegistry::settingNamingNoDevice())
        throw NSErrorException(AudioDeviceFailure{AudioDeviceFailure::Kind::unknownSetting, *setting, ""}.error());
    const bool output = request.direction == AudioDeviceStream::Direction::output;
    auto chosen = [&] { return request.deviceID != kAudioObjectUnknown ? request.deviceID : defaultDevice(request.direction); };
    auto usable = [&](const std::optional<AudioDevice>& d) {
        return d && (output ? d->outputChannels : d->inputChannels) > 0;
    };
    AudioDeviceID id = chosen();
    std::optional<AudioDevice> device = AudioDeviceRegistry::device(id);
    // A sound server that was down when PortAudio looked for devices, or restarted since, is
    // found only by looking again.
    if (!usable(device) && (id == kAudioObjectUnknown || id >= kAudioDeviceFirstReal) &&
        !AudioDeviceRegistry::nullDevicesForced() && detail::PortAudioHost::reinitialize()) {
        id = chosen();
        device = AudioDeviceRegistry::device(id);
    }
    if (id == kAudioObjectUnknown && output) {
        // No card and no server: ALSA finds no device node to open.
        int error = 0;
        std::string cause = detail::PortAudioHost::probeCause("default", true, &error);
        if (error == 0 || error == -ENOENT) cause = AudioDeviceFailure::causeText(AudioDeviceFailure::Cause::noneFound);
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
    try {
        return openBackend(request, *device, callback, firstSampleTime, counters, gate);
    } catch (const NSErrorException&) {
        // Once more after PortAudio looked for devices anew: the device may be back under
        // another index (a restarted sound server). The default device is found again by name.
        if (device->isNull || AudioDeviceRegistry::nullDevicesForced() || !detail::PortAudioHost::reinitialize()) throw;
        const std::string name = device->name;
        std::optional<AudioDevice> again;
        for (auto& d : AudioDeviceRegistry::devices())
            if (!d.isNull && d.name == name) again = d;
        if (request.deviceID == kAudioObjectUnknown) again = AudioDeviceRegistry::device(chosen());
        if (!again || again->isNull) throw;
        return openBackend(request, *again, callback, firstSampleTime, counters, gate);
    }
}

// The opened real device's set-up, in the log (the null devices of the tests stay quiet).
void logOpened(const detail::AudioDeviceBackend& backend) {
    const auto* real = dynamic_cast<const PortAudioBackend*>(&backend);
    if (!real) return;
    std::string text = "The audio device \u201c" + backend.name + "\u201d opened: " + std::to_string(backend.frames) +
                       "-frame cycles, " + std::to_string(real->periodFrames()) + " frames to a callback, at " +
                       std::to_string(int(std::lround(backend.rate))) + " Hz, heard " +
                       std::to_string(int(std::lround(backend.latency * 1000))) + " ms after they render";
    if (detail::PortAudioHost::isSoundServer(backend.name) && detail::PortAudioHost::serverIsPipeWire())
        text += "; PipeWire's service drops what comes late without a word, and its clock does not show every "
                "drop and at times moves without one, so the underruns counted are those its clock shows, not "
                "the dropouts heard (some dropouts cannot be seen)";
    os_log(kAudioLog, OSLogType::info, text);
}

}  // namespace

struct AudioDeviceStream::Run {
    std::shared_ptr<CallbackGate> gate = std::make_shared<CallbackGate>();
    int64_t firstSampleTime = 0;
    // What the stream reports while the open is under way (the values it asked for).
    double rate = 0;
    uint32_t channels = 0;
    uint32_t frames = 0;
    std::string name;
    std::chrono::steady_clock::time_point posted;
    std::shared_ptr<detail::DeviceThread::Call> openCall;

    std::mutex mutex;
    std::shared_ptr<detail::AudioDeviceBackend> backend;  // once open
    std::exception_ptr openFailure;                        // the open failed
    bool opening = false;
    bool cancelled = false;  // stopped: an open that ends after it lets go of the device at once
    bool failureTold = false;

    // Tells the run's watchdog to end.
    std::mutex watchMutex;
    std::condition_variable watchWake;
    bool watchStop = false;

    // True for the one who reports the open's failure (start() or the watchdog).
    bool claimFailure() {
        std::lock_guard lock(mutex);
        if (failureTold) return false;
        failureTold = true;
        return true;
    }
};

AudioDeviceStream::AudioDeviceStream(Direction direction) : direction_(direction), deviceID_(kAudioObjectUnknown) {
    // PortAudio's set-up looks for every device, which can take a while: it starts now, on the
    // device thread, so that a first play finds it done.
    if (!AudioDeviceRegistry::nullDevicesForced()) detail::PortAudioHost::prepare();
}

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
    return defaultDevice(direction_);
}

std::shared_ptr<detail::AudioDeviceBackend> AudioDeviceStream::backendLocked() const {
    if (!run_) return nullptr;
    std::lock_guard lock(run_->mutex);
    return run_->backend;
}

void AudioDeviceStream::start(IOCallback callback) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        if (run_) return;  // already running
        counters_->underruns.store(0, std::memory_order_relaxed);
        counters_->playingShownUntil.store(0, std::memory_order_release);
        run = beginLocked(std::move(callback), 0, true);
    }
    awaitOpen(run);
}

void AudioDeviceStream::restart() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        if (!run_) return;
        const auto backend = backendLocked();
        const std::shared_ptr<Run> old = run_;
        endLocked();
        // Read once the old device calls no one any more.
        const int64_t next = backend ? backend->nextSampleTime() : old->firstSampleTime;
        run = beginLocked(callback_, next, false);
    }
    awaitOpen(run);
}

std::shared_ptr<AudioDeviceStream::Run> AudioDeviceStream::beginLocked(IOCallback callback, int64_t firstSampleTime,
                                                                      bool capture) {
    if (!callback) throw NSErrorException(deviceError(kAudio_ParamError, "No render callback to start with."));
    counters_->startHostTime.store(0, std::memory_order_release);
    const AudioDeviceID id = chosenDeviceLocked();
    // The rate the stream is planned for now is the one the device is opened at.
    OpenRequest request{direction_, deviceID_, sampleRateLocked(), wantedChannels_, wantedFrames_,
                        capture ? capturePath_ : std::filesystem::path()};
    auto run = std::make_shared<Run>();
    run->firstSampleTime = firstSampleTime;
    const bool immediate = AudioDeviceRegistry::nullDevicesForced() || id == kAudioDeviceNullOutput ||
                           id == kAudioDeviceNullInput || id == kAudioDeviceFailing;
    if (immediate) {
        // The null devices open at once, here: nothing of theirs can block.
        run->backend = openDevice(request, callback, firstSampleTime, counters_, run->gate);
    } else {
        run->rate = request.rate;
        run->channels = channelCountLocked();
        run->frames = framesPerCycleLocked();
        const auto device = id != kAudioObjectUnknown ? AudioDeviceRegistry::device(id) : std::nullopt;
        run->name = device ? device->name : std::string("default");
        run->opening = true;
        run->posted = std::chrono::steady_clock::now();
        run->openCall = detail::DeviceThread::post([run, request, callback, firstSampleTime, counters = counters_] {
            std::shared_ptr<detail::AudioDeviceBackend> backend;
            try {
                backend = openDevice(request, callback, firstSampleTime, counters, run->gate);
            } catch (...) {
                std::lock_guard lock(run->mutex);
                run->opening = false;
                run->openFailure = std::current_exception();
                return;
            }
            logOpened(*backend);
            std::unique_lock lock(run->mutex);
            run->opening = false;
            if (run->cancelled) {
                // Stopped while it opened: its callbacks were silent; let it go now.
                lock.unlock();
                backend->halt();
                return;
            }
            run->backend = std::move(backend);
        });
    }
    callback_ = std::move(callback);
    run_ = run;
    running_.store(true, std::memory_order_release);
    std::thread([run, handler = handler_] { watch(run, handler); }).detach();
    return run;
}

void AudioDeviceStream::awaitOpen(const std::shared_ptr<Run>& run) {
    if (!run->openCall || !run->openCall->waitFor(kOpenWait)) return;
    std::exception_ptr failure;
    {
        std::lock_guard lock(run->mutex);
        failure = run->openFailure;
    }
    if (!failure || !run->claimFailure()) return;
    {
        std::lock_guard lock(mutex_);
        if (run_ == run) endLocked();
    }
    std::rethrow_exception(failure);
}

void AudioDeviceStream::watch(std::shared_ptr<Run> run, std::shared_ptr<HandlerSlot> handlerSlot) {
    // The device is taken for stopped when its stream ended, or when no cycle came for a while
    // that this thread itself was awake to see: a machine too busy to run either thread is not
    // a device that stopped. A real device that went quiet is asked (on the device thread)
    // whether it still opens: a sound server that does not answer that either does not respond;
    // one that answers has a stream that merely stalls, which goes on when it comes back.
    using namespace std::chrono;
    constexpr auto kTick = milliseconds(100);
    uint64_t seen = 0;
    bool watched = false;
    auto since = steady_clock::now();
    int ticks = 0;
    std::shared_ptr<detail::DeviceThread::Call> probe;
    auto probed = std::make_shared<std::string>();
    steady_clock::time_point probePosted;
    std::unique_lock lock(run->watchMutex);
    while (!run->watchWake.wait_for(lock, kTick, [&run] { return run->watchStop; })) {
        const auto now = steady_clock::now();
        std::shared_ptr<detail::AudioDeviceBackend> backend;
        std::exception_ptr openFailure;
        bool opening = false;
        {
            std::lock_guard runLock(run->mutex);
            backend = run->backend;
            openFailure = run->openFailure;
            opening = run->opening;
        }
        std::optional<NSError> error;
        bool stillOpens = false;
        if (openFailure) {
            if (!run->claimFailure()) continue;  // start() threw it
            try {
                std::rethrow_exception(openFailure);
            } catch (const NSErrorException& e) {
                error = e.error();
            } catch (const std::exception& e) {
                error = AudioDeviceFailure{AudioDeviceFailure::Kind::cannotOpen, run->name, e.what()}.error();
            }
        } else if (opening || !backend) {
            if (now - run->posted < kOpenNoAnswer) continue;
            error = AudioDeviceFailure{AudioDeviceFailure::Kind::notResponding, run->name, ""}.error();
        } else {
            const uint64_t cycles = backend->cycles.load(std::memory_order_acquire);
            const bool ended = backend->ended.load(std::memory_order_acquire);
            // Its silence counts from when it was open.
            if (!watched) {
                watched = true;
                since = now;
            }
            if (cycles != seen) {
                seen = cycles;
                since = now;
                ticks = 0;
                probe.reset();
            }
            ++ticks;
            const duration<double> silent = now - since;
            // Quiet for `d` while this thread was awake to see most of it.
            const auto quietFor = [&](duration<double> d) { return silent > d && ticks * kTick > d * 0.8; };
            if (backend->isNull()) {
                const double cycleSeconds = backend->rate > 0 ? backend->frames / backend->rate : 0.05;
                const auto silence = duration<double>(std::max(1.5, 8 * cycleSeconds + 2 * backend->latency));
                if (!ended && !quietFor(silence)) continue;
                error = AudioDeviceFailure{AudioDeviceFailure::Kind::stopped, backend->name,
                                           backend->stoppedCause(ended, silent.count())}
                            .error();
            } else {
                if (!ended && !quietFor(kProbeAfterSilence)) continue;
                if (!probe) {
                    auto* real = static_cast<PortAudioBackend*>(backend.get());
                    probe = detail::DeviceThread::post([backend, real, probed] { *probed = real->probe(); });
                    probePosted = now;
                    continue;
                }
                if (!probe->done()) {
                    if (now - probePosted < kProbeWait || !(ended || silent > kNoAnswer)) continue;
                    error = AudioDeviceFailure{AudioDeviceFailure::Kind::notResponding, backend->name, ""}.error();
                } else if (!probed->empty()) {
                    error = AudioDeviceFailure{AudioDeviceFailure::Kind::stopped, backend->name, *probed}.error();
                } else if (ended || quietFor(kBrokenAfterSilence)) {
                    stillOpens = true;
                    error = AudioDeviceFailure{AudioDeviceFailure::Kind::stopped, backend->name,
                                               backend->stoppedCause(ended, silent.count())}
                                .error();
                } else {
                    continue;  // its server answers: the stream stalls, and may well come back
                }
            }
        }
        lock.unlock();
        os_log(kAudioLog, OSLogType::error,
               error->localizedDescription + (stillOpens ? " (the device itself still opens)" : ""));
        FailureHandler handler;
        {
            std::lock_guard handlerLock(handlerSlot->mutex);
            handler = handlerSlot->handler;
        }
        lock.lock();
        // Not once the run was stopped: its owner has moved on.
        if (!run->watchStop && handler) {
            lock.unlock();
            handler(*error, stillOpens);
        }
        return;
    }
}

void AudioDeviceStream::stop() {
    std::lock_guard lock(mutex_);
    endLocked();
    capturePath_.clear();
}

void AudioDeviceStream::endLocked() {
    const std::shared_ptr<Run> run = std::move(run_);
    if (!run) return;
    {
        std::lock_guard watchLock(run->watchMutex);
        run->watchStop = true;
    }
    run->watchWake.notify_all();
    // The device is silenced first: the watchdog may take a while to wake on a busy machine.
    run->gate->close();
    const uint64_t silenced = mach_absolute_time();
    std::shared_ptr<detail::AudioDeviceBackend> backend;
    {
        std::lock_guard runLock(run->mutex);
        run->cancelled = true;
        backend = run->backend;
        run->backend.reset();
    }
    uint64_t silencedAt = silenced;
    if (backend && backend->isNull()) {
        backend->halt();
        silencedAt = backend->haltedAt.load(std::memory_order_acquire);
    } else if (backend) {
        // The device drops what it holds on the device thread; when it does so at once, that is
        // when the sound stopped. A sound server that does not answer holds that thread, not this.
        const auto halt = detail::DeviceThread::post([backend]() mutable {
            backend->halt();
            backend.reset();
        });
        if (halt->waitFor(detail::DeviceThread::kBoundedWait)) silencedAt = std::max(silenced, backend->haltedAt.load());
    }
    silencedAt_.store(silencedAt, std::memory_order_release);
    running_.store(false, std::memory_order_release);
}

void AudioDeviceStream::setFailureHandler(FailureHandler handler) {
    std::lock_guard lock(handler_->mutex);
    handler_->handler = std::move(handler);
}

void AudioDeviceStream::injectNullFault(NullFault fault) {
    std::lock_guard lock(mutex_);
    if (const auto backend = backendLocked()) backend->injectFault(fault);
}

double AudioDeviceStream::outputLatency() const {
    std::lock_guard lock(mutex_);
    const auto backend = backendLocked();
    return backend ? backend->latency : 0;
}

bool AudioDeviceStream::isNullDevice() const {
    std::lock_guard lock(mutex_);
    const auto backend = backendLocked();
    return backend && backend->isNull();
}

std::string AudioDeviceStream::deviceName() const {
    std::lock_guard lock(mutex_);
    if (const auto backend = backendLocked()) return backend->name;
    if (run_) return run_->name;
    const auto device = AudioDeviceRegistry::device(chosenDeviceLocked());
    return device ? device->name : std::string();
}

void AudioDeviceStream::setDevice(AudioDeviceID deviceID) {
    std::shared_ptr<Run> run;
    AudioDeviceID previous;
    int64_t next = 0;
    {
        std::lock_guard lock(mutex_);
        if (!AudioDeviceRegistry::device(deviceID))
            throw NSErrorException(deviceError(kAudioHardwareBadDeviceError, "No audio device with ID " + std::to_string(deviceID) + "."));
        if (!run_) {
            deviceID_ = deviceID;
            return;
        }
        previous = deviceID_;
        const auto backend = backendLocked();
        const std::shared_ptr<Run> old = run_;
        endLocked();
        next = backend ? backend->nextSampleTime() : old->firstSampleTime;
        deviceID_ = deviceID;
        try {
            run = beginLocked(callback_, next, false);
        } catch (const NSErrorException&) {
            deviceID_ = previous;
            try {
                beginLocked(callback_, next, false);
            } catch (const NSErrorException& e) {
                os_log(kAudioLog, OSLogType::error, "The previous audio device could not restart: " + e.error().description());
            }
            throw;
        }
    }
    try {
        awaitOpen(run);
    } catch (const NSErrorException&) {
        std::shared_ptr<Run> back;
        {
            std::lock_guard lock(mutex_);
            deviceID_ = previous;
            if (!run_) {
                try {
                    back = beginLocked(callback_, next, false);
                } catch (const NSErrorException& e) {
                    os_log(kAudioLog, OSLogType::error, "The previous audio device could not restart: " + e.error().description());
                }
            }
        }
        if (back) {
            try {
                awaitOpen(back);
            } catch (const NSErrorException& e) {
                os_log(kAudioLog, OSLogType::error, "The previous audio device could not restart: " + e.error().description());
            }
        }
        throw;
    }
}

double AudioDeviceStream::sampleRate() const {
    std::lock_guard lock(mutex_);
    return sampleRateLocked();
}

double AudioDeviceStream::sampleRateLocked() const {
    if (const auto backend = backendLocked()) return backend->rate;
    if (run_) return run_->rate;
    if (startRate_ > 0) return startRate_;
    return deviceRateLocked();
}

double AudioDeviceStream::deviceRateLocked() const {
    if (wantedRate_ > 0) return wantedRate_;
    const auto device = AudioDeviceRegistry::device(chosenDeviceLocked());
    return device ? device->sampleRate : 44100;
}

double AudioDeviceStream::deviceRate() const {
    std::lock_guard lock(mutex_);
    return deviceRateLocked();
}

void AudioDeviceStream::setStartRate(double rate) {
    std::lock_guard lock(mutex_);
    startRate_ = rate > 0 && std::isfinite(rate) ? rate : 0;
}

void AudioDeviceStream::refreshDeviceRate() {
    if (!AudioDeviceRegistry::nullDevicesForced()) detail::PortAudioHost::refreshServerFormats();
}

bool AudioDeviceStream::deviceRateKnown() const {
    if (AudioDeviceRegistry::nullDevicesForced()) return true;
    std::lock_guard lock(mutex_);
    if (wantedRate_ > 0) return true;
    const AudioDeviceID id = chosenDeviceLocked();
    if (id == kAudioDeviceNullOutput || id == kAudioDeviceNullInput || id == kAudioDeviceFailing) return true;
    return AudioDeviceRegistry::devicesKnown(std::chrono::steady_clock::duration::zero());
}

uint32_t AudioDeviceStream::channelCount() const {
    std::lock_guard lock(mutex_);
    return channelCountLocked();
}

uint32_t AudioDeviceStream::channelCountLocked() const {
    if (const auto backend = backendLocked()) return backend->channels;
    if (run_) return run_->channels;
    if (wantedChannels_) return wantedChannels_;
    const bool output = direction_ == Direction::output;
    const auto device = AudioDeviceRegistry::device(chosenDeviceLocked());
    if (!device) return 2;
    const uint32_t n = output ? device->outputChannels : device->inputChannels;
    return device->isNull ? n : std::min(2u, n);
}

uint32_t AudioDeviceStream::framesPerCycle() const {
    std::lock_guard lock(mutex_);
    return framesPerCycleLocked();
}

uint32_t AudioDeviceStream::framesPerCycleLocked() const {
    if (const auto backend = backendLocked()) return backend->frames;
    if (run_) return run_->frames;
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
