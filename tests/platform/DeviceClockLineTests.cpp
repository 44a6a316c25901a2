// The device stream's clock fed with synthetic timing reports, as PortAudio gives them for a
// sound server's stream: 512-frame cycles at 44.1 kHz heard 0.25 s after they render, on a device
// clock 1,000 s off the host's. Jitter, a callback that comes late and a report that finds the
// device earlier are no underrun; a device that played nothing for 30 ms once settled is one, and
// the line follows it.
#include "platform/coreaudio/DeviceClockLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using platform::detail::DeviceClockLine;

namespace {

constexpr double kRate = 44100;
constexpr int64_t kCycle = 512;
constexpr double kLatency = 0.25;
constexpr int64_t kSettle = int64_t(2 * kLatency * kRate);  // as the device stream settles
constexpr double kHostStart = 5.0;                           // host seconds at the first callback
constexpr double kDeviceOffset = 1000.0;                     // device clock minus host clock
constexpr int kCycles = 200;

// What happens at one cycle, from that cycle on for shifts.
struct Event {
    int cycle;
    double shift = 0;     // the device hears every frame this much later from here on (s)
    double late = 0;      // this callback alone comes this much late, the device unchanged (s)
    bool flagged = false;  // the device flags an underflow on this callback
};

struct Case {
    std::string name;
    std::vector<Event> events;
    double jitter;        // the device's report of when a frame is heard, ± this (s)
    uint64_t underruns;   // counted
};

struct Fed {
    uint64_t underruns = 0;
    std::vector<double> errors;  // per cycle: the line's host time minus the true one (s)
};

Fed feed(const Case& c) {
    DeviceClockLine line(kRate, kSettle);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-c.jitter, c.jitter);
    Fed fed;
    double shift = 0;
    for (int k = 0; k < kCycles; ++k) {
        const int64_t frame = k * kCycle;
        double late = 0;
        bool flagged = false;
        for (const Event& e : c.events)
            if (e.cycle == k) {
                shift += e.shift;
                late += e.late;
                flagged = flagged || e.flagged;
            }
        const double called = kHostStart + double(frame) / kRate + late;
        const double heard = kHostStart + double(frame) / kRate + kLatency + shift;
        const DeviceClockLine::Report report{called + kDeviceOffset, heard + kDeviceOffset + noise(random)};
        const auto cycle = line.cycle(report, frame, uint64_t(std::llround(called * 1e9)), flagged);
        fed.underruns += cycle.underrun;
        fed.errors.push_back(double(cycle.hostTime) / 1e9 - heard);
    }
    return fed;
}

TEST(DeviceClockLine, CountsTheTimeADeviceLostAndNothingElse) {
    const std::vector<Case> cases = {
        {"jitter of a millisecond", {}, 0.001, 0},
        {"the device heard 30 ms later from cycle 100", {{100, 0.030}}, 0.001, 1},
        {"the device heard 30 ms earlier from cycle 100", {{100, -0.030}}, 0.001, 0},
        {"one callback 8 ms late", {{100, 0, 0.008}}, 0.001, 0},
        {"30 ms lost before the device settled", {{20, 0.030}}, 0, 0},
        {"30 ms lost twice, the second before settling again", {{100, 0.030}, {110, 0.030}}, 0, 1},
        {"30 ms lost twice, settled between", {{80, 0.030}, {150, 0.030}}, 0, 2},
        {"underflows flagged on six cycles in a row",
         {{100, 0, 0, true}, {101, 0, 0, true}, {102, 0, 0, true}, {103, 0, 0, true}, {104, 0, 0, true}, {105, 0, 0, true}},
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fed fed = feed(c);
        EXPECT_EQ(fed.underruns, c.underruns);
        // Every cycle is placed within the reports' jitter of when it is heard, across a jump too:
        // the playhead shows what is heard.
        for (size_t k = 0; k < fed.errors.size(); ++k) ASSERT_NEAR(fed.errors[k], 0, 0.0015) << "cycle " << k;
    }
}

}  // namespace
