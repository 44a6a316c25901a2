// The export's mix-down: clips prepared as work files of their own audio at the render's rate off
// the main thread (a few at a time), then played at their start times offline into the render work
// file on the main thread, a bounded group of clips at a time.
#include "TamberloMac/Export/ExportController.h"

#include "Services/Analytics/TrackManager.h"
#include "Sonora/AudioFiles/AVAudioFileUtilities.h"
#include "Sonora/Internals/Engine/AVAudioEngineRender.h"
#include "Sonora/Internals/Utilities/SecondsToFrame.h"
#include "Sonora/Nodes/Mixing/Mixer.h"
#include "Sonora/Nodes/Playback/AudioPlayer/AudioPlayer.h"
#include "TamberloMac/Export/ExportMixSum.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/Interface/GCD.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Model/ClipName.h"
#include "TamberloMac/Shell/Localized.h"
#include "TamberloMac/detail/DebugText.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioSettings.h"
#include "platform/avfaudio/AVAudioSourceNode.h"
#include "platform/foundation/OSLog.h"
#include "platform/foundation/ThreadState.h"
#include "platform/media/PCMConverter.h"
#include "platform/media/WrittenFiles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace tamberlo {

using platform::AVAudioFile;
using platform::AVAudioFrameCount;
using platform::AVAudioPCMBuffer;
using platform::URL;

namespace {

constexpr AVAudioFrameCount kRenderChunkFrames = 4096;
constexpr double kRenderRate = 44100;
// Clips prepared at the same time.
constexpr size_t kPreparingClips = 4;
// Clips mixed in one render at most: each holds a descriptor while it sounds, and memory while it
// is in the graph. Fewer when the open-file limit leaves less room.
constexpr size_t kMostClipsPerGroup = 256;
constexpr size_t kFewestClipsPerGroup = 16;
// Descriptors left to everything else (the clips being prepared, the render file, the libraries).
constexpr long kOtherDescriptors = 64;
// A clip at another rate is resampled from a frame at least this far ahead of its start: far more
// than any resampler's ring-in (under a thousand of the clip's frames), and a clip in the first
// seconds of the timeline is resampled from its start, as one render of the whole timeline would.
constexpr double kResampleLeadSeconds = 2.0;
// Silence given to a resampler after a clip's last frame, so that the work file holds all of the
// ring-out that a render hears after the clip (a resampler told that its input ended makes only as
// many frames as its input lasted).
constexpr double kResampleTailSeconds = 0.25;
// A call on a clip's file that has not returned for this long (its thread asleep in the kernel, not
// waiting for a processor) is taken for a file system that no longer answers.
constexpr double kStallSeconds = 4.0;

std::atomic<ExportController::ClipReadHook> clipReadHook{nullptr};

void beforeClipRead(const std::string& path) {
    if (const auto hook = clipReadHook.load(std::memory_order_relaxed)) hook(path);
}

const platform::OSLog& exportLog() {
    static const platform::OSLog log{"io.tamberlo.editor", "ExportController"};
    return log;
}

platform::AVAudioSettings renderSettings() {
    return {{platform::AVFormatIDKey, double(platform::FourCC("lpcm"))},
            {platform::AVSampleRateKey, 44100.0},
            {platform::AVLinearPCMBitDepthKey, 16},
            {platform::AVNumberOfChannelsKey, 2}};
}

// A time at a clip's own rate as a frame count (0 for a negative or unusable time): the frame that
// split and playback place a clip at, and where the mix-down starts it.
int64_t leadFrames(double sampleRate, double startTime) {
    return std::max<int64_t>(sonora::secondsToFrame(startTime, sampleRate).value_or(0), 0);
}

// The clip's frames in one resampling period against the render's rate (160 for 48 kHz: 147 frames
// of the render's); 0 for a rate that is not a whole number of hertz.
int64_t resamplingPeriod(double rate) {
    if (!(rate >= 1) || rate != std::floor(rate) || rate > 1e7) return 0;
    const auto whole = int64_t(rate);
    return whole / std::gcd(whole, int64_t(kRenderRate));
}

// Where a clip's work file lies on the render's frames: a clip at the render's rate from its start
// frame; one at another rate resampled from a frame a whole number of periods from the timeline's
// start (so in the phase a play resamples it in, whatever the other clips) well ahead of its start,
// its silence up to the start going through the resampler first.
struct Placement {
    int64_t silence = 0;  // frames of silence at the clip's rate before its first frame
    int64_t at = 0;       // the render frame of the work file's first frame
};

Placement placementOf(double rate, double startTime) {
    const int64_t lead = leadFrames(rate, startTime);
    if (rate == kRenderRate) return {0, lead};
    const int64_t period = resamplingPeriod(rate);
    if (period == 0) return {lead, 0};
    const int64_t room = lead - int64_t(std::ceil(kResampleLeadSeconds * rate));
    const int64_t origin = room > 0 ? room / period * period : 0;
    return {lead - origin, origin / period * (int64_t(kRenderRate) / std::gcd(int64_t(rate), int64_t(kRenderRate)))};
}

// A clip's linear fade-in and fade-out, applied to its frames block after block, in order, with the
// running gains carried from one block to the next: the same gains, frame for frame, as a pass over
// the whole clip.
class LinearFade {
public:
    LinearFade(double fadeIn, double fadeOut, double rate, int64_t frames) {
        if (!(rate > 0)) return;
        const double dt = 1.0 / rate;
        // A fade longer than any clip covers all of it (no integer overflow on the way).
        const auto fadeFrames = [rate, frames](double seconds) {
            return std::clamp<int64_t>(sonora::secondsToFrame(seconds, rate).value_or(frames), 0, frames);
        };
        if (fadeIn > 0 && std::isfinite(fadeIn)) {
            inFrames_ = fadeFrames(fadeIn);
            inStep_ = dt / fadeIn;
        }
        if (fadeOut > 0 && std::isfinite(fadeOut)) {
            outFirst_ = frames - fadeFrames(fadeOut);
            outStep_ = dt / fadeOut;
        }
    }

    // Frames [first, first + count) of the clip, `first` following the block before.
    void apply(float* const* data, uint32_t channels, int64_t first, int64_t count) {
        if (!data) return;
        for (int64_t i = first; i < std::min(first + count, inFrames_); ++i) {
            inGain_ = std::min(1.0, inGain_ + inStep_);
            for (uint32_t c = 0; c < channels; ++c) data[c][i - first] *= float(inGain_);
        }
        for (int64_t j = std::max(first, outFirst_); j < first + count; ++j) {
            outGain_ = std::max(0.0, outGain_ - outStep_);
            for (uint32_t c = 0; c < channels; ++c) data[c][j - first] *= float(outGain_);
        }
    }

private:
    int64_t inFrames_ = 0;
    double inStep_ = 0;
    double inGain_ = 0;
    int64_t outFirst_ = std::numeric_limits<int64_t>::max();
    double outStep_ = 0;
    double outGain_ = 1.0;
};

// Which file a path names, and which version of it: any write, cut or change of its times since
// (even one that puts the size and modification time back) gives another.
std::optional<platform::FileVersion> stampOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return platform::FileVersion::of(status);
}

// Whether the process has no descriptor left: a file that then fails to open is not to blame.
bool outOfDescriptors() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}

// Decodes the clip block by block (at most `frames` frames), fades it and writes it as a work file
// at the render's rate, mixed down to stereo when it has more channels: a clip at another rate goes
// through a resampler, which takes `silence` frames of silence first and a quarter of a second of
// it after the clip, and whose ring-out ends the file; the silent frames it makes before the clip's ring-in are not written, and `skipped`
// counts them. Returns the frames the decoder gave. `beat` is called as the work moves on. Throws
// the file layer's NSErrorException; `writing` then tells whether a write failed (or else the
// clip's read).
int64_t writeClip(const URL& url, AVAudioFile& clip, int64_t frames, int64_t silence, LinearFade fade, bool& writing,
                  std::shared_ptr<AVAudioFile>& written, int64_t& skipped, const std::function<void()>& beat) {
    const platform::AVAudioFormat format = clip.processingFormat();
    const bool resampled = format.sampleRate() != kRenderRate;
    // A clip of more channels than the mix is mixed down here by its layout, as a play's mixer does.
    const bool mixedDown = format.channelCount() > 2;
    const platform::AVAudioFormat target =
        resampled || mixedDown ? platform::AVAudioFormat::standardFormatWithSampleRate(kRenderRate, mixedDown ? 2 : format.channelCount())
                               : format;
    writing = true;
    auto file = AVAudioFile::forWriting(url, target.settings());
    writing = false;
    skipped = 0;
    bool sounded = !resampled;
    const auto put = [&](AVAudioPCMBuffer& block) {
        if (!sounded) {
            // Frames of nothing but zeros add nothing to any sum: the file starts at the first other.
            AVAudioFrameCount first = block.frameLength();
            for (uint32_t c = 0; c < block.format().channelCount(); ++c) {
                const float* samples = block.floatChannelData()[c];
                first = AVAudioFrameCount(std::find_if(samples, samples + first, [](float v) { return v != 0.0f; }) - samples);
            }
            skipped += first;
            if (first == block.frameLength()) return;
            for (uint32_t c = 0; c < block.format().channelCount(); ++c)
                std::memmove(block.floatChannelData()[c], block.floatChannelData()[c] + first,
                             (block.frameLength() - first) * sizeof(float));
            block.setFrameLength(block.frameLength() - first);
            sounded = true;
        }
        if (block.frameLength() == 0) return;
        writing = true;
        file->write(block);
        writing = false;
    };
    std::unique_ptr<platform::detail::PCMConverter> converter;
    std::shared_ptr<AVAudioPCMBuffer> converted;
    if (resampled || mixedDown) {
        converter = std::make_unique<platform::detail::PCMConverter>(format, target, sonora::kFileBlockFrames,
                                                                     platform::detail::PCMConverter::ChannelMix::downMix);
        // Room for what a block makes and the resampler's burst, which it otherwise keeps for the next call.
        if (converter->isValid())
            converted = AVAudioPCMBuffer::make(target, AVAudioFrameCount(converter->maximumOutputFrames(sonora::kFileBlockFrames) + 16384));
        if (!converted)
            throw platform::NSErrorException(platform::NSError{platform::NSOSStatusErrorDomain, platform::kAudioFileUnsupportedDataFormatError,
                                                               "cannot resample " + format.description() + " to " + target.description()});
    }
    std::shared_ptr<AVAudioPCMBuffer> quiet;
    const auto resampleSilence = [&](int64_t frames) {
        if (!quiet) quiet = AVAudioPCMBuffer::make(format, sonora::kFileBlockFrames);
        if (!quiet) throw platform::NSErrorException(platform::NSError{platform::NSPOSIXErrorDomain, ENOMEM, "no buffer for the silence"});
        for (uint32_t c = 0; c < format.channelCount(); ++c) std::fill_n(quiet->floatChannelData()[c], sonora::kFileBlockFrames, 0.0f);
        for (int64_t left = frames; left > 0;) {
            const auto n = AVAudioFrameCount(std::min<int64_t>(left, sonora::kFileBlockFrames));
            quiet->setFrameLength(n);
            converter->convert(*quiet, *converted);
            put(*converted);
            left -= n;
            beat();
        }
    };
    if (resampled) resampleSilence(silence);
    const int64_t read = sonora::readBlocks(clip, 0, frames, [&](AVAudioPCMBuffer& block, int64_t offset) {
        beat();
        fade.apply(block.floatChannelData(), format.channelCount(), offset, block.frameLength());
        if (converter) {
            converter->convert(block, *converted);
            put(*converted);
        } else {
            put(block);
        }
        beforeClipRead(clip.url().path());
    });
    if (resampled) {
        resampleSilence(int64_t(std::ceil(kResampleTailSeconds * format.sampleRate())));
        while (converter->flush(*converted) > 0) put(*converted);
    }
    // Complete before anyone reads it; a work file, removed after the export, need not reach the
    // disk. Closed, it still tells its length and format, and holds no descriptor meanwhile: the
    // mix-down's reader opens it when its clip comes near.
    writing = true;
    file->closeWithoutSync();
    writing = false;
    written = std::move(file);
    return read;
}

// Whether `source` feeds `destination` in the graph, directly or through other nodes.
bool reaches(const platform::AVAudioEngine& graph, std::shared_ptr<platform::AVAudioNode> source,
             const std::shared_ptr<platform::AVAudioNode>& destination) {
    // Far more steps than any chain of mixers has; a cycle never ends the search otherwise.
    for (int step = 0; source && step < 64; ++step) {
        if (source == destination) return true;
        const auto points = graph.outputConnectionPoints(source, 0);
        source = points.empty() ? nullptr : points.front().node();
    }
    return false;
}

// The cause of a failed write; one that names none, made while the process has no descriptor
// left, is put down to that.
WriteFailureCause writeFailureCauseOf(const platform::NSError& error) {
    const WriteFailureCause cause = writeFailureCauseOfError(error);
    return cause == WriteFailureCause::unknown && outOfDescriptors() ? WriteFailureCause::tooManyOpenFiles : cause;
}

// How many clips one render mixes: as many as the open-file limit leaves room for, within bounds.
size_t clipsPerGroup() {
    long room = long(kMostClipsPerGroup);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        long open = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
            ++open;
        room = long(limit.rlim_cur) - open - kOtherDescriptors;
    }
    return size_t(std::clamp<long>(room, long(kFewestClipsPerGroup), long(kMostClipsPerGroup)));
}

bool saysTooManyOpenFiles(const std::string& text) {
    return text.find(std::strerror(EMFILE)) != std::string::npos || text.find(std::strerror(ENFILE)) != std::string::npos;
}

}  // namespace

// One clip of the export set: what it is, its work file once written, and what went wrong.
struct ExportController::Job {
    std::shared_ptr<MusicModel> clip;
    std::shared_ptr<TrackModel> track;
    std::optional<URL> url;            // its work path, taken when its group is prepared
    std::shared_ptr<AVAudioFile> work;  // the written work file (closed: it holds no descriptor)
    std::optional<platform::FileVersion> stamp;  // the work file as written
    int64_t at = 0;      // the render frame where the work file's first frame sounds
    int64_t frames = 0;  // in the work file, at the render's rate
    std::optional<ClipFailure> failure;
    WriteFailureCause cause = WriteFailureCause::unknown;  // of a failed write of the work file
};

// A mix-down under way: its clips in the export's order and the groups it takes them in.
struct ExportController::MixDown {
    std::vector<Job> jobs;
    std::vector<std::vector<size_t>> groups;  // indices into jobs, each group a run of the export's order
    double seconds = 0;                        // the export's length
    int64_t frames = 0;                        // the same at the render's rate
    size_t prepared = 0;  // jobs done, for the progress
    // Work files the mix-down's players could not read, as the main queue hears of them.
    std::vector<std::pair<URL, platform::NSError>> unread;
};

void ExportController::render() {
    TrackManager::TrackPage("VC_Export", options.format.value_or(""));
    TrackManager::TrackCompleteRate("Complete_Export", "export_save", 3);
    if (renderStartBlock) renderStartBlock();

    // Never into a documents folder another process holds; one gone since is made again.
    if (WriteFailureCause cause = WriteFailureCause::unknown; !MusicFileManager::shared().prepareToWrite(&cause)) {
        conversionFinished(false, cause, WriteTarget::documentsFolder);
        return;
    }
    const std::string path = MusicFileManager::shared().nextOperatePath() + ".caf";
    workFiles_.push_back(path);
    try {
        renderFile = AVAudioFile::forWriting(URL(path), renderSettings());
    } catch (const platform::NSErrorException& e) {
        platform::os_log(exportLog(), platform::OSLogType::error,
                         "cannot create the render file " + path + ": " + e.error().localizedDescription);
        conversionFinished(false, writeFailureCauseOf(e.error()), WriteTarget::documentsFolder);
        return;
    }
    std::cout << "渲染沙盒目录： " << path << std::endl;

    auto mix = std::make_shared<MixDown>();
    for (const auto& track : tracks) {
        if (!track) continue;
        mix->seconds = std::max(mix->seconds, track->duration());
        for (const auto& clip : track->musics) {
            Job job;
            job.clip = clip;
            job.track = track;
            mix->jobs.push_back(std::move(job));
        }
    }
    std::cout << "输出音频时长： " << detail::debugNumber(mix->seconds) << std::endl;
    mix->frames = std::max<int64_t>(sonora::secondsToFrame(mix->seconds, kRenderRate).value_or(0), 0);
    if (mix->frames == 0) return conversionFinished(false, WriteFailureCause::unknown, WriteTarget::documentsFolder);

    // Groups are runs of the export's order, which is the order a render of all the clips at once
    // sums them in: each group's render adds its clips after the sum of the groups before it, so
    // every frame is the same additions in the same order however many groups there are.
    const size_t count = mix->jobs.size();
    const size_t perGroup = mostClipsPerGroup > 0 ? mostClipsPerGroup : clipsPerGroup();
    for (size_t i = 0; i < count; i += perGroup) {
        std::vector<size_t> group(std::min(count, i + perGroup) - i);
        std::iota(group.begin(), group.end(), i);
        mix->groups.push_back(std::move(group));
    }
    platform::os_log(exportLog(), platform::OSLogType::info,
                     "mixing " + std::to_string(count) + " clips in " + std::to_string(mix->groups.size()) + " groups of at most " +
                         std::to_string(perGroup));

    renderProgress = 0;
    HUD::showInfoWithStatus(localized("正在渲染音轨..."));
    prepareGroup(mix, 0);
}

namespace {

// The preparation of one group, shared by its workers and its watch: a worker stuck in a call on a
// clip's file is left to finish alone, so all of this lives as long as the last worker.
struct Preparing {
    static constexpr size_t kIdle = std::numeric_limits<size_t>::max();
    struct Worker {
        std::atomic<size_t> job{kIdle};  // the index of the job it prepares
        std::atomic<uint64_t> beats{0};  // raised as its work moves on
        std::atomic<pid_t> thread{0};
    };
    std::vector<size_t> indices;
    std::atomic<size_t> next{0};
    std::atomic<bool> cancelled{false};
    std::unique_ptr<Worker[]> workers;
    std::mutex mutex;
    std::condition_variable changed;
    size_t running = 0;     // workers not done (under mutex)
    std::mutex progressMutex;
};

}  // namespace

void ExportController::prepareGroup(std::shared_ptr<MixDown> mix, size_t group) {
    auto self = shared_from_this();
    GCDAsyncGlobal([self, mix, group] {
        auto preparing = std::make_shared<Preparing>();
        preparing->indices = mix->groups[group];
        const std::vector<size_t>& indices = preparing->indices;
        // The paths are taken here, in the group's order, since the store hands them out from one thread.
        for (size_t i : indices) {
            Job& job = mix->jobs[i];
            if (job.clip && job.clip->file) job.url = URL(MusicFileManager::shared().nextOperatePath());
        }
        auto work = [self, mix, preparing](size_t w) {
            Preparing::Worker& me = preparing->workers[w];
            me.thread = pid_t(::syscall(SYS_gettid));
            for (size_t k = preparing->next++; k < preparing->indices.size() && !preparing->cancelled; k = preparing->next++) {
                Job& job = mix->jobs[preparing->indices[k]];
                me.job = preparing->indices[k];
                ++me.beats;
                if (job.url) {
                    try {
                        prepareClip(job, [&me] { ++me.beats; });
                    } catch (const std::exception& e) {
                        job.work = nullptr;
                        job.failure = ClipFailure{clipDisplayName(*job.clip, job.track.get()), job.clip->file->url().path(),
                                                  ClipFault::unreadable, e.what()};
                        platform::os_log(exportLog(), platform::OSLogType::error,
                                         "cannot prepare the clip " + job.clip->name + ": " + e.what());
                    }
                    if (preparing->cancelled) {
                        // The export gave up meanwhile and removed its work files: nothing of it stays.
                        std::error_code error;
                        std::filesystem::remove(job.url->filePath(), error);
                        job.work = nullptr;
                    } else if (!job.work) {
                        platform::os_log(exportLog(), platform::OSLogType::error,
                                         "the clip " + job.clip->name + " (" + job.clip->file->url().path() +
                                             ") cannot be read: the export fails");
                    }
                }
                me.job = Preparing::kIdle;
                if (preparing->cancelled) break;
                // Each step is shown with its own value, in order, however the workers overtake each other.
                std::lock_guard lock(preparing->progressMutex);
                const double progress = double(++mix->prepared) / double(mix->jobs.size());
                self->renderProgress = progress;
                GCDAsyncMain([self, progress] { self->showProgress(progress); });
            }
            std::lock_guard lock(preparing->mutex);
            --preparing->running;
            preparing->changed.notify_all();
        };
        // A few clips at a time, each decoded, faded and written block by block, on threads of
        // their own: one stuck in a call on its file is let go rather than waited for.
        const size_t workers = std::min<size_t>(indices.size(), kPreparingClips);
        preparing->workers = std::make_unique<Preparing::Worker[]>(std::max<size_t>(workers, 1));
        preparing->running = workers;
        for (size_t w = 0; w < workers; ++w) std::thread(work, w).detach();

        // The watch: a worker whose clip makes no progress for kStallSeconds while it sleeps in a
        // call fails the export, naming the clip.
        using Clock = std::chrono::steady_clock;
        std::vector<uint64_t> seen(workers, 0);
        std::vector<double> quiet(workers, 0);
        std::optional<size_t> stuck;
        auto last = Clock::now();
        {
            std::unique_lock lock(preparing->mutex);
            while (preparing->running > 0 && !stuck) {
                preparing->changed.wait_for(lock, std::chrono::milliseconds(100));
                const auto now = Clock::now();
                const double elapsed = std::chrono::duration<double>(now - last).count();
                last = now;
                for (size_t w = 0; w < workers && !stuck; ++w) {
                    Preparing::Worker& worker = preparing->workers[w];
                    const uint64_t beats = worker.beats;
                    if (worker.job == Preparing::kIdle || beats != seen[w]) {
                        seen[w] = beats;
                        quiet[w] = 0;
                    } else if (platform::threadAsleepInKernel(worker.thread) && (quiet[w] += elapsed) >= kStallSeconds) {
                        stuck = worker.job.load();
                    }
                }
            }
        }
        if (stuck) {
            preparing->cancelled = true;
            const Job& job = mix->jobs[*stuck];
            const std::string path = job.clip->file->url().path();
            const std::string reason = "a call on its file has not returned for " + detail::debugNumber(kStallSeconds) + " s";
            platform::os_log(exportLog(), platform::OSLogType::error,
                             "the clip " + job.clip->name + " (" + path + ") does not respond: " + reason + "; the export fails");
            ClipFailure failure{clipDisplayName(*job.clip, job.track.get()), path, ClipFault::stalled, reason};
            std::vector<std::string> paths;
            for (size_t i : indices)
                if (mix->jobs[i].url) paths.push_back(mix->jobs[i].url->path());
            return GCDAsyncMain([self, failure, paths] {
                self->workFiles_.insert(self->workFiles_.end(), paths.begin(), paths.end());
                self->conversionFinished(false, WriteFailureCause::unknown, WriteTarget::documentsFolder, failure);
            });
        }

        GCDAsyncMain([self, mix, group] {
            for (size_t i : mix->groups[group])
                if (const Job& job = mix->jobs[i]; job.url) self->workFiles_.push_back(job.url->path());
            // A mix without one of its clips is not the mix the user asked for: the first clip to
            // fail, in the export's order, is named.
            for (size_t i : mix->groups[group]) {
                const Job& job = mix->jobs[i];
                if (!job.url || job.work) continue;
                if (job.failure)
                    return self->conversionFinished(false, WriteFailureCause::unknown, WriteTarget::documentsFolder, job.failure);
                return self->conversionFinished(false, job.cause, WriteTarget::documentsFolder);
            }
            self->mixGroup(mix, group);
        });
    });
}

bool ExportController::prepareClip(Job& job, const std::function<void()>& beat) {
    const MusicModel& clip = *job.clip;
    // Opened afresh, as a play opens it: the file object opened at import may still read a file
    // replaced since. Each clip reads its own, so clips that share a file do not move each other's
    // position.
    const URL source = clip.file->url();
    const auto failed = [&](ClipFault fault, const std::string& reason) {
        platform::os_log(exportLog(), platform::OSLogType::error,
                         "cannot read " + source.path() + ", the file of the clip " + clip.name + ": " + reason);
        job.work = nullptr;
        job.failure = ClipFailure{clipDisplayName(clip, job.track.get()), source.path(), fault, reason};
        return false;
    };
    const auto open = [&](std::shared_ptr<AVAudioFile>& opened) {
        beforeClipRead(source.path());
        try {
            opened = AVAudioFile::forReading(source);
        } catch (const platform::NSErrorException& e) {
            const platform::NSError& error = e.error();
            const ClipFault fault = clipFileFaultOf(error);
            // A file removed while it was opened may look damaged to its decoder.
            std::error_code gone;
            if (fault == ClipFault::missing ||
                ((fault == ClipFault::damaged || fault == ClipFault::unreadable) && !std::filesystem::exists(source.filePath(), gone)))
                return failed(ClipFault::missing, "the file does not exist");
            // Out of descriptors, any file fails to open, and may even look damaged.
            if (outOfDescriptors() || saysTooManyOpenFiles(error.localizedDescription))
                return failed(ClipFault::tooManyOpenFiles, "too many open files (" + error.localizedDescription + ")");
            return failed(fault, error.localizedDescription);
        }
        beat();
        // A file replaced or changed since the clip was made holds no audio of the clip.
        if (clip.file->identity() && opened->identity() != clip.file->identity())
            return failed(ClipFault::notItsOwn, AVAudioFile::notItsOwnError(source).localizedDescription);
        return true;
    };
    const auto before = stampOf(source.filePath());
    std::shared_ptr<AVAudioFile> opened;
    if (!open(opened)) return false;
    const double rate = opened->processingFormat().sampleRate();
    if (clip.fadeInTime > 0 || clip.fadeOutTime > 0)
        std::cout << "淡入淡出时间 " + detail::debugNumber(clip.fadeInTime) + " " + detail::debugNumber(clip.fadeOutTime) + "\n"
                  << std::flush;
    const Placement place = placementOf(rate, clip.startTime);
    const int64_t claimed = opened->length();
    bool writing = false;
    int64_t skipped = 0;
    try {
        int64_t frames = writeClip(*job.url, *opened, claimed, place.silence,
                                   LinearFade(clip.fadeInTime, clip.fadeOutTime, rate, claimed), writing, job.work, skipped, beat);
        if (frames < claimed) {
            // A damaged file whose decoder ends before its header says: the clip is what it gives,
            // and its fade-out ends there, so it is written again now that its end is known. Its
            // decoder may not seek back over the damage: the file is opened anew and read from
            // its start, as a play reads it.
            platform::os_log(exportLog(), platform::OSLogType::info,
                             source.path() + " gives " + std::to_string(frames) + " of the " + std::to_string(claimed) +
                                 " frames its header claims: the clip " + clip.name + " ends there");
            if (clip.fadeOutTime > 0) {
                opened->close();
                if (!open(opened)) return false;
                const int64_t again = writeClip(*job.url, *opened, frames, place.silence,
                                                LinearFade(clip.fadeInTime, clip.fadeOutTime, rate, frames), writing, job.work,
                                                skipped, beat);
                if (again != frames)
                    return failed(ClipFault::changed, "it gave " + std::to_string(frames) + " frames, then " + std::to_string(again));
            }
        }
    } catch (const platform::NSErrorException& e) {
        job.work = nullptr;
        if (writing) {
            job.cause = writeFailureCauseOf(e.error());
            platform::os_log(exportLog(), platform::OSLogType::error,
                             "cannot write the work file " + job.url->path() + ": " + e.error().localizedDescription);
            return false;
        }
        if (outOfDescriptors() || saysTooManyOpenFiles(e.error().localizedDescription))
            return failed(ClipFault::tooManyOpenFiles, "too many open files (" + e.error().localizedDescription + ")");
        return failed(clipFileFaultOf(e.error()), e.error().localizedDescription);
    }
    opened->close();
    beat();
    // A file cut or written again while it was read gave a part of the old or the new audio.
    if (stampOf(source.filePath()) != before) return failed(ClipFault::changed, "the file changed while it was read");
    job.at = place.at + skipped;
    job.frames = job.work->length();
    job.stamp = stampOf(job.url->filePath());
    return true;
}

void ExportController::setClipReadHookForTesting(ClipReadHook hook) { clipReadHook.store(hook); }

void ExportController::updateProgress() { showProgress(renderProgress.load()); }

void ExportController::showProgress(double progress) {
    const double percent = progress * 100;
    char label[32];
    std::snprintf(label, sizeof label, "%.1f%%", percent);
    if (progressBlock) progressBlock(percent, label);
}

namespace {

// The mix-down's sum so far as a source node: a group's render takes it as its mixer's first input,
// so that its clips are added after it, frame by frame, as one render of all the clips adds them.
// The frames of each chunk are loaded before the chunk renders; the render only copies them.
class SumFeed final : public sonora::Node {
public:
    SumFeed()
        : held_(std::make_shared<Held>()),
          node_(std::make_shared<platform::AVAudioSourceNode>(
              platform::AVAudioFormat::standardFormatWithSampleRate(kRenderRate, 2),
              [held = held_](bool&, const platform::AudioTimeStamp&, AVAudioFrameCount frames, platform::AudioBufferList* out) {
                  const size_t n = std::min<size_t>(frames, held->frames - held->given);
                  for (uint32_t c = 0; c < std::min<uint32_t>(out->mNumberBuffers, 2); ++c)
                      std::copy_n((c == 0 ? held->left : held->right).data() + held->given, n,
                                  static_cast<float*>(out->mBuffers[c].mData));
                  held->given += n;
                  held->missing += frames - n;
                  return platform::noErr;
              })) {}

    std::vector<std::shared_ptr<sonora::Node>> connections() const override { return {}; }
    std::shared_ptr<platform::AVAudioNode> avAudioNode() const override { return node_; }

    // The sum's frames [first, first + frames), for the render's next chunk.
    void load(ExportMixSum& sum, int64_t first, size_t frames) {
        held_->left.resize(frames);
        held_->right.resize(frames);
        sum.take(first, frames, held_->left.data(), held_->right.data());
        held_->frames = frames;
        held_->given = 0;
    }
    // Frames the render asked for beyond those loaded (none, unless the render's chunks are not
    // what it was asked for).
    size_t missing() const { return held_->missing; }

private:
    struct Held {
        std::vector<float> left, right;
        size_t frames = 0, given = 0, missing = 0;
    };
    std::shared_ptr<Held> held_;
    std::shared_ptr<platform::AVAudioSourceNode> node_;
};

// The jobs' stretches of the timeline, each a run of clips that sound one into the other, in time
// order; within a stretch the clips keep their order in `jobs` (the jobs' own order in memory).
template <class Job>
std::vector<std::vector<Job*>> stretchesOf(const std::vector<Job*>& jobs, int64_t end) {
    std::vector<std::vector<Job*>> stretches;
    std::vector<Job*> byStart = jobs;
    std::stable_sort(byStart.begin(), byStart.end(), [](const Job* a, const Job* b) { return a->at < b->at; });
    int64_t reach = -1;
    for (Job* job : byStart) {
        if (job->at >= end || job->frames <= 0) continue;
        if (stretches.empty() || job->at >= reach) stretches.emplace_back();
        stretches.back().push_back(job);
        reach = std::max(reach, job->at + job->frames);
    }
    for (auto& stretch : stretches) std::sort(stretch.begin(), stretch.end(), std::less<Job*>());
    return stretches;
}

}  // namespace

void ExportController::mixGroup(std::shared_ptr<MixDown> mix, size_t group) {
    const bool summed = mix->groups.size() > 1;
    std::vector<Job*> jobs;
    // A clip whose work file holds nothing (silence at another rate leaves none) adds nothing.
    for (size_t i : mix->groups[group])
        if (Job& job = mix->jobs[i]; job.work && job.frames > 0) jobs.push_back(&job);
    auto self = shared_from_this();
    const auto next = [self, mix, group] { GCDAsyncMain([self, mix, group] { self->finishGroup(mix, group); }); };

    std::weak_ptr<MixDown> weak = mix;
    std::vector<platform::AVAudioTime> starts;
    // The graph of one render: `feed` (the sum so far) first when there is one, then a player per
    // clip at its track's volume, each starting where its work file lies, counted from `first`.
    // False when a clip does not reach the mixer (reported).
    const auto build = [&](const std::vector<Job*>& clips, int64_t first, std::shared_ptr<sonora::Node> feed) {
        releasePlayers();
        starts.clear();
        std::vector<std::shared_ptr<sonora::Node>> nodes;
        if (feed) nodes.push_back(feed);
        sumFeed_ = std::move(feed);
        for (Job* job : clips) {
            auto player = std::make_shared<sonora::AudioPlayer>(job->work);
            player->setVolume(job->clip->isMute ? 0.0f : float(job->track->volume));
            player->setFailureHandler([weak](const URL& file, const platform::NSError& error) {
                if (auto mix = weak.lock()) mix->unread.emplace_back(file, error);
            });
            starts.emplace_back(std::max<int64_t>(job->at - first, 0), kRenderRate);
            players_.push_back(player);
            nodes.push_back(player);
        }
        auto mixer = std::make_shared<sonora::Mixer>(std::move(nodes));
        engine->setOutput(mixer);
        // A mix without one of its clips is not the mix the user asked for: every player must feed
        // the mixer (the graph may refuse a connection, as a mixer node without a free input bus does).
        size_t unconnected = 0;
        for (const auto& player : players_)
            if (!reaches(*engine->avEngine(), player->avAudioNode(), mixer->avAudioNode())) ++unconnected;
        if (unconnected == 0) return true;
        platform::os_log(exportLog(), platform::OSLogType::error,
                         "the mix-down cannot connect " + std::to_string(unconnected) + " of " + std::to_string(players_.size()) +
                             " clips: the export fails");
        conversionFinished(false, WriteFailureCause::unknown, WriteTarget::documentsFolder);
        return false;
    };
    const auto prerender = [this, &starts] {
        for (size_t k = 0; k < players_.size(); ++k) players_[k]->play(std::nullopt, std::nullopt, starts[k]);
    };
    WriteFailureCause cause = WriteFailureCause::unknown;
    try {
        if (!summed) {
            if (!build(jobs, 0, nullptr)) return;
            bool rendered = false;
            engine->renderToFile(*renderFile, kRenderChunkFrames, mix->seconds, prerender,
                                 [&rendered](double progress) { rendered = rendered || progress >= 1.0; });
            // A render that never finished: say so and let the sheet be used again.
            if (!rendered) return conversionFinished(false, cause, WriteTarget::documentsFolder);
            return next();
        }
        if (!mixSum_) {
            const std::string path = MusicFileManager::shared().nextOperatePath();
            workFiles_.push_back(path);
            mixSum_ = std::make_unique<ExportMixSum>(path, mix->frames);
        }
        // Only the stretches where the group's clips sound are rendered, each with its own clips:
        // elsewhere they add nothing, and the sum stays as it is.
        for (const auto& stretch : stretchesOf(jobs, mix->frames)) {
            int64_t first = mix->frames, end = 0;
            for (const Job* job : stretch) {
                first = std::min(first, job->at);
                end = std::max(end, std::min(job->at + job->frames, mix->frames));
            }
            auto feed = std::make_shared<SumFeed>();
            if (!build(stretch, first, feed)) return;
            sonora::render(
                *engine->avEngine(), renderFile->processingFormat(), kRenderChunkFrames, end - first,
                [&] {
                    feed->load(*mixSum_, first, size_t(std::min<int64_t>(kRenderChunkFrames, end - first)));
                    prerender();
                },
                [&](const AVAudioPCMBuffer& chunk, int64_t at) {
                    mixSum_->put(first + at, chunk);
                    const int64_t from = at + chunk.frameLength();
                    feed->load(*mixSum_, first + from, size_t(std::clamp<int64_t>(end - first - from, 0, kRenderChunkFrames)));
                });
            if (feed->missing() > 0) {
                platform::os_log(exportLog(), platform::OSLogType::error,
                                 "the mix-down's render asked for " + std::to_string(feed->missing()) +
                                     " frames of the sum it was not given: the export fails");
                return conversionFinished(false, WriteFailureCause::unknown, WriteTarget::documentsFolder);
            }
        }
        return next();
    } catch (const platform::NSErrorException& e) {
        cause = writeFailureCauseOf(e.error());
        platform::os_log(exportLog(), platform::OSLogType::error, "the mix-down failed: " + e.error().localizedDescription);
    } catch (const std::exception& e) {
        // The graph refused the clips (a mixer past its last input bus throws): the editor goes on.
        platform::os_log(exportLog(), platform::OSLogType::error, std::string("the mix-down failed: ") + e.what());
    }
    conversionFinished(false, cause, WriteTarget::documentsFolder);
}

void ExportController::releasePlayers() {
    if (engine->output()) engine->setOutput(nullptr);
    for (const auto& player : players_)
        if (const auto graph = player->playerNode()->engine()) graph->detach(player->playerNode());
    players_.clear();
    if (sumFeed_)
        if (const auto node = sumFeed_->avAudioNode(); const auto graph = node->engine()) graph->detach(node);
    sumFeed_ = nullptr;
}

void ExportController::finishGroup(std::shared_ptr<MixDown> mix, size_t group) {
    // Lets go of the players, and with them of every work file they read.
    releasePlayers();
    const auto jobOf = [&mix, group](const std::string& workPath) -> Job* {
        for (size_t i : mix->groups[group])
            if (Job& job = mix->jobs[i]; job.url && job.url->path() == workPath) return &job;
        return nullptr;
    };
    const auto fail = [this](const Job& job, ClipFault fault, const std::string& reason) {
        platform::os_log(exportLog(), platform::OSLogType::error,
                         "the mix-down cannot read the work file " + job.url->path() + " of the clip " + job.clip->name +
                             ": " + reason);
        conversionFinished(false, WriteFailureCause::unknown, WriteTarget::documentsFolder,
                           ClipFailure{clipDisplayName(*job.clip, job.track.get()), job.clip->file->url().path(), fault, reason});
    };
    // A player that cannot open or read its work file plays silence: not the mix the user asked for.
    for (const auto& [url, error] : mix->unread) {
        const Job* job = jobOf(url.path());
        if (!job) continue;
        return fail(*job, saysTooManyOpenFiles(error.localizedDescription) ? ClipFault::tooManyOpenFiles : ClipFault::unreadable,
                    error.localizedDescription);
    }
    // A work file cut or replaced after it was written gives fewer frames than the clip holds, and
    // the player fills the rest with silence.
    for (size_t i : mix->groups[group]) {
        const Job& job = mix->jobs[i];
        if (job.work && stampOf(job.url->filePath()) != job.stamp)
            return fail(job, ClipFault::changed, "it changed during the export");
    }
    // Done with: the next group's work files take their room.
    for (size_t i : mix->groups[group]) {
        Job& job = mix->jobs[i];
        if (!job.url) continue;
        std::error_code error;
        std::filesystem::remove(job.url->filePath(), error);
        job.work = nullptr;
    }
    if (group + 1 < mix->groups.size()) return prepareGroup(mix, group + 1);
    if (mixSum_) {
        try {
            mixSum_->writeTo(*renderFile);
        } catch (const platform::NSErrorException& e) {
            platform::os_log(exportLog(), platform::OSLogType::error, "the mix-down failed: " + e.error().localizedDescription);
            return conversionFinished(false, writeFailureCauseOf(e.error()), WriteTarget::documentsFolder);
        }
    }
    convertFormat();
}

void ExportController::applyBufferFade(AVAudioPCMBuffer& buffer, double fadeIn, double fadeOut) {
    if (!buffer.floatChannelData() || !(fadeIn > 0 || fadeOut > 0)) return;
    const int64_t frames = buffer.frameLength();
    LinearFade(fadeIn, fadeOut, buffer.format().sampleRate(), frames)
        .apply(buffer.floatChannelData(), buffer.format().channelCount(), 0, frames);
}

}  // namespace tamberlo
