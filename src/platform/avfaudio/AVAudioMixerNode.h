// Sums any number of input buses into one output: each input is converted (channels and rate) to
// the output format, scaled by its source's volume and pan (AVAudioMixing) and added; the sum is
// scaled by outputVolume. A mixer feeding another mixer has its own volume and pan there too.
#pragma once

#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioMixing.h"
#include "platform/avfaudio/AVAudioNode.h"
#include "platform/foundation/URL.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

namespace detail {
class PCMConverter;
struct PrimedConverter;
class RenderPlan;
}

class AVAudioMixerNode : public AVAudioNode, public AVAudioMixing {
public:
    // Most input buses a mixer can have: far more than memory allows players for, so that a mix of
    // any size fits. A connection past it throws (see AVAudioEngine::connect).
    static constexpr AVAudioNodeBus maximumInputBusCount = AVAudioNodeBus(1) << 20;

    AVAudioMixerNode();
    ~AVAudioMixerNode() override;

    // The gain of the mix (linear, not limited above; negative or not-a-number counts as 0).
    float outputVolume() const { return outputVolume_.load(std::memory_order_relaxed); }
    void setOutputVolume(float volume) { outputVolume_.store(sanitizedGain(volume), std::memory_order_relaxed); }

    // The lowest input bus with nothing connected (the bus count when all are taken).
    AVAudioNodeBus nextAvailableInputBus() const;

    // A gain for one input bus, now or at a sample time of the engine's output.
    struct InputVolume {
        AVAudioNodeBus bus;
        float volume;  // linear, as outputVolume
        std::optional<int64_t> atOutputFrame;
    };
    // Sets input gains, applied after each input's conversion (so inputs at any rate change on the
    // same output frame) and on top of the source's own volume. Changes without a frame take effect
    // together at the start of one render cycle; with a frame, on that frame of the output (at the
    // start of the next cycle when it has passed). `replacePending` first drops the pending timed
    // changes of the buses named, from the first frame the call gives each bus on (all of them for
    // a bus given a change without a frame). A stop drops every pending timed change; a pause keeps them. A bus
    // keeps its gain when its source changes. One thread sends (the main thread); any number of
    // changes may wait.
    void setInputVolumes(std::vector<InputVolume> changes, bool replacePending = false);
    // The gain of an input bus now (1 until set): the last one a render applied, or one given without
    // a frame that waits for the next cycle. Main thread.
    float inputVolume(AVAudioNodeBus bus) const;

    // Waits until the converters of the inputs whose sources sound within `withinSeconds` are
    // built (those built when due, see takeConverterWork); false at the deadline. Main thread.
    bool waitUntilConvertersReady(double withinSeconds, std::chrono::steady_clock::time_point deadline) const;

    // Input `bus` is a source whose material changes on output frame `atOutputFrame` (a clip
    // moved while it plays): from that frame on, its conversion goes on as one stream through the
    // new material would, rather than from what the old material left in its resampler. The new
    // material is the file `file` (as it was when the source opened it: `identity`), of which the source gives frame `fileFrame` on that frame
    // (negative: silence before the file's first frame). Only an input resampled in a short
    // period takes it, from the file read by the engine's file readers (a file known to hang is not
    // read for it); a converter not primed by then leaves the input silent from that frame until
    // the old material is out of its converter's reach, a silence told to the source as late
    // sound (AVAudioNode::soundCameLate). Returns at once, with
    // the source's frames past that frame that the old converter may still take: the source must
    // go on giving its old material that far (the old place's last frames are resampled from what
    // follows them), and the new one takes over after them. 0 when no hand-over is made. Main
    // thread, while the engine runs.
    int64_t handOverInput(AVAudioNodeBus bus, int64_t atOutputFrame, const URL& file,
                          const std::optional<AVAudioFile::Identity>& identity, int64_t fileFrame);

    std::string className() const override { return "AVAudioMixerNode"; }

protected:
    AVAudioFormat defaultOutputFormat(AVAudioNodeBus bus) const override;
    AVAudioFormat defaultInputFormat(AVAudioNodeBus bus) const override;
    void allocateRenderResources(const detail::RenderConfig& config) override;
    void engineDidStop() override;
    // Converters and pending gains stay: the next start goes on with what they hold.
    void engineDidPause() override {}
    OSStatus render(const detail::RenderCycle& cycle, int64_t sampleTime, AVAudioFrameCount frames,
                    AudioBufferList& output, detail::RenderInputs& inputs) override;

private:
    // Adds frames [from, to) of one input, scaled and panned, into the mix.
    static void addScaled(AudioBufferList& output, const AudioBufferList& data, AVAudioFrameCount from,
                         AVAudioFrameCount to, float volume, float pan);

    // The converter work that allocateRenderResources and engineDidStop leave (building the
    // converters of inputs at another rate or channel count, restarting them after a stop). A
    // converter whose source can tell how soon it sounds (`sourceOf` gives a bus's source) goes to
    // the ConverterBuilder when `whenDue` (unless it sounds at once on a running engine), which
    // builds it shortly before that: until then the input's frames are pulled to keep its time and
    // dropped, and the converter starts on a frame where the two rates meet. The others are built
    // by jobs, each touching one input of this mixer, which the engine runs for every mixer side
    // by side before any of them renders. Moves the jobs into `into`.
    void takeConverterWork(std::vector<std::function<void()>>& into, const std::function<AVAudioNode*(AVAudioNodeBus)>& sourceOf,
                           bool whenDue);
    // Builds the converters still left to the builder now (for an offline render).
    void buildConvertersNow();

    friend class AVAudioEngine;
    friend class detail::RenderPlan;
    // Whether an input is converted, which the render does through the plan's scratch buffer
    // (RenderInputs::scratchBuffer): shared by every mixer at the same distance from the output,
    // so that thousands of converted inputs cost one buffer, not one each.
    bool convertsInputs() const;
    struct InputState;
    // Render thread: takes the input's converter once it is published; returns the frame of this
    // cycle where its stream starts.
    static AVAudioFrameCount takeConverter(InputState& state, AVAudioFrameCount frames);
    // Render thread: the primed converter that takes the input over in this cycle and the frame
    // where it does; null when none does.
    detail::PrimedConverter* dueHandOver(const detail::RenderCycle& cycle, int64_t sampleTime, InputState& state,
                                         AVAudioFrameCount frames, AVAudioFrameCount& at) const;
    // Render thread: a hand-over that cannot take the input over on `frame` (an output frame of its
    // stream): the input is silent from there as long as its converter holds old material, and the
    // silence counts as late; the hand-over is let go of.
    static void missHandOver(InputState& state, detail::PrimedConverter& primed, int64_t frame);
    // Main thread: makes the converters that took an input over its own, and frees the hand-overs done.
    static void settleHandOvers(InputState& state);
    struct Volumes;

    std::atomic<float> outputVolume_{1.0f};
    // Input gains: what the main thread sends and the render thread's schedule of them.
    std::unique_ptr<Volumes> volumes_;
    // Render resources, one per input bus (rebuilt only while no plan renders this mixer).
    std::vector<std::unique_ptr<InputState>> inputStates_;
    AVAudioFormat renderFormat_;
    AVAudioFrameCount renderFrames_ = 0;  // the most frames one render asks for
    std::vector<AVAudioNodeBus> toBuild_;    // inputs whose converter is new
    std::vector<AVAudioNodeBus> toRestart_;  // inputs whose converter must start a new stream
};

}  // namespace platform
