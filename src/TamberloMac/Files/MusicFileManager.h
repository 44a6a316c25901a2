// The editor's work-file store: "user_docs" (copies of imported files) and "user_operate" (work
// files: split halves, duplicates, the export render) in the user's documents folder. Both
// folders are emptied when the store starts (its first use); nothing in them outlives the next
// start. One process at a time keeps its store in a documents folder.
#pragma once

#include "TamberloMac/Model/MusicModel.h"
#include "TamberloMac/Model/WriteFailure.h"
#include "platform/foundation/URL.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamberlo {

// Another process keeps its work-file store in the same documents folder, or the folder cannot be
// locked to keep one out.
struct DocumentsFolderInUse : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class MusicFileManager {
public:
    // What a claim of the documents folder came to.
    struct FolderClaim {
        bool granted = false;
        // When refused: what the user is told, in the desktop's language, with the folder's path
        // (and the cause, when the folder could not be locked at all).
        std::string refusal;
    };
    // Claims the documents folder for this process until it ends: a second store there would empty
    // the first one's folders and write over its work files. The kernel lets go of the claim when
    // the process ends, in a crash too. Refused when another process holds the folder, and when
    // the folder cannot be locked at all, since then nothing would keep a second store out.
    static FolderClaim claimDocumentsFolder();

    // The process-wide store, started at its first use (import, split, duplicate or export).
    static MusicFileManager& shared();
    // Starts the process-wide store afresh, as the next run would (tests).
    static void resetShared();

    // Starts a store: claims the documents folder, creates both folders when missing and empties
    // them. Throws DocumentsFolderInUse, touching nothing, when the claim is refused.
    MusicFileManager();

    // A file that gave no clip: its reason (the system's or the reader's words) and, when the copy
    // into "user_docs" failed, why it did where the system told.
    struct ImportFailure {
        platform::URL url;
        std::string reason;
        WriteFailureCause cause = WriteFailureCause::unknown;
    };

    // importMusicsWithArr: copies each file into "user_docs" and opens the copy; one clip per file
    // that could be copied and opened, in the order given. A file that already is its own copy in
    // "user_docs" is opened where it lies. Every file that gives no clip is logged with its reason
    // and, with `failures`, appended there in the order given.
    std::vector<std::shared_ptr<MusicModel>> importMusicsWithArr(const std::vector<platform::URL>& urls,
                                                                 std::vector<ImportFailure>* failures = nullptr);

    // The next work path: "user_operate/" + the counter as "%05d", without extension.
    std::string nextOperatePath();

    // Work paths handed out so far.
    long operateFileCount() const { return operateFileCount_; }
    // <documents>/user_docs and <documents>/user_operate.
    const std::string& savePath() const { return savePath_; }
    const std::string& operatePath() const { return operatePath_; }

private:
    WriteFailureCause copyFailureCause(const platform::NSError& error) const;

    long operateFileCount_ = 0;
    std::string savePath_;
    std::string operatePath_;
};

}  // namespace tamberlo
