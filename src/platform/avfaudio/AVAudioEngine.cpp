#include "platform/avfaudio/AVAudioEngine.h"

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/audiotoolbox/AudioUnit.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/RenderThreadMark.h"
#include "platform/avfaudio/detail/CompletionQueue.h"
#include "platform/avfaudio/detail/FileFeed.h"
#include "platform/avfaudio/detail/NodeTap.h"
#include "platform/avfaudio/detail/RenderPlan.h"
#include "platform/avfaudio/detail/SideBySide.h"
#include "platform/coreaudio/AudioDeviceRegistry.h"
#include "platform/coreaudio/AudioDeviceStream.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/HostTime.h"
#include "platform/foundation/OSLog.h"
#include "platform/media/PCMConverter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace platform {

namespace {

void log(OSLogType type, const std::string& message) { os_log(OSLog{"platform", "AVAudioEngine"}, type, message); }

[[noreturn]] void fail(OSStatus status, const std::string& message) {
    log(OSLogType::error, message);
    throw NSErrorException(makeOSStatusError(status, message));
}

// Every connection renders Float32 deinterleaved: a PCM format of another sample type keeps its
// rate and channels.
AVAudioFormat renderable(const AVAudioFormat& format) {
    if (format.isStandard()) return format;
    return AVAudioFormat::standardFormatWithSampleRate(format.sampleRate(), format.channelCount());
}

constexpr AVAudioFrameCount kRealtimeMaximumFrames = 4096;
// What a real device takes at once when it starts: the 0.25 s of buffer it is asked for (a sound
// server gives 0.21 to 0.29 s), and a cycle more.
constexpr double kDeviceStartLeadSeconds = 0.35;

}  // namespace

std::shared_ptr<AVAudioEngine> AVAudioEngine::make() {
    std::shared_ptr<AVAudioEngine> engine(new AVAudioEngine);
    engine->outputNode_ = std::make_shared<AVAudioOutputNode>();
    engine->attach(engine->outputNode_);
    return engine;
}

AVAudioEngine::AVAudioEngine()
    : completions_(std::make_unique<detail::CompletionQueue>()), reader_(std::make_unique<detail::FileFeedReader>()),
      taps_(std::make_unique<detail::TapQueue>()) {}

AVAudioEngine::~AVAudioEngine() {
    // The device thread goes first: nothing may render while the nodes are released.
    outputNode_->deviceStream()->setFailureHandler({});
    if (deviceRunning_) outputNode_->deviceStream()->stop();
    if (inputDeviceRunning_ && inputNode_) inputNode_->deviceStream()->stop();
    deviceRunning_ = false;
    inputDeviceRunning_ = false;
    running_ = false;
    reader_->stop();
    // A completion handler may hold the engine's last owner: then this runs on the callback thread.
    detail::CompletionQueue::release(std::move(completions_));
    // Nodes may outlive the engine: their taps go with its queue.
    for (auto& node : nodes_) node->tap_.store(nullptr);
    taps_.reset();
    plan_.store(nullptr);
    retired_.clear();
    ownedPlan_.reset();
    for (auto& node : nodes_) node->livePlans_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Graph

bool AVAudioEngine::isAttached(const AVAudioNode* node) const { return attached_.count(node) != 0; }

std::shared_ptr<AVAudioNode> AVAudioEngine::sharedNode(const AVAudioNode* node) const {
    const auto it = attached_.find(node);
    return it == attached_.end() ? nullptr : it->second;
}

void AVAudioEngine::attach(const std::shared_ptr<AVAudioNode>& node) {
    if (!node) return log(OSLogType::error, "attach: no node");
    auto owner = node->engine_.lock();
    if (owner.get() == this) return;
    if (owner) return log(OSLogType::error, "attach: " + node->description() + " is attached to another engine");
    nodes_.push_back(node);
    attached_.emplace(node.get(), node);
    node->engine_ = weak_from_this();
    node->didAttach(shared_from_this());
}

void AVAudioEngine::detach(const std::shared_ptr<AVAudioNode>& node) {
    if (!node || !isAttached(node.get())) return log(OSLogType::info, "detach: the node is not attached to this engine");
    if (node == outputNode_) return log(OSLogType::error, "detach: the output node stays attached");
    node->removeTapOnBus(0);
    removeConnections(node.get(), true, true, std::nullopt);
    std::erase(nodes_, node);
    attached_.erase(node.get());
    if (node == mainMixer_) mainMixer_.reset();
    if (node == inputNode_) {
        if (inputDeviceRunning_) inputNode_->stopCapture();
        inputDeviceRunning_ = false;
        inputNode_.reset();
    }
    // The render thread lets go of the node before it forgets its render state.
    graphChanged(true);
    retirePlans(true);
    node->engine_.reset();
    node->didDetach();
}

bool AVAudioEngine::checkConnectable(const std::shared_ptr<AVAudioNode>& node, const char* what) const {
    if (!node) {
        log(OSLogType::error, std::string(what) + ": no node");
        return false;
    }
    if (!isAttached(node.get())) {
        log(OSLogType::error, std::string(what) + ": " + node->description() + " is not attached to this engine");
        return false;
    }
    return true;
}

std::optional<AVAudioFormat> AVAudioEngine::resolveFormat(const std::shared_ptr<AVAudioNode>& source, AVAudioNodeBus bus,
                                                          const std::optional<AVAudioFormat>& format) const {
    const AVAudioFormat chosen = format ? *format : source->outputFormat(bus);
    if (!chosen.isValid() || !chosen.isPCM() || chosen.channelCount() == 0 || !(chosen.sampleRate() > 0)) {
        log(OSLogType::error, "connect: refused the format " + chosen.description());
        return std::nullopt;
    }
    return renderable(chosen);
}

bool AVAudioEngine::wouldCycle(const AVAudioNode* source, const AVAudioNode* destination) const {
    // A cycle appears when the destination already feeds the source, directly or not.
    if (source == destination) return true;
    std::vector<const AVAudioNode*> stack{source};
    std::unordered_set<const AVAudioNode*> seen;
    while (!stack.empty()) {
        const AVAudioNode* node = stack.back();
        stack.pop_back();
        if (node == destination) return true;
        if (!seen.insert(node).second) continue;
        if (const auto it = inputs_.find(node); it != inputs_.end())
            for (const auto& c : it->second)
                if (c.source) stack.push_back(c.source);
    }
    return false;
}

const AVAudioEngine::Connection* AVAudioEngine::inputConnection(const AVAudioNode* node, AVAudioNodeBus bus) const {
    const auto it = inputs_.find(node);
    if (it == inputs_.end() || bus >= it->second.size() || !it->second[bus].source) return nullptr;
    return &it->second[bus];
}

std::optional<AVAudioFormat> AVAudioEngine::connectionFormat(const AVAudioNode* node, bool input, AVAudioNodeBus bus) const {
    if (input) {
        const Connection* c = inputConnection(node, bus);
        return c ? std::optional(c->format) : std::nullopt;
    }
    if (const auto it = outputs_.find(node); it != outputs_.end())
        for (const auto& d : it->second)
            if (d.sourceBus == bus) return inputConnection(d.node, d.bus)->format;
    return std::nullopt;
}

AVAudioNodeBus AVAudioEngine::firstFreeInputBus(const AVAudioNode* node) const {
    const AVAudioNodeBus count = node->numberOfInputs();
    const auto it = inputs_.find(node);
    if (it == inputs_.end()) return 0;
    const auto& buses = it->second;
    // Every bus below the mark is taken: a mixer filled one input after another is not searched
    // from its first bus each time.
    AVAudioNodeBus& mark = takenBelow_[node];
    while (mark < count && mark < buses.size() && buses[mark].source) ++mark;
    return std::min(mark, count);
}

void AVAudioEngine::removeInputConnection(const AVAudioNode* destination, AVAudioNodeBus bus) {
    const auto it = inputs_.find(destination);
    if (it == inputs_.end() || bus >= it->second.size() || !it->second[bus].source) return;
    auto& buses = it->second;
    if (const auto out = outputs_.find(buses[bus].source); out != outputs_.end()) {
        std::erase_if(out->second, [&](const Destination& d) { return d.node == destination && d.bus == bus; });
        if (out->second.empty()) outputs_.erase(out);
    }
    buses[bus] = Connection{};
    while (!buses.empty() && !buses.back().source) buses.pop_back();
    if (const auto mark = takenBelow_.find(destination); mark != takenBelow_.end()) {
        mark->second = std::min(mark->second, bus);
        if (buses.empty()) takenBelow_.erase(mark);
    }
    if (buses.empty()) inputs_.erase(it);
}

void AVAudioEngine::removeConnections(const AVAudioNode* node, bool inputs, bool outputs, std::optional<AVAudioNodeBus> bus) {
    if (inputs) {
        if (bus) {
            removeInputConnection(node, *bus);
        } else if (const auto it = inputs_.find(node); it != inputs_.end()) {
            for (AVAudioNodeBus b = AVAudioNodeBus(it->second.size()); b-- > 0;) removeInputConnection(node, b);
        }
    }
    if (outputs) {
        const auto it = outputs_.find(node);
        if (it == outputs_.end()) return;
        std::vector<Destination> going;
        for (const auto& d : it->second)
            if (!bus || d.sourceBus == *bus) going.push_back(d);
        for (const auto& d : going) removeInputConnection(d.node, d.bus);
    }
}

void AVAudioEngine::addConnection(AVAudioNode* source, AVAudioNodeBus sourceBus, AVAudioNode* destination,
                                  AVAudioNodeBus destinationBus, const AVAudioFormat& format) {
    removeInputConnection(destination, destinationBus);
    auto& destinations = outputs_[source];
    // An output bus has one format: its other destinations take the new one.
    for (const auto& d : destinations)
        if (d.sourceBus == sourceBus) inputs_[d.node][d.bus].format = format;
    destinations.push_back({sourceBus, destination, destinationBus});
    auto& buses = inputs_[destination];
    if (buses.size() <= destinationBus) buses.resize(size_t(destinationBus) + 1);
    buses[destinationBus] = Connection{source, sourceBus, format};
    if (auto bus = source->auAudioUnit()->outputBusses()[sourceBus]) bus->setFormat(format);
    if (auto bus = destination->auAudioUnit()->inputBusses()[destinationBus]) bus->setFormat(format);
}

namespace {
// A mixer grows by one bus when a connection targets the bus just past its last one. A mixer that
// cannot grow throws: an input left out of a mix must never pass unnoticed.
bool ensureInputBus(AVAudioNode& node, AVAudioNodeBus bus) {
    if (bus < node.numberOfInputs()) return true;
    auto* mixer = dynamic_cast<AVAudioMixerNode*>(&node);
    if (!mixer || bus != node.numberOfInputs()) return false;
    NSError error;
    if (node.auAudioUnit()->inputBusses().setBusCount(bus + 1, &error)) return true;
    fail(error.code ? OSStatus(error.code) : kAudioUnitErr_InvalidPropertyValue,
         "connect: " + node.description() + " cannot take input bus " + std::to_string(bus) + ": " +
             error.localizedDescription);
}
}  // namespace

void AVAudioEngine::connect(const std::shared_ptr<AVAudioNode>& node1, const std::shared_ptr<AVAudioNode>& node2,
                            const std::optional<AVAudioFormat>& format) {
    if (!checkConnectable(node1, "connect") || !checkConnectable(node2, "connect")) return;
    auto* mixer = dynamic_cast<AVAudioMixerNode*>(node2.get());
    connect(node1, node2, 0, mixer ? mixer->nextAvailableInputBus() : 0, format);
}

void AVAudioEngine::connect(const std::shared_ptr<AVAudioNode>& node1, const std::shared_ptr<AVAudioNode>& node2,
                            AVAudioNodeBus fromBus, AVAudioNodeBus toBus, const std::optional<AVAudioFormat>& format) {
    if (!checkConnectable(node1, "connect") || !checkConnectable(node2, "connect")) return;
    if (node1 == outputNode_ || fromBus >= node1->numberOfOutputs())
        return log(OSLogType::error, "connect: " + node1->description() + " has no output bus " + std::to_string(fromBus));
    if (!ensureInputBus(*node2, toBus))
        return log(OSLogType::error, "connect: " + node2->description() + " has no input bus " + std::to_string(toBus));
    if (wouldCycle(node1.get(), node2.get()))
        return log(OSLogType::error, "connect: connecting " + node1->description() + " to " + node2->description() +
                                         " would make a cycle");
    auto resolved = resolveFormat(node1, fromBus, format);
    if (!resolved) return;
    addConnection(node1.get(), fromBus, node2.get(), toBus, *resolved);
    graphChanged();
}

void AVAudioEngine::connect(const std::shared_ptr<AVAudioNode>& sourceNode, const std::vector<AVAudioConnectionPoint>& destNodes,
                            AVAudioNodeBus sourceBus, const std::optional<AVAudioFormat>& format) {
    if (!checkConnectable(sourceNode, "connect")) return;
    if (sourceNode == outputNode_ || sourceBus >= sourceNode->numberOfOutputs())
        return log(OSLogType::error, "connect: " + sourceNode->description() + " has no output bus " + std::to_string(sourceBus));
    auto resolved = resolveFormat(sourceNode, sourceBus, format);
    if (!resolved) return;
    removeConnections(sourceNode.get(), false, true, sourceBus);
    // The plan follows whatever was connected, also when a mixer refuses a bus below.
    const GraphChanges changes(*this);
    graphChanged();
    for (const auto& point : destNodes) {
        auto destination = point.node();
        if (!destination) continue;
        if (!checkConnectable(destination, "connect")) continue;
        if (!ensureInputBus(*destination, point.bus())) {
            log(OSLogType::error, "connect: " + destination->description() + " has no input bus " + std::to_string(point.bus()));
            continue;
        }
        if (wouldCycle(sourceNode.get(), destination.get())) {
            log(OSLogType::error, "connect: connecting " + sourceNode->description() + " to " + destination->description() +
                                      " would make a cycle");
            continue;
        }
        addConnection(sourceNode.get(), sourceBus, destination.get(), point.bus(), *resolved);
    }
}

void AVAudioEngine::disconnectNodeInput(const std::shared_ptr<AVAudioNode>& node) {
    if (!checkConnectable(node, "disconnectNodeInput")) return;
    removeConnections(node.get(), true, false, std::nullopt);
    graphChanged();
}

void AVAudioEngine::disconnectNodeInput(const std::shared_ptr<AVAudioNode>& node, AVAudioNodeBus bus) {
    if (!checkConnectable(node, "disconnectNodeInput")) return;
    removeConnections(node.get(), true, false, bus);
    graphChanged();
}

void AVAudioEngine::disconnectNodeOutput(const std::shared_ptr<AVAudioNode>& node) {
    if (!checkConnectable(node, "disconnectNodeOutput")) return;
    removeConnections(node.get(), false, true, std::nullopt);
    graphChanged();
}

void AVAudioEngine::disconnectNodeOutput(const std::shared_ptr<AVAudioNode>& node, AVAudioNodeBus bus) {
    if (!checkConnectable(node, "disconnectNodeOutput")) return;
    removeConnections(node.get(), false, true, bus);
    graphChanged();
}

std::optional<AVAudioConnectionPoint> AVAudioEngine::inputConnectionPoint(const std::shared_ptr<AVAudioNode>& node,
                                                                          AVAudioNodeBus bus) const {
    if (!node) return std::nullopt;
    const Connection* c = inputConnection(node.get(), bus);
    if (!c) return std::nullopt;
    return AVAudioConnectionPoint(sharedNode(c->source), c->sourceBus);
}

std::vector<AVAudioConnectionPoint> AVAudioEngine::outputConnectionPoints(const std::shared_ptr<AVAudioNode>& node,
                                                                          AVAudioNodeBus bus) const {
    std::vector<AVAudioConnectionPoint> points;
    if (!node) return points;
    if (const auto it = outputs_.find(node.get()); it != outputs_.end())
        for (const auto& d : it->second)
            if (d.sourceBus == bus) points.emplace_back(sharedNode(d.node), d.bus);
    return points;
}

std::vector<std::shared_ptr<AVAudioNode>> AVAudioEngine::attachedNodes() const { return nodes_; }

void AVAudioEngine::beginGraphChanges() { ++graphChangeDepth_; }

void AVAudioEngine::endGraphChanges() {
    if (graphChangeDepth_ == 0 || --graphChangeDepth_ > 0 || !graphChangesWaiting_) return;
    graphChangesWaiting_ = false;
    graphChanged();
}

std::shared_ptr<AVAudioMixerNode> AVAudioEngine::mainMixerNode() {
    if (!mainMixer_) {
        auto mixer = std::make_shared<AVAudioMixerNode>();
        attach(mixer);
        mainMixer_ = mixer;
        connect(mixer, outputNode_, 0, 0, outputNode_->outputFormat(0));
    }
    return mainMixer_;
}

std::shared_ptr<AVAudioInputNode> AVAudioEngine::inputNode() {
    if (!inputNode_) {
        inputNode_ = std::make_shared<AVAudioInputNode>();
        attach(inputNode_);
    }
    return inputNode_;
}

// ---------------------------------------------------------------------------------------------
// Render plans

AVAudioFrameCount AVAudioEngine::planFrames() const {
    if (manual_) return manualMaxFrames_;
    return std::max(kRealtimeMaximumFrames, outputNode_->deviceStream()->framesPerCycle());
}

std::unique_ptr<detail::RenderPlan> AVAudioEngine::compilePlan() {
    auto plan = std::make_unique<detail::RenderPlan>();
    std::unordered_map<const AVAudioNode*, int> slotOf;
    std::vector<const AVAudioNode*> onPath;

    // Depth first from the output through the input buses: every node lands after its sources.
    auto visit = [&](auto& self, AVAudioNode* node) -> int {
        if (auto it = slotOf.find(node); it != slotOf.end()) return it->second;
        std::vector<detail::RenderPlan::Edge> edges(node->numberOfInputs());
        if (const auto it = inputs_.find(node); it != inputs_.end()) {
            const size_t count = std::min(edges.size(), it->second.size());
            for (size_t bus = 0; bus < count; ++bus) {
                AVAudioNode* source = it->second[bus].source;
                if (!source) continue;
                edges[bus].source = self(self, source);
                edges[bus].mixing = dynamic_cast<const AVAudioMixing*>(source);
            }
        }
        detail::RenderPlan::Slot slot;
        slot.node = sharedNode(node);
        slot.inputs = std::move(edges);
        slot.format = node->outputFormat(0);
        plan->slots.push_back(std::move(slot));
        const int index = int(plan->slots.size()) - 1;
        slotOf[node] = index;
        return index;
    };
    plan->output = visit(visit, outputNode_.get());
    // Tapped nodes that nothing pulls render every cycle all the same (in real time the input node
    // renders on its device's cycles instead).
    for (const auto& node : nodes_) {
        if (!node->currentTap() || slotOf.count(node.get())) continue;
        if (node == inputNode_ && !manual_) continue;
        plan->extraRoots.push_back(visit(visit, node.get()));
    }
    // Sources come before their destinations: walking back marks everything upstream of a time effect.
    for (int i = int(plan->slots.size()) - 1; i >= 0; --i) {
        const auto& slot = plan->slots[i];
        if (!slot.ownClock && !slot.node->pullsAtOwnPace()) continue;
        for (const auto& edge : slot.inputs)
            if (edge.source >= 0) plan->slots[edge.source].ownClock = true;
    }
    // And everything upstream of a rate converter: it is pulled ahead of the output in blocks, not
    // on every cycle, even where its own rate is the output's (48 kHz into 44.1 kHz and back).
    for (int i = int(plan->slots.size()) - 1; i >= 0; --i) {
        const auto& slot = plan->slots[i];
        for (const auto& edge : slot.inputs) {
            if (edge.source < 0) continue;
            auto& source = plan->slots[edge.source];
            if (slot.resampled || !(source.format.isValid() && slot.format.isValid()) ||
                source.format.sampleRate() != slot.format.sampleRate())
                source.resampled = true;
        }
    }

    // Buffer sizes, from the output towards the sources: a source feeding a converting input may
    // be asked for more frames than its destination renders.
    std::vector<AVAudioFrameCount> need(plan->slots.size(), 0);
    need[plan->output] = planFrames();
    const double outputRate = plan->slots[plan->output].format.isValid() ? plan->slots[plan->output].format.sampleRate() : 0;
    for (int root : plan->extraRoots) {
        const double rate = plan->slots[root].format.isValid() ? plan->slots[root].format.sampleRate() : 0;
        need[root] = (rate == outputRate || rate <= 0 || outputRate <= 0)
                         ? planFrames()
                         : AVAudioFrameCount(std::ceil(planFrames() * rate / outputRate)) + 1;
    }
    for (int i = int(plan->slots.size()) - 1; i >= 0; --i) {
        const auto& slot = plan->slots[i];
        const double rate = slot.format.isValid() ? slot.format.sampleRate() : 0;
        for (const auto& edge : slot.inputs) {
            if (edge.source < 0) continue;
            const double sourceRate = plan->slots[edge.source].format.sampleRate();
            const AVAudioFrameCount wanted =
                (rate == sourceRate || rate <= 0) ? need[i] : AVAudioFrameCount(std::ceil(need[i] * sourceRate / rate)) + 256;
            need[edge.source] = std::max(need[edge.source], wanted);
        }
    }
    for (size_t i = 0; i < plan->slots.size(); ++i)
        plan->slots[i].capacity = int(i) == plan->output ? 0 : need[i];
    return plan;
}

void AVAudioEngine::graphChanged(bool now) {
    if (graphChangeDepth_ > 0 && !now) {
        planDirty_ = true;
        graphChangesWaiting_ = true;
        return;
    }
    // A stopped engine compiles once, when it starts or renders.
    if (!running_) {
        planDirty_ = true;
        return;
    }
    rebuildPlan();
    updateInputDevice();
}

void AVAudioEngine::rebuildPlan() {
    planDirty_ = false;
    auto plan = compilePlan();

    // Nodes whose formats or sizes changed allocate anew, which must not race with a render.
    std::vector<std::pair<AVAudioNode*, detail::RenderConfig>> changed;
    for (size_t i = 0; i < plan->slots.size(); ++i) {
        auto& slot = plan->slots[i];
        detail::RenderConfig config;
        config.outputFormat = slot.format;
        config.inputFormats.resize(slot.node->numberOfInputs());
        if (const auto it = inputs_.find(slot.node.get()); it != inputs_.end())
            for (size_t b = 0; b < std::min(config.inputFormats.size(), it->second.size()); ++b)
                if (it->second[b].source) config.inputFormats[b] = it->second[b].format;
        config.maximumFrames = int(i) == plan->output ? planFrames() : slot.capacity;
        if (!slot.node->preparedConfig_ || !(*slot.node->preparedConfig_ == config))
            changed.emplace_back(slot.node.get(), std::move(config));
    }
    if (!changed.empty()) quiesce();
    std::vector<std::function<void()>> converterWork;
    for (auto& [node, config] : changed) {
        node->allocateRenderResources(config);
        node->preparedConfig_ = std::move(config);
        if (auto* mixer = dynamic_cast<AVAudioMixerNode*>(node)) takeConverterWork(*mixer, converterWork);
    }
    detail::runSideBySide(converterWork);
    // The plan renders units through the blocks they gave when allocated.
    for (auto& slot : plan->slots) {
        const auto& unit = slot.node->auAudioUnit();
        if (unit && unit->renderResourcesAllocated()) slot.renderBlock = unit->renderBlock();
    }
    plan->allocate();
    publishPlan(std::move(plan));
}

void AVAudioEngine::takeConverterWork(AVAudioMixerNode& mixer, std::vector<std::function<void()>>& into) {
    const auto it = inputs_.find(&mixer);
    const auto sourceOf = [&](AVAudioNodeBus bus) -> AVAudioNode* {
        return it != inputs_.end() && bus < it->second.size() ? it->second[bus].source : nullptr;
    };
    // An offline render cannot wait for a converter: it builds them all before it renders.
    mixer.takeConverterWork(into, sourceOf, !manual_);
}

void AVAudioEngine::publishPlan(std::unique_ptr<detail::RenderPlan> plan) {
    for (auto& slot : plan->slots) ++slot.node->livePlans_;
    plan_.store(plan.get(), std::memory_order_seq_cst);
    if (ownedPlan_) retired_.push_back(std::move(ownedPlan_));
    ownedPlan_ = std::move(plan);
    leadPlan_ = nullptr;  // found again for the new plan when asked
    retirePlans(false);
}

void AVAudioEngine::retirePlans(bool wait) {
    using namespace std::chrono_literals;
    std::erase_if(retired_, [&](std::unique_ptr<detail::RenderPlan>& plan) {
        while (deviceRunning_ && planInUse_.load(std::memory_order_seq_cst) == plan.get()) {
            if (!wait) return false;
            std::this_thread::sleep_for(100us);
        }
        for (auto& slot : plan->slots) --slot.node->livePlans_;
        return true;
    });
}

void AVAudioEngine::quiesce() {
    // The render thread renders silence for a cycle while nodes reallocate.
    using namespace std::chrono_literals;
    if (!deviceRunning_) return;
    plan_.store(nullptr, std::memory_order_seq_cst);
    while (planInUse_.load(std::memory_order_seq_cst) != nullptr) std::this_thread::sleep_for(100us);
    if (ownedPlan_) retired_.push_back(std::move(ownedPlan_));
    retirePlans(true);
}

void AVAudioEngine::renderRealtime(AVAudioFrameCount frames, AudioBufferList* buffers, uint64_t hostTime, int64_t) {
    const RenderThreadScope mark;
    const FlushDenormalsScope flush;
    // Before any node takes its commands: a schedule that the main thread makes after reading
    // this is taken by this cycle or the next (see renderHorizon).
    renderingThrough_.store(realtimeSampleTime_ + frames, std::memory_order_seq_cst);
    clockSequence_.fetch_add(1, std::memory_order_seq_cst);
    clockSample_.store(realtimeSampleTime_, std::memory_order_seq_cst);
    clockHost_.store(hostTime, std::memory_order_seq_cst);
    clockSequence_.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    detail::RenderPlan* plan;
    do {
        plan = plan_.load(std::memory_order_seq_cst);
        planInUse_.store(plan, std::memory_order_seq_cst);
    } while (plan_.load(std::memory_order_seq_cst) != plan);

    const double rate = realtimeRate_.load(std::memory_order_relaxed);
    taps_->beginRender(0);
    AVAudioFrameCount done = 0;
    while (done < frames) {
        const AVAudioFrameCount n = std::min<AVAudioFrameCount>(frames - done, kRealtimeMaximumFrames);
        // A cycle longer than the plan's buffers renders in pieces through a shifted list.
        unsigned char storage[AudioBufferListSize(32)];
        auto* list = reinterpret_cast<AudioBufferList*>(storage);
        list->mNumberBuffers = std::min<uint32_t>(buffers->mNumberBuffers, 32);
        for (uint32_t c = 0; c < list->mNumberBuffers; ++c) {
            list->mBuffers[c] = buffers->mBuffers[c];
            list->mBuffers[c].mData = static_cast<float*>(buffers->mBuffers[c].mData) + done;
            list->mBuffers[c].mDataByteSize = n * sizeof(float);
        }
        detail::RenderCycle cycle;
        cycle.token = ++cycleIndex_;
        cycle.frames = n;
        cycle.sampleTime = realtimeSampleTime_;
        cycle.sampleRate = rate;
        cycle.hostTime = hostTime + uint64_t(std::llround(double(done) * 1e9 / rate));
        cycle.hostTimeValid = true;
        cycle.completions = completions_.get();
        cycle.taps = taps_.get();
        if (plan) plan->render(cycle, *list);
        else detail::zeroFill(*list, 0, n);
        realtimeSampleTime_ += n;
        done += n;
    }
    taps_->endRender(0);
    planInUse_.store(nullptr, std::memory_order_seq_cst);
}

// ---------------------------------------------------------------------------------------------
// Running

void AVAudioEngine::prepare() {
    if (!running_ && !manual_ && !rateSettled_) settleOutputRate();
    if (planDirty_ || !ownedPlan_) rebuildPlan();
}

void AVAudioEngine::settleOutputRate() {
    if (running_ || manual_) return;
    auto stream = outputNode_->deviceStream();
    // The desktop's output may have been switched since the last play: its server is asked.
    stream->refreshDeviceRate();
    const double rate = stream->deviceRate();
    // The stream opens at this rate whatever the device says by then; the plan renders for it.
    stream->setStartRate(rate);
    realtimeRate_.store(rate);
    rateSettled_ = true;
    // A real device (a sound server's) takes its whole buffer at once when it starts: the clips
    // that sound first are read that far ahead of the start, whatever their files' rates.
    const bool nullDevice = AudioDeviceRegistry::nullDevicesForced() || stream->deviceID() == kAudioDeviceNullOutput;
    reader_->setStartLead(nullDevice ? 0.0 : kDeviceStartLeadSeconds);
    if (ownedPlan_ && ownedPlan_->output >= 0 && !(ownedPlan_->slots[ownedPlan_->output].format.sampleRate() == rate))
        planDirty_ = true;
}

bool AVAudioEngine::outputRateKnown() const {
    return running_ || manual_ || outputNode_->deviceStream()->deviceRateKnown();
}

bool AVAudioEngine::outputRateMoved() const {
    if (running_ || manual_ || !rateSettled_) return false;
    const auto stream = outputNode_->deviceStream();
    return stream->deviceRateKnown() && !(stream->deviceRate() == realtimeRate_.load());
}

void AVAudioEngine::start() {
    if (running_) return;
    // What an earlier run heard is never this one's.
    heardAtStop_.reset();
    if (!manual_ && !rateSettled_) settleOutputRate();
    if (planDirty_ || !ownedPlan_) rebuildPlan();
    if (manual_) {
        for (auto& node : nodes_)
            if (auto* mixer = dynamic_cast<AVAudioMixerNode*>(node.get())) mixer->buildConvertersNow();
        running_ = true;
        return;
    }
    auto stream = outputNode_->deviceStream();
    const AVAudioFormat before = outputNode_->hardwareFormat();
    deviceRunning_ = true;
    clockSequence_.store(0, std::memory_order_seq_cst);
    runFirstSample_ = realtimeSampleTime_;
    const uint64_t generation = ++runGeneration_;
    // The stream's watchdog thread reports a device that stops; the engine hears of it on the
    // main thread, unless it is gone or has started anew since.
    stream->setFailureHandler([weak = weak_from_this(), generation](const NSError& error, bool stillOpens) {
        DispatchQueue::main().async([weak, generation, error, stillOpens] {
            if (auto engine = weak.lock()) engine->deviceFailed(error, stillOpens, generation);
        });
    });
    reader_->start();
    // The players' files that sound from the first cycles are read ahead before the device pulls
    // them (for a bounded time: a slow disk makes a late clip, not a hung start).
    const auto readyBy = std::chrono::steady_clock::now() + startWait_;
    reader_->waitUntilReady(0.5, readyBy);
    // So are the converters of mixer inputs that sound from the first cycles.
    for (auto& node : nodes_)
        if (auto* mixer = dynamic_cast<AVAudioMixerNode*>(node.get())) mixer->waitUntilConvertersReady(0.5, readyBy);
    try {
        stream->start([this](AVAudioFrameCount frames, AudioBufferList* buffers, uint64_t hostTime, int64_t sampleTime) {
            renderRealtime(frames, buffers, hostTime, sampleTime);
        });
    } catch (const NSErrorException& e) {
        deviceRunning_ = false;
        reader_->stop();
        log(OSLogType::error, "start: the output device cannot start: " + e.error().localizedDescription);
        throw;
    }
    running_ = true;
    // A device that opened with other channels than asked needs a plan in its format (its rate is
    // the one settled: a device refuses to open at any other).
    if (!(outputNode_->hardwareFormat() == before)) {
        realtimeRate_.store(outputNode_->hardwareFormat().sampleRate());
        rebuildPlan();
    }
    // A real device's set-up goes into the log; the null devices of the tests stay quiet. A device
    // still opening does not know its latency yet: its own line says it once open.
    if (!stream->isNullDevice()) {
        const double latency = stream->outputLatency();
        log(OSLogType::info, "start: the output device \u201c" + stream->deviceName() + "\u201d plays " +
                                 std::to_string(stream->framesPerCycle()) + "-frame cycles at " +
                                 std::to_string(int(std::lround(realtimeRate_.load()))) + " Hz" +
                                 (latency > 0 ? ", heard " + std::to_string(int(std::lround(latency * 1000))) +
                                                    " ms after they render"
                                              : std::string()));
    }
    updateInputDevice();
}

void AVAudioEngine::deviceFailed(const NSError& error, bool stillOpens, uint64_t generation) {
    if (generation != runGeneration_ || !running_ || !deviceRunning_) return;
    // A stream can fail while its device is fine (a sound server's hiccup under load): opened
    // anew it plays on, the output's frames going on from where they were.
    const uint64_t now = mach_absolute_time();
    if (stillOpens && (!lastRestart_ || now - *lastRestart_ > 10'000'000'000ull)) {
        lastRestart_ = now;
        try {
            outputNode_->deviceStream()->restart();
            log(OSLogType::error, "the output device's stream failed and was opened anew: " + error.localizedDescription);
            return;
        } catch (const NSErrorException& e) {
            log(OSLogType::error, "the output device cannot be opened anew: " + e.error().localizedDescription);
        }
    }
    log(OSLogType::error, "the output device stopped while playing: " + error.localizedDescription);
    pause();
    if (deviceFailureHandler_) deviceFailureHandler_(error);
}

void AVAudioEngine::tapInstalled(AVAudioNode& node) {
    if (running_ && ownedPlan_ && ownedPlan_->slotOf(&node) < 0 && !(&node == inputNode_.get() && !manual_)) rebuildPlan();
    else if (!running_) planDirty_ = true;
    if (&node == inputNode_.get()) updateInputDevice();
}

void AVAudioEngine::updateInputDevice() {
    const bool wanted = running_ && !manual_ && inputNode_ &&
                        (inputNode_->hasTap() || (ownedPlan_ && ownedPlan_->slotOf(inputNode_.get()) >= 0));
    if (wanted == inputDeviceRunning_) return;
    if (!wanted) {
        if (inputNode_) inputNode_->stopCapture();
        inputDeviceRunning_ = false;
        return;
    }
    try {
        inputNode_->startCapture(*taps_, outputNode_->deviceStream()->framesPerCycle(), realtimeRate_.load());
        inputDeviceRunning_ = true;
    } catch (const NSErrorException& e) {
        log(OSLogType::error, "start: the input device cannot start: " + e.error().localizedDescription);
    }
}

std::optional<AVAudioTime> AVAudioEngine::outputClock() const {
    if (!running_ || manual_ || !deviceRunning_) return std::nullopt;
    for (;;) {
        const uint64_t before = clockSequence_.load(std::memory_order_seq_cst);
        if (before == 0) return std::nullopt;  // no cycle yet: no clock
        if (before & 1) {
            std::this_thread::yield();
            continue;
        }
        const int64_t sample = clockSample_.load(std::memory_order_seq_cst);
        const uint64_t host = clockHost_.load(std::memory_order_seq_cst);
        if (clockSequence_.load(std::memory_order_seq_cst) == before)
            return AVAudioTime(host, sample, realtimeRate_.load(std::memory_order_relaxed));
    }
}

std::optional<double> AVAudioEngine::heardSampleTime(uint64_t hostTime) const {
    const auto clock = outputClock();
    if (!clock || !(clock->sampleRate() > 0)) return std::nullopt;
    const uint64_t shown = outputNode_->deviceStream()->playingShownUntil();
    const double frame = shown ? clock->sampleTimeAt(std::min(hostTime, shown)) : double(runFirstSample_);
    return std::clamp(frame, double(runFirstSample_), double(renderingThrough_.load(std::memory_order_seq_cst)));
}

std::optional<AVAudioTime> AVAudioEngine::renderHorizon() const {
    const auto clock = outputClock();
    if (!clock || !(clock->sampleRate() > 0)) return std::nullopt;
    // Schedules are sent before this is read: a cycle that began after it takes them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const int64_t frame = renderingThrough_.load(std::memory_order_seq_cst) + converterLead();
    const double rate = clock->sampleRate();
    const auto ahead = int64_t(std::llround(double(frame - clock->sampleTime()) * 1e9 / rate));
    return AVAudioTime(clock->hostTime() + uint64_t(ahead), frame, rate);
}

int64_t AVAudioEngine::converterLead() const {
    const detail::RenderPlan* plan = ownedPlan_.get();
    const AVAudioFrameCount cycle = outputNode_->deviceStream()->framesPerCycle();
    if (plan == leadPlan_ && cycle == leadCycle_) return lead_;
    leadPlan_ = plan;
    leadCycle_ = cycle;
    lead_ = 0;
    if (!plan || plan->output < 0 || !plan->slots[plan->output].format.isValid()) return lead_;
    const double outputRate = plan->slots[plan->output].format.sampleRate();
    // Seconds that each node may render ahead of the output, sources first: every converter on
    // the way adds its look-ahead, at the pace its destination pulls it.
    std::vector<double> ahead(plan->slots.size(), 0.0);
    for (size_t i = 0; i < plan->slots.size(); ++i) {
        const auto& slot = plan->slots[i];
        const double rate = slot.format.isValid() ? slot.format.sampleRate() : 0;
        for (const auto& edge : slot.inputs) {
            if (edge.source < 0) continue;
            const auto& source = plan->slots[edge.source];
            const double sourceRate = source.format.isValid() ? source.format.sampleRate() : 0;
            double seconds = ahead[edge.source];
            if (rate > 0 && sourceRate > 0 && rate != sourceRate) {
                const auto pull = size_t(std::ceil(std::min(cycle, kRealtimeMaximumFrames) * rate / outputRate));
                seconds += double(detail::PCMConverter::pullLead(sourceRate, rate, source.capacity, pull)) / rate;
            }
            ahead[i] = std::max(ahead[i], seconds);
        }
    }
    lead_ = int64_t(std::ceil(ahead[plan->output] * outputRate));
    return lead_;
}

void AVAudioEngine::pause() {
    if (!running_) return;
    if (inputDeviceRunning_) {
        if (inputNode_) inputNode_->stopCapture();
        inputDeviceRunning_ = false;
    }
    if (deviceRunning_) {
        auto stream = outputNode_->deviceStream();
        const double rate = realtimeRate_.load();
        const std::string name = stream->deviceName();
        const bool real = !stream->isNullDevice();
        // The null device without latency holds nothing back: every cycle it rendered, the last one
        // included (it may render one more while the stop is under way), is what it played.
        const bool holdsNothing = !real && !(stream->outputLatency() > 0);
        uint64_t now = mach_absolute_time();
        stream->stop();
        // What the output played up to the moment it was silenced is what was heard: the rest of
        // the device's buffer was dropped.
        if (const uint64_t silenced = stream->silencedHostTime(); silenced >= now) now = silenced;
        int64_t heard = runFirstSample_;
        if (const auto frame = heardSampleTime(now)) heard = int64_t(std::floor(*frame));
        if (holdsNothing) heard = std::max(runFirstSample_, renderingThrough_.load(std::memory_order_seq_cst));
        heardAtStop_ = AVAudioTime(now, heard, rate);
        if (real)
            log(OSLogType::info, "stop: the output device \u201c" + name + "\u201d underran " +
                                     std::to_string(stream->underrunsSinceStart()) + " times in this run (" +
                                     std::to_string(heard - runFirstSample_) + " frames heard)");
        reader_->stop();
        deviceRunning_ = false;
    }
    running_ = false;
    retirePlans(false);
    clearRenderTimes(false);
    paused_ = true;
}

void AVAudioEngine::stop() {
    const bool rendered = running_ || paused_;
    pause();
    paused_ = false;
    // The next start follows the device's rate as it is then.
    rateSettled_ = false;
    outputNode_->deviceStream()->setStartRate(0);
    if (rendered) clearRenderTimes(true);
    realtimeSampleTime_ = 0;
    renderingThrough_.store(0);
}

void AVAudioEngine::clearRenderTimes(bool stopped) {
    // A pause keeps the nodes' clocks and what they hold, so that the next start goes on from the
    // next frame; a stop starts everything afresh.
    std::vector<std::function<void()>> converterWork;
    for (auto& node : nodes_) {
        node->lastRenderFlags_.store(0);
        if (stopped) {
            node->renderSampleTimeValid_ = false;
            node->engineDidStop();
            if (auto* mixer = dynamic_cast<AVAudioMixerNode*>(node.get())) takeConverterWork(*mixer, converterWork);
        } else {
            node->engineDidPause();
        }
    }
    detail::runSideBySide(converterWork);
}

void AVAudioEngine::reset() {
    for (auto& node : nodes_) node->reset();
    manualSampleTime_ = 0;
    if (!deviceRunning_) {
        realtimeSampleTime_ = 0;
        renderingThrough_.store(0);
    }
}

// ---------------------------------------------------------------------------------------------
// Manual rendering

void AVAudioEngine::enableManualRenderingMode(AVAudioEngineManualRenderingMode mode, const AVAudioFormat& pcmFormat,
                                              AVAudioFrameCount maximumFrameCount) {
    if (running_) fail(kAudioEngineErr_CannotDoInCurrentContext, "enableManualRenderingMode: the engine is running");
    if (mode != AVAudioEngineManualRenderingMode::offline)
        fail(kAudioEngineErr_CannotDoInCurrentContext, "enableManualRenderingMode: only the offline mode is available");
    if (!pcmFormat.isValid() || !pcmFormat.isStandard() || pcmFormat.channelCount() == 0)
        fail(kAudioEngineErr_InvalidFormat, "enableManualRenderingMode: refused the format " + pcmFormat.description());
    if (maximumFrameCount == 0) fail(kAudio_ParamError, "enableManualRenderingMode: the maximum frame count is 0");
    manual_ = true;
    manualFormat_ = pcmFormat;
    manualMaxFrames_ = maximumFrameCount;
    manualSampleTime_ = 0;
    graphChanged();
}

void AVAudioEngine::disableManualRenderingMode() {
    if (!manual_) return;
    stop();
    // What the render queued is delivered while the engine is still in manual rendering, so that
    // no completion of the offline render arrives after it (and is taken for one of playback).
    completions_->waitUntilIdle();
    manual_ = false;
    manualFormat_ = AVAudioFormat();
    manualMaxFrames_ = 0;
    graphChanged();
}

AVAudioEngineManualRenderingStatus AVAudioEngine::renderOffline(AVAudioFrameCount numberOfFrames, AVAudioPCMBuffer& buffer) {
    if (!manual_) fail(kAudioEngineErr_NotInManualRenderingMode, "renderOffline: the engine is not in manual rendering mode");
    if (!running_) fail(kAudioEngineErr_NotRunning, "renderOffline: the engine is not running");
    if (!(buffer.format() == manualFormat_))
        fail(kAudioEngineErr_InvalidFormat, "renderOffline: the buffer's format " + buffer.format().description() +
                                                " is not the manual rendering format");
    if (numberOfFrames > manualMaxFrames_ || numberOfFrames > buffer.frameCapacity())
        fail(kAudioEngineErr_TooManyFrames, "renderOffline: " + std::to_string(numberOfFrames) +
                                                " frames are more than the maximum frame count or the buffer holds");
    if (planDirty_ || !ownedPlan_) rebuildPlan();
    detail::RenderCycle cycle;
    cycle.token = ++cycleIndex_;
    cycle.frames = numberOfFrames;
    cycle.sampleTime = manualSampleTime_;
    cycle.sampleRate = manualFormat_.sampleRate();
    cycle.offline = true;
    cycle.completions = completions_.get();
    cycle.taps = taps_.get();
    AudioBufferList* list = buffer.mutableAudioBufferList();
    OSStatus status = noErr;
    // The players' file rings are filled here, so that the render itself reads no file.
    if (numberOfFrames > 0) reader_->fillNow();
    taps_->beginRender(0);
    if (numberOfFrames > 0) {
        const RenderThreadScope mark;
        const FlushDenormalsScope flush;
        status = ownedPlan_->render(cycle, *list);
    }
    taps_->endRender(0);
    buffer.setFrameLength(numberOfFrames);
    manualSampleTime_ += numberOfFrames;
    // Offline, taps are delivered before the call returns, on this thread.
    taps_->drain();
    return status == noErr ? AVAudioEngineManualRenderingStatus::success : AVAudioEngineManualRenderingStatus::error;
}

}  // namespace platform
