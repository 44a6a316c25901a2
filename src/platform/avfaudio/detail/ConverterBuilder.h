// Builds the rate converters of mixer inputs off the main and render threads, each when its source
// is about to sound: a project of thousands of clips at another rate pays at a play only for the
// converters of what sounds in the next seconds. The render thread takes a converter once it is
// published (an atomic pointer) and never waits for one.
#pragma once

#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioFormat.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"
#include "platform/foundation/URL.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class AVAudioNode;
}

namespace platform::detail {

class PCMConverter;
class FileFeed;

// One mixer input's converter, built when its source comes due.
struct DeferredConverter {
    AVAudioFormat input, output;
    size_t maximumInput = 0;
    std::weak_ptr<AVAudioNode> source;  // asked how soon it sounds
    // The most output frames the render asks of it at once (0: it is not exercised before use).
    size_t maximumOutput = 0;
    // The builder's while unpublished; once published, the main thread's (at a stop).
    std::unique_ptr<PCMConverter> converter;
    // What the render thread may convert through: a converter starting a fresh stream, or null.
    std::atomic<PCMConverter*> ready{nullptr};
    std::atomic<bool> claimed{false};  // a thread is building it
    // Output frames the render dropped, from the first that carried sound, while it had no
    // converter to take: the clip was silent because the converter came late. The source is told
    // when the silence begins and again with its whole length once it ended (see reportLate);
    // both are cleared (main thread) when the engine stops.
    std::atomic<int64_t> lateFrames{0};
    std::atomic<int64_t> lateReportedFrames{0};
    bool publishedAtLastScan = false;  // the builder's, under its lock
    bool listed = false;               // in the builder's list (under its lock)
    // Hand-overs of its input sent to the render and not let go of yet: while there are any, or a
    // silence they left is not told, the builder keeps telling its source of late frames.
    std::atomic<int> handOversOut{0};
    std::atomic<bool> urgent{false};   // queued for the urgent builds, or being built by them
};

// A converter that takes a mixer input over on one output frame (a clip moved while it plays),
// having seen the source's new material before that frame as one stream through the new state
// would have shown it: it then goes on as that stream's converter would, rather than from silence
// or from the old material. Made on the main thread, primed on the engine's file reader that read
// its material, taken by the render on its frame when primed by then, and dropped otherwise: the
// input's converter then goes on through the new material, silent from that frame until what it
// holds of the old material is out of its resampler's reach, and the silence is told as a late one.
struct PrimedConverter {
    enum Stage { priming, ready, taken, dropped };
    DeferredConverter stream;  // its formats, its own buffer and, once primed, its converter
    int64_t outputFrame = 0;   // the output frame it takes over on
    // The source's material: its file, and the file's frame the source gives on that frame
    // (negative before the file's first frame).
    URL file;
    std::optional<AVAudioFile::Identity> identity;  // the file the source reads: no other is primed with
    int64_t fileFrame = 0;
    // Input frames it has seen before that frame, and from it on (the source's frames the render
    // then skips): more than the converter it replaces can have taken ahead of its output, pulled
    // `cycle` output frames at a time.
    int64_t history = 0, ahead = 0;
    size_t cycle = 0;
    // Output frames its resampler reaches ahead of what it gives, and so as far behind it.
    int64_t reach = 0;
    std::atomic<int> stage{priming};
    // The render let go of it (taken or dropped there): only then may it be freed.
    std::atomic<bool> released{false};
    std::atomic<int>* outstanding = nullptr;  // its input's count of hand-overs out
    void letGo(Stage at) {
        stage.store(at, std::memory_order_release);
        if (outstanding) outstanding->fetch_sub(1, std::memory_order_release);
        released.store(true, std::memory_order_release);
    }
    // The file's frames it is run through, on their way from the engine's file readers.
    std::shared_ptr<FileFeed> material;
};

// Output frames the resampler of a primed converter's stream reaches ahead of its output (its
// `reach`). Any thread; the first call for a kind of stream measures it (a few milliseconds).
int64_t resamplerReach(const PrimedConverter& primed);
// Input frames past its hand-over that a primed converter sees (its `ahead`): as far as the
// converter it replaces can have taken its input by then.
int64_t handOverLead(const PrimedConverter& primed);

// The feed of the file's frames `primed` is run through, for the engine's file readers, whose
// stall watch sees its open, reads and close, and which give no file known to hang to a reader:
// once every frame is read, the converter is built and primed on that reader (its stage becomes
// ready); when they cannot be read it is dropped, and while they are stuck it stays unprimed.
std::shared_ptr<FileFeed> primingFeed(const std::shared_ptr<PrimedConverter>& primed);

// Builds the converter of `primed` and runs it through `material` (the source's frames from
// `history` before its hand-over to `ahead` after it, or further); its stage becomes ready, or dropped.
void prime(PrimedConverter& primed, const AVAudioPCMBuffer& material);

// Tells the converter's source of the silence the render kept for want of it: when it begins,
// and once more with its whole length when it ended (the converter is published) or `ended` says
// it ended (the engine stops). Any thread but the render's.
void reportLate(DeferredConverter& converter, bool ended = false);

// Starts the stream of a converter made or reset (off the render thread): prepared for render,
// then pulled through silence as the render pulls it, and started again on the same resampler, so
// that the render meets no fresh page of its queues.
void startForRender(DeferredConverter& converter);
// The same for a converter of its formats not yet published.
void startForRender(PCMConverter& converter, const DeferredConverter& formats);

class ConverterBuilder {
public:
    // Seconds ahead of its source's sound that a converter is built.
    static constexpr double kBuildAheadSeconds = 3.0;

    static ConverterBuilder& shared();
    ~ConverterBuilder();

    // Hands over a converter that is not published (main thread): built anew, or its existing one
    // started afresh, once its source sounds within kBuildAheadSeconds.
    void add(std::shared_ptr<DeferredConverter> converter);
    // Waits until those whose source sounds within `withinSeconds` are published; false at the
    // deadline. Those are built at once, at the caller's priority rather than the builder's: a
    // start waits for them.
    bool waitUntilReady(const std::vector<std::shared_ptr<DeferredConverter>>& converters, double withinSeconds,
                        std::chrono::steady_clock::time_point deadline);
    // Publishes all of them before returning, building them on this thread and its helpers (also
    // those the builder is building): an offline render cannot go on without them.
    void buildNow(const std::vector<std::shared_ptr<DeferredConverter>>& converters);

    // Builds or restarts one converter and publishes it, unless another thread has claimed it and
    // it is not `waitedFor` (a start waits for it: it is then built here too, the first one done
    // published).
    static void build(DeferredConverter& converter, bool waitedFor = false);
    // Called before each build, on the thread that builds (twice for one converter built twice);
    // null for none. Process-wide; tests only (a converter that comes late).
    using BuildHook = void (*)(const DeferredConverter& converter);
    static void setBuildHook(BuildHook hook);

private:
    ConverterBuilder();
    struct State;
    // The builder's thread; it holds the state, so that it outlives the builder at exit.
    static void run(const std::shared_ptr<State>& state);
    // The thread of the urgent builds (those a start waits for), at the process's own priority.
    static void runUrgent(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace platform::detail
