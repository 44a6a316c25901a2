#include "TamberloMac/Model/TrackModel.h"

#include "Sonora/Internals/Utilities/SecondsToFrame.h"
#include "TamberloMac/Model/AVAudioFileDuration.h"
#include "TamberloMac/Model/WorkFile.h"
#include "TamberloMac/Playback/Player.h"
#include "TamberloMac/detail/DebugText.h"
#include "platform/foundation/OSLog.h"

#include <algorithm>
#include <iostream>

namespace tamberlo {

namespace {

const platform::OSLog& modelLog() {
    static const platform::OSLog log{"io.tamberlo.editor", "TrackModel"};
    return log;
}

}  // namespace

TrackModel::TrackModel() : identify(newIdentify()) {}

double TrackModel::duration() const {
    if (musics.empty() || !musics.back()) return 0;
    return musics.back()->startTime + musics.back()->duration();
}

void TrackModel::deleteMusicWithMusic(const std::shared_ptr<MusicModel>& music) {
    std::erase(musics, music);
}

bool TrackModel::holds(const std::shared_ptr<MusicModel>& music) const {
    return music && std::find(musics.begin(), musics.end(), music) != musics.end();
}

std::shared_ptr<TrackModel> TrackModel::newCopy() const {
    auto copy = TrackModel::make();
    copy->identify = identify;
    copy->name = name;
    copy->musics.reserve(musics.size());
    for (const auto& music : musics) copy->musics.push_back(music ? music->newCopy() : nullptr);
    return copy;
}

std::shared_ptr<TrackModel> TrackModel::duplicate(WriteFailureCause* failure) const {
    auto copy = TrackModel::make();
    copy->name = duplicateTrackName(name);
    copy->musics.reserve(musics.size());
    for (const auto& music : musics) {
        if (!music) continue;
        WriteFailureCause cause = WriteFailureCause::unknown;
        auto clip = music->duplicate(&cause);
        if (!clip) {
            // A copy without one of its clips is not the track: the clips copied so far go too.
            for (auto& done : copy->musics) discardWorkFile(done->file);
            platform::os_log(modelLog(), platform::OSLogType::error,
                             "the track " + name + " was not copied: " + describe(cause));
            if (failure) *failure = cause;
            return nullptr;
        }
        copy->musics.push_back(std::move(clip));
    }
    return copy;
}

std::optional<WriteFailureCause> TrackModel::splitAtTime(double time) {
    // The cut is decided in frames of the clip's file: a time a fraction of a frame after the
    // clip's start must not become an empty first half (which extraction reads as "whole file").
    std::shared_ptr<MusicModel> clip;
    size_t index = 0;
    int64_t offsetFrames = 0;
    int64_t lengthFrames = 0;
    double secondStart = time;
    for (size_t i = 0; i < musics.size(); ++i) {
        const auto& music = musics[i];
        if (!music || !music->file) continue;
        const double rate = music->file->processingFormat().sampleRate();
        const int64_t length = music->file->length();
        if (!(rate > 0) || length <= 0) continue;
        const auto offset = sonora::secondsToFrame(time - music->startTime, rate);
        if (!offset || *offset < 1 || *offset >= length) continue;
        clip = music;
        index = i;
        offsetFrames = *offset;
        lengthFrames = length;
        // The second half starts where its audio lies on the timeline: the frame at which the
        // clip's first frame is played, plus the cut, over the rate. The cut time itself falls
        // between frames, and a half placed there would be played one frame off its audio.
        const int64_t startFrame = sonora::secondsToFrame(music->startTime, rate).value_or(0);
        secondStart = double(startFrame + *offset) / rate;
    }
    if (!clip) return std::nullopt;

    // Frame ÷ rate maps back to exactly that frame inside the extraction.
    const double rate = clip->file->processingFormat().sampleRate();
    WriteFailureCause cause = WriteFailureCause::unknown;
    auto first = writeWorkFile(*clip->file, 0, double(offsetFrames) / rate, cause);
    auto second = first ? writeWorkFile(*clip->file, double(offsetFrames) / rate, double(lengthFrames) / rate, cause)
                        : nullptr;

    std::cout << "splitTime===" << detail::debugNumber(time) << ",startTime===" << detail::debugNumber(clip->startTime)
              << ",duration===" << detail::debugNumber(clip->duration()) << std::endl;

    // Both halves or nothing: the clip stays whole rather than lose the audio of a half.
    if (!first || !second) {
        discardWorkFile(first);
        platform::os_log(modelLog(), platform::OSLogType::error,
                         "the split at " + detail::debugNumber(time) + " s failed (" + describe(cause) +
                             "); the clip is kept as it was");
        return cause;
    }

    Player& player = Player::shared();
    if (player.selectMusic() == clip) player.setSelectMusic(nullptr);

    musics.erase(musics.begin() + std::ptrdiff_t(index));
    auto firstHalf = MusicModel::make();
    firstHalf->file = std::move(first);
    firstHalf->startTime = clip->startTime;
    auto secondHalf = MusicModel::make();
    secondHalf->file = std::move(second);
    secondHalf->startTime = secondStart;
    musics.insert(musics.begin() + std::ptrdiff_t(index), {firstHalf, secondHalf});
    player.setSelectMusic(firstHalf);
    return std::nullopt;
}

std::string duplicateTrackName(const std::string& name) {
    if (name.empty()) return "-1";
    // Split as a file path, so that a name with a colon ("intro:take.wav") is not read as a URL
    // scheme and cut short.
    const platform::URL path(name);
    return path.deletingPathExtension().path() + "-1." + path.pathExtension();
}

}  // namespace tamberlo
