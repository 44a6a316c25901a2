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

}  // namespace platform::detail
