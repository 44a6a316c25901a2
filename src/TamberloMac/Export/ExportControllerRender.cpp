// The export's mix-down: clips prepared as padded work files off the main thread (a few at a
// time), then summed offline into the render work file on the main thread.
#include "TamberloMac/Export/ExportController.h"

#include "Services/Analytics/TrackManager.h"
#include "Sonora/AudioFiles/AVAudioFileUtilities.h"
#include "Sonora/Internals/Utilities/SecondsToFrame.h"
#include "Sonora/Nodes/Mixing/Mixer.h"
#include "Sonora/Nodes/Playback/AudioPlayer/AudioPlayer.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/Interface/GCD.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Shell/Localized.h"
#include "TamberloMac/detail/DebugText.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioSettings.h"
#include "platform/foundation/OSLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace tamberlo {

using platform::AVAudioFile;
using platform::AVAudioFrameCount;
using platform::AVAudioPCMBuffer;
using platform::URL;

namespace {

constexpr AVAudioFrameCount kRenderChunkFrames = 4096;
// Leading silence goes to disk in pieces of this many frames, whatever the clip's start time.
constexpr AVAudioFrameCount kSilenceChunkFrames = 65536;
// Clips prepared at the same time.
constexpr size_t kPreparingClips = 4;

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

// A time at a clip's own rate as a frame count (0 for a negative or unusable time): for the silence
// in front of a clip this is the frame that split and playback place the clip at.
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

// Writes `lead` frames of silence and then the clip, decoded and faded block by block, as a work
// file, and opens it for reading. Throws the file layer's NSErrorException; `writing` then tells
// whether a write failed (or else the clip's read).
std::shared_ptr<AVAudioFile> writePadded(const URL& url, AVAudioFile& clip, int64_t lead, LinearFade& fade,
                                         bool& writing) {
    const platform::AVAudioFormat format = clip.processingFormat();
    {
        writing = true;
        auto file = AVAudioFile::forWriting(url, format.settings());
        if (lead > 0) {
            const auto silence = AVAudioPCMBuffer::make(format, kSilenceChunkFrames);
            if (!silence || !silence->floatChannelData())
                throw platform::NSErrorException(platform::NSError{"io.tamberlo.editor", 1, "no buffer for silence"});
            for (uint32_t c = 0; c < format.channelCount(); ++c)
                std::fill_n(silence->floatChannelData()[c], kSilenceChunkFrames, 0.0f);
            while (lead > 0) {
                const auto frames = AVAudioFrameCount(std::min<int64_t>(lead, kSilenceChunkFrames));
                silence->setFrameLength(frames);
                file->write(*silence);
                lead -= frames;
            }
        }
        writing = false;
        sonora::readBlocks(clip, 0, clip.length(), [&](AVAudioPCMBuffer& block, int64_t offset) {
            fade.apply(block.floatChannelData(), format.channelCount(), offset, block.frameLength());
            writing = true;
            file->write(block);
            writing = false;
        });
        // Complete before anyone reads it; a work file, removed after the export, need not reach the disk.
        writing = true;
        file->closeWithoutSync();
        writing = false;
    }
    return AVAudioFile::forReading(url);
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

}  // namespace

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
        conversionFinished(false, writeFailureCauseOfError(e.error()), WriteTarget::documentsFolder);
        return;
    }
    std::cout << "渲染沙盒目录： " << path << std::endl;

    renderProgress = 0;
    HUD::showInfoWithStatus(localized("正在渲染音轨..."));
    auto self = shared_from_this();
    auto exported = tracks;
    GCDAsyncGlobal([self, exported] {
        std::vector<std::string> workPaths;
        WriteFailureCause cause = WriteFailureCause::unknown;
        std::optional<MissingFile> missing;
        auto clips = self->renderTracks(exported, workPaths, cause, missing);
        GCDAsyncMain([self, clips = std::move(clips), workPaths = std::move(workPaths), cause, missing]() mutable {
            self->workFiles_.insert(self->workFiles_.end(), workPaths.begin(), workPaths.end());
            // A mix without one of its clips is not the mix the user asked for.
            if (!clips) return self->conversionFinished(false, cause, WriteTarget::documentsFolder, missing);
            self->renderMix(std::move(*clips));
        });
    });
}

std::optional<std::vector<ExportController::PreparedClip>> ExportController::renderTracks(
    const std::vector<std::shared_ptr<TrackModel>>& exported, std::vector<std::string>& workPaths,
    WriteFailureCause& cause, std::optional<MissingFile>& missing) {
    // Every clip with its track and its work path, in the export's order; the paths are taken
    // here, in that order, since the store hands them out from one thread.
    struct Job {
        std::shared_ptr<MusicModel> clip;
        std::shared_ptr<TrackModel> track;
        std::optional<URL> url;
        std::optional<PreparedClip> prepared;
        WriteFailureCause cause = WriteFailureCause::unknown;
        bool missing = false;
    };
    std::vector<Job> jobs;
    for (const auto& track : exported) {
        if (!track) continue;
        for (const auto& clip : track->musics) {
            Job job{clip, track, std::nullopt, std::nullopt, WriteFailureCause::unknown, false};
            if (clip && clip->file) {
                job.url = URL(MusicFileManager::shared().nextOperatePath());
                workPaths.push_back(job.url->path());
            }
            jobs.push_back(std::move(job));
        }
    }

    auto self = shared_from_this();
    std::mutex progressMutex;
    size_t done = 0;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            Job& job = jobs[i];
            if (job.url) {
                try {
                    job.prepared = prepareClip(*job.clip, *job.track, *job.url, job.cause, job.missing);
                } catch (const std::exception& e) {
                    platform::os_log(exportLog(), platform::OSLogType::error,
                                     "cannot prepare the clip " + job.clip->name + ": " + e.what());
                }
                if (!job.prepared)
                    platform::os_log(exportLog(), platform::OSLogType::error,
                                     "the clip " + job.clip->name + " (" + job.clip->file->url().path() +
                                         ") cannot be read: the export fails");
            }
            // Each step is shown with its own value, in order, however the workers overtake each other.
            std::lock_guard lock(progressMutex);
            const double progress = double(++done) / double(jobs.size());
            renderProgress = progress;
            GCDAsyncMain([self, progress] { self->showProgress(progress); });
        }
    };
    // A few clips at a time, each decoded, faded and written block by block.
    const size_t workers = std::min<size_t>(jobs.size(), kPreparingClips);
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (auto& thread : threads) thread.join();

    std::vector<PreparedClip> prepared;
    for (auto& job : jobs) {
        if (job.url && !job.prepared) {
            cause = job.cause;
            if (job.missing) missing = MissingFile{job.clip->name, job.clip->file->url().path()};
            return std::nullopt;
        }
        if (job.prepared) prepared.push_back(std::move(*job.prepared));
    }
    return prepared;
}

std::optional<ExportController::PreparedClip> ExportController::prepareClip(const MusicModel& clip,
                                                                            const TrackModel& track, const URL& url,
                                                                            WriteFailureCause& cause, bool& missing) {
    // Opened afresh, as a play opens it: the file object opened at import may still read a file
    // replaced since. Each clip reads its own, so clips that share a file do not move each other's
    // position.
    const URL source = clip.file->url();
    std::shared_ptr<AVAudioFile> opened;
    try {
        opened = AVAudioFile::forReading(source);
    } catch (const platform::NSErrorException& e) {
        std::error_code error;
        missing = e.error().code == platform::kAudioFileFileNotFoundError ||
                  !std::filesystem::exists(source.filePath(), error);
        platform::os_log(exportLog(), platform::OSLogType::error,
                         "cannot open " + source.path() + ", the file of the clip " + clip.name + ": " +
                             (missing ? std::string("the file does not exist") : e.error().localizedDescription));
        return std::nullopt;
    }
    // A file replaced or changed since the clip was made holds no audio of the clip: it is missing.
    if (clip.file->identity() && opened->identity() != clip.file->identity()) {
        missing = true;
        platform::os_log(exportLog(), platform::OSLogType::error,
                         "cannot read the clip " + clip.name + ": " + AVAudioFile::notItsOwnError(source).localizedDescription);
        return std::nullopt;
    }
    AVAudioFile& file = *opened;
    const double rate = file.processingFormat().sampleRate();
    if (clip.fadeInTime > 0 || clip.fadeOutTime > 0)
        std::cout << "淡入淡出时间 " + detail::debugNumber(clip.fadeInTime) + " " + detail::debugNumber(clip.fadeOutTime) + "\n"
                  << std::flush;
    LinearFade fade(clip.fadeInTime, clip.fadeOutTime, rate, file.length());
    bool writing = false;
    try {
        auto padded = writePadded(url, file, leadFrames(rate, clip.startTime), fade, writing);
        return PreparedClip{std::move(padded), clip.isMute ? 0.0f : float(track.volume)};
    } catch (const platform::NSErrorException& e) {
        if (writing) {
            cause = writeFailureCauseOfError(e.error());
            platform::os_log(exportLog(), platform::OSLogType::error,
                             "cannot write the work file " + url.path() + ": " + e.error().localizedDescription);
        } else {
            platform::os_log(exportLog(), platform::OSLogType::error,
                             "cannot read " + file.url().path() + ": " + e.error().localizedDescription);
        }
        return std::nullopt;
    }
}

void ExportController::updateProgress() { showProgress(renderProgress.load()); }

void ExportController::showProgress(double progress) {
    const double percent = progress * 100;
    char label[32];
    std::snprintf(label, sizeof label, "%.1f%%", percent);
    if (progressBlock) progressBlock(percent, label);
}

void ExportController::renderMix(std::vector<PreparedClip> clips) {
    std::vector<std::shared_ptr<sonora::AudioPlayer>> players;
    std::vector<std::shared_ptr<sonora::Node>> nodes;
    for (const auto& clip : clips) {
        auto player = std::make_shared<sonora::AudioPlayer>(clip.file);
        player->setVolume(clip.volume);
        players.push_back(player);
        nodes.push_back(player);
    }
    auto mixer = std::make_shared<sonora::Mixer>(std::move(nodes));
    engine->setOutput(mixer);
    // A mix without one of its clips is not the mix the user asked for: every player must feed the
    // mixer (the graph may refuse a connection, as a mixer node without a free input bus does).
    size_t unconnected = 0;
    for (const auto& player : players)
        if (!reaches(*engine->avEngine(), player->avAudioNode(), mixer->avAudioNode())) ++unconnected;
    if (unconnected > 0) {
        platform::os_log(exportLog(), platform::OSLogType::error,
                         "the mix-down cannot connect " + std::to_string(unconnected) + " of " +
                             std::to_string(players.size()) + " clips: the export fails");
        return conversionFinished(false, WriteFailureCause::unknown, WriteTarget::documentsFolder);
    }

    double length = 0;
    for (const auto& track : tracks)
        if (track) length = std::max(length, track->duration());
    std::cout << "输出音频时长： " << detail::debugNumber(length) << std::endl;

    bool converted = false;
    WriteFailureCause cause = WriteFailureCause::unknown;
    if (length > 0 && renderFile) {
        std::weak_ptr<ExportController> weak = weak_from_this();
        try {
            engine->renderToFile(
                *renderFile, kRenderChunkFrames, length,
                [&players] {
                    for (const auto& player : players) player->play();
                },
                [weak, &converted](double progress) {
                    if (progress < 1.0 || converted) return;
                    converted = true;
                    if (auto self = weak.lock()) self->convertFormat();
                });
        } catch (const platform::NSErrorException& e) {
            cause = writeFailureCauseOfError(e.error());
            platform::os_log(exportLog(), platform::OSLogType::error,
                             "the mix-down failed: " + e.error().localizedDescription);
        }
    }
    // Nothing to render, or a render that never finished: say so and let the sheet be used again.
    if (!converted) conversionFinished(false, cause, WriteTarget::documentsFolder);
}

void ExportController::applyBufferFade(AVAudioPCMBuffer& buffer, double fadeIn, double fadeOut) {
    if (!buffer.floatChannelData() || !(fadeIn > 0 || fadeOut > 0)) return;
    const int64_t frames = buffer.frameLength();
    LinearFade(fadeIn, fadeOut, buffer.format().sampleRate(), frames)
        .apply(buffer.floatChannelData(), buffer.format().channelCount(), 0, frames);
}

}  // namespace tamberlo
