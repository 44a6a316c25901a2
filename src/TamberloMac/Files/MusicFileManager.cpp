#include "TamberloMac/Files/MusicFileManager.h"

#include "TamberloMac/Shell/Localized.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OSLog.h"
#include "platform/media/WrittenFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tamberlo {

using platform::FileManager;
using platform::URL;

namespace {

std::unique_ptr<MusicFileManager>& sharedSlot() {
    static std::unique_ptr<MusicFileManager> instance;
    return instance;
}

const platform::OSLog& storeLog() {
    static const platform::OSLog log{"io.tamberlo.editor", "MusicFileManager"};
    return log;
}

// A work folder is emptied at every start, so it must be a folder of the store's own: a symbolic
// link (whose target is someone else's) or a file in its place is replaced by a new folder, and
// what a link names is left as it is.
void createFolder(const std::string& path) {
    auto& files = FileManager::defaultManager();
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (std::filesystem::is_directory(status)) return;
    if (std::filesystem::exists(status)) {
        const bool link = std::filesystem::is_symlink(status);
        std::filesystem::remove(path, error);  // the link itself, never what it names
        platform::os_log(storeLog(), platform::OSLogType::error,
                         "the work folder " + path + (link ? " was a symbolic link" : " was not a folder") +
                             (error ? "; it could not be replaced: " + error.message() : "; replaced by an empty folder"));
        if (error) return;
    }
    try {
        files.createDirectory(URL(path), true);
    } catch (const platform::NSErrorException&) {
        // The store goes on; imports into a missing folder fail one by one.
    }
}

void emptyFolder(const std::string& path) {
    auto& files = FileManager::defaultManager();
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) return;  // never through a link
    std::vector<std::string> names;
    try {
        names = files.contentsOfDirectory(path);
    } catch (const platform::NSErrorException&) {
        return;
    }
    for (const auto& name : names) {
        try {
            files.removeItem(URL(path + "/" + name));
        } catch (const platform::NSErrorException&) {
        }
    }
}

std::string documentsFolder() { return FileManager::defaultManager().documentDirectoryURL().path(); }

// The documents folders this process holds, each open and locked for as long as the process lives.
// They are known by the folder's identity, so that claiming again (a fresh store, another path to
// the same folder) finds the process's own lock instead of taking it for a rival's.
struct HeldFolder {
    dev_t device;
    ino_t inode;
};
std::vector<HeldFolder>& heldFolders() {
    static std::vector<HeldFolder> held;
    return held;
}

// Earlier versions locked the file ".tamberlo.lock" in the folder instead of the folder itself: one
// of them still running there holds it. False when another process holds it; otherwise this process
// holds it as well (made when missing, as those versions make it), so that such a version started
// later refuses too. Anything else at that path (a folder, a link, a pipe, a file that cannot be
// opened) was never locked by anyone: it is left alone.
bool holdFormerLockFile(int folder) {
    const int descriptor =
        ::openat(folder, ".tamberlo.lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (descriptor < 0) return true;
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;  // kept open: held until the process ends
        if (errno == EWOULDBLOCK) {
            ::close(descriptor);
            return false;
        }
    }
    ::close(descriptor);
    return true;
}

// The paths of documents folders this process holds, each by a lock file kept open and locked for
// as long as the process lives: a folder renamed away takes its own lock along, the path's stays.
std::vector<std::string>& heldPaths() {
    static std::vector<std::string> held;
    return held;
}

// Where the lock of a documents folder's path lies: in the folder that holds the documents folder
// (which a rename of the documents folder leaves where it is), whatever the process's environment,
// so that every editor that names the path finds the same lock.
std::string pathLockFile(const std::string& documents) {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a of the path
    for (const unsigned char c : documents) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[64];
    std::snprintf(name, sizeof name, ".tamberlo-documents-%016llx.lock", static_cast<unsigned long long>(hash));
    return (std::filesystem::path(documents).parent_path() / name).string();
}

// What claiming a documents folder came to, before it is put in the user's words.
struct Claim {
    enum class Outcome { granted, inUse, cannotLock } outcome = Outcome::granted;
    const char* what = "";  // for cannotLock: the step that failed
    int error = 0;          // for cannotLock: errno
    HeldFolder folder{};    // for granted
};

// False when another process holds `documents` (a path as named, or as resolved). A lock file that
// cannot be made (a read-only parent) leaves only the folder's own lock: logged, not refused.
bool holdPathLock(const std::string& documents) {
    auto& held = heldPaths();
    if (std::find(held.begin(), held.end(), documents) != held.end()) return true;
    const std::string lock = pathLockFile(documents);
    const int descriptor = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        platform::os_log(storeLog(), platform::OSLogType::error,
                         "cannot make the lock file " + lock + " of the documents folder's path: " + std::strerror(errno));
        return true;
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(descriptor);
        if (error == EWOULDBLOCK) return false;
        platform::os_log(storeLog(), platform::OSLogType::error,
                         "cannot lock the lock file " + lock + " of the documents folder's path: " + std::strerror(error));
        return true;
    }
    held.push_back(documents);  // kept open: held until the process ends
    return true;
}

// False when another process holds the path. The path is held as it is named (absolute, without
// "." and ".."), so that a link swapped in at it later leads no second editor elsewhere past the
// first, and as its links resolve, so that two spellings of one place are one path.
bool holdPath(const std::string& documentsPath) {
    std::error_code error;
    std::filesystem::path named = std::filesystem::absolute(documentsPath, error).lexically_normal();
    if (!named.has_filename()) named = named.parent_path();  // "/x/Documents/" is "/x/Documents"
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(named, error);
    if (!holdPathLock(named.string())) return false;
    return error || resolved == named || holdPathLock(resolved.string());
}

// Claims the documents folder at `documents` (made when missing) and its path for this process.
Claim claimFolder(const std::string& documents) {
    static std::mutex mutex;
    const std::lock_guard guard(mutex);
    std::error_code ignored;
    std::filesystem::create_directories(documents, ignored);
    if (!holdPath(documents)) return {Claim::Outcome::inUse};
    // The folder itself is locked: no file or link put at some path inside it can stand in the
    // way. Not inherited by programs the editor starts (a help viewer), which would keep the lock
    // alive after the editor.
    const int folder = ::open(documents.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return {Claim::Outcome::cannotLock, "cannot open the documents folder", errno};
    struct stat identity {};
    if (::fstat(folder, &identity) != 0) {
        const int error = errno;
        ::close(folder);
        return {Claim::Outcome::cannotLock, "cannot inspect the documents folder", error};
    }
    const HeldFolder claimed{identity.st_dev, identity.st_ino};
    for (const HeldFolder& held : heldFolders()) {
        if (held.device == identity.st_dev && held.inode == identity.st_ino) {
            ::close(folder);
            return {Claim::Outcome::granted, "", 0, claimed};
        }
    }
    if (::flock(folder, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(folder);
        if (error == EWOULDBLOCK) return {Claim::Outcome::inUse};
        return {Claim::Outcome::cannotLock, "cannot lock the documents folder", error};
    }
    if (!holdFormerLockFile(folder)) {
        ::close(folder);
        return {Claim::Outcome::inUse};
    }
    heldFolders().push_back(claimed);
    return {Claim::Outcome::granted, "", 0, claimed};
}

// The claim in the user's words: granted, or why not (in the desktop's language, with the path).
MusicFileManager::FolderClaim describeClaim(const Claim& claim, const std::string& documents) {
    switch (claim.outcome) {
    case Claim::Outcome::granted: return {true, {}};
    case Claim::Outcome::inUse:
        return {false, localized("另一个 Tamberlo 正在使用这个文稿文件夹，同一时间只能有一个 Tamberlo 使用它。") + "\n" + documents};
    case Claim::Outcome::cannotLock: break;
    }
    platform::os_log(storeLog(), platform::OSLogType::error,
                     std::string(claim.what) + " " + documents + ": " + std::strerror(claim.error) + "; it is not used");
    return {false, localized("无法锁定这个文稿文件夹，不能确定是否有另一个 Tamberlo 正在使用它。") + "\n" + documents + ": " +
                       std::strerror(claim.error)};
}

bool isSameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

// True when both files hold the same bytes: a copy already there serves another import of the
// same file.
bool sameContent(const std::string& a, const std::string& b) {
    std::error_code error;
    const auto size = std::filesystem::file_size(a, error);
    if (error || std::filesystem::file_size(b, error) != size || error) return false;
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    std::vector<char> x(1 << 16), y(1 << 16);
    while (first && second) {
        first.read(x.data(), std::streamsize(x.size()));
        second.read(y.data(), std::streamsize(y.size()));
        if (first.gcount() != second.gcount() || !std::equal(x.begin(), x.begin() + first.gcount(), y.begin()))
            return false;
    }
    return first.eof() && second.eof();
}

// "x.wav" taken: "x-1.wav", "x-2.wav", ... the first name free in `folder` from "x-<from>" on;
// `from` moves past it, so that many files of one name cost one look each.
std::string freeName(const std::string& folder, const std::string& name, long& from) {
    const URL named(name);
    const std::string stem = named.deletingPathExtension().path();
    const std::string extension = named.pathExtension();
    for (long& n = from;; ++n) {
        const std::string candidate =
            folder + "/" + stem + "-" + std::to_string(n) + (extension.empty() ? "" : "." + extension);
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) {
            ++n;
            return candidate;
        }
    }
}

using Refusal = MusicFileManager::Refusal;

// A file refused for what it is before any copy is made: one that is not there, not a plain file
// (a pipe or a device, whose reading could block), empty, or not readable. Nothing for a file
// worth copying.
std::optional<std::pair<Refusal, std::string>> refusalBeforeCopy(const std::filesystem::path& source) {
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0)
        return std::pair{errno == ENOENT || errno == ENOTDIR ? Refusal::missing : Refusal::unreadable, std::string(std::strerror(errno))};
    if (!S_ISREG(status.st_mode)) return std::pair{Refusal::notAudio, std::string("not a regular file")};
    if (status.st_size == 0) return std::pair{Refusal::empty, std::string("the file is empty")};
    if (::access(source.c_str(), R_OK) != 0) return std::pair{Refusal::unreadable, std::string(std::strerror(errno))};
    return std::nullopt;
}

// A copy that failed on its source's side says what is wrong with the file; one that failed
// writing the copy is the documents folder's fault (other).
Refusal refusalOfCopyError(const platform::NSError& error) {
    switch (error.code) {
    case platform::NSFileReadNoSuchFileError: return Refusal::missing;
    case platform::NSFileReadNoPermissionError:
    case platform::NSFileReadUnknownError: return Refusal::unreadable;
    default: return Refusal::other;
    }
}

// What the audio file reader's refusal of the copy says of the file.
Refusal refusalOfOpenError(const platform::NSError& error) {
    if (platform::AVAudioFile::isNoAudioStreamError(error)) return Refusal::noSound;
    if (error.code == platform::kAudioFileUnsupportedFileTypeError) return Refusal::notAudio;
    if (error.code == platform::kAudioFileInvalidFileError || error.code == platform::kAudioFileUnsupportedDataFormatError)
        return Refusal::damaged;
    if (error.code == platform::kAudioFileFileNotFoundError) return Refusal::missing;
    return Refusal::unreadable;
}

}  // namespace

MusicFileManager& MusicFileManager::shared() {
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_unique<MusicFileManager>();
    return *slot;
}

void MusicFileManager::resetShared() { sharedSlot() = std::make_unique<MusicFileManager>(); }

MusicFileManager::FolderClaim MusicFileManager::claimDocumentsFolder() {
    const std::string documents = documentsFolder();
    return describeClaim(claimFolder(documents), documents);
}

MusicFileManager::MusicFileManager() {
    // Emptying the folders of another process's store would destroy the work of its clips.
    const std::string documents = documentsFolder();
    const Claim claim = claimFolder(documents);
    if (claim.outcome != Claim::Outcome::granted) throw DocumentsFolderInUse(describeClaim(claim, documents).refusal);
    folderDevice_ = claim.folder.device;
    folderInode_ = claim.folder.inode;
    const std::string save = documents + "/user_docs";
    const std::string operate = documents + "/user_operate";
    createFolder(save);
    createFolder(operate);
    emptyFolder(save);
    emptyFolder(operate);
    savePath_ = save;
    operatePath_ = operate;
}

// Why a copy into "user_docs" failed, where the system told: a documents folder that is missing
// (and cannot be made again) or read-only says so rather than that some folder is missing.
WriteFailureCause MusicFileManager::copyFailureCause(const platform::NSError& error) const {
    const auto cause = writeFailureCauseOfError(error);
    if (cause != WriteFailureCause::folderMissing) return cause;
    const std::string documents = std::filesystem::path(savePath_).parent_path().string();
    const auto ofDocuments = writeFailureCauseOfFolder(documents);
    return ofDocuments == WriteFailureCause::unknown ? cause : ofDocuments;
}

std::vector<std::shared_ptr<MusicModel>> MusicFileManager::importMusicsWithArr(const std::vector<URL>& urls,
                                                                             std::vector<ImportFailure>* failures) {
    auto& files = FileManager::defaultManager();
    std::vector<std::shared_ptr<MusicModel>> musics;
    // Each file that gives no clip is logged with its reason and handed back.
    const auto failed = [&](const URL& url, const std::string& reason, WriteFailureCause cause = WriteFailureCause::unknown,
                            Refusal refusal = Refusal::other) {
        platform::os_log(storeLog(), platform::OSLogType::error,
                         "cannot import " + url.path() + ": " + reason +
                             (cause == WriteFailureCause::unknown ? std::string() : std::string(" (") + describe(cause) + ")"));
        if (failures) failures->push_back({url, reason, cause, refusal});
    };
    // The folder may have gone or been replaced since the start; a documents folder that cannot be
    // written says so below.
    if (!urls.empty()) {
        WriteFailureCause cause = WriteFailureCause::unknown;
        std::string refusal;
        if (!prepareToWrite(&cause, &refusal)) {
            for (const auto& url : urls) failed(url, refusal, cause);
            return musics;
        }
    }
    for (const auto& url : urls) {
        const std::string name = url.lastPathComponent();
        bool isDirectory = false;
        if (files.fileExists(url.path(), isDirectory) && isDirectory) {
            std::cout << "导入失败: " << url.path() << ": a folder is not an audio file" << std::endl;
            failed(url, "a folder is not an audio file", WriteFailureCause::unknown, Refusal::notAudio);
            continue;
        }
        std::string destination = savePath_ + "/" + name;
        // A symbolic link is imported as the file it names: a copied link would break (relative)
        // or follow whatever later happens to the original (absolute).
        std::error_code linkError;
        const std::filesystem::path source = std::filesystem::is_symlink(std::filesystem::symlink_status(url.filePath(), linkError))
                                                 ? std::filesystem::canonical(url.filePath(), linkError)
                                                 : url.filePath();
        if (linkError) {
            std::cout << "导入失败: " << url.path() << ": " << linkError.message() << std::endl;
            failed(url, linkError.message(), WriteFailureCause::unknown,
                   linkError == std::errc::no_such_file_or_directory ? Refusal::missing : Refusal::unreadable);
            continue;
        }
        // What can be told of the file before copying it is refused without a copy.
        if (const auto refused = refusalBeforeCopy(source)) {
            std::cout << "导入失败: " << url.path() << ": " << refused->second << std::endl;
            failed(url, refused->second, WriteFailureCause::unknown, refused->first);
            continue;
        }

        // The store's own copy opens where it lies; a copy of another file with the same name gets
        // a free name, so that each clip keeps its own bytes.
        bool copied = false;
        if (!isSameFile(source, destination)) {
            if (files.fileExists(destination) && !sameContent(source, destination))
                destination = freeName(savePath_, name, nextSuffix_.try_emplace(name, 1).first->second);
            if (!files.fileExists(destination)) {
                try {
                    files.copyItem(URL(source), URL(destination));
                } catch (const platform::NSErrorException& error) {
                    std::cout << error.error().localizedDescription << std::endl;
                    const Refusal refusal = refusalOfCopyError(error.error());
                    failed(url, error.error().localizedDescription,
                           refusal == Refusal::other ? copyFailureCause(error.error()) : WriteFailureCause::unknown, refusal);
                    continue;
                }
                copied = true;
                // The copy is complete and ours alone: what the open below learns of it (a long
                // compressed file's packet table) serves the first play at once.
                platform::noteWrittenHere(destination);
            }
        }

        std::shared_ptr<platform::AVAudioFile> file;
        try {
            file = platform::AVAudioFile::forReading(URL(destination));
        } catch (const platform::NSErrorException& error) {
            // Not audio, or damaged: no clip, and no copy left behind. Too many open files is said
            // as such.
            std::cout << "导入失败: " << url.path() << ": " << error.error().localizedDescription << std::endl;
            if (copied) {
                std::error_code ignored;
                std::filesystem::remove(destination, ignored);
            }
            const WriteFailureCause cause = writeFailureCauseOfError(error.error());
            if (cause == WriteFailureCause::tooManyOpenFiles) {
                failed(url, error.error().localizedDescription, cause);
                continue;
            }
            failed(url, error.error().localizedDescription, WriteFailureCause::unknown, refusalOfOpenError(error.error()));
            continue;
        }
        auto music = MusicModel::make();
        music->name = name;
        music->file = std::move(file);
        musics.push_back(std::move(music));
    }
    return musics;
}

bool MusicFileManager::prepareToWrite(WriteFailureCause* cause, std::string* refusal) {
    const std::string documents = std::filesystem::path(savePath_).parent_path().string();
    struct stat status {};
    const bool there = ::stat(documents.c_str(), &status) == 0;
    if (there && !S_ISDIR(status.st_mode)) {
        // Something else stands at the path: nothing can be written, and the writes say so.
        if (cause) *cause = WriteFailureCause::notAFolder;
        if (refusal) *refusal = documents + ": " + std::strerror(ENOTDIR);
        return false;
    }
    if (!there || status.st_dev != folderDevice_ || status.st_ino != folderInode_) {
        // Renamed away, replaced or removed: the folder now at the path (made here when there is
        // none) is claimed before anything is written into it.
        const Claim claim = claimFolder(documents);
        if (claim.outcome != Claim::Outcome::granted) {
            const FolderClaim said = describeClaim(claim, documents);
            platform::os_log(storeLog(), platform::OSLogType::error,
                             "the documents folder " + documents + " is another one than the store began in, and it cannot be claimed: nothing is written");
            if (cause)
                *cause = claim.outcome == Claim::Outcome::inUse ? WriteFailureCause::folderInUse
                                                                : writeFailureCauseOfErrno(claim.error);
            if (refusal) *refusal = said.refusal;
            return false;
        }
        platform::os_log(storeLog(), platform::OSLogType::error,
                         "the documents folder " + documents + (there ? " was replaced" : " was removed and is made again") +
                             " since the store began: the store now keeps its files in the one at that path");
        folderDevice_ = claim.folder.device;
        folderInode_ = claim.folder.inode;
    }
    // A work folder gone since is made again; anything else in its place stays, and the writes say
    // why they fail.
    for (const std::string& folder : {savePath_, operatePath_}) {
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) createFolder(folder);
    }
    return true;
}

std::string MusicFileManager::nextOperatePath() {
    for (;;) {
        operateFileCount_ += 1;
        char counter[32];
        std::snprintf(counter, sizeof counter, "%05ld", operateFileCount_);
        const std::string path = operatePath_ + "/" + counter;
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, error)) &&
            !std::filesystem::exists(std::filesystem::symlink_status(path + ".caf", error)))
            return path;
    }
}

}  // namespace tamberlo
