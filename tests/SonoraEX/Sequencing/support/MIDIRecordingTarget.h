// A node whose music unit records the MIDI events it gets, at the sample times the render hands
// them over: what sequencer tracks play into, offline (renderTo) or under a running engine.
#pragma once

#include "Sonora/Nodes/Node.h"
#include "platform/audiotoolbox/AVAudioUnit.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <utility>
#include <vector>

namespace seqtest {

struct Received {
    int64_t frame;
    uint8_t status, data1, data2;
    bool operator==(const Received&) const = default;
    auto operator<=>(const Received&) const = default;
};

inline void PrintTo(const Received& r, std::ostream* os) {
    *os << "{" << r.frame << ", " << std::hex << int(r.status) << std::dec << " " << int(r.data1) << " " << int(r.data2)
        << "}";
}

// A music device whose render records the MIDI events of each cycle (and the first cycle's time).
struct MIDIRecordingUnit : platform::AUAudioUnit {
    MIDIRecordingUnit()
        : AUAudioUnit({platform::kAudioUnitType_MusicDevice, platform::FourCC("mrec"), platform::FourCC("Tmbr"), 0, 0}, 0,
                      1) {
        received.reserve(1 << 16);
        setInternalRenderBlock([this](platform::AudioUnitRenderActionFlags*, const platform::AudioTimeStamp* stamp,
                                      platform::AUAudioFrameCount, platform::NSInteger, platform::AudioBufferList*,
                                      const platform::AURenderEvent* events, platform::AURenderPullInputBlock) {
            if (!firstCycle) firstCycle = int64_t(stamp->mSampleTime);
            for (const platform::AURenderEvent* e = events; e; e = e->head.next)
                if (e->head.eventType == platform::AURenderEventType::MIDI)
                    received.push_back({e->head.eventSampleTime, e->MIDI.data[0], e->MIDI.data[1], e->MIDI.data[2]});
            return platform::noErr;
        });
        allocateRenderResources();
    }
    std::vector<Received> received;
    std::optional<int64_t> firstCycle;
};

struct Target : sonora::Node {
    std::shared_ptr<MIDIRecordingUnit> unit = std::make_shared<MIDIRecordingUnit>();
    std::shared_ptr<platform::AVAudioUnit> node = std::make_shared<platform::AVAudioUnit>(unit);
    std::vector<std::shared_ptr<sonora::Node>> connections() const override { return {}; }
    std::shared_ptr<platform::AVAudioNode> avAudioNode() const override { return node; }

    // Renders cycles of `frames` frames from the unit's current time up to `until`.
    void renderTo(int64_t until, platform::AUAudioFrameCount frames = 512) {
        using namespace platform;
        std::vector<float> samples(size_t(frames) * 2);
        alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
        auto* list = reinterpret_cast<AudioBufferList*>(storage);
        list->mNumberBuffers = 2;
        list->mBuffers[0] = {1, frames * 4, samples.data()};
        list->mBuffers[1] = {1, frames * 4, samples.data() + frames};
        const auto block = unit->renderBlock();
        for (; time < until; time += frames) {
            AudioUnitRenderActionFlags flags = 0;
            AudioTimeStamp stamp;
            stamp.mSampleTime = double(time);
            stamp.mFlags = kAudioTimeStampSampleTimeValid;
            block(&flags, &stamp, frames, 0, list, nullptr);
        }
    }
    std::vector<Received> take() { return std::exchange(unit->received, {}); }
    int64_t time = 0;
};

}  // namespace seqtest
