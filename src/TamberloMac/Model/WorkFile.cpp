#include "TamberloMac/Model/WorkFile.h"

#include "Sonora/AudioFiles/AVAudioFileUtilities.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "platform/foundation/OSLog.h"

#include <filesystem>

namespace tamberlo {

namespace {

const platform::OSLog& workFileLog() {
    static const platform::OSLog log{"io.tamberlo.editor", "WorkFile"};
    return log;
}

void removeQuietly(const platform::URL& url) {
    std::error_code error;
    std::filesystem::remove(url.filePath(), error);
    if (error)
        platform::os_log(workFileLog(), platform::OSLogType::error,
                         "cannot remove the work file " + url.path() + ": " + error.message());
}

}  // namespace

std::shared_ptr<platform::AVAudioFile> writeWorkFile(platform::AVAudioFile& file, double from, double to,
                                                     WriteFailureCause& cause) {
    auto& store = MusicFileManager::shared();
    // Never into a documents folder another process holds.
    if (!store.prepareToWrite(&cause)) return nullptr;
    // extract() gives the path the ".caf" extension; that is where a partial file would lie.
    const platform::URL path(store.nextOperatePath());
    const platform::URL written = path.appendingPathExtension("caf");
    platform::NSError writeError, readError;
    auto output = sonora::extract(file, path, from, to, 0, 0, &writeError, &readError);
    std::string why;
    if (output) {
        output.reset();  // closes it, so the data is complete before it is read
        try {
            return platform::AVAudioFile::forReading(written);
        } catch (const platform::NSErrorException& e) {
            why = e.error().localizedDescription;
            writeError = e.error();  // its cause (too many open files) is the failure's
        }
    } else if (!writeError.localizedDescription.empty()) {
        why = writeError.localizedDescription;
    } else {
        why = "the clip's audio cannot be read" +
              (readError.localizedDescription.empty() ? std::string() : ": " + readError.localizedDescription);
        // Of a read's causes only the want of descriptors is the process's, not the clip's file's.
        if (writeFailureCauseOfError(readError) == WriteFailureCause::tooManyOpenFiles) writeError = readError;
    }
    cause = writeFailureCauseOfError(writeError);
    if (cause == WriteFailureCause::unknown) cause = writeFailureCauseOfFolder(store.operatePath());
    platform::os_log(workFileLog(), platform::OSLogType::error,
                     "cannot write the work file " + written.path() + ": " + why + " (" + describe(cause) + ")");
    removeQuietly(written);
    return nullptr;
}

void discardWorkFile(std::shared_ptr<platform::AVAudioFile>& file) {
    if (!file) return;
    const platform::URL url = file->url();
    file.reset();
    removeQuietly(url);
}

}  // namespace tamberlo
