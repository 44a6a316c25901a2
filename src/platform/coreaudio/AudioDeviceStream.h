// A running connection to one audio device: a thread of the device calls back once per cycle with
// deinterleaved Float32 buffers to fill (output) or to read (input). The engine drives it.
// A real device is opened, started, stopped and probed on the device thread (DeviceThread.h): the
// caller waits a bounded moment at most, so a sound server that stops answering never holds it.
#pragma once

#include "platform/coreaudio/AudioDevice.h"
#include "platform/coreaudio/CoreAudioTypes.h"
#include "platform/foundation/NSError.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

namespace detail {
class AudioDeviceBackend;
// What a stream counts, shared with the device that counts it (which may outlive the stream
// while a sound server holds it).
struct StreamCounters {
    std::atomic<uint64_t> startHostTime{0};
    std::atomic<uint64_t> overruns{0};
    std::atomic<uint64_t> underruns{0};
    // Host time up to which the device has shown that it plays (see DevicePace); 0: not yet.
    std::atomic<uint64_t> playingShownUntil{0};
};
}

class AudioDeviceStream {
public:
    enum class Direction { output, input };

    // Runs on the device's real-time thread: it must not lock, allocate or block. For an output
    // stream it fills `buffers` (one buffer per channel, `frames` floats each); for an input
    // stream `buffers` holds what was captured. `hostTime` is the host time (CLOCK_MONOTONIC ns)
    // at which the cycle's first frame is heard (output: the device's output latency included) or
    // was captured (input); `sampleTime` is the stream's frame count before this cycle.
    using IOCallback =
        std::function<void(AVAudioFrameCount frames, AudioBufferList* buffers, uint64_t hostTime, int64_t sampleTime)>;

    // Called at most once per start, on a thread of the stream's own (never the device's), when the
    // running device stops by itself: its stream ended or failed, or it stopped asking for cycles.
    // The error is an AudioDeviceFailure naming the device: stopped (with the system's cause),
    // notResponding (a real device that neither calls back nor answers whether it opens, within
    // 1.5 s), or cannotOpen (a real device whose open, still under way when start() returned,
    // failed). `stillOpens` says that a real device still opens (its stream failed, the device did
    // not: a restart() may bring it back). A device that stalls and comes back before that is no
    // failure: it goes on. The handler must not call stop() or restart() itself (they wait for
    // that thread): it hands the news on.
    using FailureHandler = std::function<void(const NSError& error, bool stillOpens)>;

    // What a null device can be made to do, for tests of failing devices: stop calling back
    // without a word (as a sound server that was killed), or end its stream (as a device removed).
    enum class NullFault { stall, end };

    explicit AudioDeviceStream(Direction direction = Direction::output);
    ~AudioDeviceStream();  // stops and joins the device thread
    AudioDeviceStream(const AudioDeviceStream&) = delete;
    AudioDeviceStream& operator=(const AudioDeviceStream&) = delete;

    Direction direction() const { return direction_; }

    // Chooses the device and the wanted rate, channel count and frames per cycle (0: the device's
    // own). Takes effect at the next start(); the null devices honour any positive request, real
    // ones fall back to their own values when they refuse.
    void open(AudioDeviceID deviceID, double sampleRate = 0, uint32_t channels = 0, uint32_t framesPerCycle = 0);

    // Opens the device and starts calling back. Throws NSErrorException (an AudioDeviceFailure:
    // could not be opened, or no output device) naming the device and the system's cause when the
    // device is unknown or cannot open (the failing device always refuses); nothing runs then.
    // A refused real device is tried once more after PortAudio has looked for devices anew (a
    // sound server restarted since it last looked). Without TAMBERLO_AUDIO_DEVICE=null, the
    // null output is never chosen for the default output: no output device is an error.
    // A real device's open that takes longer than a bounded moment goes on on the device thread:
    // start() returns, the stream counts as running (at the rate, channels and cycle it reports
    // now) and calls back once open; a failure of that open comes to the failure handler.
    void start(IOCallback callback);

    // Stops calling back at once (what the device still holds is dropped, not played); no callback
    // runs after it returns. Safe when not running. A real device that does not let go within a
    // bounded moment is silenced in the stream's own callback and let go of on the device thread.
    void stop();
    // Host time at which the last stop told the device to drop what it held: what it played up
    // to then was heard (0 before the first stop).
    uint64_t silencedHostTime() const { return silencedAt_.load(std::memory_order_acquire); }

    // Opens the running device anew with the same callback; sample times go on. Throws
    // NSErrorException when it cannot open (then the stream is stopped); as start(), an open that
    // takes longer reports its failure to the handler. Nothing when not running.
    void restart();

    // The handler for a device that stops by itself (kept across starts; empty: none).
    void setFailureHandler(FailureHandler handler);
    // Test seam: makes a running null device fail as `fault` says. Real devices ignore it.
    void injectNullFault(NullFault fault);

    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // The chosen device (the default output or input until open() chooses another).
    AudioDeviceID deviceID() const;

    // Makes another device the stream's device. While running the stream moves: it stops, opens
    // the new device with the same callback and wanted format and goes on; sample times continue.
    // Throws NSErrorException when the new device cannot open, and keeps (and restarts) the old one.
    void setDevice(AudioDeviceID deviceID);

    // The values in use while running (else those the next start would ask for).
    double sampleRate() const;
    // The rate the next start opens at, whatever the device's rate becomes meanwhile (0: the
    // device's rate at that start). A real device that does not play at it fails to open rather
    // than play at another: whoever renders for the stream has planned for that rate.
    void setStartRate(double rate);
    // The rate the chosen device plays at now: the one asked for with open(), else the device's
    // own (44.1 kHz while the system's devices are not known).
    double deviceRate() const;
    // Asks the sound server behind a real device again what its output plays (the desktop's
    // output may have been switched), without waiting: deviceRate() says so once it answered.
    void refreshDeviceRate();
    // Whether deviceRate() is the device's: the system's devices are known. Always true for the
    // null devices.
    bool deviceRateKnown() const;
    uint32_t channelCount() const;
    uint32_t framesPerCycle() const;

    // Host time at which the first frame of the first cycle since start() is heard; 0 until that
    // cycle has run (a real device calls back only once its stream has started).
    uint64_t startHostTime() const { return counters_->startHostTime.load(std::memory_order_acquire); }
    // Host time up to which the device has shown since start() that it plays what it was given:
    // its last wake that came at its pace, plus that pace. Its clock says what is heard up to
    // then and no further: a device that filled its buffer and stopped (a sound server held
    // still) played none of it. 0 until such a wake. A restart keeps it.
    uint64_t playingShownUntil() const { return counters_->playingShownUntil.load(std::memory_order_acquire); }

    // While running: seconds from a cycle's render to its first frame being heard, as the device
    // reports it (0 for the null devices, whose cycles are heard when they are due).
    double outputLatency() const;
    // The device's name while running (else the chosen device's).
    std::string deviceName() const;
    // Whether the running device is a built-in null device.
    bool isNullDevice() const;
    // Times the device ran dry (output) or lost input since the last start: a run of cycles it
    // flagged, or a jump of its clock (its line moved later: it played nothing of the stream for
    // a while) counts once.
    uint64_t underrunsSinceStart() const { return counters_->underruns.load(std::memory_order_relaxed); }

    // Number of cycles whose callback took longer than a cycle lasts (null devices; a thread that
    // woke late is not counted), or that the device reported lost (real ones).
    uint64_t overrunCount() const { return counters_->overruns.load(std::memory_order_relaxed); }

    // Writes everything a null output plays to a 32-bit float WAV file at the stream's rate and
    // channel count, from the next start() on; the file is complete once stop() returns, and
    // later starts capture no more. A device move ends the capture. Real devices ignore it.
    void startCapture(const std::filesystem::path& path);
    // Cancels a capture asked for but not yet started.
    void stopCapture();

private:
    // One start of the device: its backend once open, or the open under way on the device thread.
    struct Run;
    struct HandlerSlot;
    // Starts a run (opened here for the null devices, posted to the device thread for real ones).
    std::shared_ptr<Run> beginLocked(IOCallback callback, int64_t firstSampleTime, bool capture);
    // Waits a bounded moment for a posted open; rethrows its failure when it failed in that time.
    void awaitOpen(const std::shared_ptr<Run>& run);
    // Silences and lets go of the current run.
    void endLocked();
    // The device chosen with open() or setDevice(), else the default one of the direction.
    AudioDeviceID chosenDeviceLocked() const;
    std::shared_ptr<detail::AudioDeviceBackend> backendLocked() const;
    double sampleRateLocked() const;
    double deviceRateLocked() const;
    uint32_t channelCountLocked() const;
    uint32_t framesPerCycleLocked() const;
    // The watchdog of a run: it notices a stream that ended or cycles that stopped. It shares
    // nothing but the run and the handler with the stream, so a stop need not wait for it.
    static void watch(std::shared_ptr<Run> run, std::shared_ptr<HandlerSlot> handler);

    const Direction direction_;
    mutable std::mutex mutex_;
    AudioDeviceID deviceID_;
    double wantedRate_ = 0;
    double startRate_ = 0;
    uint32_t wantedChannels_ = 0;
    uint32_t wantedFrames_ = 0;
    IOCallback callback_;
    std::filesystem::path capturePath_;
    std::shared_ptr<Run> run_;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> silencedAt_{0};
    std::shared_ptr<detail::StreamCounters> counters_ = std::make_shared<detail::StreamCounters>();
    // The failure handler, shared with the runs' watchdogs.
    struct HandlerSlot {
        std::mutex mutex;
        FailureHandler handler;
    };
    const std::shared_ptr<HandlerSlot> handler_ = std::make_shared<HandlerSlot>();
};

}  // namespace platform
