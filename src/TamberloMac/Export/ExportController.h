// The export's controller without its sheet: the export set, the chosen format and destination,
// and the format dispatch that turns the mix-down's work file into the user's file. The sheet
// (a window) shows it and calls it; the mix-down stage ends by calling convertFormat().
//
//   auto controller = ExportController::make();
//   controller->tracks = exportSet(tracks);
//   controller->formatChanged("mp3");
//   controller->saveUrl = URL("/home/me/Desktop/20240101120000.mp3");
//   controller->render();   // mix-down into renderFile, which ends in convertFormat()
#pragma once

#include "Sonora/AudioFiles/FormatConverter/FormatConverter.h"
#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Export/ExportMixSum.h"
#include "TamberloMac/Model/ClipFileFault.h"
#include "TamberloMac/Model/TrackModel.h"
#include "TamberloMac/Model/WriteFailure.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"
#include "platform/foundation/URL.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonora {
class AudioPlayer;
class Node;
}  // namespace sonora

namespace tamberlo {

class ExportController : public std::enable_shared_from_this<ExportController> {
public:
    // The formats the sheet offers, in the order of its save panel.
    static const std::vector<std::string>& exportFormats();

    static std::shared_ptr<ExportController> make();
    virtual ~ExportController() = default;

    // The export set, in the editor's order.
    std::vector<std::shared_ptr<TrackModel>> tracks;
    // Run once after a successful export, when the sheet has closed.
    std::function<void()> doneBlock;
    // The sheet's own hooks (main thread): closing the sheet, and the outcome of a conversion
    // (after its status message), on which a failed export enables the buttons again.
    std::function<void()> dismissBlock;
    // Seconds between "导出成功" and closing the sheet; tests shorten it.
    double finishDelay = 1.0;
    // The most clips one render of the mix-down takes; 0: as many as the open-file limit leaves
    // room for (at most 256). Tests set fewer to make many groups of a small project.
    size_t mostClipsPerGroup = 0;
    std::function<void(bool success)> conversionFinishedBlock;
    // What the last failed export told the user ("导出失败", with its cause where known: no space
    // left, the file-size limit, not allowed to write there, no such folder, too many open files, a
    // clip's file that is gone, a clip that cannot be read and why); empty after a success.
    // Set before conversionFinishedBlock.
    std::string failureMessage;
    // Called on the main thread when a mix-down starts (the sheet disables its buttons and shows
    // its progress views), and with each progress of the clip preparation: 0…100 and its label.
    std::function<void()> renderStartBlock;
    std::function<void(double percent, const std::string& label)> progressBlock;

    // The mix-down's own engine, used by each of its mix-downs.
    std::shared_ptr<sonora::AudioEngine> engine = std::make_shared<sonora::AudioEngine>();
    // Clips prepared ÷ clips in the export set; written by the preparation workers.
    std::atomic<double> renderProgress{0};

    // The mix-down's 44100 Hz, 16-bit, 2-channel work file; the conversion's input.
    std::shared_ptr<platform::AVAudioFile> renderFile;
    // What the conversion is told; formatChanged() sets the fields of the chosen format.
    sonora::FormatConverter::Options options;
    // The destination chosen in the save panel.
    std::optional<platform::URL> saveUrl;

    // Takes the format named by the sheet's pop-up (none: nothing changes) into the options:
    // 44100 Hz, 2 channels, and 192000 bit/s for m4a, aac and mp3 or 16 bits for wav and caf.
    void formatChanged(const std::optional<std::string>& title);
    // Converts renderFile to saveUrl: wav, aif, caf and m4a with FormatConverter, aac (MPEG-4 AAC),
    // mp3 and anything else with ZRBAudioConverter on the global queue. Shows "格式转换中..." and
    // then "导出成功" (and finishExport() 1 s later) or "导出失败" with its cause where known; the
    // outcome reaches the main queue. A destination folder that takes no file fails before converting.
    void convertFormat();
    // Closes the sheet and runs doneBlock.
    void finishExport();

    // Starts a mix-down of `tracks` (main thread, saveUrl set): every clip is decoded and faded into
    // a work file of its own audio alone at 44100 Hz (a clip at another rate resampled from a frame
    // on its rate's grid ahead of its start, so in the phase a play resamples it in), off the main
    // thread, block by block; the mix-down then plays each where it lies, at its track's volume,
    // offline into a new 44100 Hz, 16-bit, stereo ".caf" work file (renderFile), and
    // convertFormat() follows. Clips are taken a bounded group at a time, each a run of the
    // export's order (the number of files open and the memory held stay bounded, whatever the
    // number of clips); when there is more than one group, each group renders the stretches of the
    // timeline its clips sound in with the float sum so far (ExportMixSum) as its mixer's first
    // input, and puts the result back, so the sum is the same, bit for bit, however many groups
    // there are; the sum becomes renderFile. Each clip is read from its file as it is now (opened
    // afresh from its path, as a play does); one whose decoder gives fewer frames than its header
    // claims is its frames read, faded out at their end. A render file that cannot be made, a clip
    // that cannot be read (named, with the cause: its file gone, damaged, not readable, no regular
    // file, too many open files, changed while read, not responding for a few seconds), a work file the mix-down
    // cannot read in whole, a clip the mix-down graph cannot connect, nothing to render or a failed
    // render shows "导出失败" and reports conversionFinishedBlock(false), so the sheet can be used
    // again. Whatever the outcome, the mix-down's work files are gone when it is reported (a worker
    // stuck on a file removes its own when its call returns).
    void render();
    // Hands renderProgress to progressBlock as a percentage and its "12.5%" label.
    void updateProgress();
    // Bakes a linear fade-in and fade-out (seconds) into a float, non-interleaved buffer; where
    // they overlap both gains apply.
    static void applyBufferFade(platform::AVAudioPCMBuffer& buffer, double fadeIn, double fadeOut);

    // Why a clip of the export could not be read (failureMessage names the clip and says which):
    // the causes a play names too. `stalled`: a call on its file (open, read, close) did not return
    // for a few seconds, as on a mount whose server is gone; the export gives up on it rather than
    // wait for good.
    using ClipFault = ClipFileFault;
    struct ClipFailure {
        std::string clipName;
        std::string path;    // the clip's audio file
        ClipFault fault = ClipFault::unreadable;
        std::string reason;  // the system's words, for the log and for a fault without words of its own
    };

    // For tests: called with the clip file's path on the preparing thread before its file is
    // opened and before each block is read, as a slow or hung file system would hold that call.
    using ClipReadHook = void (*)(const std::string& path);
    static void setClipReadHookForTesting(ClipReadHook hook);

protected:
    ExportController() = default;

private:
    struct MixDown;
    struct Job;

    // Reports the outcome. A mix-down that could not read a clip names the clip and the cause.
    // Otherwise a failure of unknown cause is put down to the work folder when that is full or
    // closed to writing (the mix-down writes there); the cause is logged. `target` says where the
    // failing write went: the destination's folder or the work folder.
    void conversionFinished(bool success, WriteFailureCause cause = WriteFailureCause::unknown,
                            WriteTarget target = WriteTarget::chosenFolder,
                            const std::optional<ClipFailure>& clip = std::nullopt);
    // Ends a mix-down however it went: closes the render file, lets go of the players and removes
    // the mix-down's own work files (no clip or history step refers to them: each was a fresh work
    // path), so that exports do not fill the work folder.
    void removeWorkFiles();
    // Takes the mixed group's players out of the engine: the output, and each player's own node,
    // which the engine would otherwise keep attached, with its memory, until it goes.
    void releasePlayers();
    // The steps of a mix-down, one group of clips after the other: its clips prepared off the main
    // thread (a few at a time), then mixed on the main thread, then checked once the players'
    // reports of files they could not read have reached the main queue.
    void prepareGroup(std::shared_ptr<MixDown> mix, size_t group);
    void mixGroup(std::shared_ptr<MixDown> mix, size_t group);
    void finishGroup(std::shared_ptr<MixDown> mix, size_t group);
    // Decodes and fades one clip into its work file. The clip's file is opened afresh from its
    // path, as a play opens it, so that both hear what the file holds now. False when that fails,
    // with the job's failure (a failed read) or write cause set.
    // `beat` is called as its work moves on, for the watch that tells a stuck file from a slow one.
    static bool prepareClip(Job& job, const std::function<void()>& beat);
    void showProgress(double progress);

    // The work files of the running mix-down (main thread).
    std::vector<std::string> workFiles_;
    // The players of the group being mixed (main thread).
    std::vector<std::shared_ptr<sonora::AudioPlayer>> players_;
    // The float sum of a mix-down rendered in more than one group (main thread), and the node that
    // feeds it to the render under way.
    std::unique_ptr<ExportMixSum> mixSum_;
    std::shared_ptr<sonora::Node> sumFeed_;
};

}  // namespace tamberlo
