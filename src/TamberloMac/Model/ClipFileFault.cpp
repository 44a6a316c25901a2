#include "TamberloMac/Model/ClipFileFault.h"

#include "TamberloMac/Shell/Localized.h"
#include "platform/avfaudio/AVAudioFile.h"

#include <cerrno>

namespace tamberlo {

ClipFileFault clipFileFaultOf(const platform::NSError& error) {
    using platform::AVAudioFile;
    if (AVAudioFile::isNotItsOwnError(error)) return ClipFileFault::notItsOwn;
    if (AVAudioFile::isNotARegularFileError(error)) return ClipFileFault::notARegularFile;
    if (AVAudioFile::isFolderError(error)) return ClipFileFault::folder;
    if (AVAudioFile::isEmptyFileError(error)) return ClipFileFault::empty;
    if (AVAudioFile::isNoAudioStreamError(error)) return ClipFileFault::noSound;
    if (error.domain == platform::NSPOSIXErrorDomain) {
        switch (error.code) {
        case ENOENT:
        case ENOTDIR: return ClipFileFault::missing;
        case ELOOP: return ClipFileFault::linkLoop;
        case EISDIR: return ClipFileFault::folder;
        // What open(2) says of a socket, or of a device that is not there.
        case ENXIO:
        case ENODEV: return ClipFileFault::notARegularFile;
        case EACCES:
        case EPERM: return ClipFileFault::notPermitted;
        case EMFILE:
        case ENFILE: return ClipFileFault::tooManyOpenFiles;
        default: return ClipFileFault::unreadable;
        }
    }
    if (error.domain != platform::NSOSStatusErrorDomain) return ClipFileFault::unreadable;
    switch (error.code) {
    case platform::kAudioFileFileNotFoundError: return ClipFileFault::missing;
    case platform::kAudioFilePermissionsError: return ClipFileFault::notPermitted;
    case platform::kAudioFileInvalidFileError:
    case platform::kAudioFileUnsupportedFileTypeError:
    case platform::kAudioFileUnsupportedDataFormatError: return ClipFileFault::damaged;
    default: return ClipFileFault::unreadable;
    }
}

std::string clipFileFaultText(ClipFileFault fault, const std::string& systemWords) {
    switch (fault) {
    case ClipFileFault::missing: return localized("它的文件不存在");
    case ClipFileFault::linkLoop: return localized("它的文件是一个指回自身的符号链接");
    case ClipFileFault::folder: return localized("它的文件所在的位置上是一个文件夹");
    case ClipFileFault::empty: return localized("它的文件是空的");
    case ClipFileFault::notARegularFile: return localized("它的文件不是普通文件（例如管道或设备），不能当作文件读取");
    case ClipFileFault::noSound: return localized("它的文件没有声音（其中没有音频流）");
    case ClipFileFault::damaged: return localized("文件已损坏");
    case ClipFileFault::notPermitted: return localized("没有权限读取它的文件");
    case ClipFileFault::tooManyOpenFiles: return localized("同时打开的文件太多");
    case ClipFileFault::notItsOwn: return localized("它的文件已不是它原来的文件：在片段做成之后被替换或改动了");
    case ClipFileFault::changed: return localized("它的文件在导出过程中被改动了");
    case ClipFileFault::stalled: return localized("它的文件没有响应");
    case ClipFileFault::unreadable: break;
    }
    return systemWords;
}

std::string clipFileFaultText(const platform::NSError& error) {
    return clipFileFaultText(clipFileFaultOf(error), error.localizedDescription);
}

}  // namespace tamberlo
