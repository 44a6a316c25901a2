// The export's mix-down: clips prepared as work files of their own audio off the main thread (a few
// at a time), then played at their start times offline into the render work file on the main
// thread, a bounded group of clips at a time.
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
#include "platform/foundation/OSLog.h"
#include "platform/media/WrittenFiles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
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
// Frames past a resampled clip's end that its converter may still give.
constexpr int64_t kConverterTailFrames = 4096;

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
// of its own audio alone. Returns the frames the decoder gave. Throws the file layer's
// NSErrorException; `writing` then tells whether a write failed (or else the clip's read).
int64_t writeClip(const URL& url, AVAudioFile& clip, int64_t frames, LinearFade fade, bool& writing,
                  std::shared_ptr<AVAudioFile>& written) {
    const platform::AVAudioFormat format = clip.processingFormat();
    writing = true;
    auto file = AVAudioFile::forWriting(url, format.settings());
    writing = false;
    const int64_t read = sonora::readBlocks(clip, 0, frames, [&](AVAudioPCMBuffer& block, int64_t offset) {
        fade.apply(block.floatChannelData(), format.channelCount(), offset, block.frameLength());
        writing = true;
        file->write(block);
        writing = false;
    });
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
    double rate = 0;
    int64_t frames = 0;  // in the work file, at the clip's rate
    std::optional<ClipFailure> failure;
    WriteFailureCause cause = WriteFailureCause::unknown;  // of a failed write of the work file
};

// A mix-down under way: its clips in the export's order and the groups it takes them in.
struct ExportController::MixDown {
    std::vector<Job> jobs;
    std::vector<std::vector<size_t>> groups;  // indices into jobs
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

    // One group in the export's order when it fits, so such a mix sums its clips as it always did;
    // else groups in the order of the clips' starts, so each covers a short stretch of the timeline.
    std::vector<size_t> order(mix->jobs.size());
    std::iota(order.begin(), order.end(), size_t(0));
    const size_t perGroup = clipsPerGroup();
    if (order.size() > perGroup) {
        const auto startOf = [&mix](size_t i) { return mix->jobs[i].clip ? leadFrames(kRenderRate, mix->jobs[i].clip->startTime) : 0; };
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return startOf(a) < startOf(b); });
    }
    for (size_t i = 0; i < order.size(); i += perGroup)
        mix->groups.emplace_back(order.begin() + ptrdiff_t(i), order.begin() + ptrdiff_t(std::min(order.size(), i + perGroup)));

    renderProgress = 0;
    HUD::showInfoWithStatus(localized("正在渲染音轨..."));
    prepareGroup(mix, 0);
}

void ExportController::prepareGroup(std::shared_ptr<MixDown> mix, size_t group) {
    auto self = shared_from_this();
    GCDAsyncGlobal([self, mix, group] {
        const std::vector<size_t>& indices = mix->groups[group];
        // The paths are taken here, in the group's order, since the store hands them out from one thread.
        for (size_t i : indices) {
            Job& job = mix->jobs[i];
            if (job.clip && job.clip->file) job.url = URL(MusicFileManager::shared().nextOperatePath());
        }
        std::mutex progressMutex;
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t k = next++; k < indices.size(); k = next++) {
                Job& job = mix->jobs[indices[k]];
                if (job.url) {
                    try {
                        prepareClip(job);
                    } catch (const std::exception& e) {
                        job.work = nullptr;
                        job.failure = ClipFailure{clipDisplayName(*job.clip, job.track.get()), job.clip->file->url().path(),
                                                  ClipFault::unreadable, e.what()};
                        platform::os_log(exportLog(), platform::OSLogType::error,
                                         "cannot prepare the clip " + job.clip->name + ": " + e.what());
                    }
                    if (!job.work)
                        platform::os_log(exportLog(), platform::OSLogType::error,
                                         "the clip " + job.clip->name + " (" + job.clip->file->url().path() +
                                             ") cannot be read: the export fails");
                }
                // Each step is shown with its own value, in order, however the workers overtake each other.
                std::lock_guard lock(progressMutex);
                const double progress = double(++mix->prepared) / double(mix->jobs.size());
                self->renderProgress = progress;
                GCDAsyncMain([self, progress] { self->showProgress(progress); });
            }
        };
        // A few clips at a time, each decoded, faded and written block by block.
        const size_t workers = std::min<size_t>(indices.size(), kPreparingClips);
        std::vector<std::thread> threads;
        for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
        work();
        for (auto& thread : threads) thread.join();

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

bool ExportController::prepareClip(Job& job) {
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
    const auto before = stampOf(source.filePath());
    std::shared_ptr<AVAudioFile> opened;
    try {
        opened = AVAudioFile::forReading(source);
    } catch (const platform::NSErrorException& e) {
        const platform::NSError& error = e.error();
        std::error_code missing;
        if (error.code == platform::kAudioFileFileNotFoundError || !std::filesystem::exists(source.filePath(), missing))
            return failed(ClipFault::missing, "the file does not exist");
        // Out of descriptors, any file fails to open, and may even look damaged.
        if (outOfDescriptors() || saysTooManyOpenFiles(error.localizedDescription))
            return failed(ClipFault::tooManyOpenFiles, "too many open files (" + error.localizedDescription + ")");
        if (error.code == platform::kAudioFilePermissionsError) return failed(ClipFault::notPermitted, error.localizedDescription);
        if (error.code == platform::kAudioFileInvalidFileError || error.code == platform::kAudioFileUnsupportedFileTypeError ||
            error.code == platform::kAudioFileUnsupportedDataFormatError)
            return failed(ClipFault::damaged, error.localizedDescription);
        return failed(ClipFault::unreadable, error.localizedDescription);
    }
    // A file replaced or changed since the clip was made holds no audio of the clip.
    if (clip.file->identity() && opened->identity() != clip.file->identity())
        return failed(ClipFault::notItsOwn, AVAudioFile::notItsOwnError(source).localizedDescription);
    AVAudioFile& file = *opened;
    const double rate = file.processingFormat().sampleRate();
    if (clip.fadeInTime > 0 || clip.fadeOutTime > 0)
        std::cout << "淡入淡出时间 " + detail::debugNumber(clip.fadeInTime) + " " + detail::debugNumber(clip.fadeOutTime) + "\n"
                  << std::flush;
    const int64_t claimed = file.length();
    bool writing = false;
    try {
        int64_t frames = writeClip(*job.url, file, claimed, LinearFade(clip.fadeInTime, clip.fadeOutTime, rate, claimed),
                                   writing, job.work);
        if (frames < claimed) {
            // A damaged file whose decoder ends before its header says: the clip is what it gives,
            // and its fade-out ends there, so it is written again now that its end is known.
            platform::os_log(exportLog(), platform::OSLogType::info,
                             source.path() + " gives " + std::to_string(frames) + " of the " + std::to_string(claimed) +
                                 " frames its header claims: the clip " + clip.name + " ends there");
            if (clip.fadeOutTime > 0) {
                const int64_t again = writeClip(*job.url, file, frames, LinearFade(clip.fadeInTime, clip.fadeOutTime, rate, frames),
                                                writing, job.work);
                if (again != frames)
                    return failed(ClipFault::changed, "it gave " + std::to_string(frames) + " frames, then " + std::to_string(again));
            }
        }
        job.frames = frames;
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
        return failed(ClipFault::unreadable, e.error().localizedDescription);
    }
    opened->close();
    // A file cut or written again while it was read gave a part of the old or the new audio.
    if (stampOf(source.filePath()) != before) return failed(ClipFault::changed, "the file changed while it was read");
    job.rate = rate;
    job.stamp = stampOf(job.url->filePath());
    return true;
}

void ExportController::updateProgress() { showProgress(renderProgress.load()); }

void ExportController::showProgress(double progress) {
    const double percent = progress * 100;
    char label[32];
    std::snprintf(label, sizeof label, "%.1f%%", percent);
    if (progressBlock) progressBlock(percent, label);
}

void ExportController::mixGroup(std::shared_ptr<MixDown> mix, size_t group) {
    const bool summed = mix->groups.size() > 1;
    // The stretch of the timeline, in render frames, that the group's clips sound in.
    int64_t first = summed ? mix->frames : 0;
    int64_t end = summed ? 0 : mix->frames;
    std::vector<Job*> jobs;
    for (size_t i : mix->groups[group]) {
        Job& job = mix->jobs[i];
        if (!job.work) continue;
        jobs.push_back(&job);
        if (!summed) continue;
        const int64_t start = leadFrames(kRenderRate, job.clip->startTime);
        const auto frames = int64_t(std::ceil(double(job.frames) * kRenderRate / job.rate));
        first = std::min(first, start);
        end = std::max(end, start + frames + (job.rate == kRenderRate ? 0 : kConverterTailFrames));
    }
    end = std::min(end, mix->frames);
    auto self = shared_from_this();
    const auto next = [self, mix, group] { GCDAsyncMain([self, mix, group] { self->finishGroup(mix, group); }); };
    // A group with nothing to sound adds nothing to the sum (a single group still renders its silence).
    if (summed && (jobs.empty() || first >= end)) return next();

    std::vector<std::shared_ptr<sonora::AudioPlayer>>& players = players_;
    players.clear();
    std::vector<platform::AVAudioTime> starts;
    std::vector<std::shared_ptr<sonora::Node>> nodes;
    std::weak_ptr<MixDown> weak = mix;
    for (Job* job : jobs) {
        auto player = std::make_shared<sonora::AudioPlayer>(job->work);
        player->setVolume(job->clip->isMute ? 0.0f : float(job->track->volume));
        player->setFailureHandler([weak](const URL& file, const platform::NSError& error) {
            if (auto mix = weak.lock()) mix->unread.emplace_back(file, error);
        });
        // At the frame of the clip's own rate where its start falls, counted from the stretch's start.
        const int64_t lead = leadFrames(job->rate, job->clip->startTime) - std::llround(double(first) * job->rate / kRenderRate);
        starts.emplace_back(std::max<int64_t>(lead, 0), job->rate);
        players.push_back(player);
        nodes.push_back(player);
    }
    const auto prerender = [&players, &starts] {
        for (size_t k = 0; k < players.size(); ++k) players[k]->play(std::nullopt, std::nullopt, starts[k]);
    };
    WriteFailureCause cause = WriteFailureCause::unknown;
    try {
        auto mixer = std::make_shared<sonora::Mixer>(std::move(nodes));
        engine->setOutput(mixer);
        // A mix without one of its clips is not the mix the user asked for: every player must feed
        // the mixer (the graph may refuse a connection, as a mixer node without a free input bus does).
        size_t unconnected = 0;
        for (const auto& player : players)
            if (!reaches(*engine->avEngine(), player->avAudioNode(), mixer->avAudioNode())) ++unconnected;
        if (unconnected > 0) {
            platform::os_log(exportLog(), platform::OSLogType::error,
                             "the mix-down cannot connect " + std::to_string(unconnected) + " of " +
                                 std::to_string(players.size()) + " clips: the export fails");
            return conversionFinished(false, WriteFailureCause::unknown, WriteTarget::documentsFolder);
        }
        if (!summed) {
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
        sonora::render(*engine->avEngine(), renderFile->processingFormat(), kRenderChunkFrames, end - first, prerender,
                       [this, first](const AVAudioPCMBuffer& chunk, int64_t at) { mixSum_->add(first + at, chunk); });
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
