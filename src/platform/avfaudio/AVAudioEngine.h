// The audio graph: attached nodes, their connections, and the rendering of the graph either in real
// time on the output device or offline (manual rendering) on the caller's thread, with the same
// render plan and the same samples.
//
// Threads: the graph is edited on one thread (the main thread); every edit compiles an immutable
// render plan and publishes it by one atomic swap. The render thread takes no lock, allocates
// nothing and makes no system call; player completions run on a callback thread of the engine.
#pragma once

#include "platform/avfaudio/AVAudioConnectionPoint.h"
#include "platform/avfaudio/AVAudioFormat.h"
#include "platform/avfaudio/AVAudioNode.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"
#include "platform/foundation/NSError.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform {

class AVAudioMixerNode;
class AVAudioOutputNode;
class AVAudioInputNode;

namespace detail {
class RenderPlan;
class CompletionQueue;
class FileFeedReader;
class TapQueue;
}  // namespace detail

enum class AVAudioEngineManualRenderingMode : int { offline = 0, realtime = 1 };

enum class AVAudioEngineManualRenderingStatus : int {
    error = -1,
    success = 0,
    insufficientDataFromInputNode = 1,
    cannotDoInCurrentContext = 2,
};

// Error codes of the engine (domain NSOSStatusErrorDomain).
inline constexpr OSStatus kAudioEngineErr_InvalidFormat = -10868;          // kAudioUnitErr_FormatNotSupported
inline constexpr OSStatus kAudioEngineErr_TooManyFrames = -10874;          // kAudioUnitErr_TooManyFramesToProcess
inline constexpr OSStatus kAudioEngineErr_CannotDoInCurrentContext = -10863;
inline constexpr OSStatus kAudioEngineErr_NotInManualRenderingMode = -80800;
inline constexpr OSStatus kAudioEngineErr_NotRunning = -80801;

class AVAudioEngine : public std::enable_shared_from_this<AVAudioEngine> {
public:
    // A new stopped engine with no attached node.
    static std::shared_ptr<AVAudioEngine> make();
    // Stops the device and joins the render, completion and reader threads before any node goes.
    ~AVAudioEngine();
    AVAudioEngine(const AVAudioEngine&) = delete;
    AVAudioEngine& operator=(const AVAudioEngine&) = delete;

    // --- The graph (main thread) ---

    // Idempotent; a node attached to another engine is refused with a log line.
    void attach(const std::shared_ptr<AVAudioNode>& node);
    // Breaks every connection of the node and drops its render state (a player drops its schedule
    // without calling completions).
    void detach(const std::shared_ptr<AVAudioNode>& node);

    // Each operation below refuses misuse with a log line and leaves the graph as it was, except a
    // mixer that cannot take another input bus: that connect throws NSErrorException, so that an
    // input left out of a mix never passes unnoticed.

    // connect(_:to:format:): output bus 0 to input bus 0, or to the mixer's nextAvailableInputBus.
    // A null format means the source's current output format.
    void connect(const std::shared_ptr<AVAudioNode>& node1, const std::shared_ptr<AVAudioNode>& node2,
                 const std::optional<AVAudioFormat>& format);
    // connect(_:to:fromBus:toBus:format:): replaces what was connected to that input bus.
    void connect(const std::shared_ptr<AVAudioNode>& node1, const std::shared_ptr<AVAudioNode>& node2,
                 AVAudioNodeBus fromBus, AVAudioNodeBus toBus, const std::optional<AVAudioFormat>& format);
    // connect(_:toConnectionPoints:fromBus:format:): the output bus feeds exactly these points.
    void connect(const std::shared_ptr<AVAudioNode>& sourceNode, const std::vector<AVAudioConnectionPoint>& destNodes,
                 AVAudioNodeBus sourceBus, const std::optional<AVAudioFormat>& format);

    void disconnectNodeInput(const std::shared_ptr<AVAudioNode>& node);
    void disconnectNodeInput(const std::shared_ptr<AVAudioNode>& node, AVAudioNodeBus bus);
    void disconnectNodeOutput(const std::shared_ptr<AVAudioNode>& node);
    void disconnectNodeOutput(const std::shared_ptr<AVAudioNode>& node, AVAudioNodeBus bus);

    // inputConnectionPoint(for:inputBus:): the source feeding that bus, or none.
    std::optional<AVAudioConnectionPoint> inputConnectionPoint(const std::shared_ptr<AVAudioNode>& node,
                                                               AVAudioNodeBus bus) const;
    // outputConnectionPoints(for:outputBus:): every destination of that output bus.
    std::vector<AVAudioConnectionPoint> outputConnectionPoints(const std::shared_ptr<AVAudioNode>& node,
                                                               AVAudioNodeBus bus) const;
    // Every attached node, in attach order.
    std::vector<std::shared_ptr<AVAudioNode>> attachedNodes() const;

    // Edits made while one of these lives compile one render plan, when the last one goes, instead
    // of one plan per edit (a running engine; a stopped one compiles when it starts or renders).
    class GraphChanges {
    public:
        explicit GraphChanges(AVAudioEngine& engine) : engine_(engine) { engine_.beginGraphChanges(); }
        ~GraphChanges() { engine_.endGraphChanges(); }
        GraphChanges(const GraphChanges&) = delete;
        GraphChanges& operator=(const GraphChanges&) = delete;

    private:
        AVAudioEngine& engine_;
    };

    // The engine's own mixer, made, attached and connected to the output node on first use.
    std::shared_ptr<AVAudioMixerNode> mainMixerNode();
    // The output node (always there).
    std::shared_ptr<AVAudioOutputNode> outputNode() const { return outputNode_; }
    // The input node, made and attached on first use.
    std::shared_ptr<AVAudioInputNode> inputNode();

    // --- Running ---

    // Compiles the render plan without starting (settling the output's rate first, when it is not).
    void prepare();
    // Stopped in real time: settles the rate the next start plays at, the output device's rate now
    // (its sound server asked again, without waiting), which the plan renders for and the device's
    // stream opens at, so that the two never differ (the mix is converted to it on its way out).
    // It holds until the next settle or stop; a start that finds it unsettled settles it itself.
    void settleOutputRate();
    // Whether the output device's rate is known (its list found). True while running and in
    // manual rendering.
    bool outputRateKnown() const;
    // Stopped, with the rate settled: the device's rate is known now and another (it came late, or
    // the desktop's output was switched). Who planned for the settled rate settles it again and
    // plans anew before starting.
    bool outputRateMoved() const;
    // Starts rendering (on the output device, or for renderOffline in manual mode). Throws
    // NSErrorException when the device cannot open; the engine then stays stopped.
    void start();
    // How long start() waits for the players' files and converters due in its first half second
    // (250 ms unless set): a caller that waited for them itself, without holding its thread, sets 0.
    void setStartWait(std::chrono::milliseconds wait) { startWait_ = wait; }
    // Stops rendering and keeps the graph, player schedules and render state.
    void pause();
    // Stops rendering; safe on an engine that never started. Player schedules and flags are kept.
    void stop();
    bool isRunning() const { return running_; }
    // Resets every attached node and the engine's sample time.
    void reset();

    // --- Manual rendering ---

    // Refused (throws) while running, for the real-time mode, or with an invalid or non-standard format.
    void enableManualRenderingMode(AVAudioEngineManualRenderingMode mode, const AVAudioFormat& pcmFormat,
                                   AVAudioFrameCount maximumFrameCount);
    void disableManualRenderingMode();
    bool isInManualRenderingMode() const { return manual_; }
    AVAudioEngineManualRenderingMode manualRenderingMode() const { return AVAudioEngineManualRenderingMode::offline; }
    const AVAudioFormat& manualRenderingFormat() const { return manualFormat_; }
    AVAudioFrameCount manualRenderingMaximumFrameCount() const { return manualMaxFrames_; }
    AVAudioFramePosition manualRenderingSampleTime() const { return manualSampleTime_; }

    // renderOffline(_:to:): pulls the whole graph for `numberOfFrames` on this thread into `buffer`
    // (in manualRenderingFormat) and sets its frameLength. Throws NSErrorException (and logs) when
    // not in manual mode, not running, the buffer's format differs or the count is above the
    // buffer's capacity or manualRenderingMaximumFrameCount. A failing node gives .error.
    AVAudioEngineManualRenderingStatus renderOffline(AVAudioFrameCount numberOfFrames, AVAudioPCMBuffer& buffer);

    // --- For nodes (any thread unless said) ---

    // True while rendering in real time on a device (main thread).
    bool isRenderingInRealTime() const { return running_ && !manual_; }
    // While rendering in real time: one frame of the output with the host time at which it is
    // heard (the device's output latency included), at the output's rate: the first frame of the
    // device cycle rendered last. None until the device's first cycle has set it (a device may
    // take a while to call back after its start), and none when not rendering in real time. The
    // output's sample time starts at 0 with every start after stop(). Any thread.
    std::optional<AVAudioTime> outputClock() const;
    // While rendering in real time: the output frame heard at `hostTime` (fractional), as far as
    // the device has shown that it plays: its clock is followed no further than its last wake at
    // its pace plus that pace, and never past what was rendered or before the run's first frame,
    // so that a device that stops taking frames (or only filled its buffer) is not heard to play
    // on. None when the output's clock does not run (main thread).
    std::optional<double> heardSampleTime(uint64_t hostTime) const;
    // After a real-time run ends (stop, pause, or its device failing): the output frame heard at
    // that moment, which is the first frame not heard (what the device still held is dropped),
    // with that moment's host time, at the output's rate and on that run's sample times (not reset
    // by the stop). A run whose device never played gives the frame it started from. None before
    // any such run ends, and none again from the next start on (main thread).
    std::optional<AVAudioTime> heardAtStop() const { return heardAtStop_; }
    // Called on the main thread when the output device stops by itself while the engine runs in
    // real time (its stream ended or failed, its cycles stopped) and does not come back: a stream
    // that failed on a device that still opens is first opened anew (at most once in 10 s), and
    // only when that fails is it a failure. The engine has paused already
    // (heardAtStop() says what was heard) and the error, an AudioDeviceFailure, names the device
    // and the system's cause. A failure to open the device at start() is thrown by start() instead.
    using DeviceFailureHandler = std::function<void(const NSError& error)>;
    void setDeviceFailureHandler(DeviceFailureHandler handler) { deviceFailureHandler_ = std::move(handler); }
    // While rendering in real time: the first output frame, with the host time at which the device
    // plays it, that no node may have rendered before a schedule made now reaches the render
    // thread: the end of the device cycle being rendered, plus the most that a node behind a rate
    // converter is pulled ahead of the output (a resampler takes its input in blocks). A player
    // scheduled for it or later starts on its frame. None otherwise (main thread).
    std::optional<AVAudioTime> renderHorizon() const;
    // The engine's callback thread for player completions.
    detail::CompletionQueue& completionQueue() { return *completions_; }
    // The thread that pre-fills the players' file rings in real-time mode.
    detail::FileFeedReader& fileFeedReader() { return *reader_; }
    // The taps of the attached nodes and the thread that delivers them.
    detail::TapQueue& tapQueue() { return *taps_; }

private:
    AVAudioEngine();
    // What feeds one input bus (no source: nothing).
    struct Connection {
        AVAudioNode* source = nullptr;
        AVAudioNodeBus sourceBus = 0;
        AVAudioFormat format;
    };
    // Where one output bus goes.
    struct Destination {
        AVAudioNodeBus sourceBus;
        AVAudioNode* node;
        AVAudioNodeBus bus;
    };

    bool isAttached(const AVAudioNode* node) const;
    std::shared_ptr<AVAudioNode> sharedNode(const AVAudioNode* node) const;
    bool checkConnectable(const std::shared_ptr<AVAudioNode>& node, const char* what) const;
    std::optional<AVAudioFormat> resolveFormat(const std::shared_ptr<AVAudioNode>& source, AVAudioNodeBus bus,
                                               const std::optional<AVAudioFormat>& format) const;
    bool wouldCycle(const AVAudioNode* source, const AVAudioNode* destination) const;
    const Connection* inputConnection(const AVAudioNode* node, AVAudioNodeBus bus) const;
    void removeInputConnection(const AVAudioNode* destination, AVAudioNodeBus bus);
    void removeConnections(const AVAudioNode* node, bool inputs, bool outputs, std::optional<AVAudioNodeBus> bus);
    void addConnection(AVAudioNode* source, AVAudioNodeBus sourceBus, AVAudioNode* destination,
                       AVAudioNodeBus destinationBus, const AVAudioFormat& format);
    // Compiles a plan now on a running engine, or marks it due; edits inside GraphChanges wait for
    // its end unless `now`.
    void graphChanged(bool now = false);
    void beginGraphChanges();
    void endGraphChanges();
    void rebuildPlan();
    void publishPlan(std::unique_ptr<detail::RenderPlan> plan);
    void retirePlans(bool wait);
    void quiesce();
    void clearRenderTimes(bool stopped);
    AVAudioFrameCount planFrames() const;
    // Output frames by which the plan's nodes behind rate converters may render ahead of the output.
    int64_t converterLead() const;
    // Moves a mixer's converter work into `into`, telling it its inputs' sources.
    void takeConverterWork(AVAudioMixerNode& mixer, std::vector<std::function<void()>>& into);
    std::unique_ptr<detail::RenderPlan> compilePlan();
    void renderRealtime(AVAudioFrameCount frames, AudioBufferList* buffers, uint64_t hostTime, int64_t sampleTime);

    friend class AVAudioNode;
    friend class AVAudioMixerNode;
    friend class AVAudioOutputNode;
    friend class AVAudioInputNode;
    // A node got a tap: a node outside the plan joins it, the input device may have to start.
    void tapInstalled(AVAudioNode& node);
    // Runs the input device while the input node is tapped or pulled in real time.
    void updateInputDevice();
    bool inputDeviceRunning_ = false;
    std::optional<AVAudioFormat> connectionFormat(const AVAudioNode* node, bool input, AVAudioNodeBus bus) const;
    // The lowest input bus of the node with nothing connected (its bus count when all are taken).
    AVAudioNodeBus firstFreeInputBus(const AVAudioNode* node) const;

    // Attached nodes in attach order, and found by address.
    std::vector<std::shared_ptr<AVAudioNode>> nodes_;
    std::unordered_map<const AVAudioNode*, std::shared_ptr<AVAudioNode>> attached_;
    // The connections, found from either end: what feeds each input bus of a node (by bus), and
    // where the outputs of a node go (in the order they were connected).
    std::unordered_map<const AVAudioNode*, std::vector<Connection>> inputs_;
    std::unordered_map<const AVAudioNode*, std::vector<Destination>> outputs_;
    // Per node with inputs: every input bus below this one is connected.
    mutable std::unordered_map<const AVAudioNode*, AVAudioNodeBus> takenBelow_;
    int graphChangeDepth_ = 0;
    bool graphChangesWaiting_ = false;
    std::shared_ptr<AVAudioOutputNode> outputNode_;
    std::shared_ptr<AVAudioInputNode> inputNode_;
    std::shared_ptr<AVAudioMixerNode> mainMixer_;

    bool running_ = false;
    bool paused_ = false;  // paused since it last rendered, not stopped
    bool deviceRunning_ = false;
    // Read by the player nodes' completion thread as well.
    std::atomic<bool> manual_{false};
    AVAudioFormat manualFormat_;
    AVAudioFrameCount manualMaxFrames_ = 0;
    AVAudioFramePosition manualSampleTime_ = 0;
    uint64_t cycleIndex_ = 0;
    int64_t realtimeSampleTime_ = 0;  // render thread while the device runs
    // The output frame after the device cycle being rendered (or last rendered), stored as the
    // cycle begins.
    std::atomic<int64_t> renderingThrough_{0};
    // The plan's look-ahead through rate converters, in output frames, and what it was found for.
    mutable const detail::RenderPlan* leadPlan_ = nullptr;
    mutable AVAudioFrameCount leadCycle_ = 0;
    mutable int64_t lead_ = 0;
    // The output clock of the cycle begun last (its first frame and the host time it is heard),
    // written by the render thread under a sequence count that is odd while it writes; a count
    // of 0 means no cycle since start().
    std::atomic<uint64_t> clockSequence_{0};
    std::atomic<int64_t> clockSample_{0};
    std::atomic<uint64_t> clockHost_{0};
    int64_t runFirstSample_ = 0;  // the output frame the run started from
    std::optional<AVAudioTime> heardAtStop_;
    DeviceFailureHandler deviceFailureHandler_;
    std::chrono::milliseconds startWait_{250};
    uint64_t runGeneration_ = 0;  // raised by every real-time start: a late failure of a past run is dropped
    std::optional<uint64_t> lastRestart_;  // host time of the last restart of a failed device stream
    void deviceFailed(const NSError& error, bool stillOpens, uint64_t generation);
    std::atomic<double> realtimeRate_{44100};
    // The rate of the next real-time start is settled (prepare, or the start itself) until a stop.
    bool rateSettled_ = false;
    bool planDirty_ = true;

    // The plan the render thread reads, the plan it is reading now, and plans waiting to be freed.
    std::atomic<detail::RenderPlan*> plan_{nullptr};
    std::atomic<detail::RenderPlan*> planInUse_{nullptr};
    std::unique_ptr<detail::RenderPlan> ownedPlan_;
    std::vector<std::unique_ptr<detail::RenderPlan>> retired_;

    std::unique_ptr<detail::CompletionQueue> completions_;
    std::unique_ptr<detail::FileFeedReader> reader_;
    std::unique_ptr<detail::TapQueue> taps_;
};

}  // namespace platform
