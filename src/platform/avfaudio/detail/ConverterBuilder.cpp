#include "platform/avfaudio/detail/ConverterBuilder.h"

#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioNode.h"
#include "platform/avfaudio/detail/FileFeed.h"
#include "platform/avfaudio/detail/RenderContext.h"
#include "platform/avfaudio/detail/SideBySide.h"
#include "platform/media/PCMConverter.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::detail {

namespace {
// How often the waiting converters' sources are asked how soon they sound.
constexpr auto kScanInterval = std::chrono::milliseconds(20);
constexpr int kNiceness = 10;

// Seconds until the converter's source sounds: infinity when it is gone, now when it cannot tell.
double secondsUntilSound(const DeferredConverter& converter) {
    const auto source = converter.source.lock();
    if (!source) return std::numeric_limits<double>::infinity();
    return source->secondsUntilSound().value_or(0.0);
}

}  // namespace

void reportLate(DeferredConverter& converter, bool ended) {
    const int64_t frames = converter.lateFrames.load(std::memory_order_relaxed);
    int64_t reported = converter.lateReportedFrames.load(std::memory_order_relaxed);
    if (frames <= reported) return;
    // While it lasts, said once; its whole length when it is over.
    if (reported > 0 && !ended && !converter.ready.load(std::memory_order_acquire)) return;
    if (!converter.lateReportedFrames.compare_exchange_strong(reported, frames, std::memory_order_relaxed)) return;
    if (const auto source = converter.source.lock()) source->soundCameLate(frames);
}

struct ConverterBuilder::State {
    std::mutex mutex;
    std::condition_variable wake;      // the builder waits here
    std::condition_variable progress;  // waitUntilReady waits here
    std::vector<std::shared_ptr<DeferredConverter>> waiting;
    // Converters a start waits for: built on a thread of normal priority, so that a loaded machine
    // that keeps the builder from a processor does not keep the first clips of a play silent.
    std::deque<std::shared_ptr<DeferredConverter>> urgent;
    std::condition_variable urgentWake;
    bool woken = false;
    bool stopping = false;
};

ConverterBuilder& ConverterBuilder::shared() {
    static ConverterBuilder builder;
    return builder;
}

ConverterBuilder::ConverterBuilder() : state_(std::make_shared<State>()) {
    std::thread([state = state_] { run(state); }).detach();
    std::thread([state = state_] { runUrgent(state); }).detach();
}

ConverterBuilder::~ConverterBuilder() {
    // The thread holds the state, not the builder: it ends on its own at exit.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->urgentWake.notify_all();
}

void ConverterBuilder::add(std::shared_ptr<DeferredConverter> converter) {
    State& s = *state_;
    // Found by the next scan: a plan of thousands of inputs is not scanned once per input. An
    // idle builder sleeps until there is something to wait for.
    std::lock_guard lock(s.mutex);
    converter->publishedAtLastScan = false;
    if (std::exchange(converter->listed, true)) return;
    s.waiting.push_back(std::move(converter));
    if (s.waiting.size() == 1) s.wake.notify_all();
}

namespace {
std::atomic<ConverterBuilder::BuildHook> buildHook{nullptr};
}

void ConverterBuilder::setBuildHook(BuildHook hook) { buildHook.store(hook); }

namespace {
// Output frames of silence a converter is pulled through before the render takes it, a cycle's
// worth at a time after one long cycle, as the render will pull it.
constexpr size_t kExerciseFrames = 4096;
constexpr size_t kExerciseCycle = 512;
}  // namespace

void startForRender(DeferredConverter& c) { startForRender(*c.converter, c); }

void startForRender(PCMConverter& converter, const DeferredConverter& c) {
    converter.prepareForRender();
    if (c.maximumOutput == 0) return;
    // Into buffers of this thread's own, kept for its next build: the render converts other
    // inputs meanwhile into the one it will convert this one's into, and a thread building
    // thousands of converters zeroes its buffers once, not once for each.
    thread_local std::shared_ptr<AVAudioPCMBuffer> silence, into;
    const auto fits = [](const std::shared_ptr<AVAudioPCMBuffer>& buffer, const AVAudioFormat& format, size_t frames) {
        return buffer && buffer->format() == format && buffer->frameCapacity() >= frames;
    };
    const size_t inputFrames = std::max<size_t>(c.maximumInput, 1);
    if (!fits(silence, c.input, inputFrames)) silence = AVAudioPCMBuffer::make(c.input, AVAudioFrameCount(inputFrames));
    if (!fits(into, c.output, c.maximumOutput)) into = AVAudioPCMBuffer::make(c.output, AVAudioFrameCount(c.maximumOutput));
    if (!silence || !into) return;
    AudioBufferList* out = into->mutableAudioBufferList();
    const AudioBufferList* given = silence->audioBufferList();
    size_t cycle = c.maximumOutput;
    for (size_t done = 0; done < kExerciseFrames + cycle && cycle > 0;) {
        const size_t got = converter.convert(out, cycle, [&](size_t frames, const AudioBufferList*& data) {
            data = given;
            return std::min(frames, c.maximumInput);
        });
        if (got == 0) break;
        done += got;
        cycle = std::min<size_t>(cycle, kExerciseCycle);
    }
    // Only silence went through: the stream starts again on the same resampler, whose queues keep
    // their pages (a reset would make new ones).
    if (!converter.restartAfterSilence()) {
        converter.reset();
        converter.prepareForRender();
    }
}

// The resampler's lead, measured once per kind of stream.
int64_t resamplerReach(const PrimedConverter& p) {
    const auto& s = p.stream;
    return int64_t(PCMConverter::pullLead(s.input.sampleRate(), s.output.sampleRate(), s.maximumInput, p.cycle));
}

// The resampler's lead in input frames, and its most input frames per pull twice over.
int64_t handOverLead(const PrimedConverter& p) {
    const auto& s = p.stream;
    return int64_t(std::ceil(double(resamplerReach(p)) * s.input.sampleRate() / s.output.sampleRate())) + 2 * int64_t(s.maximumInput);
}

namespace {

// Read past the hand-over before that lead is known (it is measured on the reader, off the
// caller's thread): well beyond any resampler's block, a few thousand frames.
int64_t framesReadAhead(const PrimedConverter& p) {
    const auto& s = p.stream;
    const double ratio = std::max(1.0, s.input.sampleRate() / s.output.sampleRate());
    return int64_t(std::ceil(16384 * ratio)) + 2 * int64_t(s.maximumInput);
}
}  // namespace

std::shared_ptr<FileFeed> primingFeed(const std::shared_ptr<PrimedConverter>& primed) {
    const PrimedConverter& p = *primed;
    const AVAudioFormat& format = p.stream.input;
    // The frames before the file's first and past its last are silence, as the source gives them.
    const int64_t from = p.fileFrame - p.history;
    const int64_t first = std::max<int64_t>(from, 0);
    const int64_t last = std::clamp<int64_t>(p.fileFrame + framesReadAhead(p), first, first + int64_t(UINT32_MAX));
    const auto frames = AVAudioFrameCount(last - first);
    auto clock = std::make_shared<FeedClock>();
    clock->rate.store(format.sampleRate(), std::memory_order_relaxed);
    // The file's length is not known before it opens: the segment ends with it then.
    auto feed = std::make_shared<FileFeed>(p.file, std::numeric_limits<int64_t>::max(), format, first, frames, format,
                                           std::max<AVAudioFrameCount>(frames, 1), clock);
    // The path may name another file by now (replaced underneath): its frames are none of the source's.
    feed->setExpectedIdentity(p.identity);
    feed->setDue(0);  // due now, on the feed's own clock
    std::weak_ptr<PrimedConverter> weak = primed;
    feed->setFailureHandler([weak](const URL&, const NSError&) {
        if (const auto p = weak.lock()) p->stage.store(PrimedConverter::dropped, std::memory_order_release);
    });
    feed->setFilledHandler([weak, at = first - from](FileFeed& feed) {
        // Nothing is built for a hand-over dropped meanwhile (the clip moved again).
        const auto p = weak.lock();
        if (!p || p->stage.load(std::memory_order_acquire) != PrimedConverter::priming) return;
        const int64_t frames = p->history + framesReadAhead(*p);
        // No frame of the file (all before its first): silence throughout.
        const int64_t read = feed.totalFrames();
        const auto material = p->ahead <= framesReadAhead(*p) && frames <= int64_t(UINT32_MAX) && (read == 0 || at + read <= frames)
                                  ? AVAudioPCMBuffer::make(p->stream.input, AVAudioFrameCount(frames))
                                  : nullptr;
        if (!material) return p->stage.store(PrimedConverter::dropped, std::memory_order_release);
        material->setFrameLength(AVAudioFrameCount(frames));
        if (read > 0) feed.read(*material->mutableAudioBufferList(), AVAudioFrameCount(at), AVAudioFrameCount(read));
        prime(*p, *material);
    });
    return feed;
}

void prime(PrimedConverter& p, const AVAudioPCMBuffer& material) {
    DeferredConverter& c = p.stream;
    const auto drop = [&] { p.stage.store(PrimedConverter::dropped, std::memory_order_release); };
    const double inRate = c.input.sampleRate(), outRate = c.output.sampleRate();
    const int64_t frames = p.history + p.ahead;
    const auto wanted = int64_t(std::llround(double(p.history) * outRate / inRate));
    if (frames <= 0 || int64_t(material.frameLength()) < frames || !(material.format() == c.input) ||
        double(wanted) * inRate != double(p.history) * outRate)
        return drop();
    const auto before = AVAudioPCMBuffer::make(c.output, AVAudioFrameCount(std::max<int64_t>(wanted, 1)));
    if (!before) return drop();
    c.converter = std::make_unique<PCMConverter>(c.input, c.output, c.maximumInput, PCMConverter::ChannelMix::downMix);
    if (!c.converter->isValid()) return drop();
    startForRender(c);
    // The output of the frames before the hand-over is dropped: the next frame it gives is the
    // hand-over's; what the frames after it make waits in the converter.
    const size_t made = c.converter->convert(material.audioBufferList(), size_t(frames), before->mutableAudioBufferList(), size_t(wanted));
    if (int64_t(made) != wanted) return drop();
    // One dropped meanwhile stays dropped.
    int priming = PrimedConverter::priming;
    p.stage.compare_exchange_strong(priming, PrimedConverter::ready, std::memory_order_acq_rel);
}

namespace {
// Guards a converter's `converter` and its publication among the threads that build it.
std::mutex publishing;
}  // namespace

void ConverterBuilder::build(DeferredConverter& c, bool waitedFor) {
    if (c.ready.load(std::memory_order_acquire)) return;
    // One claimed by the builder, which runs below the window's priority and which a loaded
    // machine may keep from a processor for a second, is built here too when a start waits for
    // it: the first one done is published, the other dropped.
    const bool claimed = c.claimed.exchange(true, std::memory_order_acq_rel);
    if (claimed && !waitedFor) return;
    if (const auto hook = buildHook.load()) hook(c);
    std::unique_ptr<PCMConverter> converter;
    {
        std::lock_guard lock(publishing);
        // Restarted rather than made anew where it can be: its queues keep their pages.
        if (!claimed && !c.ready.load(std::memory_order_acquire)) converter = std::move(c.converter);
    }
    if (!c.ready.load(std::memory_order_acquire)) {
        if (converter) converter->reset();
        else converter = std::make_unique<PCMConverter>(c.input, c.output, c.maximumInput, PCMConverter::ChannelMix::downMix);
        startForRender(*converter, c);
        std::lock_guard lock(publishing);
        if (!c.ready.load(std::memory_order_acquire)) {
            c.converter = std::move(converter);
            c.ready.store(c.converter.get(), std::memory_order_release);
        }
    }
    if (!claimed) c.claimed.store(false, std::memory_order_release);
}

void ConverterBuilder::run(const std::shared_ptr<State>& state) {
    // Below the window's thread: building the converters of a thousand clips must not take the
    // processors it needs to answer (the helpers it starts inherit this).
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), kNiceness);
    State& s = *state;
    std::vector<std::shared_ptr<DeferredConverter>> waiting;
    for (;;) {
        {
            std::unique_lock lock(s.mutex);
            s.wake.wait(lock, [&] { return s.stopping || !s.waiting.empty(); });
            s.wake.wait_for(lock, kScanInterval, [&] { return s.woken || s.stopping; });
            if (s.stopping) return;
            s.woken = false;
            // Those published since the last scan are still looked at once for a late sound: the
            // render may have dropped one in the cycle during which they were published.
            waiting = s.waiting;
            // Converters no mixer holds any more, those whose source is gone (never due; a
            // converter handed over twice is not let go by its count alone), and those published
            // before the last scan, leave the list; but not one whose input has hand-overs out or
            // a silence not told yet (a hand-over that missed its frame).
            std::erase_if(s.waiting, [](const std::shared_ptr<DeferredConverter>& c) {
                const bool published = c->ready.load(std::memory_order_acquire) != nullptr;
                const bool watched = c->handOversOut.load(std::memory_order_acquire) > 0 ||
                                     c->lateFrames.load(std::memory_order_relaxed) > c->lateReportedFrames.load(std::memory_order_relaxed);
                // `== 2`: here and in `waiting`
                const bool leaves = c.use_count() == 2 || c->source.expired() || (published && c->publishedAtLastScan && !watched);
                c->publishedAtLastScan = published;
                if (leaves) c->listed = false;
                return leaves;
            });
        }
        // The soonest first, so that what sounds first is ready first.
        std::vector<std::pair<double, DeferredConverter*>> due;
        for (const auto& c : waiting) {
            reportLate(*c);
            if (c->ready.load(std::memory_order_acquire)) continue;
            if (const double seconds = secondsUntilSound(*c); seconds <= kBuildAheadSeconds) due.emplace_back(seconds, c.get());
        }
        std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::function<void()>> jobs;
        jobs.reserve(due.size());
        // Those a start waits for are the urgent builds' (built here too only once claimed here).
        for (const auto& [seconds, c] : due)
            jobs.push_back([c = c] {
                if (!c->urgent.load(std::memory_order_relaxed)) build(*c);
            });
        runSideBySide(jobs);
        waiting.clear();
        if (!jobs.empty()) {
            std::lock_guard lock(s.mutex);
            s.progress.notify_all();
        }
    }
}

void ConverterBuilder::runUrgent(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.urgentWake.wait(lock, [&] { return s.stopping || !s.urgent.empty(); });
        if (s.stopping) return;
        // Those queued by now, side by side (a start of thousands of resampled clips waits for
        // their converters), the soonest first.
        std::vector<std::shared_ptr<DeferredConverter>> batch(s.urgent.begin(), s.urgent.end());
        s.urgent.clear();
        lock.unlock();
        std::vector<std::function<void()>> jobs;
        jobs.reserve(batch.size());
        for (const auto& c : batch)
            jobs.push_back([c = c.get()] {
                build(*c, true);
                c->urgent.store(false, std::memory_order_relaxed);
            });
        runSideBySide(jobs);
        lock.lock();
        s.progress.notify_all();
    }
}

bool ConverterBuilder::waitUntilReady(const std::vector<std::shared_ptr<DeferredConverter>>& converters,
                                      double withinSeconds, std::chrono::steady_clock::time_point deadline) {
    const auto ready = [&] {
        return std::all_of(converters.begin(), converters.end(), [&](const std::shared_ptr<DeferredConverter>& c) {
            return !c || c->ready.load(std::memory_order_acquire) || secondsUntilSound(*c) > withinSeconds;
        });
    };
    if (ready()) return true;
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.woken = true;
    s.wake.notify_all();
    for (const auto& c : converters)
        if (c && !c->urgent.load(std::memory_order_relaxed) && !c->ready.load(std::memory_order_acquire) &&
            secondsUntilSound(*c) <= withinSeconds) {
            c->urgent.store(true, std::memory_order_relaxed);
            s.urgent.push_back(c);
        }
    if (!s.urgent.empty()) s.urgentWake.notify_one();
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        s.progress.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(2)));
    }
    return true;
}

void ConverterBuilder::buildNow(const std::vector<std::shared_ptr<DeferredConverter>>& converters) {
    std::vector<std::function<void()>> jobs;
    for (const auto& c : converters)
        if (c && !c->ready.load(std::memory_order_acquire)) jobs.push_back([c = c.get()] { build(*c, true); });
    runSideBySide(jobs);
}

}  // namespace platform::detail
