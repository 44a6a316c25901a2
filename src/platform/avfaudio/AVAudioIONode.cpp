/*
 * The engine's device I/O nodes, each wrapping an AudioDeviceStream in an AUOutputUnit. The output
 * node pulls its single input and, when the rate or channel count differ from its output format,
 * runs them through a PCMConverter that is reset whenever the engine stops. The input node serves
 * offline renders from the manual-rendering block. Live, startCapture() starts the device stream:
 * each captureCycle() maps channels into the Monitor's scratch, feeds the tap and pushes into the
 * InputClockBridge, and render() pulls from that bridge. The atomics monitor_ and monitorInUse_
 * let stopCapture() free the Monitor only after every render has stopped using it.
 */
#include "platform/avfaudio/AVAudioIONode.h"

#include "platform/audiotoolbox/AUOutputUnit.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/RenderThreadMark.h"
#include "platform/coreaudio/AudioDeviceStream.h"
#include "platform/media/PCMConverter.h"

#include "platform/audiotoolbox/AudioUnit.h"
#include "platform/avfaudio/detail/InputClockBridge.h"
#include "platform/avfaudio/detail/NodeTap.h"
#include "platform/foundation/OSLog.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

namespace platform {

AVAudioIONode::AVAudioIONode(AVAudioNodeBus inputs, AVAudioNodeBus outputs, std::shared_ptr<AudioDeviceStream> stream)
    : AVAudioNode(inputs, outputs, std::make_shared<AUOutputUnit>(stream)), stream_(std::move(stream)) {}

AVAudioIONode::~AVAudioIONode() = default;

AudioUnit AVAudioIONode::audioUnit() const { return auAudioUnit()->audioUnit(); }

AVAudioFormat AVAudioIONode::hardwareFormat() const {
    const double rate = stream_->sampleRate();
    const uint32_t channels = stream_->channelCount();
    // A stream that reports no rate or no channels yet gets 44100 Hz and 2 channels.
    return AVAudioFormat::standardFormatWithSampleRate(rate > 0 ? rate : 44100, channels > 0 ? channels : 2);
}

// --- Output ---

AVAudioOutputNode::AVAudioOutputNode()
    : AVAudioIONode(1, 1, std::make_shared<AudioDeviceStream>(AudioDeviceStream::Direction::output)) {}

AVAudioOutputNode::~AVAudioOutputNode() = default;

AVAudioFormat AVAudioOutputNode::defaultOutputFormat(AVAudioNodeBus) const {
    auto engine = this->engine();
    // In manual rendering the engine's chosen format takes precedence over the device.
    if (engine && engine->isInManualRenderingMode()) return engine->manualRenderingFormat();
    return hardwareFormat();
}

// The input side carries the output's format; any difference is handled by the converter in
// render().
AVAudioFormat AVAudioOutputNode::defaultInputFormat(AVAudioNodeBus bus) const { return defaultOutputFormat(bus); }

void AVAudioOutputNode::allocateRenderResources(const detail::RenderConfig& config) {
    // With no input the format is invalid, so no converter is made and render() only copies or
    // silences.
    const AVAudioFormat& in = config.inputFormats.empty() ? AVAudioFormat() : config.inputFormats[0];
    const AVAudioFormat& out = config.outputFormat;
    sourceFormat_ = in;
    converter_.reset();
    // Only a rate or channel-count difference makes a converter. Its input capacity covers one
    // maximal cycle plus slack, e.g. 4096 frames from 44100 to 48000: ceil(4096*44100/48000) =
    // 3764, plus 256 = 4020.
    if (in.isValid() && out.isValid() &&
        (in.sampleRate() != out.sampleRate() || in.channelCount() != out.channelCount())) {
        converter_ = std::make_unique<detail::PCMConverter>(
            in, out, size_t(std::ceil(config.maximumFrames * in.sampleRate() / out.sampleRate())) + 256);
        converter_->prepareForRender();
    }
}

void AVAudioOutputNode::engineDidStop() {
    // The next start is a new stream from the output's frame 0: the converter must not play out
    // what it held of the last run (the first frames of a play at 48 kHz would be its tail).
    if (converter_) {
        converter_->reset();
        converter_->prepareForRender();
    }
}

OSStatus AVAudioOutputNode::render(const detail::RenderCycle&, int64_t, AVAudioFrameCount frames, AudioBufferList& output,
                                   detail::RenderInputs& inputs) {
    OSStatus status = noErr;
    if (converter_) {
        // The most input one cycle may ask for, e.g. 512 frames at 48000 out of 44100 in:
        // ceil(512*44100/48000) = 471, plus 256 = 727.
        const size_t maximumInput = size_t(std::ceil(frames * sourceFormat_.sampleRate() / converter_->outputFormat().mSampleRate)) + 256;
        // A null list from the pull yields 0 frames, which ends the conversion for this cycle;
        // status keeps the pull's error for the return.
        auto pullInput = [&](size_t want, const AudioBufferList*& list) -> size_t {
            const auto n = AVAudioFrameCount(std::min(want, maximumInput));
            list = inputs.pull(0, n, status);
            return list ? n : 0;
        };
        const size_t got = converter_->convert(&output, frames, pullInput);
        // Frames the converter could not produce are zeroed, so the device never plays stale data.
        detail::zeroFill(output, AVAudioFrameCount(got), frames);
        return status;
    }
    // Same format on both sides: the pulled data, or silence when the pull gives nothing.
    detail::copyOrSilence(output, inputs.pull(0, frames, status), frames);
    return status;
}

// --- Input ---

// Captured frames on their way to the render, and the mapped channels of one device cycle.
struct AVAudioInputNode::Monitor {
    // Scratch is one block with channel c at c*scratchFrames, and list is a non-interleaved
    // AudioBufferList with one buffer per channel pointing into it. listStorage is sized by
    // AudioBufferListSize because mBuffers grows with the channel count.
    Monitor(uint32_t channels, size_t scratchFrames, uint32_t latency, uint32_t inputCycle, double rate)
        : bridge(channels, latency, inputCycle, rate), scratch(size_t(channels) * scratchFrames, 0.0f),
          listStorage(new unsigned char[AudioBufferListSize(channels)]), scratchFrames(scratchFrames) {
        list = reinterpret_cast<AudioBufferList*>(listStorage.get());
        list->mNumberBuffers = channels;
        for (uint32_t c = 0; c < channels; ++c)
            list->mBuffers[c] = AudioBuffer{1, uint32_t(scratchFrames * sizeof(float)), scratch.data() + c * scratchFrames};
    }
    detail::InputClockBridge bridge;
    std::vector<float> scratch;
    std::unique_ptr<unsigned char[]> listStorage;
    AudioBufferList* list = nullptr;
    const size_t scratchFrames;
};

AVAudioInputNode::AVAudioInputNode()
    : AVAudioIONode(0, 1, std::make_shared<AudioDeviceStream>(AudioDeviceStream::Direction::input)) {
    auto* unit = static_cast<AUOutputUnit*>(auAudioUnit().get());
    // The unit's channel-map property is served by this node. The handlers capture this, so the
    // destructor clears them.
    unit->setChannelMapHandlers({[this](const void* data, uint32_t size) { return setChannelMap(data, size); },
                                 [this] { return channelMap(); }});
}

AVAudioInputNode::~AVAudioInputNode() {
    // Capture stops first, so that no device cycle reaches this node while it is torn down.
    stopCapture();
    static_cast<AUOutputUnit*>(auAudioUnit().get())->setChannelMapHandlers({});
}

bool AVAudioInputNode::setManualRenderingInputPCMFormat(const AVAudioFormat& format, AVAudioIONodeInputBlock block) {
    // A refused format is logged and leaves the previous format and block in place.
    if (!format.isValid() || !format.isStandard() || format.channelCount() == 0) {
        os_log(OSLog{"platform", "AVAudioInputNode"}, OSLogType::error,
               "setManualRenderingInputPCMFormat: refused the format " + format.description());
        return false;
    }
    manualFormat_ = format;
    manualBlock_ = std::move(block);
    return true;
}

uint32_t AVAudioInputNode::sourceChannels() const {
    if (manualFormat_.isValid()) return manualFormat_.channelCount();
    return hardwareFormat().channelCount();
}

double AVAudioInputNode::sourceRate() const {
    if (manualFormat_.isValid()) return manualFormat_.sampleRate();
    return hardwareFormat().sampleRate();
}

std::vector<int32_t> AVAudioInputNode::channelMap() const {
    // The acquire load of the count pairs with the release store in setChannelMap(), so the
    // entries below it are visible.
    std::vector<int32_t> map(mapCount_.load(std::memory_order_acquire));
    for (size_t i = 0; i < map.size(); ++i) map[i] = map_[i].load(std::memory_order_relaxed);
    return map;
}

OSStatus AVAudioInputNode::setChannelMap(const void* data, uint32_t size) {
    // The size must be a whole number of int32 entries. Every entry must name an existing source
    // channel; on any bad entry nothing is stored. Size 0 clears the map.
    if (size % sizeof(int32_t) != 0) return kAudioUnitErr_InvalidPropertyValue;
    const uint32_t count = size / sizeof(int32_t);
    if (count > kMaximumChannels) return kAudioUnitErr_InvalidPropertyValue;
    std::vector<int32_t> map(count);
    if (count) std::memcpy(map.data(), data, size);
    const uint32_t available = sourceChannels();
    for (int32_t c : map)
        if (c < 0 || uint32_t(c) >= available) return kAudioUnitErr_InvalidPropertyValue;
    for (uint32_t i = 0; i < count; ++i) map_[i].store(map[i], std::memory_order_relaxed);
    // The count is published last, with release, after its entries.
    mapCount_.store(count, std::memory_order_release);
    return noErr;
}

AVAudioFormat AVAudioInputNode::defaultOutputFormat(AVAudioNodeBus) const {
    const uint32_t mapped = mapCount_.load(std::memory_order_acquire);
    // A map picks the channel count, e.g. {2, 0} gives a 2-channel format at the source rate; with
    // no map, every source channel is kept.
    return AVAudioFormat::standardFormatWithSampleRate(sourceRate(), mapped ? mapped : sourceChannels());
}

void AVAudioInputNode::mapChannels(const AudioBufferList* source, AudioBufferList& output, AVAudioFrameCount frames) const {
    const uint32_t mapped = mapCount_.load(std::memory_order_acquire);
    for (uint32_t c = 0; c < output.mNumberBuffers; ++c) {
        // With a map, output channel c reads source channel map_[c]. Channels past the map get
        // UINT32_MAX, which matches no source, and are zeroed, as are missing sources and null
        // data.
        const uint32_t from = mapped ? (c < mapped ? uint32_t(map_[c].load(std::memory_order_relaxed)) : UINT32_MAX) : c;
        const float* data = (source && from < source->mNumberBuffers)
                                ? static_cast<const float*>(source->mBuffers[from].mData) : nullptr;
        float* out = detail::channel(output, c);
        if (data) std::memcpy(out, data, frames * sizeof(float));
        else std::memset(out, 0, frames * sizeof(float));
    }
}

OSStatus AVAudioInputNode::render(const detail::RenderCycle& cycle, int64_t, AVAudioFrameCount frames, AudioBufferList& output,
                                  detail::RenderInputs&) {
    if (cycle.offline) {
        // Offline, the manual block supplies the input; with no block the output is silent.
        mapChannels(manualBlock_ ? manualBlock_(frames) : nullptr, output, frames);
        return noErr;
    }
    // stopCapture() waits while this flag is up before it lets the ring go.
    monitorInUse_.store(true, std::memory_order_seq_cst);
    if (Monitor* monitor = monitor_.load(std::memory_order_seq_cst))
        monitor->bridge.pull(output, frames, cycle.hostTimeValid ? cycle.hostTime : 0, counts_);
    else
        detail::zeroFill(output, 0, frames);
    monitorInUse_.store(false, std::memory_order_seq_cst);
    return noErr;
}

AVAudioFrameCount AVAudioInputNode::monitorLatency(AVAudioFrameCount inputCycle, double inputRate, AVAudioFrameCount outputCycle,
                                                   double outputRate) {
    // Two input cycles and two output pulls: the ring still holds a pull when the input's cycle
    // lands just after the output's, with one input cycle to spare for a late device thread.
    const auto pull = AVAudioFrameCount(std::ceil(double(outputCycle) * inputRate / outputRate));
    return 2 * (inputCycle + pull);
}

AVAudioInputNode::MonitorCounts AVAudioInputNode::monitorCounts() const {
    return {counts_.underruns.load(std::memory_order_relaxed), counts_.overflows.load(std::memory_order_relaxed),
            counts_.dropped.load(std::memory_order_relaxed), counts_.repeated.load(std::memory_order_relaxed)};
}

void AVAudioInputNode::startCapture(detail::TapQueue& taps, AVAudioFrameCount outputCycle, double outputRate) {
    // Restarting tears down the previous capture first. taps_ is kept for captureCycle().
    stopCapture();
    taps_ = &taps;
    const AVAudioFormat format = outputFormat(0);
    captureRate_ = format.sampleRate();
    const AVAudioFrameCount inputCycle = stream_->framesPerCycle();
    const AVAudioFrameCount latency =
        monitorLatency(inputCycle, captureRate_, outputCycle, outputRate > 0 ? outputRate : captureRate_);
    latency_.store(latency, std::memory_order_relaxed);
    // 8192 scratch frames per channel; captureCycle() splits longer device cycles into chunks of
    // that size.
    ownedMonitor_ = std::make_unique<Monitor>(format.channelCount(), 8192, latency, inputCycle, captureRate_);
    // The Monitor is published only once fully built.
    monitor_.store(ownedMonitor_.get(), std::memory_order_seq_cst);
    stream_->start([this](AVAudioFrameCount frames, AudioBufferList* buffers, uint64_t hostTime, int64_t sampleTime) {
        captureCycle(frames, buffers, hostTime, sampleTime);
    });
}

void AVAudioInputNode::stopCapture() {
    stream_->stop();
    // The order matters: stop the stream, unpublish the monitor, wait for any render that loaded
    // it, and only then free it.
    monitor_.store(nullptr, std::memory_order_seq_cst);
    while (monitorInUse_.load(std::memory_order_seq_cst)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ownedMonitor_.reset();
}

void AVAudioInputNode::captureCycle(AVAudioFrameCount frames, AudioBufferList* buffers, uint64_t hostTime, int64_t sampleTime) {
    // The input device's cycle renders this node for its tap and the engine: a render cycle like
    // the output's, under the same rules and the same mark.
    const RenderThreadScope mark;
    const RenderingNodeScope rendering(this);
    Monitor& monitor = *ownedMonitor_;
    // beginRender(1) and endRender(1) bracket every tap write of this cycle.
    taps_->beginRender(1);
    for (AVAudioFrameCount done = 0; done < frames;) {
        const auto n = AVAudioFrameCount(std::min<size_t>(frames - done, monitor.scratchFrames));
        // The device's buffers from `done` on, then its mapped channels.
        unsigned char storage[AudioBufferListSize(kMaximumChannels)];
        auto* shifted = reinterpret_cast<AudioBufferList*>(storage);
        shifted->mNumberBuffers = std::min<uint32_t>(buffers->mNumberBuffers, kMaximumChannels);
        for (uint32_t c = 0; c < shifted->mNumberBuffers; ++c) {
            shifted->mBuffers[c] = buffers->mBuffers[c];
            if (shifted->mBuffers[c].mData) shifted->mBuffers[c].mData = static_cast<float*>(buffers->mBuffers[c].mData) + done;
        }
        mapChannels(shifted, *monitor.list, n);
        if (detail::NodeTap* tap = currentTap()) {
            // The chunk's times advance by `done`: the sample time directly, the host time in
            // nanoseconds at the capture rate, e.g. 8192 frames at 48000 add 170666667 ns.
            tap->write(*monitor.list, n, sampleTime + done,
                       hostTime + uint64_t(std::llround(double(done) * 1e9 / captureRate_)), true);
            taps_->notify();
        }
        // The bridge gets the same mapped chunk and host time that the tap got, for render() to
        // pull.
        monitor.bridge.push(*monitor.list, n, hostTime + uint64_t(std::llround(double(done) * 1e9 / captureRate_)));
        done += n;
    }
    taps_->endRender(1);
}

}  // namespace platform
