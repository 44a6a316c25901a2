/*
 * Base graph node. It answers bus formats by asking its engine for the connection format and
 * otherwise returns a 44.1 kHz stereo default. It maps the output's frames and host times to its
 * own sample time through a stored clock origin and rate ratio. Once allocateRenderResources has
 * set up the unit's buses, render runs the unit's block, or passes input bus 0 through. A single
 * tap on output bus 0 is handed to the engine's tap queue and published through an atomic pointer
 * that the render thread reads.
 */
#include "platform/avfaudio/AVAudioNode.h"

#include "platform/audiotoolbox/AUAudioUnit.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/foundation/OSLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace platform {

namespace {
AVAudioFormat standardStereo() { return AVAudioFormat::standardFormatWithSampleRate(44100, 2); }
}  // namespace

AVAudioNode::AVAudioNode(AVAudioNodeBus inputs, AVAudioNodeBus outputs, std::shared_ptr<AUAudioUnit> unit)
    : numberOfInputs_(inputs), numberOfOutputs_(outputs), auAudioUnit_(std::move(unit)) {
    // With no unit given, one is built from an empty component description with the same bus
    // counts, so auAudioUnit_ is non-null from here on.
    if (!auAudioUnit_) auAudioUnit_ = std::make_shared<AUAudioUnit>(AudioComponentDescription{}, inputs, outputs);
}

AVAudioNode::~AVAudioNode() = default;

AVAudioFormat AVAudioNode::defaultOutputFormat(AVAudioNodeBus) const { return standardStereo(); }

AVAudioFormat AVAudioNode::defaultInputFormat(AVAudioNodeBus) const { return standardStereo(); }

AVAudioFormat AVAudioNode::inputFormat(AVAudioNodeBus bus) const {
    // A bus past the node's count yields a default-constructed format, not the node's default.
    if (bus >= numberOfInputs()) return {};
    if (auto engine = engine_.lock())
        if (auto format = engine->connectionFormat(this, true, bus)) return *format;
    return defaultInputFormat(bus);
}

AVAudioFormat AVAudioNode::outputFormat(AVAudioNodeBus bus) const {
    if (bus >= numberOfOutputs()) return {};
    if (auto engine = engine_.lock())
        if (auto format = engine->connectionFormat(this, false, bus)) return *format;
    return defaultOutputFormat(bus);
}

std::optional<AVAudioTime> AVAudioNode::lastRenderTime() const {
    // The flags are read first, with acquire ordering, and decide which of the relaxed values
    // below are used.
    const int flags = lastRenderFlags_.load(std::memory_order_acquire);
    if (!(flags & kAudioTimeStampSampleTimeValid)) return std::nullopt;
    const int64_t sample = lastSampleTime_.load(std::memory_order_relaxed);
    const double rate = lastSampleRate_.load(std::memory_order_relaxed);
    if (flags & kAudioTimeStampHostTimeValid) return AVAudioTime(lastHostTime_.load(std::memory_order_relaxed), sample, rate);
    return AVAudioTime(sample, rate);
}

std::optional<int64_t> AVAudioNode::renderSampleTime(const detail::RenderCycle& cycle, uint64_t hostTime) const {
    // Offline cycles, nodes behind a time effect, and clocks with no rate yet give no time.
    if (!cycle.hostTimeValid || !renderClockFollowsOutput_ || !(cycle.sampleRate > 0) || !(renderOriginRate_ > 0))
        return std::nullopt;
    // The host-time distance is taken as signed nanoseconds and turned into output frames. For
    // example, 1 ms ahead at 48 kHz is 48 frames, and a past time gives a negative count.
    const double ahead = double(int64_t(hostTime - cycle.hostTime)) * cycle.sampleRate * 1e-9;
    return renderOriginSampleTime_ + std::llround(framesSinceClockOrigin(cycle, ahead));
}

std::optional<int64_t> AVAudioNode::renderSampleTimeAtOutputFrame(const detail::RenderCycle& cycle, double outputFrame) const {
    if (!renderClockFollowsOutput_ || !(cycle.sampleRate > 0) || !(renderOriginRate_ > 0)) return std::nullopt;
    // outputFrame is made relative to the cycle's first output frame before it is scaled.
    return renderOriginSampleTime_ + std::llround(framesSinceClockOrigin(cycle, outputFrame - double(cycle.sampleTime)));
}

double AVAudioNode::framesSinceClockOrigin(const detail::RenderCycle& cycle, double outputFramesAhead) const {
    // Counted from where the clocks were last set together, so that the frames a converter pulls
    // ahead of what the output plays do not move the result.
    const double outputFrames = double(cycle.sampleTime - renderOriginOutputTime_) + outputFramesAhead;
    // For example, a cycle at output frame 1000, an origin at output frame 200 and 24 frames ahead
    // give 824 output frames. At an origin rate of 22050 and an output rate of 44100, that is 412
    // node frames.
    return outputFrames * renderOriginRate_ / cycle.sampleRate;
}

double AVAudioNode::sampleTimeOfOutputFrame(const detail::RenderCycle& cycle, int64_t outputFrame) const {
    const double ahead = double(outputFrame - cycle.sampleTime);
    // Without an output rate, output frames are counted one-to-one from the node's last render.
    if (!(cycle.sampleRate > 0)) return double(renderSampleTime_) + ahead;
    if (renderClockFollowsOutput_ && renderOriginRate_ > 0)
        return double(renderOriginSampleTime_) + framesSinceClockOrigin(cycle, ahead);
    // A node not following the output scales from its last render by the origin rate, or 1:1 with
    // none. For example, 5000 + 10 · 22050 / 44100 = 5005.
    const double rate = renderOriginRate_ > 0 ? renderOriginRate_ : cycle.sampleRate;
    return double(renderSampleTime_) + ahead * rate / cycle.sampleRate;
}

void AVAudioNode::reset() {
    if (auAudioUnit_) auAudioUnit_->reset();
}

std::string AVAudioNode::description() const {
    char address[32];
    // The object's address, formatted by %p, identifies the node in log lines.
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return "<" + className() + ": " + address + ">";
}

void AVAudioNode::allocateRenderResources(const detail::RenderConfig& config) {
    // Only units with a render of their own are allocated; mixers, players and I/O render themselves.
    AUAudioUnit* unit = auAudioUnit_.get();
    if (!unit || !unit->internalRenderBlock()) return;
    // An already-allocated unit is released first, so that the new frame limit and bus formats
    // take effect.
    if (unit->renderResourcesAllocated()) unit->deallocateRenderResources();
    // A configured maximum of 0 is raised to 1 frame.
    unit->setMaximumFramesToRender(std::max<AUAudioFrameCount>(config.maximumFrames, 1));
    NSError error;
    // The connections' formats become the unit's bus formats.
    for (AVAudioNodeBus b = 0; b < config.inputFormats.size(); ++b) {
        const auto bus = unit->inputBusses()[b];
        // Invalid formats are skipped, and a rejected format is logged without stopping the
        // allocation.
        if (bus && config.inputFormats[b].isValid() && !bus->setFormat(config.inputFormats[b], &error))
            os_log(OSLog{"platform", "AVAudioNode"}, OSLogType::error, description() + ": " + error.localizedDescription);
    }
    // Only output bus 0 gets the configured format, matching the single rendered output.
    if (const auto bus = unit->outputBusses()[0]; bus && config.outputFormat.isValid() && !bus->setFormat(config.outputFormat, &error))
        os_log(OSLog{"platform", "AVAudioNode"}, OSLogType::error, description() + ": " + error.localizedDescription);
    if (!unit->allocateRenderResources(&error))
        os_log(OSLog{"platform", "AVAudioNode"}, OSLogType::error,
               description() + " cannot allocate its render resources: " + error.localizedDescription);
}

OSStatus AVAudioNode::render(const detail::RenderCycle& cycle, int64_t sampleTime, AVAudioFrameCount frames,
                             AudioBufferList& output, detail::RenderInputs& inputs) {
    // The render block comes from the inputs, not from the unit, so a node without one falls into
    // the pass-through below.
    const AURenderBlock* block = inputs.unitRenderBlock();
    if (!block || !*block || (auAudioUnit_->shouldBypassEffect() && !auAudioUnit_->rendersBypass())) {
        // Bypassed, or a unit that does not render: the input passes through.
        OSStatus status = noErr;
        // A node with no inputs pulls nothing and hands a null list on.
        const AudioBufferList* input = numberOfInputs() > 0 ? inputs.pull(0, frames, status) : nullptr;
        // A failed pull returns its status before the output is touched.
        if (status != noErr) return status;
        detail::copyOrSilence(output, input, frames);
        return noErr;
    }
    AudioUnitRenderActionFlags flags = 0;
    const AudioTimeStamp stamp = detail::renderTimeStamp(cycle, sampleTime);
    // The pull callback ignores the unit's flags and timestamp and forwards only the bus and frame
    // count to the render inputs.
    auto pull = [&inputs](AudioUnitRenderActionFlags*, const AudioTimeStamp*, AUAudioFrameCount count, NSInteger bus,
                          AudioBufferList* list) -> AUAudioUnitStatus {
        return detail::pullInto(inputs, bus, count, list);
    };
    // The unit renders into output bus 0 at the timestamp derived from this cycle and sample time.
    return (*block)(&flags, &stamp, frames, 0, &output, pull);
}

void AVAudioNode::installTapOnBus(AVAudioNodeBus bus, AVAudioFrameCount bufferSize,
                                  const std::optional<AVAudioFormat>& format, AVAudioNodeTapBlock block) {
    const OSLog log{"platform", "AVAudioNode"};
    auto engine = engine_.lock();
    if (!engine) return os_log(log, OSLogType::error, "installTapOnBus: " + description() + " is not attached to an engine");
    // Only output bus 0 is rendered.
    if (bus != 0 || bus >= numberOfOutputs())
        return os_log(log, OSLogType::error, "installTapOnBus: " + description() + " has no tappable bus " + std::to_string(bus));
    if (bufferSize == 0) return os_log(log, OSLogType::error, "installTapOnBus: the buffer size is 0");
    const AVAudioFormat busFormat = outputFormat(bus);
    // Only the rate and channel count are compared, so a format that differs in other ways is
    // accepted.
    if (format && (!format->isValid() || format->sampleRate() != busFormat.sampleRate() ||
                   format->channelCount() != busFormat.channelCount()))
        return os_log(log, OSLogType::error, "installTapOnBus: the format " + (format ? format->description() : "") +
                                                 " differs from the bus format " + busFormat.description());
    if (tap_.load(std::memory_order_acquire))
        return os_log(log, OSLogType::error, "installTapOnBus: bus " + std::to_string(bus) + " of " + description() +
                                                 " already has a tap");
    // The tap always receives the standard format at the bus's rate and channel count, whatever
    // other layout was passed.
    const AVAudioFormat tapFormat = AVAudioFormat::standardFormatWithSampleRate(busFormat.sampleRate(), busFormat.channelCount());
    auto tap = std::make_shared<detail::NodeTap>(bufferSize, tapFormat, std::move(block));
    // The tap is added to the queue before the pointer is published, so the render thread never
    // sees a tap the queue does not hold.
    engine->tapQueue().add(tap);
    tap_.store(tap.get(), std::memory_order_release);
    // The engine is notified only after the pointer is stored.
    engine->tapInstalled(*this);
}

void AVAudioNode::removeTapOnBus(AVAudioNodeBus bus) {
    if (bus != 0) return;
    // The exchange lets only one caller take the tap, so a repeated removal finds null and does
    // nothing.
    detail::NodeTap* tap = tap_.exchange(nullptr, std::memory_order_acq_rel);
    if (!tap) return;
    // A detached node has no queue to hand the tap to, so the tap is only marked dead.
    if (auto engine = engine_.lock()) engine->tapQueue().retire(tap);
    else tap->markDead();
}

uint64_t AVAudioNode::tapOverflowCount(AVAudioNodeBus bus) const {
    // Only bus 0 can carry a tap; any other bus reports 0.
    const detail::NodeTap* tap = bus == 0 ? tap_.load(std::memory_order_acquire) : nullptr;
    return tap ? tap->overflows() : 0;
}

// The attach and detach hooks do nothing here, for subclasses to override.
void AVAudioNode::didAttach(const std::shared_ptr<AVAudioEngine>&) {}

void AVAudioNode::didDetach() {}


}  // namespace platform
