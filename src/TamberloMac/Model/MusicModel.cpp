#include "TamberloMac/Model/MusicModel.h"

#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/Model/AVAudioFileDuration.h"
#include "TamberloMac/Model/WorkFile.h"
#include "platform/foundation/UUID.h"

namespace tamberlo {

std::string newIdentify() { return platform::UUIDString(); }

MusicModel::MusicModel() : identify(newIdentify()) {}

double MusicModel::duration() const { return tamberlo::duration(file); }

std::shared_ptr<MusicModel> MusicModel::newCopy() const {
    auto copy = std::make_shared<MusicModel>(*this);
    return copy;
}

std::shared_ptr<MusicModel> MusicModel::duplicate(WriteFailureCause* failure) const {
    auto copy = MusicModel::make();
    copy->startTime = startTime;
    copy->fadeInTime = fadeInTime;
    copy->fadeOutTime = fadeOutTime;
    copy->isMute = isMute;
    copy->name = name;

    // The exact end (frames ÷ rate maps back to every frame), never the "end of file" 0 that an
    // empty range would turn into.
    const double end = tamberlo::duration(file);
    if (!file || !(end > 0)) {
        MusicFileManager::shared().nextOperatePath();  // a clip without audio takes its work path all the same
        return copy;
    }
    WriteFailureCause cause = WriteFailureCause::unknown;
    copy->file = writeWorkFile(*file, 0, end, cause);
    if (copy->file) return copy;
    if (failure) *failure = cause;
    return nullptr;
}

}  // namespace tamberlo
