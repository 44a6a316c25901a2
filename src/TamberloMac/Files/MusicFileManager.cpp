#include "TamberloMac/Files/MusicFileManager.h"

#include "TamberloMac/Shell/Localized.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OSLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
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

// The lock files this process holds, open for as long as it lives. They are known by the file's
// identity, so that claiming again (a fresh store, another path to the same folder) finds the
// process's own lock instead of taking it for a rival's.
struct HeldLock {
    dev_t device;
    ino_t inode;
    int descriptor;
};
std::vector<HeldLock>& heldLocks() {
    static std::vector<HeldLock> held;
    return held;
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

// "x.wav" taken: "x-1.wav", "x-2.wav", ... the first name free in `folder`.
std::string freeName(const std::string& folder, const std::string& name) {
    const URL named(name);
    const std::string stem = named.deletingPathExtension().path();
    const std::string extension = named.pathExtension();
    for (long n = 1;; ++n) {
        const std::string candidate =
            folder + "/" + stem + "-" + std::to_string(n) + (extension.empty() ? "" : "." + extension);
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) return candidate;
    }
}

}  // namespace

MusicFileManager& MusicFileManager::shared() {
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_unique<MusicFileManager>();
    return *slot;
}

void MusicFileManager::resetShared() { sharedSlot() = std::make_unique<MusicFileManager>(); }

bool MusicFileManager::claimDocumentsFolder() {
    static std::mutex mutex;
    const std::lock_guard guard(mutex);
    const std::string documents = documentsFolder();
    std::error_code ignored;
    std::filesystem::create_directories(documents, ignored);
    const std::string path = documents + "/.tamberlo.lock";
    auto unlocked = [&](const char* what, int error) {
        platform::os_log(storeLog(), platform::OSLogType::error,
                         std::string(what) + " " + path + ": " + std::strerror(error) + "; the documents folder is not locked");
        return true;
    };
    // Not inherited by programs the editor starts (a help viewer), which would keep the lock alive.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0) return unlocked("cannot open the lock file", errno);
    struct stat identity {};
    if (::fstat(descriptor, &identity) != 0) {
        const int error = errno;
        ::close(descriptor);
        return unlocked("cannot inspect the lock file", error);
    }
    for (const HeldLock& held : heldLocks()) {
        if (held.device == identity.st_dev && held.inode == identity.st_ino) {
            ::close(descriptor);
            return true;
        }
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
        heldLocks().push_back({identity.st_dev, identity.st_ino, descriptor});
        return true;
    }
    const int error = errno;
    ::close(descriptor);
    if (error == EWOULDBLOCK) return false;
    return unlocked("cannot lock", error);
}

std::string MusicFileManager::documentsFolderInUseMessage() {
    return localized("另一个 Tamberlo 正在使用这个文稿文件夹，同一时间只能有一个 Tamberlo 使用它。") + "\n" + documentsFolder();
}

MusicFileManager::MusicFileManager() {
    // Emptying the folders of another process's store would destroy the work of its clips.
    if (!claimDocumentsFolder()) throw DocumentsFolderInUse(documentsFolderInUseMessage());
    const std::string documents = documentsFolder();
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
    const auto failed = [&](const URL& url, const std::string& reason, WriteFailureCause cause = WriteFailureCause::unknown) {
        platform::os_log(storeLog(), platform::OSLogType::error,
                         "cannot import " + url.path() + ": " + reason +
                             (cause == WriteFailureCause::unknown ? std::string() : std::string(" (") + describe(cause) + ")"));
        if (failures) failures->push_back({url, reason, cause});
    };
    // The folder may have gone since the start; a documents folder that cannot be written says so below.
    if (!urls.empty()) createFolder(savePath_);
    for (const auto& url : urls) {
        const std::string name = url.lastPathComponent();
        bool isDirectory = false;
        if (files.fileExists(url.path(), isDirectory) && isDirectory) {
            std::cout << "导入失败: " << url.path() << ": a folder is not an audio file" << std::endl;
            failed(url, "a folder is not an audio file");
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
            failed(url, linkError.message());
            continue;
        }

        // The store's own copy opens where it lies; a copy of another file with the same name gets
        // a free name, so that each clip keeps its own bytes.
        if (!isSameFile(source, destination)) {
            if (files.fileExists(destination) && !sameContent(source, destination))
                destination = freeName(savePath_, name);
            if (!files.fileExists(destination)) {
                try {
                    files.copyItem(URL(source), URL(destination));
                } catch (const platform::NSErrorException& error) {
                    std::cout << error.error().localizedDescription << std::endl;
                    failed(url, error.error().localizedDescription, copyFailureCause(error.error()));
                    continue;
                }
            }
        }

        std::shared_ptr<platform::AVAudioFile> file;
        try {
            file = platform::AVAudioFile::forReading(URL(destination));
        } catch (const platform::NSErrorException& error) {
            // Not audio, or damaged: the copy stays, no clip.
            std::cout << "导入失败: " << url.path() << ": " << error.error().localizedDescription << std::endl;
            failed(url, error.error().localizedDescription);
            continue;
        }
        auto music = MusicModel::make();
        music->name = name;
        music->file = std::move(file);
        musics.push_back(std::move(music));
    }
    return musics;
}

std::string MusicFileManager::nextOperatePath() {
    operateFileCount_ += 1;
    char counter[32];
    std::snprintf(counter, sizeof counter, "%05ld", operateFileCount_);
    return operatePath_ + "/" + counter;
}

}  // namespace tamberlo
