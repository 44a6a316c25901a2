#include "TamberloMac/Document/EditorDocument.h"

#include "Services/Analytics/TrackManager.h"
#include "TamberloMac/Export/ExportSet.h"
#include "TamberloMac/Files/AudiovisualContent.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/History/RecordSequence.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Interface/NotifyManager.h"
#include "TamberloMac/Playback/Player.h"
#include "TamberloMac/Shell/Localized.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/foundation/OSLog.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace tamberlo {

namespace {

void homeEvent(const std::string& action) { TrackManager::TrackPage("VC_Home", action); }

bool holds(const std::shared_ptr<TrackModel>& track, const std::shared_ptr<MusicModel>& music) {
    return track && track->holds(music);
}

// The timeline ends where the export's 44100 Hz mix-down reaches 2^32 frames (about 27 h): a time
// past it, or one that is not a number, is refused. Negative times clamp to 0 where they are used.
constexpr double kTimelineEndSeconds = 4294967295.0 / 44100.0;

bool fitsTimeline(double seconds) { return std::isfinite(seconds) && seconds <= kTimelineEndSeconds; }

const platform::OSLog& documentLog() {
    static const platform::OSLog log{"io.tamberlo.editor", "EditorDocument"};
    return log;
}

// The file names of failed imports as the user reads them: the first few, and how many in all.
std::string failedNames(const std::vector<MusicFileManager::ImportFailure>& failed) {
    constexpr size_t kNamed = 3;
    std::string names;
    for (size_t i = 0; i < failed.size() && i < kNamed; ++i)
        names += (i == 0 ? "" : localized("、")) + failed[i].url.lastPathComponent();
    if (failed.size() <= kNamed) return names;
    return localizedWith("%1 等 %2 个文件", {names, std::to_string(failed.size())});
}

// What the user hears of files that gave no clip: when the library that decodes them cannot be
// loaded (the file reader names it: "... FFmpeg, which cannot be loaded ..."), that their decoder
// is missing; otherwise the files, with the cause when the same one stopped all of them (a full
// disk, a documents folder that is read-only or missing).
std::string importFailureMessage(const std::vector<MusicFileManager::ImportFailure>& failed) {
    std::vector<std::string> extensions;
    for (const auto& failure : failed) {
        const std::string& why = failure.reason;
        if (why.find("FFmpeg") == std::string::npos || why.find("cannot be loaded") == std::string::npos) continue;
        std::string extension = failure.url.pathExtension();
        std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (!extension.empty() && std::find(extensions.begin(), extensions.end(), extension) == extensions.end())
            extensions.push_back(extension);
    }
    if (!extensions.empty()) {
        std::string names;
        for (const auto& extension : extensions) names += (names.empty() ? "" : "/") + extension;
        return localizedWith("导入失败：缺少 %1 文件的解码器（%2 无法加载）", {names, "FFmpeg"});
    }
    if (failed.empty()) return localized("导入失败");
    // One part per cause, in the order the files were chosen: a cause the system told (too many
    // open files, a full disk) with the files it stopped; files refused for what they are (no
    // audio, damaged, empty, unreadable, missing) with theirs.
    using Refusal = MusicFileManager::Refusal;
    struct Group {
        WriteFailureCause cause;
        Refusal refusal;
        std::vector<MusicFileManager::ImportFailure> files;
    };
    std::vector<Group> groups;
    for (const auto& failure : failed) {
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const Group& g) { return g.cause == failure.cause && g.refusal == failure.refusal; });
        if (group == groups.end()) group = groups.insert(groups.end(), {failure.cause, failure.refusal, {}});
        group->files.push_back(failure);
    }
    if (groups.size() == 1 && groups.front().cause != WriteFailureCause::unknown)
        return writeFailureMessage("导入失败", groups.front().cause, WriteTarget::documentsFolder) +
               localizedWith("（%1）", {failedNames(failed)});
    const auto refusalText = [](Refusal refusal) -> std::string {
        switch (refusal) {
        case Refusal::notAudio: return localized("不是音频文件");
        case Refusal::damaged: return localized("已损坏的文件");
        case Refusal::empty: return localized("空文件");
        case Refusal::noSound: return localized("没有声音的文件");
        case Refusal::unreadable: return localized("无法读取的文件");
        case Refusal::missing: return localized("找不到的文件");
        case Refusal::other: break;
        }
        return {};
    };
    std::string parts;
    for (const auto& [cause, refusal, files] : groups) {
        if (!parts.empty()) parts += localized("；");
        const std::string why = cause != WriteFailureCause::unknown ? writeFailureCauseText(cause, WriteTarget::documentsFolder)
                                                                    : refusalText(refusal);
        parts += why.empty() ? failedNames(files) : why + localizedWith("（%1）", {failedNames(files)});
    }
    return localized("导入失败") + localized("：") + parts;
}

}  // namespace

std::vector<std::shared_ptr<TrackModel>> EditorDocument::importMusics(const std::vector<platform::URL>& urls) {
    homeEvent("Action_Add");
    // Files that give no clip are logged with their reason; the user hears of them once.
    std::vector<platform::URL> kept;
    std::vector<MusicFileManager::ImportFailure> failed;
    for (const auto& url : urls) {
        if (isAudiovisualContent(url)) {
            kept.push_back(url);
            continue;
        }
        platform::os_log(documentLog(), platform::OSLogType::error, "cannot import " + url.path() + ": not an audio or video file");
        failed.push_back({url, "not an audio or video file", WriteFailureCause::unknown, MusicFileManager::Refusal::notAudio});
    }
    if (kept.empty()) {
        if (!urls.empty()) HUD::showErrorWithStatus(importFailureMessage(failed));
        return {};
    }
    stop();

    const auto imported = MusicFileManager::shared().importMusicsWithArr(kept, &failed);
    if (!failed.empty()) {
        // Named in the order they were chosen: each file's first place in the choice, looked up once.
        std::unordered_map<std::string, size_t> position;
        position.reserve(urls.size());
        for (size_t i = 0; i < urls.size(); ++i) position.emplace(urls[i].path(), i);
        std::stable_sort(failed.begin(), failed.end(),
                         [&](const auto& a, const auto& b) { return position[a.url.path()] < position[b.url.path()]; });
        HUD::showErrorWithStatus(importFailureMessage(failed));
    }
    std::vector<std::shared_ptr<TrackModel>> added;
    for (const auto& music : imported) {
        music->startTime = 0.0;
        auto track = TrackModel::make();
        track->name = music->name;
        track->musics = {music};
        added.push_back(track);
    }
    // An import that gave no clip changed nothing: no step to undo.
    if (added.empty()) return added;
    tracks.insert(tracks.end(), added.begin(), added.end());
    record();
    return added;
}

void EditorDocument::select(std::shared_ptr<TrackModel> track, std::shared_ptr<MusicModel> music) {
    // A different track while it played alone ends that playback, as the window's selection does.
    if (track != selectedTrack && Player::shared().isPlay() && !isPlayAll) stop();
    selectedTrack = std::move(track);
    Player::shared().setSelectMusic(std::move(music));
}

bool EditorDocument::canOperate() const { return holds(selectedTrack, Player::shared().selectMusic()); }

void EditorDocument::moveMusic(const std::shared_ptr<TrackModel>& track, const std::shared_ptr<MusicModel>& music,
                               double startTime) {
    if (!holds(track, music) || !fitsTimeline(startTime + music->duration())) return;
    const auto at = std::find(track->musics.begin(), track->musics.end(), music);
    double earliest = 0;
    if (at != track->musics.begin() && *(at - 1)) earliest = (*(at - 1))->startTime + (*(at - 1))->duration();
    double time = std::max(startTime, earliest);
    if (at + 1 != track->musics.end() && *(at + 1))
        time = std::max(earliest, std::min(time, (*(at + 1))->startTime - music->duration()));
    music->startTime = time;
    select(track, music);
    record();
    Player::shared().updatePlayer();
}

void EditorDocument::setFadeIn(double seconds) {
    homeEvent("Action_Music_FadeIn");
    if (!canOperate() || !fitsTimeline(seconds)) return;
    Player::shared().selectMusic()->fadeInTime = std::max(0.0, seconds);
    record();
    Player::shared().updatePlayer();
}

void EditorDocument::setFadeOut(double seconds) {
    homeEvent("Action_Music_FadeOut");
    if (!canOperate() || !fitsTimeline(seconds)) return;
    Player::shared().selectMusic()->fadeOutTime = std::max(0.0, seconds);
    record();
    Player::shared().updatePlayer();
}

void EditorDocument::muteMusic() {
    homeEvent("Action_Music_Mute");
    if (!canOperate()) return;
    auto music = Player::shared().selectMusic();
    music->isMute = !music->isMute;
    record();
    Player::shared().updatePlayer();
}

void EditorDocument::deleteMusic() {
    homeEvent("Action_Music_Delete");
    if (!canOperate()) return;
    stop();
    selectedTrack->deleteMusicWithMusic(Player::shared().selectMusic());
    Player::shared().setSelectMusic(nullptr);
    record();
}

bool EditorDocument::split(double time) {
    homeEvent("Action_Music_Split");
    if (!selectedTrack) return false;
    stop();
    const size_t clipsBefore = selectedTrack->musics.size();
    if (const auto failure = selectedTrack->splitAtTime(time)) {
        // The track is as it was: nothing to record.
        HUD::showErrorWithStatus(writeFailureMessage("拆分失败", *failure, WriteTarget::documentsFolder));
        return false;
    }
    const bool cut = selectedTrack->musics.size() > clipsBefore;
    record();
    // Only a cut is a success: a time outside every clip of the track cuts nothing.
    if (cut) HUD::showSuccessWithStatus(localized("拆分成功"));
    return cut;
}

void EditorDocument::setTrackMute(const std::shared_ptr<TrackModel>& track, bool mute) {
    homeEvent("Action_Track_Mute");
    if (!track) return;
    track->isMute = mute;
    Player::shared().updatePlayer();
}

void EditorDocument::toggleOnlyPlay(const std::shared_ptr<TrackModel>& track) {
    homeEvent("Action_Track_Only_Play");
    if (!track) return;
    for (const auto& other : tracks)
        if (other) other->isOnlyPlay = other == track ? !other->isOnlyPlay : false;
    NotifyManager::post(NotifyManager::OnlyPlayTrackDidChange());
    Player::shared().updatePlayer();
}

void EditorDocument::setTrackVolume(const std::shared_ptr<TrackModel>& track, double volume) {
    if (!track || !std::isfinite(volume)) return;
    track->volume = std::max(0.0, volume);
    Player::shared().updatePlayer();
    homeEvent("Action_Track_Volume");
}

std::shared_ptr<TrackModel> EditorDocument::duplicateTrack(const std::shared_ptr<TrackModel>& track) {
    if (!track) return nullptr;
    stop();
    return appendCopy(copyOfTrack(track));
}

std::shared_ptr<TrackModel> EditorDocument::copyOfTrack(const std::shared_ptr<TrackModel>& track) {
    if (!track) return nullptr;
    WriteFailureCause cause = WriteFailureCause::unknown;
    auto copy = track->duplicate(&cause);
    if (!copy) HUD::showErrorWithStatus(writeFailureMessage("复制音轨失败", cause, WriteTarget::documentsFolder));
    return copy;
}

std::shared_ptr<TrackModel> EditorDocument::appendCopy(std::shared_ptr<TrackModel> copy) {
    homeEvent("Action_Track_Copy");
    if (!copy) return nullptr;
    tracks.push_back(copy);
    record();
    return copy;
}

void EditorDocument::deleteTrack(const std::shared_ptr<TrackModel>& track) {
    if (!track) return;
    stop();
    homeEvent("Action_Track_Delete");
    std::erase(tracks, track);
    record();
    rebindSelectedTrack();
}

void EditorDocument::undo() {
    RecordSequence::shared().back();
    loadRecordTracks();
}

void EditorDocument::redo() {
    RecordSequence::shared().next();
    loadRecordTracks();
}

void EditorDocument::setMainVolume(double volume) {
    homeEvent("Action_Main_Volume");
    if (!std::isfinite(volume)) return;
    Player::shared().mainVolume = std::max(0.0, volume);
    Player::shared().updatePlayer();
}

void EditorDocument::setPlayStart(double seconds) {
    if (!fitsTimeline(seconds)) return;
    playStart_ = std::max(0.0, seconds);
    Player::shared().start = playStart_;
}

void EditorDocument::playAll() {
    // The play is timed from the command: the graph its clips need is part of the wait for its sound.
    const auto askedAt = std::chrono::steady_clock::now();
    homeEvent("Action_Main_Play");
    auto& player = Player::shared();
    player.setTracks(tracks);
    if (player.isPlay() && isPlayAll) {
        player.stop();
        return;
    }
    isPlayAll = true;
    player.play(askedAt);
}

void EditorDocument::playSelectedTrack() {
    const auto askedAt = std::chrono::steady_clock::now();
    homeEvent("Action_Single_Play");
    if (!selectedTrack) return;
    auto& player = Player::shared();
    player.setTracks({selectedTrack});
    if (player.isPlay() && !isPlayAll) {
        player.stop();
        return;
    }
    isPlayAll = false;
    player.play(askedAt);
}

void EditorDocument::stop() { Player::shared().stop(); }

std::shared_ptr<ExportController> EditorDocument::exportMusics() {
    homeEvent("Action_Export");
    stop();
    const auto set = exportSet(tracks);
    if (set.empty()) {
        HUD::showInfoWithStatus(localized("没有可以播放的音轨"));
        return nullptr;
    }
    // Tracks that play but hold no clip (the last one was deleted) give nothing to mix down: that
    // is not a failed export.
    if (std::none_of(set.begin(), set.end(), [](const auto& track) { return track && !track->musics.empty(); })) {
        HUD::showInfoWithStatus(localized("没有可以导出的内容"));
        return nullptr;
    }
    TrackManager::TrackCompleteRate("Complete_Export", "export_start", 1);
    auto controller = ExportController::make();
    controller->tracks = set;
    return controller;
}

void EditorDocument::saveExport(const std::shared_ptr<ExportController>& controller, const std::string& format,
                                const platform::URL& destination) {
    if (!controller) return;
    controller->formatChanged(format);
    controller->saveUrl = destination;
    controller->render();
}

void EditorDocument::record() { RecordSequence::shared().record(tracks); }

void EditorDocument::loadRecordTracks() {
    auto& history = RecordSequence::shared();
    if (!history.hasChange) return;
    tracks.clear();
    for (const auto& track : history.displays()) tracks.push_back(track->newCopy());
    rebindSelectedTrack();
    rebindSelectedMusic();
    // What plays follows the restored tracks at once, as after any other edit: the service's own
    // list must not go on naming the tracks the step replaced.
    auto& player = Player::shared();
    if (isPlayAll) {
        player.replaceTracks(tracks);
    } else if (player.isPlay() && selectedTrack) {
        player.replaceTracks({selectedTrack});
    } else if (player.isPlay()) {
        // The track that played alone is gone with the step.
        stop();
    }
}

// The selected clip becomes its copy in the restored tracks, or none when they no longer hold it,
// so that what the window shows of it is the document's state after the step.
void EditorDocument::rebindSelectedMusic() {
    auto& player = Player::shared();
    const auto old = player.selectMusic();
    if (!old) return;
    for (const auto& track : tracks) {
        if (!track) continue;
        for (const auto& music : track->musics)
            if (music && music->identify == old->identify) return player.setSelectMusic(music);
    }
    player.setSelectMusic(nullptr);
}

void EditorDocument::rebindSelectedTrack() {
    if (!selectedTrack) return;
    const std::string identify = selectedTrack->identify;
    selectedTrack = nullptr;
    for (const auto& track : tracks)
        if (track && track->identify == identify) {
            selectedTrack = track;
            break;
        }
}

}  // namespace tamberlo
