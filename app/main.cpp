// The tamberlo executable: the editor application.
#include "EditorUI/App/AppDelegate.h"
#include "EditorUI/App/QtTranslations.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "platform/foundation/Localization.h"

#include <QApplication>
#include <QMessageBox>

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
    if (!isOnlyEditor(argc, argv)) return 1;
    return tamberlo::applicationMain(argc, argv);
}
