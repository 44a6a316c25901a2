// The main window: the dark frame around the editor (MainController), its Help menu (help document
// and feedback), and the confirmation before closing — the window never closes by itself; "确定"
// in the alert ends the application.
#pragma once

#include <QMainWindow>
#include <QPointer>

#include <functional>

#include <QMessageBox>

namespace tamberlo {

class MainController;

class WindowController : public QMainWindow {
    Q_OBJECT
public:
    // Ends the application; tests replace it. The default quits the Qt event loop.
    static std::function<void()>& terminateHook();

    explicit WindowController(QWidget* parent = nullptr);

    MainController* contentViewController() const { return mainController_; }

    // Opens the help document; when it is missing or nothing can open a PDF, an alert says so.
    void helpClick();
    void feedbackClick();
    // Asks "请确认制作的音乐已导出，确认关闭工程吗？" in a window-modal alert and returns false:
    // only "确定", which terminates the application, closes the window. While an export runs it
    // asks nothing and says that the export must finish first.
    bool windowShouldClose();
    // The close alert while it is open, else null.
    QMessageBox* closeAlert() const { return closeAlert_; }
    // The alert of a help document that could not be opened, while it is open, else null.
    QMessageBox* helpAlert() const { return helpAlert_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void windowDidLoad();

    MainController* mainController_ = nullptr;
    QPointer<QMessageBox> closeAlert_;
    QPointer<QMessageBox> helpAlert_;
    bool terminating_ = false;
};

}  // namespace tamberlo
