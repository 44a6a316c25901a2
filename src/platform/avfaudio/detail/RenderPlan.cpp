#include "platform/avfaudio/detail/RenderPlan.h"

#include "platform/avfaudio/detail/NodeTap.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/RenderThreadMark.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace platform::detail {

namespace {
std::atomic<RenderProbe*> probe{nullptr};
}

void setRenderProbe(RenderProbe* p) { probe.store(p, std::memory_order_release); }

void zeroFill(AudioBufferList& list, AVAudioFrameCount from, AVAudioFrameCount to) {
    if (to <= from) return;
    for (uint32_t c = 0; c < list.mNumberBuffers; ++c) std::fill(channel(list, c) + from, channel(list, c) + to, 0.0f);
}

void copyOrSilence(AudioBufferList& output, const AudioBufferList* input, AVAudioFrameCount frames) {
    const uint32_t copied = input ? std::min(input->mNumberBuffers, output.mNumberBuffers) : 0;
    for (uint32_t c = 0; c < copied; ++c)
        if (channel(output, c) != channel(*input, c))
            std::memcpy(channel(output, c), channel(*input, c), frames * sizeof(float));
    for (uint32_t c = copied; c < output.mNumberBuffers; ++c) std::memset(channel(output, c), 0, frames * sizeof(float));
}

AUAudioUnitStatus pullInto(RenderInputs& inputs, NSInteger bus, AVAudioFrameCount frames, AudioBufferList* list) {
    if (!list) return kAudio_ParamError;
    for (uint32_t c = 0; c < list->mNumberBuffers; ++c)
        if (!list->mBuffers[c].mData) return kAudio_ParamError;
    for (uint32_t c = 0; c < list->mNumberBuffers; ++c) list->mBuffers[c].mDataByteSize = frames * sizeof(float);
    OSStatus status = noErr;
    const AudioBufferList* input = bus >= 0 ? inputs.pull(AVAudioNodeBus(bus), frames, status) : nullptr;
    copyOrSilence(*list, input, frames);
    if (!input && status == noErr) return kAudioUnitErr_NoConnection;
    return status;
}

AudioTimeStamp renderTimeStamp(const RenderCycle& cycle, int64_t sampleTime) {
    AudioTimeStamp stamp;
    stamp.mSampleTime = double(sampleTime);
    stamp.mHostTime = cycle.hostTime;
    stamp.mFlags = kAudioTimeStampSampleTimeValid | (cycle.hostTimeValid ? kAudioTimeStampHostTimeValid : 0);
    return stamp;
}

class SlotInputs final : public RenderInputs {
public:
    SlotInputs(RenderPlan& plan, int slot) : plan_(plan), slot_(slot) {}
    const AudioBufferList* pull(AVAudioNodeBus bus, AVAudioFrameCount frames, OSStatus& status) override {
        auto& inputs = plan_.slots[slot_].inputs;
        status = noErr;
        if (bus >= inputs.size() || inputs[bus].source < 0) return nullptr;
        return plan_.pull(inputs[bus].source, inputs[bus], frames, status);
    }
    const AVAudioMixing* sourceMixing(AVAudioNodeBus bus) const override {
        auto& inputs = plan_.slots[slot_].inputs;
        return bus < inputs.size() ? inputs[bus].mixing : nullptr;
    }
    const AURenderBlock* unitRenderBlock() const override { return &plan_.slots[slot_].renderBlock; }
    AudioBufferList* scratchBuffer() const override { return plan_.slots[slot_].scratch; }

private:
    RenderPlan& plan_;
    int slot_;
};

void RenderPlan::allocate() {
    // A node whose only destination is a mixer hands over its frames before the mixer pulls its next
    // input, and everything rendered meanwhile lies further from the output: such nodes at the same
    // distance share one buffer, so that a mix of thousands of inputs holds a few buffers, not
    // thousands.
    std::vector<int> destinations(slots.size(), 0), destination(slots.size(), -1), depth(slots.size(), 0);
    for (int i = int(slots.size()) - 1; i >= 0; --i)
        for (const auto& edge : slots[size_t(i)].inputs)
            if (edge.source >= 0) {
                ++destinations[size_t(edge.source)];
                destination[size_t(edge.source)] = i;
                depth[size_t(edge.source)] = std::max(depth[size_t(edge.source)], depth[size_t(i)] + 1);
            }
    const auto shares = [&](size_t i) {
        return int(i) != output && destinations[i] == 1 && !slots[i].ownClock &&
               std::find(extraRoots.begin(), extraRoots.end(), int(i)) == extraRoots.end() &&
               dynamic_cast<const AVAudioMixerNode*>(slots[size_t(destination[i])].node.get());
    };
    const auto channelsOf = [](const Slot& slot) { return slot.format.isValid() ? slot.format.channelCount() : 0u; };
    // One pool per distance and channel count, as large as its largest member.
    struct Pool {
        int depth;
        uint32_t channels;
        AVAudioFrameCount capacity;
        size_t storage;
    };
    // The pool of slot `i` among `pools` (one per distance and channel count), grown to `capacity`.
    const auto joinPool = [&](std::vector<Pool>& pools, size_t i, AVAudioFrameCount capacity) {
        const uint32_t channels = channelsOf(slots[i]);
        auto it = std::find_if(pools.begin(), pools.end(), [&](const Pool& p) { return p.depth == depth[i] && p.channels == channels; });
        if (it == pools.end()) it = pools.insert(pools.end(), Pool{depth[i], channels, 0, 0});
        it->capacity = std::max(it->capacity, capacity);
        return int(it - pools.begin());
    };
    std::vector<Pool> pools;
    std::vector<int> poolOf(slots.size(), -1);
    for (size_t i = 0; i < slots.size(); ++i)
        if (shares(i)) poolOf[i] = joinPool(pools, i, slots[i].capacity);
    // The mixers that convert inputs do so into a scratch buffer of their output's format, which
    // is theirs only while they render: mixers at the same distance from the output never render
    // at once (everything a mixer pulls lies further out), so they share one per channel count.
    std::vector<Pool> scratchPools;
    std::vector<int> scratchOf(slots.size(), -1);
    for (size_t i = 0; i < slots.size(); ++i)
        if (const auto* mixer = dynamic_cast<const AVAudioMixerNode*>(slots[i].node.get()); mixer && mixer->convertsInputs())
            scratchOf[i] = joinPool(scratchPools, i, mixer->renderFrames_);
    sharedStorage.clear();
    for (auto* group : {&pools, &scratchPools})
        for (auto& pool : *group) {
            pool.storage = sharedStorage.size();
            // Zeroed here, on the main thread: the render meets every page of it present.
            sharedStorage.emplace_back(size_t(pool.channels) * pool.capacity, 0.0f);
        }
    // A list of `channels` buffers of `frames` frames each, `stride` apart from `data` on.
    const auto makeList = [](std::unique_ptr<unsigned char[]>& storage, uint32_t channels, float* data, size_t stride,
                             AVAudioFrameCount frames) {
        storage.reset(new unsigned char[AudioBufferListSize(channels)]);
        auto* list = reinterpret_cast<AudioBufferList*>(storage.get());
        list->mNumberBuffers = channels;
        for (uint32_t c = 0; c < channels; ++c) {
            list->mBuffers[c].mNumberChannels = 1;
            list->mBuffers[c].mDataByteSize = frames * sizeof(float);
            list->mBuffers[c].mData = data + size_t(c) * stride;
        }
        return list;
    };
    for (size_t i = 0; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        const uint32_t channels = channelsOf(slot);
        float* data = nullptr;
        size_t stride = slot.capacity;
        if (poolOf[i] >= 0) {
            const Pool& pool = pools[size_t(poolOf[i])];
            data = sharedStorage[pool.storage].data();
            stride = pool.capacity;
        } else {
            slot.storage.assign(size_t(channels) * slot.capacity, 0.0f);
            data = slot.storage.data();
        }
        slot.list = makeList(slot.listStorage, channels, data, stride, slot.capacity);
        if (scratchOf[i] >= 0) {
            const Pool& pool = scratchPools[size_t(scratchOf[i])];
            slot.scratch = makeList(slot.scratchListStorage, channels, sharedStorage[pool.storage].data(), pool.capacity, pool.capacity);
        }
    }
}

int RenderPlan::slotOf(const AVAudioNode* node) const {
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i].node.get() == node) return int(i);
    return -1;
}

OSStatus RenderPlan::render(const RenderCycle& cycle, AudioBufferList& into) {
    cycle_ = &cycle;
    cycleStatus_ = noErr;
    if (output < 0) {
        zeroFill(into, 0, cycle.frames);
        return noErr;
    }
    const OSStatus status = renderSlot(output, cycle.frames, into);
    if (status != noErr && cycleStatus_ == noErr) cycleStatus_ = status;
    for (int root : extraRoots) {
        Slot& slot = slots[root];
        if (slot.cycle == cycle.token) continue;
        // As many frames of the node's own rate as the cycle covers.
        const double rate = slot.format.isValid() ? slot.format.sampleRate() : cycle.sampleRate;
        AVAudioFrameCount frames = cycle.frames;
        if (rate != cycle.sampleRate && cycle.sampleRate > 0) {
            const auto at = [&](int64_t t) { return int64_t(std::floor(double(t) * rate / cycle.sampleRate)); };
            frames = AVAudioFrameCount(at(cycle.sampleTime + cycle.frames) - at(cycle.sampleTime));
        }
        frames = std::min(frames, slot.capacity);
        for (uint32_t c = 0; c < slot.list->mNumberBuffers; ++c) slot.list->mBuffers[c].mDataByteSize = frames * sizeof(float);
        slot.cycle = cycle.token;
        slot.pulls = 0;
        slot.frames = frames;
        slot.status = renderSlot(root, frames, *slot.list);
    }
    cycle_ = nullptr;
    return cycleStatus_;
}

OSStatus RenderPlan::renderSlot(int index, AVAudioFrameCount frames, AudioBufferList& into) {
    Slot& slot = slots[index];
    AVAudioNode& node = *slot.node;
    const RenderCycle& cycle = *cycle_;
    // A node keeps its own sample time; it restarts from the engine's when the node missed cycles,
    // unless a time effect pulls it, which may well skip a cycle. A node behind a rate converter
    // (whatever its own rate: 48 kHz behind 48 to 44.1 and 44.1 to 48 kHz as well) is pulled only
    // when the converter needs frames, which may be many cycles apart (a low rate, or a resampler
    // that hands out its output in bursts): its clock goes on with the converter's stream, which
    // always holds the frames the output plays, so it missed cycles only when it has fallen behind
    // those by more than a cycle.
    const double rate = slot.format.isValid() ? slot.format.sampleRate() : cycle.sampleRate;
    bool missedCycles = node.renderCycleIndex_ != cycle.token && cycle.token - node.renderCycleIndex_ > 1;
    if (missedCycles && slot.resampled && node.renderOriginRate_ == rate && cycle.sampleRate > 0) {
        const double behind = double(node.renderOriginSampleTime_) + node.framesSinceClockOrigin(cycle) -
                              double(node.renderSampleTime_);
        missedCycles = behind > double(cycle.frames) * rate / cycle.sampleRate + 1;
    }
    if (!node.renderSampleTimeValid_ || (missedCycles && !slot.ownClock)) {
        node.renderSampleTime_ = rate == cycle.sampleRate ? cycle.sampleTime
                                                          : int64_t(double(cycle.sampleTime) * rate / cycle.sampleRate);
        node.renderSampleTimeValid_ = true;
        node.renderOriginSampleTime_ = node.renderSampleTime_;
        node.renderOriginOutputTime_ = cycle.sampleTime;
        node.renderOriginRate_ = rate;
    }
    node.renderClockFollowsOutput_ = !slot.ownClock;
    node.renderCycleIndex_ = cycle.token;
    const int64_t sampleTime = node.renderSampleTime_;
    SlotInputs inputs(*this, index);
    OSStatus status;
    RenderProbe* const watching = probe.load(std::memory_order_acquire);
    if (watching) watching->willRender(node);
    {
        const RenderingNodeScope rendering(&node);
        status = node.render(cycle, sampleTime, frames, into, inputs);
    }
    if (NodeTap* tap = node.currentTap(); tap && !node.feedsTapItself(cycle)) {
        tap->write(into, frames, sampleTime, cycle.hostTime, cycle.hostTimeValid);
        if (!cycle.offline && cycle.taps) cycle.taps->notify();
    }
    if (watching) watching->didRender(node);
    node.renderSampleTime_ += frames;
    node.lastSampleTime_.store(sampleTime, std::memory_order_relaxed);
    node.lastHostTime_.store(cycle.hostTime, std::memory_order_relaxed);
    node.lastSampleRate_.store(slot.format.isValid() ? slot.format.sampleRate() : cycle.sampleRate,
                               std::memory_order_relaxed);
    node.lastRenderFlags_.store(kAudioTimeStampSampleTimeValid | (cycle.hostTimeValid ? kAudioTimeStampHostTimeValid : 0),
                                std::memory_order_release);
    if (status != noErr && cycleStatus_ == noErr) cycleStatus_ = status;
    return status;
}

const AudioBufferList* RenderPlan::pull(int index, Edge& edge, AVAudioFrameCount frames, OSStatus& status) {
    Slot& slot = slots[index];
    const uint64_t token = cycle_->token;
    if (slot.cycle != token) {
        slot.cycle = token;
        slot.pulls = 0;
    }
    if (edge.cycle != token) {
        edge.cycle = token;
        edge.pulls = 0;
    }
    // A second destination asking for the frames just rendered gets them from the cache (fan-out).
    if (edge.pulls < slot.pulls && slot.frames == frames) {
        edge.pulls = slot.pulls;
        status = slot.status;
        return status == noErr ? slot.list : nullptr;
    }
    frames = std::min(frames, slot.capacity);
    for (uint32_t c = 0; c < slot.list->mNumberBuffers; ++c) slot.list->mBuffers[c].mDataByteSize = frames * sizeof(float);
    slot.status = renderSlot(index, frames, *slot.list);
    slot.frames = frames;
    edge.pulls = ++slot.pulls;
    status = slot.status;
    return status == noErr ? slot.list : nullptr;
}

}  // namespace platform::detail
