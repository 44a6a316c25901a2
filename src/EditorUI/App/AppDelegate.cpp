/*
 * Starts the editor as a Qt application. applicationMain creates the QApplication, names it,
 * installs Qt's own translations for the current localization, creates both analytics debug window
 * controllers, sets a 13 px default font and installs the HUD overlay. It then builds the
 * delegate, whose constructor configures the account service key, shows the main window, finishes
 * launching and runs the event loop. After the loop ends it uninstalls the HUD and releases the
 * debug controllers, then returns the loop's status.
 */
#include "EditorUI/App/AppDelegate.h"

#include "EditorUI/App/QtTranslations.h"
#include "EditorUI/Window/WindowController.h"
#include "Services/Account/DMGChecker.h"
#include "Services/Analytics/AnalyticsStore.h"
#include "Services/Analytics/TrackManager.h"
#include "Services/AnalyticsWindows/AnalyticsDebugWindowController.h"
#include "TamberloMac/Shell/Localized.h"
#include "Widgets/HUDView.h"

#include <QApplication>
#include <QFont>
#include <QMessageBox>

namespace tamberlo {

AppDelegate::AppDelegate() { configureAccountService(); }

AppDelegate::~AppDelegate() = default;

void AppDelegate::configureAccountService() {
    DMGChecker::shared().configServiceKey(tamberloAccountServiceKey, tamberloAccountFlavorName);
}

WindowController* AppDelegate::loadMainWindow() {
    // The controller is created only on the first call; later calls show the same one again, so
    // the returned pointer stays valid as long as the delegate.
    if (!windowController_) windowController_ = std::make_unique<WindowController>();
    windowController_->show();
    return windowController_.get();
}

void AppDelegate::applicationDidFinishLaunching() {
    // A broken analytics store is said once, in a window that leaves the editor usable.
    AnalyticsStore::shared().setErrorPresenter([](const platform::NSError& error) {
        auto* alert = new QMessageBox(QMessageBox::Warning, QApplication::applicationName(),
                                      QString::fromStdString(error.localizedDescription), QMessageBox::Ok);
        // The alert is allocated with no owner, so Qt deletes it when it closes; no one has to
        // keep or free each reported error's box.
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setModal(false);
        alert->show();
    });
    // Analytics is initialised with empty launch options before the launch itself is tracked.
    TrackManager::initialWithLaunchOptions({});
    TrackManager::TrackLaunch();
}

void AppDelegate::applicationWillTerminate() {}

int applicationMain(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tamberlo");
    // The standard dialogs speak the language of the editor's own texts.
    installQtTranslations(platform::currentLocalization());
    // With "ShowDebugMenu" on, the debug windows hear every hit from the start.
    TBAnalyticsDebugWindowController::sharedController();
    MPAnalyticsDebugWindowController::sharedController();
    QFont font("Noto Sans CJK SC");
    font.setPixelSize(13);
    QApplication::setFont(font);
    HUDView::install();

    // The delegate lives in this frame, and aboutToQuit is emitted inside exec(), so the lambda's
    // reference to it is still valid when it runs.
    AppDelegate delegate;
    delegate.loadMainWindow();
    delegate.applicationDidFinishLaunching();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&delegate] { delegate.applicationWillTerminate(); });
    const int status = QApplication::exec();
    // Teardown runs after exec() returns, while the QApplication still exists until this scope
    // ends.
    HUDView::uninstall();
    TBAnalyticsDebugWindowController::release();
    MPAnalyticsDebugWindowController::release();
    return status;
}

}  // namespace tamberlo
