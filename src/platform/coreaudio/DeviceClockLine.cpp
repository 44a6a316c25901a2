#include "platform/coreaudio/DeviceClockLine.h"

#include <algorithm>
#include <cmath>

namespace platform::detail {

DeviceClockLine::DeviceClockLine(double sampleRate, int64_t settleFrames)
    : rate_(sampleRate > 0 ? sampleRate : 44100), settleFrames_(settleFrames), settledFrom_(settleFrames) {}

DeviceClockLine::Cycle DeviceClockLine::cycle(const std::optional<Report>& report, int64_t frame, uint64_t now,
                                              bool flagged) {
    double offset = 0;
    bool newReport = true;
    if (report && report->currentTime > 0) {
        newReport = report->currentTime != reportTime_;
        reportTime_ = report->currentTime;
        const double seconds = report->bufferTime - report->currentTime;
        if (std::isfinite(seconds) && std::abs(seconds) < 10.0) offset = seconds * 1e9;
    }
    if (newReport) reportHost_ = double(now);
    const double framesNs = double(frame) * 1e9 / rate_;
    const double origin = reportHost_ + offset - framesNs;
    // Later than the line: the device heard this frame later than it should have, having played
    // nothing of the stream meanwhile. Earlier is no loss (a report before the device plays).
    const bool lostTime = newReport && hasOrigin_ && origin - origin_ > kLostTime && frame >= settledFrom_;
    if (!hasOrigin_ || std::abs(origin - origin_) > kRestart) {
        origin_ = origin;
        hasOrigin_ = true;
    } else {
        origin_ += (origin - origin_) / 4.0;
    }
    Cycle cycle;
    cycle.newReport = newReport;
    cycle.hostTime = uint64_t(std::llround(origin_ + framesNs));
    // After an underrun the device fills its buffer and settles again before another counts.
    cycle.underrun = (flagged || lostTime) && frame >= settledFrom_;
    if (flagged || lostTime) settledFrom_ = frame + settleFrames_;
    return cycle;
}

uint64_t DevicePace::wake(uint64_t now, int64_t frame) {
    if (woke_ && now > lastWake_ && frame > lastFrame_) {
        const uint64_t gap = now - lastWake_;
        // What the previous wake took plays for this long: a wake half of it later or more came
        // because the device played, not because it had room to fill.
        const double took = double(frame - lastFrame_) * 1e9 / rate_;
        if (double(gap) >= took / 2) {
            gaps_[next_++ % kGaps] = gap;
            uint64_t pace = 0;
            for (const uint64_t g : gaps_) pace = std::max(pace, g);
            until_ = std::max(until_, now + pace);
        }
    }
    woke_ = true;
    lastWake_ = now;
    lastFrame_ = frame;
    return until_;
}

}  // namespace platform::detail
