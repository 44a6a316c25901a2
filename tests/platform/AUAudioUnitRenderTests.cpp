// The render contract of an audio unit: allocation, the render block's checks, scheduled events in
// time order, render observers, the registry, and the engine's pull of an unconnected input.
#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/AVAudioUnit.h"
#include "platform/audiotoolbox/AudioUnit.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/detail/MPSCQueue.h"
#include "platform/avfaudio/detail/SPSCRing.h"
#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// A music effect whose render records the events it receives and the order of its calls.
struct RecordingUnit : AUAudioUnit {
    // The second and third base arguments give the bus counts; the registry test below reads the
    // second as the number of inputs.
    explicit RecordingUnit(OSType type = kAudioUnitType_MusicEffect)
        : AUAudioUnit({type, FourCC("rcrd"), FourCC("Tmbr"), 0, 0}, 1, 1) {
        // The tests schedule address 5 and expect this parameter to carry it. Address 99, which
        // nothing declares, is the one they expect to be dropped.
        auto gain = AUParameterTree::createParameter("gain", "Gain", 5, 0, 1, 0, std::nullopt, 0xC2000000);
        setParameterTree(AUParameterTree::createTree({gain}));
        // Records each call, copies every event by walking the head.next chain, and pulls input
        // only when a pull block is supplied. pullStatus stays noErr when there is none.
        setInternalRenderBlock([this](AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                      AUAudioFrameCount frames, NSInteger, AudioBufferList* out,
                                      const AURenderEvent* events, AURenderPullInputBlock pull) {
            calls.push_back("render");
            for (const AURenderEvent* e = events; e; e = e->head.next) received.push_back(*e);
            // Keeping the pull's status lets the engine test see what an unconnected input
            // returns.
            pullStatus = pull ? pull(flags, ts, frames, 0, out) : noErr;
            return noErr;
        });
    }
    std::vector<AURenderEvent> received;
    std::vector<std::string> calls;
    OSStatus pullStatus = noErr;
};

// Renders one cycle at a given sample time into two non-interleaved float channels carved from one
// vector. Each buffer's byte size is frames * 4, and only the sample time is marked valid.
OSStatus renderAt(AUAudioUnit& unit, double sampleTime, AUAudioFrameCount frames) {
    std::vector<float> samples(size_t(frames) * 2 + 2);
    // Stack storage sized by AudioBufferListSize for two buffers, since the list's buffer array
    // runs past the struct's own size.
    alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
    auto* list = reinterpret_cast<AudioBufferList*>(storage);
    list->mNumberBuffers = 2;
    list->mBuffers[0] = {1, frames * 4, samples.data()};
    list->mBuffers[1] = {1, frames * 4, samples.data() + frames};
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp stamp;
    stamp.mSampleTime = sampleTime;
    stamp.mFlags = kAudioTimeStampSampleTimeValid;
    // No pull block is passed, so the internal block sees none and leaves pullStatus alone.
    return unit.renderBlock()(&flags, &stamp, frames, 0, list, nullptr);
}

}  // namespace

TEST(AUAudioUnitRender, RefusesUnallocatedAndOversizedCycles) {
    auto unit = std::make_shared<RecordingUnit>();
    // Rendering before allocation is refused outright.
    EXPECT_EQ(renderAt(*unit, 0, 64), kAudioUnitErr_Uninitialized);
    ASSERT_TRUE(unit->setMaximumFramesToRender(256));
    ASSERT_TRUE(unit->allocateRenderResources());
    EXPECT_FALSE(unit->setMaximumFramesToRender(512)) << "only while deallocated";
    // 257 frames exceed the 256-frame maximum. The empty call log then shows the check runs before
    // the internal render block.
    EXPECT_EQ(renderAt(*unit, 0, 257), kAudioUnitErr_TooManyFramesToProcess);
    EXPECT_TRUE(unit->calls.empty());
    EXPECT_EQ(renderAt(*unit, 0, 256), noErr);
    EXPECT_EQ(unit->lastRenderTime().mFlags & kAudioTimeStampSampleTimeValid, kAudioTimeStampSampleTimeValid);

    // Formats: channel counts must agree, and a bus keeps its format while the unit renders.
    NSError error;
    // Refused while resources are allocated, whatever the format.
    EXPECT_FALSE(unit->inputBusses()[0]->setFormat(AVAudioFormat::standardFormatWithSampleRate(48000, 2), &error));
    unit->deallocateRenderResources();
    ASSERT_TRUE(unit->inputBusses()[0]->setFormat(AVAudioFormat::standardFormatWithSampleRate(44100, 1)));
    // Once deallocated, the mono input is accepted on its own, but allocation then checks it
    // against the other bus and fails with FormatNotSupported.
    EXPECT_FALSE(unit->allocateRenderResources(&error));
    EXPECT_EQ(error.code, kAudioUnitErr_FormatNotSupported);
}

TEST(AUAudioUnitRender, EventsArriveSortedAtTheirCycle) {
    auto unit = std::make_shared<RecordingUnit>();
    ASSERT_TRUE(unit->allocateRenderResources());
    const auto schedule = unit->scheduleParameterBlock();
    const uint8_t note[] = {0x90, 60, 100};
    schedule(AUEventSampleTimeImmediate + 10, 0, 5, 0.5f);   // frame 1010
    schedule(1005, 32, 5, 0.25f);                             // absolute, ramped
    unit->scheduleMIDIEventBlock()(AUEventSampleTimeImmediate + 10, 0, 3, note);
    // A time already past is moved to the cycle's first frame, 1000, so this event comes first
    // even though it was scheduled fourth.
    schedule(10, 0, 5, 0.75f);                                // past: the first frame
    // Immediate + 600 resolves against the cycle start of 1000 to 1600, outside 1000..1511, so it
    // waits for the next cycle.
    schedule(AUEventSampleTimeImmediate + 600, 0, 5, 1.0f);   // the next cycle
    schedule(AUEventSampleTimeImmediate, 0, 99, 1.0f);        // no such parameter: dropped
    EXPECT_EQ(unit->parameterTree()->parameter(5)->value(), 0.0f) << "scheduling only queues";

    // Expected order: 1000 (the clamped 0.75), the ramp at 1005, then at 1010 the 0.5 parameter
    // ahead of the MIDI note because it was scheduled first. Address 99 is gone, which leaves four
    // events.
    ASSERT_EQ(renderAt(*unit, 1000, 512), noErr);
    ASSERT_EQ(unit->received.size(), 4u);
    EXPECT_EQ(unit->received[0].head.eventSampleTime, 1000);
    EXPECT_EQ(unit->received[0].parameter.value, 0.75f);
    EXPECT_EQ(unit->received[1].head.eventSampleTime, 1005);
    EXPECT_EQ(unit->received[1].head.eventType, AURenderEventType::parameterRamp);
    EXPECT_EQ(unit->received[1].parameter.rampDurationSampleFrames, 32u);
    EXPECT_EQ(unit->received[2].parameter.value, 0.5f);
    EXPECT_EQ(unit->received[3].head.eventType, AURenderEventType::MIDI) << "equal times keep their order";
    EXPECT_EQ(unit->received[3].MIDI.data[2], 100);
    // The stored value is that of the last event applied in time, 0.5 at 1010, not the earlier
    // 0.75 or the ramp's 0.25. The 1.0 at 1600 has not been applied yet.
    EXPECT_EQ(unit->parameterTree()->parameter(5)->value(), 0.5f) << "the applied value is stored";

    unit->received.clear();
    ASSERT_EQ(renderAt(*unit, 1512, 512), noErr);
    ASSERT_EQ(unit->received.size(), 1u);
    // 1600 lies inside this cycle's frames 1512..2023.
    EXPECT_EQ(unit->received[0].head.eventSampleTime, 1600);

    // Overflow: the queue keeps what it holds and counts the rest.
    unit->received.clear();
    const size_t capacity = unit->eventCapacity();
    // Pushing 76 past capacity refuses exactly those 76. The next cycle still delivers every event
    // the queue held.
    for (size_t i = 0; i < capacity + 76; ++i) schedule(AUEventSampleTimeImmediate, 0, 5, float(i));
    EXPECT_EQ(unit->droppedEventCount(), 76u);
    ASSERT_EQ(renderAt(*unit, 2024, 512), noErr);
    EXPECT_EQ(unit->received.size(), capacity);

    // A plain effect gets an empty MIDI block, which tests as false.
    EXPECT_FALSE(std::make_shared<RecordingUnit>(kAudioUnitType_Effect)->scheduleMIDIEventBlock())
        << "only instruments and music effects take MIDI";
    EXPECT_TRUE(std::make_shared<RecordingUnit>(kAudioUnitType_MusicDevice)->scheduleMIDIEventBlock());
}

// A channel's all-notes-off or all-sound-off refused by a full queue is kept aside for that
// channel: sent on two channels behind a queue full of notes on both, it silences both, after
// every note queued before it.
TEST(AUAudioUnitRender, SilencingMessagesKeptAsideKeepTheirChannel) {
    // Each pairing of the two silencing controllers across channels 0 and 5, including a mixed
    // pair.
    const std::vector<std::pair<uint8_t, uint8_t>> cases = {{123, 123}, {120, 120}, {123, 120}};
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE("controllers " + std::to_string(first) + " on channel 0, " + std::to_string(second) + " on 5");
        auto unit = std::make_shared<RecordingUnit>(kAudioUnitType_MusicDevice);
        ASSERT_TRUE(unit->allocateRenderResources());
        const auto schedule = unit->scheduleMIDIEventBlock();
        // Fills the queue to exactly its capacity with notes that alternate between channels 0 and
        // 5. The two controller messages then meet a full queue, and the dropped count must stay
        // zero because they are kept aside rather than refused.
        for (size_t i = 0; i < unit->eventCapacity(); ++i) {
            const uint8_t note[] = {uint8_t(0x90 | (i % 2 ? 5 : 0)), uint8_t(40 + i % 40), 100};
            schedule(AUEventSampleTimeImmediate, 0, 3, note);
        }
        const uint8_t off0[] = {0xB0, first, 0}, off5[] = {0xB5, second, 0};
        schedule(AUEventSampleTimeImmediate, 0, 3, off0);
        schedule(AUEventSampleTimeImmediate, 0, 3, off5);
        EXPECT_EQ(unit->droppedEventCount(), 0u);

        // The notes each channel holds once every event is in.
        std::map<int, std::set<int>> sounding;
        // Several cycles run, so a kept-aside message that only arrives in a later cycle is still
        // counted.
        for (int cycle = 0; cycle < 4; ++cycle) ASSERT_EQ(renderAt(*unit, 512.0 * cycle, 512), noErr);
        for (const auto& e : unit->received) {
            const int channel = e.MIDI.data[0] & 0x0F;
            // Replays the delivered events per channel. A note-on adds its key and any control
            // change clears the channel, so a controller delivered ahead of some of its channel's
            // notes leaves those notes sounding.
            if ((e.MIDI.data[0] & 0xF0) == 0x90) sounding[channel].insert(e.MIDI.data[1]);
            if ((e.MIDI.data[0] & 0xF0) == 0xB0) sounding[channel].clear();
        }
        // Capacity + 2 means every note and both controllers arrived, with none lost or
        // duplicated.
        EXPECT_EQ(unit->received.size(), unit->eventCapacity() + 2);
        EXPECT_TRUE(sounding[0].empty()) << sounding[0].size() << " notes sound on channel 0";
        EXPECT_TRUE(sounding[5].empty()) << sounding[5].size() << " notes sound on channel 5";
    }
}

TEST(AUAudioUnitRender, ObserversRunAroundTheRenderAndMaySchedule) {
    auto unit = std::make_shared<RecordingUnit>();
    ASSERT_TRUE(unit->allocateRenderResources());
    const auto schedule = unit->scheduleParameterBlock();
    // One observer serves both phases and tells them apart by flags. Its pre-render call schedules
    // into the queue that the same cycle is about to pop.
    const NSInteger pre = unit->tokenByAddingRenderObserver(
        [&](AudioUnitRenderActionFlags flags, const AudioTimeStamp*, AUAudioFrameCount, NSInteger) {
            unit->calls.push_back(flags == kAudioUnitRenderAction_PreRender ? "pre" : "post");
            if (flags == kAudioUnitRenderAction_PreRender) schedule(AUEventSampleTimeImmediate, 0, 5, 0.5f);
        });
    ASSERT_EQ(renderAt(*unit, 0, 64), noErr);
    EXPECT_EQ(unit->calls, (std::vector<std::string>{"pre", "render", "post"}));
    EXPECT_EQ(unit->received.size(), 1u) << "scheduled in the pre-render observer, handed in the same cycle";
    // After removal, the next cycle runs only the internal block.
    unit->removeRenderObserver(pre);
    unit->calls.clear();
    ASSERT_EQ(renderAt(*unit, 64, 64), noErr);
    EXPECT_EQ(unit->calls, std::vector<std::string>{"render"});

    // Observers come and go on this thread while another renders.
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    // Renders continuously while the loop below adds and removes observers. The test passes if
    // this neither crashes nor hangs; seen is never checked.
    std::thread renderer([&] {
        double t = 128;
        while (!done.load()) {
            renderAt(*unit, t, 64);
            t += 64;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const auto token = unit->tokenByAddingRenderObserver(
            [&seen](AudioUnitRenderActionFlags, const AudioTimeStamp*, AUAudioFrameCount, NSInteger) { ++seen; });
        unit->removeRenderObserver(token);
    }
    done = true;
    renderer.join();
}

TEST(AUAudioUnitRender, RemovingAnObserverWaitsForTheCycleThatRunsIt) {
    auto unit = std::make_shared<RecordingUnit>();
    ASSERT_TRUE(unit->allocateRenderResources());
    std::atomic<bool> done{false};
    std::thread renderer([&] {
        double t = 0;
        while (!done.load()) {
            renderAt(*unit, t, 64);
            t += 64;
        }
    });
    for (int i = 0; i < 200; ++i) {
        // What the observer uses goes away right after the removal returns.
        auto inside = std::make_unique<std::atomic<int>>(0);
        std::atomic<bool> entered{false};
        const auto token = unit->tokenByAddingRenderObserver(
            [counter = inside.get(), &entered](AudioUnitRenderActionFlags, const AudioTimeStamp*, AUAudioFrameCount,
                                               NSInteger) {
                counter->fetch_add(1);
                entered = true;
                // The spin keeps the observer inside its body long enough for the removal to
                // overlap it.
                for (int spin = 0; spin < 2000; ++spin) counter->load();
                counter->fetch_sub(1);
            });
        while (!entered.load()) std::this_thread::yield();
        unit->removeRenderObserver(token);
        EXPECT_EQ(inside->load(), 0);
        inside.reset();
    }
    done = true;
    renderer.join();
}

TEST(AUAudioUnitRegistry, InstantiatesRegisteredClassesAndReplaces) {
    const AudioComponentDescription description{kAudioUnitType_MusicEffect, FourCC("tstr"), FourCC("Tmbr"), 0, 0};
    int made = 0;
    AUAudioUnit::registerSubclass(
        [&](const AudioComponentDescription& d, AudioComponentInstantiationOptions, NSError*) {
            ++made;
            return std::make_shared<AUAudioUnit>(d, 1, 1);
        },
        description, "First", 1);
    // The same description registered again replaces the first factory. The second one builds two
    // inputs and takes the second name.
    AUAudioUnit::registerSubclass(
        [&](const AudioComponentDescription& d, AudioComponentInstantiationOptions, NSError*) {
            made += 10;
            return std::make_shared<AUAudioUnit>(d, 2, 1);
        },
        description, "Second", 2);
    bool completed = false;
    // The completion handler runs synchronously, so completed and made can be checked right after
    // the call.
    AVAudioUnit::instantiate(description, 0, [&](std::shared_ptr<AVAudioUnit> node, std::optional<NSError> error) {
        completed = true;
        ASSERT_TRUE(node);
        EXPECT_FALSE(error);
        EXPECT_EQ(node->numberOfInputs(), 2u);
        EXPECT_EQ(node->name(), "Second");
    });
    EXPECT_TRUE(completed) << "completes before returning";
    // 10 rather than 11: only the replacing factory ran, and it ran once.
    EXPECT_EQ(made, 10);

    completed = false;
    // An unregistered description completes with no node and an error, again before returning.
    AVAudioUnit::instantiate({kAudioUnitType_Effect, FourCC("none"), FourCC("Tmbr"), 0, 0}, 0,
                             [&](std::shared_ptr<AVAudioUnit> node, std::optional<NSError> error) {
                                 completed = true;
                                 EXPECT_FALSE(node);
                                 EXPECT_TRUE(error);
                             });
    EXPECT_TRUE(completed);
}

TEST(AUAudioUnitRender, AnUnconnectedInputPullsZerosAndNoConnection) {
    auto unit = std::make_shared<RecordingUnit>();
    auto node = std::make_shared<AVAudioUnit>(unit);
    auto engine = AVAudioEngine::make();
    engine->attach(node);
    std::shared_ptr<AVAudioNode> mixer = engine->mainMixerNode();
    // The unit's output feeds the mixer while its own input stays unconnected, so the unit's pull
    // during rendering has nothing upstream.
    engine->connect(node, mixer, std::optional<AVAudioFormat>());
    const auto format = AVAudioFormat::standardFormatWithSampleRate(44100, 2);
    engine->enableManualRenderingMode(AVAudioEngineManualRenderingMode::offline, format, 512);
    engine->start();
    auto buffer = AVAudioPCMBuffer::make(format, 512);
    // The pull fails with NoConnection, yet the engine's render still succeeds and the output is
    // silence.
    EXPECT_EQ(engine->renderOffline(512, *buffer), AVAudioEngineManualRenderingStatus::success);
    EXPECT_EQ(unit->pullStatus, kAudioUnitErr_NoConnection);
    EXPECT_EQ(buffer->floatChannelData()[0][100], 0.0f);
    // The engine's manual rendering maximum of 512 frames reaches the unit before its resources
    // are allocated.
    EXPECT_EQ(unit->maximumFramesToRender(), 512u) << "the engine sets it before allocating";
    EXPECT_TRUE(unit->renderResourcesAllocated());
}

// The units' event queue over many laps of a small queue: several producers at once, every value
// taken once and each producer's values in the order pushed; a full queue refuses and an empty one
// gives nothing.
TEST(AUAudioUnitEventQueue, ManyProducersManyLapsEveryValueOnceInOrder) {
    struct Value {
        uint32_t producer;
        uint32_t index;
    };
    // The loops use capacity(), so the checks hold whatever capacity the queue actually grants for
    // 8.
    detail::MPSCQueue<Value> queue(8);
    Value out{};
    EXPECT_FALSE(queue.pop(out));
    for (uint32_t i = 0; i < queue.capacity(); ++i) ASSERT_TRUE(queue.push({9, i}));
    // A full queue refuses the push rather than overwriting.
    EXPECT_FALSE(queue.push({9, 99}));
    for (uint32_t i = 0; i < queue.capacity(); ++i) {
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(out.index, i);
    }
    EXPECT_FALSE(queue.pop(out));

    constexpr uint32_t kProducers = 3, kEach = 20000;
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; ++p)
        producers.emplace_back([&queue, p] {
            for (uint32_t i = 0; i < kEach;)
                if (queue.push({p, i})) ++i;
                else std::this_thread::yield();
        });
    std::vector<uint32_t> next(kProducers, 0);
    for (uint32_t taken = 0; taken < kProducers * kEach;) {
        if (!queue.pop(out)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_LT(out.producer, kProducers);
        // Each producer's values must arrive in exactly the order pushed; a gap, repeat or swap
        // fails here.
        ASSERT_EQ(out.index, next[out.producer]);
        ++next[out.producer];
        ++taken;
    }
    for (auto& producer : producers) producer.join();
    // With every value taken and all producers joined, nothing remains, so no value was delivered
    // twice.
    EXPECT_FALSE(queue.pop(out));
}

// What the render thread does with its queues and pools meets no fresh page there, however large
// they are and however little of them has been used: pushes into a resident ring (the completion
// notices), a unit's cycle with nothing queued (its queue is popped every cycle), and an
// instrument's cycle that takes a thousand events at once.
TEST(AUAudioUnitRender, TheRenderSideOfQueuesAndPoolsFaultsNoPageIn) {
    if (testsupport::kSanitizerFaultsPages) GTEST_SKIP() << "the sanitizer's runtime faults pages in of its own";
    // RUSAGE_THREAD counts only this thread's faults, so other threads' allocations do not disturb
    // the count.
    auto minorFaults = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    struct Notice {
        uint64_t words[4];
    };
    {
        // 65536 Notices of 32 bytes each make a 2 MiB ring. Filling all of it without a fault
        // shows the whole ring was resident from construction, not just the first pages.
        constexpr size_t kCapacity = size_t(1) << 16;
        detail::SPSCRing<Notice> ring(kCapacity);
        const long before = minorFaults();
        bool pushed = true;
        // &= keeps a single refused push visible after the loop.
        for (uint64_t i = 0; i < kCapacity; ++i) pushed &= ring.push(Notice{{i, i, i, i}});
        EXPECT_EQ(minorFaults() - before, 0) << "pushes into a resident ring";
        EXPECT_TRUE(pushed);
    }

    struct CountingUnit : AUAudioUnit {
        CountingUnit() : AUAudioUnit({kAudioUnitType_MusicDevice, FourCC("cnt "), FourCC("Tmbr"), 0, 0}, 1, 1) {
            setInternalRenderBlock([this](AudioUnitRenderActionFlags*, const AudioTimeStamp*, AUAudioFrameCount,
                                          NSInteger, AudioBufferList*, const AURenderEvent* events, AURenderPullInputBlock) {
                for (const AURenderEvent* e = events; e; e = e->head.next) ++taken;
                return noErr;
            });
        }
        size_t taken = 0;
    };
    // One unit renders first, so that the code and buffers of a cycle are in place.
    auto warm = std::make_shared<CountingUnit>(), unit = std::make_shared<CountingUnit>();
    ASSERT_TRUE(warm->allocateRenderResources() && unit->allocateRenderResources());
    ASSERT_EQ(renderAt(*warm, 0, 512), noErr);
    long before = minorFaults();
    ASSERT_EQ(renderAt(*unit, 0, 512), noErr);
    EXPECT_EQ(minorFaults() - before, 0) << "a cycle with nothing queued";

    const auto schedule = unit->scheduleMIDIEventBlock();
    // A thousand immediate notes, all handed to the next cycle at once.
    for (int i = 0; i < 1000; ++i) {
        const uint8_t note[] = {0x90, uint8_t(i % 128), 100};
        schedule(AUEventSampleTimeImmediate, 0, 3, note);
    }
    before = minorFaults();
    ASSERT_EQ(renderAt(*unit, 512, 512), noErr);
    EXPECT_EQ(minorFaults() - before, 0) << "a cycle that takes a thousand events";
    // The count confirms the cycle really walked all thousand events, not a cut-down list.
    EXPECT_EQ(unit->taken, 1000u);
}

// Events from producers each in time order arrive as interleaved runs, with many equal times and
// some already late: each cycle gets its events in time order (the late ones at its start), equal
// times in the order they were scheduled, and the later ones wait for their own cycle.
TEST(AUAudioUnitRender, InterleavedRunsArriveInTimeOrderAndEqualTimesInQueueOrder) {
    auto unit = std::make_shared<RecordingUnit>(kAudioUnitType_MusicDevice);
    ASSERT_TRUE(unit->allocateRenderResources());
    // Rendering frames 0..511 first makes the events below 512 late for the cycle at 512.
    ASSERT_EQ(renderAt(*unit, 0, 512), noErr);
    const auto schedule = unit->scheduleMIDIEventBlock();
    struct Sent {
        AUEventSampleTime time;
        int id;
    };
    std::vector<Sent> sent;
    uint32_t seed = 12345;
    for (int run = 0; run < 5; ++run) {
        AUEventSampleTime time = 400 + run * 7;  // some before the first cycle below
        for (int i = 0; i < 600; ++i) {
            // A fixed-seed linear congruential step makes the times the same on every run.
            seed = seed * 1664525u + 1013904223u;
            // Adds 0, 1 or 2, so times never decrease within a run. Each run starts 7 frames later
            // than the one before, so the runs overlap and interleave, with equal times inside and
            // across runs.
            time += (seed >> 28) % 3;  // equal times within and across runs
            sent.push_back({time, int(sent.size())});
        }
    }
    for (const Sent& s : sent) {
        // The id is split into the note and velocity bytes and read back as data[1] + 128 *
        // data[2]. The largest id, 2999, gives velocity 23.
        const uint8_t note[] = {0x90, uint8_t(s.id % 128), uint8_t(s.id / 128)};
        schedule(s.time, 0, 3, note);
    }
    for (const double start : {512.0, 1024.0, 1536.0}) {
        unit->received.clear();
        ASSERT_EQ(renderAt(*unit, start, 512), noErr);
        std::vector<std::pair<AUEventSampleTime, int>> expected;
        // The first cycle takes everything below 1024, including the late times from 400 up. Later
        // cycles take only their own 512-frame window.
        for (const Sent& s : sent)
            if (s.time < AUEventSampleTime(start) + 512 && s.time >= (start == 512 ? 0 : AUEventSampleTime(start)))
                expected.emplace_back(std::max(s.time, AUEventSampleTime(start)), s.id);
        // stable_sort keeps scheduling order among equal times, which is the order the unit must
        // deliver them in.
        std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        ASSERT_EQ(unit->received.size(), expected.size()) << "cycle at " << start;
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto& e = unit->received[i].MIDI;
            ASSERT_EQ(unit->received[i].head.eventSampleTime, expected[i].first) << "cycle at " << start << ", event " << i;
            ASSERT_EQ(e.data[1] + 128 * e.data[2], expected[i].second) << "cycle at " << start << ", event " << i;
        }
    }
}
