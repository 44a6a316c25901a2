// The line of host time against frame that a real device's timing reports give, and the underruns
// they show. Each report (PortAudio's, once per buffer it calls back for) says on the device's own
// clock when the buffer's first frame is heard (output) or was captured (input) and what time it
// is now; only their distance (the device's latency) carries over, onto the host time at which the
// report came. The line follows the reports smoothed by a quarter, so a millisecond of jitter barely
// moves it while a latency that grows is followed; a jump of more than 20 ms restarts it. A report
// that finds the device more than 5 ms later than the line once it has settled (its buffer filled
// twice since it started or last lost time) means it played nothing of the stream for that long: a
// sound server whose stream ran dry may say so only this way.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::detail {

class DeviceClockLine {
public:
    // A timing report, in seconds on the device's clock.
    struct Report {
        double currentTime = 0;  // when the report was made
        double bufferTime = 0;   // when the buffer's first frame is heard (or was captured)
    };
    struct Cycle {
        uint64_t hostTime = 0;  // host time (ns) at which the cycle's first frame is heard or was captured
        bool underrun = false;  // a new underrun begins here (one however many cycles show it)
        bool newReport = false;  // the device woke for it (the first cycle of a buffer it asked for)
    };

    // `settleFrames`: frames after the start or an underrun before another one counts.
    DeviceClockLine(double sampleRate, int64_t settleFrames);

    // The cycle that starts at `frame` (frames done before it), called back at host time `now`
    // with `report` (none: the device gave none) and `flagged` when the device itself flagged an
    // underrun. A report equal to the previous one serves the cycles PortAudio cut its buffer into:
    // its "now" is the host time of the first of them.
    Cycle cycle(const std::optional<Report>& report, int64_t frame, uint64_t now, bool flagged);

private:
    // More than this later than the line says: the device lost time (in ns; its reports jitter
    // by a millisecond or two).
    static constexpr double kLostTime = 5e6;
    // A report this far from the line starts a new one (ns).
    static constexpr double kRestart = 20e6;

    double rate_;
    int64_t settleFrames_;
    // The host time of frame 0 on the smoothed line, the last report's time on the device's clock
    // and its host time, and the frame from which the device counts as settled.
    double origin_ = 0;
    bool hasOrigin_ = false;
    double reportTime_ = 0;
    double reportHost_ = 0;
    int64_t settledFrom_;
};

// How far a device has shown that it plays. A device that wakes for more frames some while after
// it last woke has played about as much meanwhile; one whose wakes come back to back fills its
// buffer (as every device does at its start) and has shown nothing. So the device's clock is
// vouched for up to a wake that came at the device's pace, plus that pace (the longest of its
// last few such gaps): a device that stops waking is not taken to play on past it.
class DevicePace {
public:
    explicit DevicePace(double sampleRate) : rate_(sampleRate > 0 ? sampleRate : 44100) {}
    // The device woke at host time `now` (ns) for frames from `frame` on (frames done before it).
    // Returns the host time up to which it has shown that it plays (0: not yet).
    uint64_t wake(uint64_t now, int64_t frame);

private:
    static constexpr int kGaps = 4;
    double rate_;
    bool woke_ = false;
    uint64_t lastWake_ = 0;
    int64_t lastFrame_ = 0;
    uint64_t gaps_[kGaps] = {};
    int next_ = 0;
    uint64_t until_ = 0;
};

}  // namespace platform::detail
