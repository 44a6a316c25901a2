// Why a clip's file cannot be read, told alike by the play and the export: one cause, one text, in
// the desktop's language.
#pragma once

#include "platform/foundation/NSError.h"

#include <string>

namespace tamberlo {

// `notARegularFile`: a pipe, a socket or a device stands where the file should be; `linkLoop`: the
// path is a symbolic link that leads back to itself; `noSound`: a media file without an audio
// stream (a silent video); `stalled`: a call on the file has not returned for seconds (a mount
// whose server is gone); `unreadable`: any other cause, said in the system's words.
enum class ClipFileFault {
    missing,
    linkLoop,
    folder,
    empty,
    notARegularFile,
    noSound,
    damaged,
    notPermitted,
    tooManyOpenFiles,
    notItsOwn,
    changed,
    stalled,
    unreadable,
};

// What an error of opening or reading a clip's file says of the file.
ClipFileFault clipFileFaultOf(const platform::NSError& error);
// The cause as the user reads it after the clip's name; `systemWords` stand for `unreadable`.
std::string clipFileFaultText(ClipFileFault fault, const std::string& systemWords);
std::string clipFileFaultText(const platform::NSError& error);

}  // namespace tamberlo
