// The editor's work-file store: "user_docs" (copies of imported files) and "user_operate" (work
// files: split halves, duplicates, the export render) in the user's documents folder. Both
// folders are emptied when the store starts (its first use); nothing in them outlives the next
// start. One process at a time keeps its store in a documents folder, and the store writes only
// into a documents folder its process holds: one renamed away, replaced or removed while the
// editor runs is claimed anew (made again when missing) before the next write, or the write is
// refused.
#pragma once

#include "TamberloMac/Model/MusicModel.h"
#include "TamberloMac/Model/WriteFailure.h"
#include "platform/foundation/URL.h"

#include <sys/types.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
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
    // the first one's folders and write over its work files. Both the folder and its path are
    // held: a folder put at the path after the first was renamed away or removed is no way in for
    // a second process, whose work files would take the names the first one's clips read. The
    // kernel lets go of the claim when the process ends, in a crash too. Refused when another
    // process holds the folder or its path, and when the folder cannot be locked at all, since then
    // nothing would keep a second store out.
    static FolderClaim claimDocumentsFolder();

    // The process-wide store, started at its first use (import, split, duplicate or export).
    static MusicFileManager& shared();
    // Starts the process-wide store afresh, as the next run would (tests).
    static void resetShared();

    // Starts a store: claims the documents folder, creates both folders when missing and empties
    // them. Throws DocumentsFolderInUse, touching nothing, when the claim is refused.
    MusicFileManager();

    // What was wrong with a refused file itself, as the user is told it; `other` when the file is
    // not to blame (the copy into "user_docs" failed) or nothing more is known.
    enum class Refusal { other, notAudio, damaged, empty, unreadable, missing, noSound };
    // A file that gave no clip: its reason (the system's or the reader's words) and, when the copy
    // into "user_docs" failed, why it did where the system told.
    struct ImportFailure {
        platform::URL url;
        std::string reason;
        WriteFailureCause cause = WriteFailureCause::unknown;
        Refusal refusal = Refusal::other;
    };

    // importMusicsWithArr: copies each file into "user_docs" and opens the copy; one clip per file
    // that could be copied and opened, in the order given. A file that already is its own copy in
    // "user_docs" is opened where it lies. Every file that gives no clip is logged with its reason
    // and, with `failures`, appended there in the order given; no copy of it is kept. A name taken
    // in "user_docs" by another file's copy gets the next free "-N" suffix, counted on through the
    // run, so that many files of one name cost one look each.
    std::vector<std::shared_ptr<MusicModel>> importMusicsWithArr(const std::vector<platform::URL>& urls,
                                                                 std::vector<ImportFailure>* failures = nullptr);

    // Makes the store ready for a write (call it before taking work paths): the documents folder
    // at its path is one this process holds, claimed now when the one the store began in was
    // renamed away, replaced or removed (a missing one is made), and both work folders are there
    // (made again when missing). False when the folder now at the path is another process's, or
    // cannot be claimed, or something else stands at the path: `cause` and `refusal` (what the
    // user is told) then say why.
    bool prepareToWrite(WriteFailureCause* cause = nullptr, std::string* refusal = nullptr);

    // The next work path: "user_operate/" + the counter as "%05d", without extension. A number
    // whose file is there already (in a folder claimed during the run) is passed over.
    std::string nextOperatePath();

    // Work paths handed out so far.
    long operateFileCount() const { return operateFileCount_; }
    // <documents>/user_docs and <documents>/user_operate.
    const std::string& savePath() const { return savePath_; }
    const std::string& operatePath() const { return operatePath_; }

private:
    WriteFailureCause copyFailureCause(const platform::NSError& error) const;

    long operateFileCount_ = 0;
    // For each name taken in "user_docs", the next "-N" suffix to try.
    std::unordered_map<std::string, long> nextSuffix_;
    dev_t folderDevice_ = 0;  // the documents folder the store writes into
    ino_t folderInode_ = 0;
    std::string savePath_;
    std::string operatePath_;
};

}  // namespace tamberlo
