#include "TamberloMac/Export/ExportController.h"

#include "Services/Analytics/TrackManager.h"
#include "TamberloMac/Export/ZRBAudioConverter.h"
#include "TamberloMac/Interface/GCD.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Model/ClipName.h"
#include "TamberloMac/Shell/Localized.h"
#include "platform/audiotoolbox/AudioFile.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OSLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace tamberlo {

namespace {
constexpr const char* kExportFunnel = "Complete_Export";

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

const platform::OSLog& exportLog() {
    static const platform::OSLog log{"io.tamberlo.editor", "ExportController"};
    return log;
}

// A name next to the destination that nothing uses, hidden and with the destination's extension
// (the conversion picks its container by it): the conversion writes there, and only a complete
// file takes the destination's name, so a failed export leaves an earlier file as it was.
platform::URL partialFileFor(const platform::URL& destination) {
    static std::atomic<unsigned> counter{0};
    const std::string extension = destination.pathExtension();
    const std::string name = "." + destination.deletingPathExtension().lastPathComponent() + ".part-" +
                             std::to_string(::getpid()) + "-" + std::to_string(++counter) +
                             (extension.empty() ? "" : "." + extension);
    return destination.deletingLastPathComponent().appendingPathComponent(name);
}

// Takes the partial file's name before converting, so that a folder that takes no file fails at
// once, logged with the system's reason. The converters write over the empty file. False when the
// name cannot be taken; `cause` then says why where it can.
bool claimPartialFile(const platform::URL& partial, WriteFailureCause& cause) {
    const int fd = ::open(partial.filePath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    const int error = errno;
    platform::os_log(exportLog(), platform::OSLogType::error,
                     "cannot write into " + partial.deletingLastPathComponent().path() + ": " + std::strerror(error));
    cause = writeFailureCauseOfErrno(error);
    return false;
}

// The outcome of a conversion into `partial`.
struct Settled {
    bool success = false;
    WriteFailureCause cause = WriteFailureCause::unknown;
};

// Ends a conversion into `partial`: a complete file replaces the destination in one rename, anything
// else is removed. Success when the destination now holds the new file; otherwise the cause: the one
// the failing write gave, or else judged from the folder while the partial file still takes its space.
Settled settlePartialFile(bool converted, const platform::URL& partial, const platform::URL& destination,
                          WriteFailureCause cause = WriteFailureCause::unknown) {
    std::error_code error;
    Settled settled{false, cause};
    if (converted) {
        std::filesystem::rename(partial.filePath(), destination.filePath(), error);
        if (!error) return {true, WriteFailureCause::unknown};
        platform::os_log(exportLog(), platform::OSLogType::error,
                         "cannot move the export to " + destination.path() + ": " + error.message());
        settled.cause = writeFailureCauseOfErrno(error.value());
    }
    if (settled.cause == WriteFailureCause::unknown)
        settled.cause = writeFailureCauseOfFolder(destination.deletingLastPathComponent().path());
    try {
        platform::FileManager::defaultManager().removeFile(partial);
    } catch (const platform::NSErrorException&) {
        // Nothing was written.
    }
    return settled;
}
}  // namespace

const std::vector<std::string>& ExportController::exportFormats() {
    static const std::vector<std::string> formats{"m4a", "aac", "wav", "caf", "mp3"};
    return formats;
}

std::shared_ptr<ExportController> ExportController::make() {
    return std::shared_ptr<ExportController>(new ExportController());
}

void ExportController::formatChanged(const std::optional<std::string>& title) {
    TrackManager::TrackCompleteRate(kExportFunnel, "export_format", 2);
    if (!title) return;
    options.format = *title;
    options.sampleRate = 44100;
    options.channels = 2;
    if (*title == "m4a" || *title == "aac" || *title == "mp3") {
        options.setBitRate(192000);
    } else if (*title == "wav" || *title == "caf") {
        options.bitDepth = 16;
    }
}

void ExportController::convertFormat() {
    TrackManager::TrackCompleteRate(kExportFunnel, "export_convert", 4);
    HUD::showProgressWithStatus(localized("格式转换中..."));

    auto self = shared_from_this();
    if (!renderFile || !saveUrl) {
        // Nothing to convert from or to: report it rather than leave the sheet waiting.
        GCDAsyncMain([self] { self->conversionFinished(false); });
        return;
    }
    const platform::URL input = renderFile->url();
    const platform::URL destination = *saveUrl;
    bool isDirectory = false;
    if (platform::FileManager::defaultManager().fileExists(destination.path(), isDirectory) && isDirectory) {
        platform::os_log(exportLog(), platform::OSLogType::error, "the destination is a folder: " + destination.path());
        GCDAsyncMain([self] { self->conversionFinished(false); });
        return;
    }
    const platform::URL output = partialFileFor(destination);
    if (WriteFailureCause refused{}; !claimPartialFile(output, refused)) {
        GCDAsyncMain([self, refused] { self->conversionFinished(false, refused); });
        return;
    }
    const std::string format = options.format.value_or("");

    if (contains(sonora::FormatConverter::outputFormats(), format)) {
        auto converter = std::make_shared<sonora::FormatConverter>(input, output, options);
        converter->start([self, output, destination](const std::optional<platform::NSError>& error) {
            if (error)
                platform::os_log(exportLog(), platform::OSLogType::error, "the conversion failed: " + error->localizedDescription);
            // The write's own errno: by now the converter has removed what it wrote, so the disk it
            // filled looks free again.
            const Settled settled = settlePartialFile(!error.has_value(), output, destination,
                                                      error ? writeFailureCauseOfError(*error) : WriteFailureCause::unknown);
            GCDAsyncMain([self, settled] { self->conversionFinished(settled.success, settled.cause); });
        });
        return;
    }

    auto converter = std::make_shared<ZRBAudioConverter>();
    converter->inputFile = input.path();
    converter->outputFile = output.path();
    if (format == "aac") {
        converter->outputFileType = platform::kAudioFileMPEG4Type;
        converter->outputFormatID = platform::kAudioFormatMPEG4AAC;
    } else if (format == "mp3") {
        converter->outputFileType = platform::kAudioFileMP3Type;
        converter->outputFormatID = platform::kAudioFormatMPEGLayer3;
    }
    GCDAsyncGlobal([self, converter, output, destination] {
        const bool converted = converter->convert();
        const Settled settled =
            settlePartialFile(converted, output, destination, writeFailureCauseOfErrno(converter->writeError));
        GCDAsyncMain([self, settled] { self->conversionFinished(settled.success, settled.cause); });
    });
}

void ExportController::removeWorkFiles() {
    if (renderFile) {
        // Removed below: no need to wait for the disk.
        try {
            renderFile->closeWithoutSync();
        } catch (const platform::NSErrorException&) {
            // A failing flush of a file about to be removed has nothing to lose.
        }
    }
    // The players and the mix-down's sum hold work files open; an open file's space stays taken
    // after its removal.
    releasePlayers();
    mixSum_ = nullptr;
    for (const auto& path : workFiles_) {
        std::error_code error;
        std::filesystem::remove(path, error);
        if (error)
            platform::os_log(exportLog(), platform::OSLogType::error, "cannot remove the work file " + path + ": " + error.message());
    }
    workFiles_.clear();
}

void ExportController::conversionFinished(bool success, WriteFailureCause cause, WriteTarget target,
                                          const std::optional<ClipFailure>& clip) {
    const std::string workFolder =
        workFiles_.empty() ? std::string() : std::filesystem::path(workFiles_.front()).parent_path().string();
    if (!success && !clip && cause == WriteFailureCause::unknown && !workFolder.empty()) {
        cause = writeFailureCauseOfFolder(workFolder);
        target = WriteTarget::documentsFolder;
    }
    removeWorkFiles();
    if (success) {
        failureMessage.clear();
        HUD::showSuccessWithStatus(localized("导出成功"));
        auto self = shared_from_this();
        GCDAfterMain([self] { self->finishExport(); }, self->finishDelay);
    } else if (clip && clip->fault == ClipFault::missing) {
        platform::os_log(exportLog(), platform::OSLogType::error,
                         "the export failed: the file " + clip->path + " of the clip " + clip->clipName + " does not exist");
        failureMessage = localized("导出失败") + localized("：") +
                         localizedWith("片段“%1”的音频文件 %2 不存在", {clip->clipName, clip->path});
        HUD::showErrorWithStatus(failureMessage);
    } else if (clip) {
        platform::os_log(exportLog(), platform::OSLogType::error,
                         "the export failed: the clip " + clip->clipName + " (" + clip->path + ") cannot be read: " + clip->reason);
        failureMessage = localized("导出失败") + localized("：") +
                         localizedWith("无法读取片段“%1”：%2", {clip->clipName, clipFileFaultText(clip->fault, clip->reason)});
        HUD::showErrorWithStatus(failureMessage);
    } else {
        platform::os_log(exportLog(), platform::OSLogType::error,
                         std::string("the export failed: ") + describe(cause) +
                             (target == WriteTarget::documentsFolder
                                  ? " (writing the work files in " + (workFolder.empty() ? std::string("the documents folder") : workFolder) + ")"
                                  : saveUrl ? " (destination " + saveUrl->path() + ")" : std::string()));
        failureMessage = writeFailureMessage("导出失败", cause, target);
        HUD::showErrorWithStatus(failureMessage);
    }
    if (conversionFinishedBlock) conversionFinishedBlock(success);
}

void ExportController::finishExport() {
    TrackManager::TrackCompleteRate(kExportFunnel, "export_success", 99);
    if (dismissBlock) dismissBlock();
    if (doneBlock) doneBlock();
}

}  // namespace tamberlo
