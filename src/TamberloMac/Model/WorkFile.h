// The work files that split and duplicate write into the store's "user_operate" folder: a range of
// a clip's audio, complete or not there at all.
#pragma once

#include "TamberloMac/Model/WriteFailure.h"
#include "platform/avfaudio/AVAudioFile.h"

#include <memory>

namespace tamberlo {

// Writes seconds [from, to) of `file` as the next work file (".caf") and opens it again for
// reading. When that fails: null, `cause` says why where the system told (judged before anything is
// removed), the failure is logged with its cause and no part of the work file is left.
std::shared_ptr<platform::AVAudioFile> writeWorkFile(platform::AVAudioFile& file, double from, double to,
                                                     WriteFailureCause& cause);

// Closes and removes a work file that an edit wrote but gives up (no clip refers to it); the pointer
// becomes null. Nothing happens to a null pointer.
void discardWorkFile(std::shared_ptr<platform::AVAudioFile>& file);

}  // namespace tamberlo
