// The tamberlo executable: the editor application.
#include "EditorUI/App/AppDelegate.h"
#include "EditorUI/App/QtTranslations.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/Playback/OpenFileLimit.h"
#include "platform/foundation/Localization.h"

#include <QApplication>
#include <QMessageBox>

#include <csignal>
#include <iostream>

namespace {

// A second editor on the same documents folder would empty the first one's work folders and write
// over its work files: it says so and ends before touching anything, as it does when the folder
// cannot be locked to keep such a second editor out.
bool isOnlyEditor(int argc, char** argv) {
    const auto claim = tamberlo::MusicFileManager::claimDocumentsFolder();
    if (claim.granted) return true;
    QApplication app(argc, argv);
    tamberlo::installQtTranslations(platform::currentLocalization());
    const std::string& message = claim.refusal;
    std::cerr << message << std::endl;
    QMessageBox::warning(nullptr, QStringLiteral("Tamberlo"), QString::fromStdString(message));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // A write past the file-size limit fails with EFBIG, and the export, import, split or copy says
    // so, instead of the signal ending the editor and the session with it.
    std::signal(SIGXFSZ, SIG_IGN);
    // A project holds a file open per clip: the usual soft limit of 1,024 would cap its size.
    tamberlo::raiseOpenFileLimit();
    if (!isOnlyEditor(argc, argv)) return 1;
    return tamberlo::applicationMain(argc, argv);
}
