#include "platform/avfaudio/AVAudioMixerNode.h"

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/detail/ConverterBuilder.h"
#include "platform/avfaudio/detail/FileFeed.h"
#include "platform/avfaudio/detail/SPSCRing.h"
#include "platform/media/BufferListView.h"
#include "platform/media/PCMConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <tuple>
#include <utility>

namespace platform {

namespace {
// Hand-overs of one input sent to the render and not yet on their frame: a burst of moves.
constexpr size_t kMostHandOvers = 16;
}  // namespace

struct AVAudioMixerNode::InputState {
    AVAudioFormat format;
    // When channels or rate differ: the converter, which the render takes once it is published.
    std::shared_ptr<detail::DeferredConverter> conversion;
    bool whenDue = false;  // built by the ConverterBuilder shortly before its source sounds
    size_t maximumInput = 0;
    // `inPeriod` input frames make exactly `outPeriod` output frames; 0 when the rates have no
    // short common period (such a converter is always built before the render needs it).
    int64_t inPeriod = 0, outPeriod = 0;
    // Render thread (main while nothing renders): the converter this stream goes through, once
    // taken; until then the output frames handed out and the input frames pulled since the stream
    // started, so that a converter taken later starts on a frame where the two rates meet.
    detail::PCMConverter* active = nullptr;
    int64_t handedOut = 0, taken = 0;
    // Hand-overs to a primed converter: all those not done (main thread), those sent to the
    // render in the order of their frames (moves in quick succession each take over on their own),
    // and the one the render holds until its frame.
    std::vector<std::shared_ptr<detail::PrimedConverter>> handOvers;
    detail::SPSCRing<detail::PrimedConverter*> handOversSent{kMostHandOvers};
    detail::PrimedConverter* handOver = nullptr;
    // Render thread: output frames [mutedFrom, mutedUntil) of this stream are silent, the old
    // converter's output after a hand-over that missed its frame (see missHandOver).
    int64_t mutedFrom = 0, mutedUntil = 0;
    // The file read for the newest hand-over (main thread).
    std::weak_ptr<detail::FileFeed> priming;
    detail::BufferListView rest;  // the converted frames from a hand-over's frame on
};

namespace {
// An input that sounds sooner than this when it is connected to a running engine gets its
// converter before the new plan renders.
constexpr double kBuildAtOnceSeconds = 0.25;

// Input frames of the new material a primed converter sees before its hand-over: more than its
// resampler's filter spans, so that it holds what one stream through that material would.
constexpr int64_t kHandOverHistory = 8192;

// Input and output frames of one resampling period between two whole rates, when it is short
// enough for an input to wait for one before its converter starts (well within the converter's
// own look-ahead); {0, 0} otherwise. One rate: {1, 1}.
std::pair<int64_t, int64_t> ratePeriods(double in, double out) {
    if (in == out) return {1, 1};
    if (in != std::floor(in) || out != std::floor(out) || in < 1 || out < 1 || in > 1e7 || out > 1e7) return {0, 0};
    const auto a = int64_t(in), b = int64_t(out);
    const int64_t divisor = std::gcd(a, b);
    if (a / divisor > 1024 || b / divisor > 512) return {0, 0};
    return {a / divisor, b / divisor};
}

// Whether any of the first `frames` frames is not silent.
bool carriesSound(const AudioBufferList& list, AVAudioFrameCount frames) {
    for (uint32_t c = 0; c < list.mNumberBuffers; ++c) {
        const float* samples = detail::channel(list, c);
        if (!samples) continue;
        for (AVAudioFrameCount i = 0; i < frames; ++i)
            if (samples[i] != 0.0f) return true;
    }
    return false;
}

std::shared_ptr<AUAudioUnit> makeMixerUnit() {
    auto unit = std::make_shared<AUAudioUnit>(
        AudioComponentDescription{FourCC("aumx"), FourCC("mcmx"), FourCC("appl"), 0, 0}, 1, 1);
    unit->audioUnitName = "AUMultiChannelMixer";
    unit->inputBusses() = AUAudioUnitBusArray(AUAudioUnitBusType::input, 1, AVAudioFormat::standardFormatWithSampleRate(44100, 2),
                                              true, AVAudioMixerNode::maximumInputBusCount);
    return unit;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Input volumes
//
// The main thread sends each call's changes as one batch on a lock-free list; the render thread
// takes the list whole at the start of a cycle, files the changes in a heap ordered by output frame
// and applies those due in the cycle, each at its frame. Storage only grows, and the main thread
// makes it: a batch that needs more room carries larger arrays, which the render thread fills from
// the old ones and swaps in, sending the old ones back in the batch to be freed on the main thread.

namespace {

constexpr int64_t kNow = std::numeric_limits<int64_t>::min();  // a change without a frame

struct Scheduled {
    int64_t frame;    // output sample time, or kNow
    uint64_t order;   // the order changes were given in (1, 2, ...)
    AVAudioNodeBus bus;
    uint32_t generation;  // of the bus's timed changes when filed
    float volume;
};
// Heap order: the earliest frame on top, then the change given first.
bool later(const Scheduled& a, const Scheduled& b) { return a.frame != b.frame ? a.frame > b.frame : a.order > b.order; }

// A change that falls in the cycle being rendered, at a frame of this render call.
struct Due {
    AVAudioFrameCount at;
    AVAudioNodeBus bus;
    uint64_t order;
    float volume;
};
bool before(const Due& a, const Due& b) {
    if (a.bus != b.bus) return a.bus < b.bus;
    return a.at != b.at ? a.at < b.at : a.order < b.order;
}

}  // namespace

struct AVAudioMixerNode::Volumes {
    struct Bus {
        std::atomic<float> gain{1.0f};
        uint32_t generation = 0;  // raised when the bus's pending timed changes are dropped
        uint32_t pending = 0;     // its timed changes in the heap
        // While a batch that replaces pending changes is taken: the first frame it gives the bus.
        bool named = false;
        int64_t dropFrom = 0;
    };
    struct Batch {
        std::vector<InputVolume> changes;
        bool replacePending = false;
        uint64_t firstOrder = 0;
        // Larger storage to swap in first (empty: none).
        std::unique_ptr<Bus[]> buses;
        size_t busCount = 0;
        std::vector<Scheduled> heap;
        std::vector<Due> due;
        Batch* next = nullptr;
    };

    ~Volumes() {
        freeList(inbox.exchange(nullptr));
        freeList(outbox.exchange(nullptr));
    }
    static void freeList(Batch* batch) {
        while (batch) delete std::exchange(batch, batch->next);
    }
    // Lock-free push of a chain [first, last] onto a list.
    static void push(std::atomic<Batch*>& list, Batch* first, Batch* last) {
        last->next = list.load(std::memory_order_relaxed);
        while (!list.compare_exchange_weak(last->next, first, std::memory_order_release, std::memory_order_relaxed)) {
        }
    }

    // --- Render side (or the main thread while nothing renders) ---
    std::unique_ptr<Bus[]> buses;
    size_t busCount = 0;
    std::vector<Scheduled> heap;  // its size is the capacity; the first heapSize entries are a heap
    size_t heapSize = 0;
    std::vector<Due> due;         // as large as the heap
    size_t dueSize = 0;
    size_t dead = 0;              // dropped timed changes still in the heap

    // --- Shared ---
    std::atomic<Batch*> inbox{nullptr};   // main → render, newest first
    std::atomic<Batch*> outbox{nullptr};  // render → main, to be freed
    std::atomic<Bus*> published{nullptr};
    std::atomic<size_t> publishedCount{0};
    std::atomic<uint64_t> retired{0};         // entries that left the heap
    std::atomic<uint64_t> appliedThrough{0};  // the last order of a change without a frame applied

    // --- Main thread ---
    size_t busCapacity = 0;
    size_t heapCapacity = 0;
    uint64_t sent = 0;  // entries sent
    uint64_t lastOrder = 0;
    struct Waiting {
        uint64_t order = 0;
        float volume = 1.0f;
    };
    std::vector<Waiting> waiting;  // per bus: its last change without a frame

    void take();
    void dropReplaced(const Batch& batch);
    void dropTimed(AVAudioNodeBus bus);
    void dropAllTimed();
    void compact();
    void collectDue(const AVAudioMixerNode& node, const detail::RenderCycle& cycle, int64_t sampleTime,
                    AVAudioFrameCount frames);
    float gain(AVAudioNodeBus bus) const { return bus < busCount ? buses[bus].gain.load(std::memory_order_relaxed) : 1.0f; }
    void setGain(AVAudioNodeBus bus, float value) {
        if (bus < busCount) buses[bus].gain.store(value, std::memory_order_relaxed);
    }
};

void AVAudioMixerNode::Volumes::take() {
    Batch* newest = inbox.exchange(nullptr, std::memory_order_acquire);
    if (!newest) return;
    Batch* oldest = nullptr;
    for (Batch* b = newest; b;) {  // oldest first
        Batch* next = b->next;
        b->next = oldest;
        oldest = b;
        b = next;
    }
    for (Batch* b = oldest; b; b = b->next) {
        if (b->buses) {
            for (size_t i = 0; i < busCount; ++i) {
                b->buses[i].gain.store(buses[i].gain.load(std::memory_order_relaxed), std::memory_order_relaxed);
                b->buses[i].generation = buses[i].generation;
                b->buses[i].pending = buses[i].pending;
            }
            std::swap(buses, b->buses);
            std::swap(busCount, b->busCount);
            published.store(buses.get(), std::memory_order_release);
            publishedCount.store(busCount, std::memory_order_release);
        }
        if (!b->heap.empty()) {
            std::copy_n(heap.begin(), heapSize, b->heap.begin());
            heap.swap(b->heap);
            due.swap(b->due);
        }
        if (b->replacePending) dropReplaced(*b);
        uint64_t order = b->firstOrder;
        for (const auto& change : b->changes) {
            if (change.bus >= busCount || heapSize >= heap.size()) continue;  // never: the batch made room
            Scheduled entry{change.atOutputFrame ? *change.atOutputFrame : kNow, order++, change.bus,
                            buses[change.bus].generation, change.volume};
            if (change.atOutputFrame) ++buses[change.bus].pending;
            heap[heapSize++] = entry;
            std::push_heap(heap.begin(), heap.begin() + ptrdiff_t(heapSize), later);
        }
    }
    // The batches go back whole, with whatever storage they now carry.
    Batch* last = oldest;
    while (last->next) last = last->next;
    push(outbox, oldest, last);
    if (dead > 256 && dead * 2 > heapSize) compact();
}

void AVAudioMixerNode::Volumes::dropReplaced(const Batch& batch) {
    // Each bus named loses its timed changes from the first frame the batch gives it (all of them
    // for a change without a frame): an edit timed ahead keeps what an earlier one timed before it.
    for (const auto& change : batch.changes) {
        if (change.bus >= busCount) continue;
        Bus& bus = buses[change.bus];
        const int64_t from = change.atOutputFrame ? *change.atOutputFrame : kNow;
        bus.dropFrom = bus.named ? std::min(bus.dropFrom, from) : from;
        bus.named = true;
    }
    bool fromAFrame = false;
    for (const auto& change : batch.changes) {
        if (change.bus >= busCount || !buses[change.bus].named) continue;
        if (buses[change.bus].dropFrom == kNow) {
            dropTimed(change.bus);
            buses[change.bus].named = false;
        } else {
            fromAFrame = true;
        }
    }
    if (!fromAFrame) return;
    for (size_t i = 0; i < heapSize; ++i) {
        Scheduled& entry = heap[i];
        if (entry.frame == kNow || entry.bus >= busCount) continue;
        Bus& bus = buses[entry.bus];
        if (!bus.named || entry.generation != bus.generation || entry.frame < bus.dropFrom) continue;
        entry.generation = bus.generation - 1;  // dead: its bus's generation never goes back
        --bus.pending;
        ++dead;
    }
    for (const auto& change : batch.changes)
        if (change.bus < busCount) buses[change.bus].named = false;
}

void AVAudioMixerNode::Volumes::dropTimed(AVAudioNodeBus bus) {
    if (bus >= busCount) return;
    dead += buses[bus].pending;
    buses[bus].pending = 0;
    ++buses[bus].generation;
}

void AVAudioMixerNode::Volumes::compact() {
    // Dropped changes leave the heap in one pass rather than one by one as their frames come.
    const auto live = [&](const Scheduled& e) { return e.frame == kNow || buses[e.bus].generation == e.generation; };
    const auto end = std::partition(heap.begin(), heap.begin() + ptrdiff_t(heapSize), live);
    const auto kept = size_t(end - heap.begin());
    retired.fetch_add(heapSize - kept, std::memory_order_release);
    heapSize = kept;
    std::make_heap(heap.begin(), heap.begin() + ptrdiff_t(heapSize), later);
    dead = 0;
}

void AVAudioMixerNode::Volumes::dropAllTimed() {
    for (size_t bus = 0; bus < busCount; ++bus) dropTimed(AVAudioNodeBus(bus));
    compact();
}

void AVAudioMixerNode::Volumes::collectDue(const AVAudioMixerNode& node, const detail::RenderCycle& cycle,
                                           int64_t sampleTime, AVAudioFrameCount frames) {
    dueSize = 0;
    uint64_t left = 0;
    uint64_t appliedOrder = 0;
    while (heapSize > 0) {
        const Scheduled& top = heap[0];
        double at = 0;
        if (top.frame != kNow) at = std::round(node.sampleTimeOfOutputFrame(cycle, top.frame)) - double(sampleTime);
        if (at >= double(frames)) break;
        std::pop_heap(heap.begin(), heap.begin() + ptrdiff_t(heapSize), later);
        const Scheduled entry = heap[--heapSize];
        ++left;
        if (entry.frame == kNow) {
            appliedOrder = std::max(appliedOrder, entry.order);
        } else if (entry.bus >= busCount || buses[entry.bus].generation != entry.generation) {
            if (dead > 0) --dead;
            continue;
        } else {
            --buses[entry.bus].pending;
        }
        // Changes whose frame has passed apply at the start, in the order they were given.
        due[dueSize++] = Due{at > 0 ? AVAudioFrameCount(at) : 0, entry.bus, entry.order, entry.volume};
    }
    if (left == 0) return;
    std::sort(due.begin(), due.begin() + ptrdiff_t(dueSize), before);
    retired.fetch_add(left, std::memory_order_release);
    if (appliedOrder) appliedThrough.store(appliedOrder, std::memory_order_release);
}

void AVAudioMixerNode::setInputVolumes(std::vector<InputVolume> changes, bool replacePending) {
    Volumes& v = *volumes_;
    Volumes::freeList(v.outbox.exchange(nullptr, std::memory_order_acquire));
    if (changes.empty()) return;
    auto batch = std::make_unique<Volumes::Batch>();
    batch->replacePending = replacePending;
    batch->firstOrder = v.lastOrder + 1;
    size_t busesNeeded = 0;
    for (auto& change : changes) {
        change.volume = sanitizedGain(change.volume);
        busesNeeded = std::max(busesNeeded, size_t(change.bus) + 1);
        ++v.lastOrder;
        if (!change.atOutputFrame) {
            if (v.waiting.size() <= change.bus) v.waiting.resize(size_t(change.bus) + 1);
            v.waiting[change.bus] = {v.lastOrder, change.volume};
        }
    }
    if (busesNeeded > v.busCapacity) {
        v.busCapacity = std::max({busesNeeded, 2 * v.busCapacity, size_t(64)});
        batch->buses = std::make_unique<Volumes::Bus[]>(v.busCapacity);
        batch->busCount = v.busCapacity;
    }
    // Room for everything sent that the render has not yet taken out of its heap.
    v.sent += changes.size();
    const auto outstanding = size_t(v.sent - v.retired.load(std::memory_order_acquire));
    if (outstanding > v.heapCapacity) {
        v.heapCapacity = std::max({outstanding, 2 * v.heapCapacity, size_t(1024)});
        batch->heap.resize(v.heapCapacity);
        batch->due.resize(v.heapCapacity);
    }
    batch->changes = std::move(changes);
    Volumes::Batch* sent = batch.release();
    Volumes::push(v.inbox, sent, sent);
    // Nothing renders this mixer: the changes are filed now and apply at the next render.
    const auto engine = this->engine();
    if (!engine || !engine->isRunning()) v.take();
}

float AVAudioMixerNode::inputVolume(AVAudioNodeBus bus) const {
    const Volumes& v = *volumes_;
    if (bus < v.waiting.size() && v.waiting[bus].order > v.appliedThrough.load(std::memory_order_acquire))
        return v.waiting[bus].volume;
    const size_t count = v.publishedCount.load(std::memory_order_acquire);
    const Volumes::Bus* buses = v.published.load(std::memory_order_acquire);
    return bus < count ? buses[bus].gain.load(std::memory_order_relaxed) : 1.0f;
}

AVAudioMixerNode::AVAudioMixerNode() : AVAudioNode(1, 1, makeMixerUnit()), volumes_(std::make_unique<Volumes>()) {
    auAudioUnit()->inputBusses().countChangeHandler = [this](uint32_t, uint32_t count) {
        setNumberOfInputs(count);
        return true;
    };
}

AVAudioMixerNode::~AVAudioMixerNode() {
    // The unit may outlive its node: it must not call back into it.
    auAudioUnit()->inputBusses().countChangeHandler = nullptr;
}

AVAudioNodeBus AVAudioMixerNode::nextAvailableInputBus() const {
    auto engine = this->engine();
    return engine ? engine->firstFreeInputBus(this) : 0;
}

AVAudioFormat AVAudioMixerNode::defaultOutputFormat(AVAudioNodeBus) const {
    return AVAudioFormat::standardFormatWithSampleRate(44100, 2);
}

AVAudioFormat AVAudioMixerNode::defaultInputFormat(AVAudioNodeBus) const { return outputFormat(0); }

void AVAudioMixerNode::allocateRenderResources(const detail::RenderConfig& config) {
    AVAudioNode::allocateRenderResources(config);
    const AVAudioFormat& out = config.outputFormat;
    const bool outputChanged = !(out == renderFormat_);
    renderFormat_ = out;
    renderFrames_ = config.maximumFrames;
    inputStates_.resize(config.inputFormats.size());
    for (size_t bus = 0; bus < config.inputFormats.size(); ++bus) {
        const AVAudioFormat& in = config.inputFormats[bus];
        auto& state = inputStates_[bus];
        if (!in.isValid()) {
            state.reset();
            continue;
        }
        const size_t maximumInput = in.sampleRate() == out.sampleRate()
                                        ? config.maximumFrames
                                        : size_t(std::ceil(config.maximumFrames * in.sampleRate() / out.sampleRate())) + 256;
        if (state && state->format == in && !outputChanged && state->maximumInput == maximumInput) continue;
        state = std::make_unique<InputState>();
        state->format = in;
        state->maximumInput = maximumInput;
        if (in.sampleRate() != out.sampleRate() || in.channelCount() != out.channelCount()) {
            // Converted into the plan's scratch buffer as the render pulls the input: nothing
            // per input here but the converter's record, which is built off this thread.
            state->conversion = std::make_shared<detail::DeferredConverter>();
            state->conversion->input = in;
            state->conversion->output = out;
            state->conversion->maximumInput = maximumInput;
            state->conversion->maximumOutput = config.maximumFrames;
            // The hand-over's view into the scratch buffer gets its room here, not on the render thread.
            state->rest.reserve(out.channelCount());
            std::tie(state->inPeriod, state->outPeriod) = ratePeriods(in.sampleRate(), out.sampleRate());
            toBuild_.push_back(AVAudioNodeBus(bus));
        }
    }
}

void AVAudioMixerNode::takeConverterWork(std::vector<std::function<void()>>& into,
                                         const std::function<AVAudioNode*(AVAudioNodeBus)>& sourceOf, bool whenDue) {
    auto& builder = detail::ConverterBuilder::shared();
    const auto engine = this->engine();
    const bool running = engine && engine->isRunning();
    for (const AVAudioNodeBus bus : toBuild_) {
        InputState* state = bus < inputStates_.size() ? inputStates_[bus].get() : nullptr;
        if (!state || !state->conversion || state->conversion->ready.load(std::memory_order_acquire)) continue;
        // Channel converters too: thousands of mono clips due at once are not built on this thread.
        AVAudioNode* source = whenDue && state->inPeriod > 0 ? sourceOf(bus) : nullptr;
        const auto seconds = source ? source->secondsUntilSound() : std::nullopt;
        // An input connected while the engine runs with something to play at once is not made to
        // wait for the builder.
        const bool rightAway = seconds && *seconds < kBuildAtOnceSeconds && running;
        if (seconds && !rightAway) {
            state->whenDue = true;
            state->conversion->source = source->weak_from_this();
            builder.add(state->conversion);
        } else {
            into.push_back([conversion = state->conversion] { detail::ConverterBuilder::build(*conversion); });
        }
    }
    toBuild_.clear();
    for (const AVAudioNodeBus bus : toRestart_) {
        InputState* state = bus < inputStates_.size() ? inputStates_[bus].get() : nullptr;
        detail::PCMConverter* converter = state && state->conversion ? state->conversion->ready.load(std::memory_order_acquire) : nullptr;
        if (!converter) continue;
        if (state->whenDue) {
            // Restarting costs about what building does: the builder does it when it comes due.
            if (converter->restartAfterSilence()) continue;
            state->conversion->ready.store(nullptr, std::memory_order_release);
            builder.add(state->conversion);
        } else {
            into.push_back([converter, conversion = state->conversion] {
                if (converter->restartAfterSilence()) return;
                converter->reset();
                detail::startForRender(*conversion);
            });
        }
    }
    toRestart_.clear();
}

bool AVAudioMixerNode::convertsInputs() const {
    return std::any_of(inputStates_.begin(), inputStates_.end(), [](const auto& state) { return state && state->conversion; });
}

void AVAudioMixerNode::buildConvertersNow() {
    std::vector<std::shared_ptr<detail::DeferredConverter>> conversions;
    for (const auto& state : inputStates_)
        if (state && state->conversion) conversions.push_back(state->conversion);
    detail::ConverterBuilder::shared().buildNow(conversions);
}

bool AVAudioMixerNode::waitUntilConvertersReady(double withinSeconds, std::chrono::steady_clock::time_point deadline) const {
    std::vector<std::shared_ptr<detail::DeferredConverter>> conversions;
    for (const auto& state : inputStates_)
        if (state && state->whenDue) conversions.push_back(state->conversion);
    return conversions.empty() || detail::ConverterBuilder::shared().waitUntilReady(conversions, withinSeconds, deadline);
}

void AVAudioMixerNode::engineDidStop() {
    // The sources' clocks start again with the next start: each converter starts a new stream with
    // them, rather than playing out what it held from before the stop. One that only carried
    // silence (an input whose clip did not sound yet) goes on with its resampler; the others build
    // theirs anew, which is what makes a stop of a large project at another rate cost. One the
    // render never took is fresh already.
    for (size_t bus = 0; bus < inputStates_.size(); ++bus) {
        InputState* state = inputStates_[bus].get();
        if (!state || !state->conversion) continue;
        // A hand-over not taken by now never will be: its frame counted on the old output clock.
        for (detail::PrimedConverter* sent = nullptr; state->handOversSent.pop(sent);) sent->letGo(detail::PrimedConverter::dropped);
        if (state->handOver) state->handOver->letGo(detail::PrimedConverter::dropped);
        state->handOver = nullptr;
        settleHandOvers(*state);
        state->mutedFrom = state->mutedUntil = 0;
        const bool used = state->active != nullptr;
        state->active = nullptr;
        state->handedOut = state->taken = 0;
        // A silence the stop ended is told whole before it is forgotten.
        detail::reportLate(*state->conversion, true);
        state->conversion->lateFrames.store(0, std::memory_order_relaxed);
        state->conversion->lateReportedFrames.store(0, std::memory_order_relaxed);
        if (used) toRestart_.push_back(AVAudioNodeBus(bus));
    }
    // The output's frames count from 0 again: changes timed on the old count would land anywhere.
    volumes_->take();
    volumes_->dropAllTimed();
}

OSStatus AVAudioMixerNode::render(const detail::RenderCycle& cycle, int64_t sampleTime, AVAudioFrameCount frames,
                                  AudioBufferList& output, detail::RenderInputs& inputs) {
    detail::zeroFill(output, 0, frames);
    Volumes& volumes = *volumes_;
    volumes.take();
    volumes.collectDue(*this, cycle, sampleTime, frames);
    const Due* due = volumes.due.data();
    const Due* const dueEnd = due + volumes.dueSize;
    // Buses that render nothing still take their changes.
    const auto settleUpTo = [&](AVAudioNodeBus bus) {
        for (; due != dueEnd && due->bus < bus; ++due) volumes.setGain(due->bus, due->volume);
    };

    const uint32_t outChannels = output.mNumberBuffers;
    // Inputs are converted one after another, each into the same scratch buffer.
    AudioBufferList* const converted = inputs.scratchBuffer();
    for (AVAudioNodeBus bus = 0; bus < inputStates_.size(); ++bus) {
        InputState* state = inputStates_[bus].get();
        if (!state) continue;
        settleUpTo(bus);
        OSStatus status = noErr;
        const AudioBufferList* data = nullptr;
        if (state->conversion && converted) {
            auto pullInput = [&](size_t want, const AudioBufferList*& list) -> size_t {
                const auto n = AVAudioFrameCount(std::min(want, state->maximumInput));
                list = inputs.pull(bus, n, status);
                state->taken += n;
                return list ? n : 0;
            };
            const AVAudioFrameCount startsAt = takeConverter(*state, frames);
            if (!state->active) {
                // No converter yet: the source is pulled as far as its rate meets the output's
                // after this cycle, to keep its time; what it gives is not heard (a late clip),
                // which the builder reports once it carried sound.
                auto& lateFrames = state->conversion->lateFrames;
                bool late = lateFrames.load(std::memory_order_relaxed) > 0;
                const int64_t end = state->handedOut + frames;
                const int64_t outPeriod = std::max<int64_t>(state->outPeriod, 1);
                const int64_t inPeriod = state->outPeriod > 0 ? state->inPeriod : 1;
                const int64_t target = (end + outPeriod - 1) / outPeriod * inPeriod;
                for (int64_t left = target - state->taken; left > 0;) {
                    const auto n = AVAudioFrameCount(std::min<int64_t>(left, int64_t(std::max<size_t>(state->maximumInput, 1))));
                    const AudioBufferList* given = inputs.pull(bus, n, status);
                    if (given && !late) late = carriesSound(*given, n);
                    left -= n;
                }
                if (late) lateFrames.fetch_add(frames, std::memory_order_relaxed);
                state->taken = std::max(state->taken, target);
                state->handedOut = end;
            } else {
                AVAudioFrameCount handOverAt = frames;
                detail::PrimedConverter* next = startsAt == 0 ? dueHandOver(cycle, sampleTime, *state, frames, handOverAt) : nullptr;
                const size_t got = state->active->convert(converted, handOverAt - startsAt, pullInput);
                if (startsAt > 0) {
                    // The converter's stream starts `startsAt` frames into this cycle.
                    for (uint32_t c = 0; c < converted->mNumberBuffers; ++c) {
                        float* samples = detail::channel(*converted, c);
                        std::memmove(samples + startsAt, samples, got * sizeof(float));
                    }
                    detail::zeroFill(*converted, 0, startsAt);
                }
                detail::zeroFill(*converted, AVAudioFrameCount(startsAt + got), handOverAt);
                if (next) {
                    // The primed converter has seen the source's frames up to `resume`: those the
                    // old one has not taken are skipped, and it goes on from there. Should the old
                    // one have taken more, it goes on itself.
                    const int64_t resume = (state->handedOut + handOverAt) / state->outPeriod * state->inPeriod + next->ahead;
                    if (state->taken > resume) {
                        missHandOver(*state, *next, state->handedOut + handOverAt);
                        next = nullptr;
                    }
                    for (int64_t left = next ? resume - state->taken : 0; left > 0;) {
                        const auto n = AVAudioFrameCount(std::min<int64_t>(left, int64_t(std::max<size_t>(state->maximumInput, 1))));
                        inputs.pull(bus, n, status);
                        state->taken += n;
                        left -= n;
                    }
                    if (next) {
                        state->active = next->stream.converter.get();
                        // The new place is exact from its frame: a silence an earlier miss left ends there.
                        state->mutedUntil = std::min(state->mutedUntil, state->handedOut + handOverAt);
                    }
                    state->rest.point(*converted, sizeof(float), handOverAt, frames - handOverAt);
                    const size_t made = state->active->convert(state->rest.list(), frames - handOverAt, pullInput);
                    detail::zeroFill(*converted, AVAudioFrameCount(handOverAt + made), frames);
                    if (next) next->letGo(detail::PrimedConverter::taken);
                }
                if (state->mutedUntil > state->handedOut) {
                    const int64_t from = std::clamp<int64_t>(state->mutedFrom - state->handedOut, 0, frames);
                    const int64_t to = std::min<int64_t>(state->mutedUntil - state->handedOut, frames);
                    if (to > from) detail::zeroFill(*converted, AVAudioFrameCount(from), AVAudioFrameCount(to));
                }
                state->handedOut += frames;
                data = converted;
            }
        } else if (!state->conversion) {
            data = inputs.pull(bus, frames, status);
        }

        // Sources are pulled even when silent so that they keep time. The bus's gain goes from
        // one change to the next within the cycle.
        const AVAudioMixing* mixing = inputs.sourceMixing(bus);
        const float volume = mixing ? mixing->volume() : 1.0f;
        const float pan = mixing ? mixing->pan() : 0.0f;
        float gain = volumes.gain(bus);
        AVAudioFrameCount from = 0;
        const auto mix = [&](AVAudioFrameCount to) {
            if (data && data->mNumberBuffers > 0 && to > from) addScaled(output, *data, from, to, volume * gain, pan);
            from = to;
        };
        for (; due != dueEnd && due->bus == bus; ++due) {
            mix(due->at);
            gain = due->volume;
        }
        mix(frames);
        volumes.setGain(bus, gain);
    }
    settleUpTo(std::numeric_limits<AVAudioNodeBus>::max());
    const float gain = outputVolume();
    if (gain != 1.0f)
        for (uint32_t c = 0; c < outChannels; ++c) {
            float* dst = detail::channel(output, c);
            for (AVAudioFrameCount i = 0; i < frames; ++i) dst[i] *= gain;
        }
    return noErr;
}

int64_t AVAudioMixerNode::handOverInput(AVAudioNodeBus bus, int64_t atOutputFrame, const URL& file,
                                        const std::optional<AVAudioFile::Identity>& identity, int64_t fileFrame) {
    InputState* state = bus < inputStates_.size() ? inputStates_[bus].get() : nullptr;
    if (!state || !state->conversion || state->outPeriod == 0 || state->format.sampleRate() == renderFormat_.sampleRate()) return 0;
    settleHandOvers(*state);
    const auto engine = this->engine();
    if (!engine) return 0;
    auto primed = std::make_shared<detail::PrimedConverter>();
    auto& stream = primed->stream;
    stream.input = state->format;
    stream.output = renderFormat_;
    stream.maximumInput = state->maximumInput;
    stream.maximumOutput = renderFrames_;
    primed->outputFrame = atOutputFrame;
    primed->file = file;
    primed->identity = identity;
    primed->fileFrame = fileFrame;
    primed->history = (kHandOverHistory + state->inPeriod - 1) / state->inPeriod * state->inPeriod;
    primed->cycle = size_t(renderFrames_);
    primed->reach = detail::resamplerReach(*primed);
    primed->ahead = detail::handOverLead(*primed);
    // Primed from the file on the engine's readers, one read at a time per input: while the last
    // one is still in a call into its file, or the file has a call stuck in it, this one is not
    // primed at all. It is sent all the same, so that the old place still ends on its frame and the
    // render tells the silence that follows as for a primed one that came late. Moves in quick
    // succession over a file that hangs thus hold one reader, not one per move.
    const auto last = state->priming.lock();
    const bool primes = !detail::FileFeedReader::isHung(file.path()) &&
                        !(last && last->busyFor() > std::chrono::steady_clock::duration::zero());
    if (primes) primed->material = detail::primingFeed(primed);
    else primed->stage.store(detail::PrimedConverter::dropped, std::memory_order_relaxed);
    // Counted before the render can let go of it.
    auto& out = state->conversion->handOversOut;
    out.fetch_add(1, std::memory_order_relaxed);
    primed->outstanding = &out;
    // A burst of moves faster than the render takes them: this one goes on as the last (rare).
    if (!state->handOversSent.push(primed.get())) {
        out.fetch_sub(1, std::memory_order_relaxed);
        return 0;
    }
    state->handOvers.push_back(primed);
    // The builder tells the source of a silence the render keeps after a hand-over that missed its frame.
    detail::ConverterBuilder::shared().add(state->conversion);
    if (primes) {
        state->priming = primed->material;
        auto& readers = engine->fileFeedReader();
        readers.add(primed->material);
        if (!engine->isInManualRenderingMode()) readers.start();
    }
    return primed->ahead;
}

void AVAudioMixerNode::missHandOver(InputState& state, detail::PrimedConverter& primed, int64_t frame) {
    // The source gives the new material from `ahead` input frames past the hand-over's frame: the
    // old converter goes on through it, silent until its resampler no longer reaches back to the
    // old material, and so exact again (its phase is the export's). The silence is late sound.
    const int64_t resume = std::max<int64_t>(frame, 0) / state.outPeriod * state.inPeriod + primed.ahead;
    const int64_t exactFrom = (resume * state.outPeriod + state.inPeriod - 1) / state.inPeriod + primed.reach;
    const int64_t from = std::max(frame, state.mutedUntil);
    if (state.mutedUntil <= frame) state.mutedFrom = frame;
    if (exactFrom > from) {
        state.conversion->lateFrames.fetch_add(exactFrom - from, std::memory_order_relaxed);
        state.mutedUntil = exactFrom;
    }
    primed.letGo(detail::PrimedConverter::dropped);
}

void AVAudioMixerNode::settleHandOvers(InputState& state) {
    std::erase_if(state.handOvers, [&](const std::shared_ptr<detail::PrimedConverter>& primed) {
        if (!primed->released.load(std::memory_order_acquire)) return false;
        if (primed->stage.load(std::memory_order_acquire) == detail::PrimedConverter::taken) {
            // The input's converter is the one the render took; the one it replaced goes with the hand-over.
            state.conversion->converter.swap(primed->stream.converter);
            state.conversion->ready.store(state.conversion->converter.get(), std::memory_order_release);
        }
        return true;
    });
}

detail::PrimedConverter* AVAudioMixerNode::dueHandOver(const detail::RenderCycle& cycle, int64_t sampleTime, InputState& state,
                                                       AVAudioFrameCount frames, AVAudioFrameCount& at) const {
    // The next hand-over in frame order; one sent later for the same frame (a move given again
    // before the first took effect) replaces it.
    for (;;) {
        if (!state.handOver && !state.handOversSent.pop(state.handOver)) return nullptr;
        detail::PrimedConverter* const* next = state.handOversSent.front();
        if (!next || (*next)->outputFrame > state.handOver->outputFrame) break;
        state.handOver->letGo(detail::PrimedConverter::dropped);
        state.handOver = nullptr;
    }
    detail::PrimedConverter* primed = state.handOver;
    if (!primed) return nullptr;
    const double where = std::round(sampleTimeOfOutputFrame(cycle, primed->outputFrame)) - double(sampleTime);
    if (where >= double(frames)) return nullptr;
    state.handOver = nullptr;
    // Taken only on its frame, on a frame where both rates meet, and when primed in time.
    const int64_t frame = state.handedOut + int64_t(where);
    const bool fits = where >= 0 && state.outPeriod > 0 && frame % state.outPeriod == 0 &&
                      primed->stage.load(std::memory_order_acquire) == detail::PrimedConverter::ready;
    if (!fits) {
        missHandOver(state, *primed, frame);
        return nullptr;
    }
    at = AVAudioFrameCount(where);
    return primed;
}

AVAudioFrameCount AVAudioMixerNode::takeConverter(InputState& state, AVAudioFrameCount frames) {
    if (state.active) return 0;
    detail::PCMConverter* ready = state.conversion->ready.load(std::memory_order_acquire);
    if (!ready) return 0;
    if (state.outPeriod == 0) {  // built before any render: its stream starts with the source's
        state.active = ready;
        return 0;
    }
    // The converter's first output frame is the first one of this stream where a whole number of
    // periods of both rates has passed, and its first input frame the one the source gives next.
    const int64_t start = (state.handedOut + state.outPeriod - 1) / state.outPeriod * state.outPeriod;
    if (start >= state.handedOut + int64_t(frames)) return 0;
    state.active = ready;
    return AVAudioFrameCount(start - state.handedOut);
}

void AVAudioMixerNode::addScaled(AudioBufferList& output, const AudioBufferList& data, AVAudioFrameCount from,
                                AVAudioFrameCount to, float volume, float pan) {
    if (volume == 0.0f) return;
    const uint32_t outChannels = output.mNumberBuffers;
    for (uint32_t c = 0; c < outChannels; ++c) {
        const uint32_t source = c < data.mNumberBuffers ? c : data.mNumberBuffers - 1;
        // Balance: the far side is turned down, the near side stays at unity.
        float gain = volume;
        if (outChannels == 2 && c == 0 && pan > 0) gain *= 1.0f - pan;
        if (outChannels == 2 && c == 1 && pan < 0) gain *= 1.0f + pan;
        const float* src = detail::channel(data, source);
        float* dst = detail::channel(output, c);
        if (gain == 1.0f)
            for (AVAudioFrameCount i = from; i < to; ++i) dst[i] += src[i];
        else
            for (AVAudioFrameCount i = from; i < to; ++i) dst[i] += src[i] * gain;
    }
}

}  // namespace platform
