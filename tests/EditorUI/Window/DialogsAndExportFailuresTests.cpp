// The standard dialogs in the desktop's language, the export's file name and its failures, closing
// while an export runs, and a help menu with nothing to show the manual.
#include "EditorUI/App/HelpDocument.h"
#include "EditorUI/App/QtTranslations.h"
#include "EditorUI/Export/ExportSheet.h"
#include "EditorUI/Window/MainController.h"
#include "EditorUI/Window/WindowController.h"
#include "EditorUI/support/ViewFixtures.h"
#include "TamberloMac/EditorFixtures.h"
#include "TamberloMac/Model/WriteFailure.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Shell/Localized.h"
#include "main/TestSupport.h"
#include "platform/foundation/OSLog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

using namespace tamberlo;
using viewtest::requested;
using viewtest::waitUntil;

namespace {

// What a modal question said, and the buttons it offered.
struct Question {
    QString text;
    QStringList buttons;
    bool asked = false;
};

// Runs `trigger` (which opens a blocking message box, as QFileDialog::accept does) and answers the
// box with the button of `role` once it shows, keeping what it said and a screenshot of it.
Question answerQuestion(const std::function<void()>& trigger, QMessageBox::ButtonRole role, const std::string& screenshot) {
    Question question;
    QTimer watcher;
    watcher.setInterval(20);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || question.asked || !box->isVisible()) return;
        question.text = box->text();
        QAbstractButton* answer = nullptr;
        for (auto* button : box->buttons()) {
            question.buttons << button->text();
            if (box->buttonRole(button) == role) answer = button;
        }
        viewtest::saveScreenshot(box->grab().toImage(), screenshot);
        question.asked = true;
        if (answer) answer->click();
        else box->reject();
    });
    watcher.start();
    QTimer::singleShot(0, trigger);
    waitUntil([&] { return question.asked; });
    return question;
}

QFileDialog* fileDialogOf(QWidget* parent, QFileDialog::AcceptMode mode) {
    for (auto* dialog : parent->findChildren<QFileDialog*>())
        if (dialog->acceptMode() == mode) return dialog;
    return nullptr;
}

class EditorWithClip : public ::testing::Test {
protected:
    void SetUp() override {
        viewtest::startEditor();
        savedSavePanel = ExportSheet::savePanelHook();
        savedTerminate = WindowController::terminateHook();
        WindowController::terminateHook() = [] {};
        editortest::writeWav16(dir / "A.wav", 44100, 2, 44100, [](uint32_t f, uint16_t) { return int16_t((f % 200) * 100); });
    }

    void TearDown() override {
        ExportSheet::savePanelHook() = savedSavePanel;
        WindowController::terminateHook() = savedTerminate;
        window.reset();
        viewtest::settleEditor();
        installQtTranslations("en");
        viewtest::useChinese();
    }

    void open(const char* language = "zh-CN") {
        setPreferredLanguagesForTesting(std::vector<std::string>{language});
        window = std::make_unique<WindowController>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        main = window->contentViewController();
        main->importMusics({platform::URL(dir / "A.wav")});
        ASSERT_EQ(main->tracks().size(), 1u);
    }

    // Opens the export sheet with `format` chosen; the save panel answers `destination`.
    ExportSheet* openSheet(const QString& format, const std::filesystem::path& destination) {
        ExportSheet::savePanelHook() = [destination](QWidget*, const ExportSheet::SavePanel&,
                                                     std::function<void(std::optional<QString>)> done) {
            done(QString::fromStdString(destination.string()));
        };
        main->exportClick();
        ExportSheet* sheet = main->exportSheet();
        if (sheet) sheet->formatPopUp()->setCurrentText(format);
        return sheet;
    }

    // Saves through the sheet into `destination` with a clean HUD and log, and waits until the
    // export has ended; null when the sheet did not open or went away.
    QPointer<ExportSheet> exportThroughSheet(const QString& format, const std::filesystem::path& destination) {
        HUD::clearRequests();
        platform::LogSink::clear();
        QPointer<ExportSheet> sheet = openSheet(format, destination);
        if (!sheet) return sheet;
        QTest::mouseClick(sheet->saveBtn(), Qt::LeftButton);
        waitUntil([&] { return !sheet || !sheet->isExporting(); }, 60000);
        return sheet && !sheet->isExporting() ? sheet : nullptr;
    }

    // Whether an error was logged that holds every one of `parts`.
    static bool loggedError(const std::vector<std::string>& parts) {
        for (const auto& entry : platform::LogSink::entries()) {
            if (entry.type != platform::OSLogType::error) continue;
            if (std::all_of(parts.begin(), parts.end(),
                            [&](const std::string& part) { return entry.message.find(part) != std::string::npos; }))
                return true;
        }
        return false;
    }

    testsupport::ScratchDir dir;
    std::unique_ptr<WindowController> window;
    MainController* main = nullptr;
    ExportSheet::SavePanelHook savedSavePanel;
    std::function<void()> savedTerminate;
};

}  // namespace

// On a Chinese desktop Qt's own dialogs speak Chinese: the save dialog's labels and buttons, the
// question before replacing a file (asked about the name that will be written: x.wav typed for an
// mp3 export is x.mp3), the open dialog's title and its "file not found".
TEST_F(EditorWithClip, TheStandardDialogsSpeakTheDesktopsLanguage) {
    open("zh-CN");
    ASSERT_TRUE(installQtTranslations(platform::currentLocalization()))
        << "Qt's translations are missing: scripts/setup installs qt6-translations-l10n";
    testsupport::writeFile(dir / "mix.mp3", "an earlier export");

    std::optional<QString> saved;
    ExportSheet::SavePanel panel{"保存为...", {"m4a", "aac", "wav", "caf", "mp3"},
                                 QString::fromStdString(dir.path().string()), "20240101120000.mp3"};
    ExportSheet::runDefaultSavePanel(window.get(), panel, [&](std::optional<QString> path) { saved = path; });
    QFileDialog* save = fileDialogOf(window.get(), QFileDialog::AcceptSave);
    ASSERT_NE(save, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(save));
    QStringList english;
    for (auto* label : save->findChildren<QLabel*>())
        if (label->isVisible() && !label->text().isEmpty() && !viewtest::hasHan(label->text())) english << label->text();
    auto* buttons = save->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QString accept, reject;
    for (auto* button : buttons->buttons()) {
        if (!viewtest::hasHan(button->text())) english << button->text();
        if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole) accept = button->text();
        if (buttons->buttonRole(button) == QDialogButtonBox::RejectRole) reject = button->text();
    }
    EXPECT_TRUE(english.isEmpty()) << english.join(" | ").toStdString();
    EXPECT_TRUE(accept.contains("保存")) << accept.toStdString();
    EXPECT_TRUE(reject.contains("取消")) << reject.toStdString();
    viewtest::saveScreenshot(save->grab().toImage(), "zh-save-dialog.png");

    auto* saveName = save->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(saveName, nullptr);
    saveName->setFocus();
    saveName->setText("mix.wav");
    const Question replace = answerQuestion([save] { static_cast<QDialog*>(save)->accept(); }, QMessageBox::NoRole, "zh-replace-question.png");
    ASSERT_TRUE(replace.asked);
    EXPECT_TRUE(replace.text.contains("mix.mp3")) << replace.text.toStdString();
    EXPECT_TRUE(viewtest::hasHan(replace.text)) << replace.text.toStdString();
    for (const QString& button : replace.buttons) EXPECT_TRUE(viewtest::hasHan(button)) << button.toStdString();
    EXPECT_FALSE(saved.has_value()) << "No keeps the dialog open";
    answerQuestion([save] { static_cast<QDialog*>(save)->accept(); }, QMessageBox::YesRole, "zh-replace-question.png");
    ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }));
    EXPECT_EQ(saved->toStdString(), (dir / "mix.mp3").string());

    std::optional<std::vector<platform::URL>> opened;
    MainController::runDefaultOpenPanel(window.get(), [&](std::vector<platform::URL> urls) { opened = urls; });
    QFileDialog* openPanel = fileDialogOf(window.get(), QFileDialog::AcceptOpen);
    ASSERT_NE(openPanel, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(openPanel));
    EXPECT_TRUE(viewtest::hasHan(openPanel->windowTitle())) << openPanel->windowTitle().toStdString();
    openPanel->setDirectory(QString::fromStdString(dir.path().string()));
    auto* openName = openPanel->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(openName, nullptr);
    openName->setText("missing.wav");
    const Question notFound = answerQuestion([openPanel] { static_cast<QDialog*>(openPanel)->accept(); }, QMessageBox::AcceptRole, "zh-file-not-found.png");
    ASSERT_TRUE(notFound.asked);
    EXPECT_TRUE(notFound.text.contains("missing.wav")) << notFound.text.toStdString();
    EXPECT_TRUE(viewtest::hasHan(notFound.text)) << notFound.text.toStdString();
    openPanel->reject();
    EXPECT_TRUE(waitUntil([&] { return opened.has_value(); }));
}

// The saved name carries the chosen format's extension: another audio extension is replaced, any
// other name gets it added.
TEST(ExportSheetTest, TheSavedNameCarriesTheFormatsExtension) {
    const struct {
        const char* chosen;
        const char* format;
        const char* saved;
    } cases[] = {
        {"/d/x.wav", "mp3", "/d/x.mp3"},         {"/d/x.WAV", "m4a", "/d/x.m4a"},
        {"/d/x.mp3", "mp3", "/d/x.mp3"},         {"/d/x.MP3", "mp3", "/d/x.MP3"},
        {"/d/x", "caf", "/d/x.caf"},             {"/d/x.", "wav", "/d/x.wav"},
        {"/d/take.v2", "aac", "/d/take.v2.aac"}, {"/d/my.songs/x", "wav", "/d/my.songs/x.wav"},
        {"/d/.hidden", "mp3", "/d/.hidden.mp3"}, {"/d/x.flac", "caf", "/d/x.caf"},
        {"/d/x.wav", "", "/d/x.wav"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExportSheet::pathWithExtension(c.chosen, c.format).toStdString(), c.saved) << c.chosen << " " << c.format;
}

// mp3 chosen, "x.wav" given by the panel: the MP3 goes to x.mp3 and no x.wav appears.
TEST_F(EditorWithClip, AnMp3ExportNamedWavIsSavedAsMp3) {
    open();
    ExportSheet* sheet = openSheet("mp3", dir / "x.wav");
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->saveBtn(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return requested(HUD::Kind::success, "导出成功"); }, 60000));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.wav"));
    ASSERT_TRUE(std::filesystem::exists(dir / "x.mp3"));
    const std::string head = testsupport::readFile(dir / "x.mp3").substr(0, 3);
    EXPECT_TRUE(head == "ID3" || (uint8_t(head[0]) == 0xFF && (uint8_t(head[1]) & 0xE0) == 0xE0)) << "not MP3 data";
}

// Every cause a failed write can name, after each operation that can fail, in both languages.
TEST(WriteFailureTest, CausesAndTheirMessages) {
    const struct {
        int error;
        WriteFailureCause cause;
    } errors[] = {
        {ENOSPC, WriteFailureCause::noSpace},       {EDQUOT, WriteFailureCause::noSpace},
        {EFBIG, WriteFailureCause::fileTooLarge},   {EACCES, WriteFailureCause::notPermitted},
        {EROFS, WriteFailureCause::readOnly},       {ENOENT, WriteFailureCause::folderMissing},
        {ENOTDIR, WriteFailureCause::notAFolder},   {EMFILE, WriteFailureCause::tooManyOpenFiles},
        {ENFILE, WriteFailureCause::tooManyOpenFiles}, {EIO, WriteFailureCause::unknown},
    };
    for (const auto& e : errors) {
        EXPECT_EQ(writeFailureCauseOfErrno(e.error), e.cause) << e.error;
        EXPECT_EQ(writeFailureCauseOfError(platform::NSError{platform::NSPOSIXErrorDomain, e.error, ""}), e.cause) << e.error;
    }
    const struct {
        const char* failed;
        WriteFailureCause cause;
        WriteTarget target;
        const char* chinese;
        const char* english;
    } cases[] = {
        {"导出失败", WriteFailureCause::noSpace, WriteTarget::chosenFolder, "导出失败：磁盘空间不足",
         "Export failed: there is no space left on the disk"},
        {"导出失败", WriteFailureCause::fileTooLarge, WriteTarget::chosenFolder, "导出失败：文件超出了文件大小限制",
         "Export failed: the file would be larger than the file-size limit allows"},
        {"导出失败", WriteFailureCause::notPermitted, WriteTarget::chosenFolder, "导出失败：没有权限写入这个文件夹",
         "Export failed: you are not allowed to write to that folder"},
        {"导出失败", WriteFailureCause::folderMissing, WriteTarget::chosenFolder, "导出失败：这个文件夹不存在",
         "Export failed: that folder does not exist"},
        {"导出失败", WriteFailureCause::notPermitted, WriteTarget::documentsFolder, "导出失败：没有权限写入文稿文件夹",
         "Export failed: you are not allowed to write to the documents folder"},
        {"导出失败", WriteFailureCause::unknown, WriteTarget::chosenFolder, "导出失败", "Export failed"},
        {"拆分失败", WriteFailureCause::noSpace, WriteTarget::documentsFolder, "拆分失败：文稿文件夹所在的磁盘空间不足",
         "Split failed: there is no space left on the documents folder's disk"},
        {"拆分失败", WriteFailureCause::fileTooLarge, WriteTarget::documentsFolder, "拆分失败：文件超出了文件大小限制",
         "Split failed: the file would be larger than the file-size limit allows"},
        {"拆分失败", WriteFailureCause::notPermitted, WriteTarget::documentsFolder, "拆分失败：没有权限写入文稿文件夹",
         "Split failed: you are not allowed to write to the documents folder"},
        {"拆分失败", WriteFailureCause::unknown, WriteTarget::documentsFolder, "拆分失败", "Split failed"},
        {"复制音轨失败", WriteFailureCause::noSpace, WriteTarget::documentsFolder, "复制音轨失败：文稿文件夹所在的磁盘空间不足",
         "Copying the track failed: there is no space left on the documents folder's disk"},
        {"复制音轨失败", WriteFailureCause::fileTooLarge, WriteTarget::documentsFolder, "复制音轨失败：文件超出了文件大小限制",
         "Copying the track failed: the file would be larger than the file-size limit allows"},
        {"复制音轨失败", WriteFailureCause::notPermitted, WriteTarget::documentsFolder, "复制音轨失败：没有权限写入文稿文件夹",
         "Copying the track failed: you are not allowed to write to the documents folder"},
        {"导入失败", WriteFailureCause::notPermitted, WriteTarget::documentsFolder, "导入失败：没有权限写入文稿文件夹",
         "Import failed: you are not allowed to write to the documents folder"},
        {"导入失败", WriteFailureCause::folderMissing, WriteTarget::documentsFolder, "导入失败：文稿文件夹不存在",
         "Import failed: the documents folder does not exist"},
        {"拆分失败", WriteFailureCause::tooManyOpenFiles, WriteTarget::documentsFolder, "拆分失败：同时打开的文件太多",
         "Split failed: too many files are open at once"},
        {"拆分失败", WriteFailureCause::readOnly, WriteTarget::documentsFolder, "拆分失败：文稿文件夹所在的磁盘是只读的",
         "Split failed: the documents folder is on a read-only disk"},
        {"导出失败", WriteFailureCause::readOnly, WriteTarget::chosenFolder, "导出失败：这个文件夹所在的磁盘是只读的",
         "Export failed: that folder is on a read-only disk"},
        {"导入失败", WriteFailureCause::notAFolder, WriteTarget::documentsFolder, "导入失败：文稿文件夹的位置上是一个文件，不是文件夹",
         "Import failed: a file, not a folder, stands where the documents folder should be"},
        {"导出失败", WriteFailureCause::notAFolder, WriteTarget::chosenFolder, "导出失败：这个位置上是一个文件，不是文件夹",
         "Export failed: a file, not a folder, stands at that place"},
    };
    const auto restore = qScopeGuard([] { viewtest::useChinese(); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chinese);
        setPreferredLanguagesForTesting(std::vector<std::string>{"zh-CN"});
        EXPECT_EQ(writeFailureMessage(c.failed, c.cause, c.target), c.chinese);
        setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
        EXPECT_EQ(writeFailureMessage(c.failed, c.cause, c.target), c.english);
    }
}

// The editor lets a write past the file-size limit fail with its message (EFBIG) instead of dying
// by SIGXFSZ: the running editor ignores the signal.
TEST(EditorProcess, IgnoresTheFileSizeSignal) {
    testsupport::ScratchDir dir;
    // The editor's environment: its own home and documents folder, no screen, no sound card.
    const std::map<std::string, std::string> own{{"HOME", dir.path().string()},
                                                 {"XDG_DOCUMENTS_DIR", (dir / "Documents").string()},
                                                 {"XDG_STATE_HOME", (dir / "state").string()},
                                                 {"QT_QPA_PLATFORM", "offscreen"},
                                                 {"TAMBERLO_AUDIO_DEVICE", "null"},
                                                 {"TAMBERLO_LOG_STDERR", "0"}};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        if (!own.count(variable.substr(0, variable.find('=')))) environment.push_back(variable);
    }
    for (const auto& [name, value] : own) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // Whatever the test itself was given, the editor starts with the signal's default action.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char* const argv[] = {const_cast<char*>(TAMBERLO_EDITOR_PATH), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, TAMBERLO_EDITOR_PATH, nullptr, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);
    const auto ignored = [pid] {
        std::istringstream status(testsupport::readFile("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGXFSZ - 1)) & 1;
        return 0ULL;
    };
    // Set before anything else in the editor: the child leaves it unset until the editor runs.
    const bool ignoresIt = waitUntil([&] { return ignored() != 0; }, 30000);
    int status = 0;
    const bool ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_FALSE(ended) << "the editor ended by itself";
    EXPECT_TRUE(ignoresIt);
}

namespace {

// A folder the export cannot finish writing into: a read-only or a nearly full file system of its
// own (a tmpfs, where the process may mount one), or a folder without write permission.
class FailingFolder {
public:
    enum class Kind { readOnly, full };

    FailingFolder(const std::filesystem::path& path, Kind kind) : path_(path) {
        std::filesystem::create_directories(path);
        const bool readOnly = kind == Kind::readOnly;
        if (::mount("tmpfs", path.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, "size=64k,mode=0777") == 0) {
            mounted_ = true;
            return;
        }
        // Without the right to mount, only the permission case can be made, and only where the
        // permission is enforced (not for the superuser).
        if (readOnly && ::geteuid() != 0 && ::chmod(path.c_str(), 0555) == 0) made_ = true;
    }
    ~FailingFolder() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        else if (made_) ::chmod(path_.c_str(), 0755);
    }
    bool ready() const { return mounted_ || made_; }
    // A file system of its own (read-only when asked), not a folder closed by its permissions.
    bool mounted() const { return mounted_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    bool made_ = false;
};

}  // namespace

// Into a folder that takes no writes, or onto a full disk: the sheet is ready again (buttons
// enabled, no progress left at 100 %), says the cause where it stays readable, and the log names it.
TEST_F(EditorWithClip, AFailedExportSaysWhyAndTheSheetIsReadyAgain) {
    const struct {
        const char* name;
        FailingFolder::Kind kind;
        const char* message;
        const char* logged;
    } cases[] = {
        {"read-only folder", FailingFolder::Kind::readOnly, "导出失败：没有权限写入这个文件夹", "not allowed to write there"},
        {"full disk", FailingFolder::Kind::full, "导出失败：磁盘空间不足", "no space left on the disk"},
    };
    // A read-only file system says so; a folder closed by its permissions says that.
    const auto expected = [](const auto& c, const FailingFolder& failing) {
        const bool readOnlyDisk = c.kind == FailingFolder::Kind::readOnly && failing.mounted();
        return std::pair<std::string, std::string>{readOnlyDisk ? "导出失败：这个文件夹所在的磁盘是只读的" : c.message,
                                                   readOnlyDisk ? "a read-only file system" : c.logged};
    };
    open();
    int ran = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir / (std::string("target-") + std::to_string(ran + 1));
        FailingFolder failing(folder, c.kind);
        if (!failing.ready()) continue;
        ++ran;
        const auto [message, logged] = expected(c, failing);
        QPointer<ExportSheet> sheet = exportThroughSheet("wav", folder / "mix.wav");
        ASSERT_TRUE(sheet);
        EXPECT_TRUE(requested(HUD::Kind::error, message));
        EXPECT_FALSE(requested(HUD::Kind::success, "导出成功"));
        EXPECT_TRUE(sheet->saveBtn()->isEnabled());
        EXPECT_TRUE(sheet->cancelBtn()->isEnabled());
        EXPECT_FALSE(sheet->progressView()->isVisible());
        EXPECT_FALSE(sheet->progressLab()->isVisible());
        EXPECT_EQ(sheet->progressView()->value(), 0);
        // The overlay goes after a moment; the sheet keeps saying why.
        EXPECT_TRUE(sheet->noticeLab()->isVisible());
        EXPECT_EQ(sheet->noticeLab()->text().toStdString(), message);
        EXPECT_TRUE(loggedError({logged})) << "the log names the cause";
        EXPECT_FALSE(std::filesystem::exists(folder / "mix.wav"));
        viewtest::saveScreenshot(sheet->grab().toImage(), std::string("export-failed-") + (ran == 1 ? "read-only" : "full") + ".png");
        sheet->cancelClick();
        ASSERT_TRUE(waitUntil([&] { return !sheet; }));
    }
    if (ran == 0) GTEST_SKIP() << "no failing folder can be made here (no mount, and permissions do not hold)";
}

// A clip whose file is gone (deleted, or the documents folder's import folder removed with it): the
// export fails, the sheet and the log name the clip and its file, and nothing reaches the destination.
TEST_F(EditorWithClip, AnExportMissingAClipsFileNamesIt) {
    const struct {
        const char* name;
        const char* language;
        bool wholeFolder;
        const char* message;  // %1: the clip, %2: its file
    } cases[] = {
        {"file deleted", "zh-CN", false, "导出失败：片段“%1”的音频文件 %2 不存在"},
        {"folder removed", "en-US", true, "Export failed: the audio file %2 of the clip “%1” does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.language);
        const auto clip = main->tracks().at(0)->musics.at(0);
        const std::filesystem::path file = clip->file->url().filePath();
        ASSERT_TRUE(std::filesystem::exists(file));
        std::filesystem::remove_all(c.wholeFolder ? file.parent_path() : file);
        std::string message = c.message;
        message.replace(message.find("%2"), 2, file.string());
        message.replace(message.find("%1"), 2, clip->name);
        QPointer<ExportSheet> sheet = exportThroughSheet("wav", dir / "mix.wav");
        ASSERT_TRUE(sheet);
        EXPECT_TRUE(requested(HUD::Kind::error, message));
        EXPECT_EQ(sheet->noticeLab()->text().toStdString(), message);
        EXPECT_TRUE(sheet->saveBtn()->isEnabled());
        EXPECT_TRUE(loggedError({file.string(), "does not exist"})) << "the log names the file and the cause";
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename() != "A.wav") left.push_back(entry.path().filename().string());
        EXPECT_TRUE(left.empty()) << left.front();
        sheet->cancelClick();
        ASSERT_TRUE(waitUntil([&] { return !sheet; }));
    }
}

// While an export runs, the window's close, Ctrl+W and Ctrl+Q and the sheet's own close say that
// the export must finish first, and Cancel is drawn disabled.
TEST_F(EditorWithClip, ClosingDuringAnExportSaysItMustFinishFirst) {
    open();
    QPointer<ExportSheet> sheet = openSheet("wav", dir / "mix.wav");
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    sheet->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == sheet; }));
    const QImage enabledCancel = sheet->cancelBtn()->grab().toImage();
    HUD::clearRequests();

    // Nothing below runs the event loop: the export cannot finish in between.
    sheet->saveClick();
    ASSERT_TRUE(sheet->isExporting());
    EXPECT_FALSE(sheet->cancelBtn()->isEnabled());
    const QImage disabledCancel = sheet->cancelBtn()->grab().toImage();
    const QPoint middle(enabledCancel.width() / 2, 3);
    EXPECT_FALSE(viewtest::near(viewtest::pixel(enabledCancel, middle.x(), middle.y()),
                                viewtest::pixel(disabledCancel, middle.x(), middle.y()), 12))
        << "a disabled Cancel looks like an enabled one";
    EXPECT_TRUE(sheet->noticeLab()->isVisible());
    EXPECT_EQ(sheet->noticeLab()->text(), "导出完成前不能关闭窗口");
    viewtest::saveScreenshot(sheet->grab().toImage(), "export-running.png");

    const struct {
        const char* name;
        std::function<void()> attempt;
    } attempts[] = {
        {"window close", [&] { window->close(); }},
        {"Ctrl+W", [&] { QTest::keySequence(sheet.data(), QKeySequence(Qt::CTRL | Qt::Key_W)); }},
        {"Ctrl+Q", [&] { QTest::keySequence(sheet.data(), QKeySequence(Qt::CTRL | Qt::Key_Q)); }},
        {"sheet close", [&] { sheet->close(); }},
        {"Escape", [&] { QTest::keyClick(sheet.data(), Qt::Key_Escape); }},
    };
    for (const auto& a : attempts) {
        SCOPED_TRACE(a.name);
        HUD::clearRequests();
        a.attempt();
        EXPECT_TRUE(requested(HUD::Kind::info, "导出完成前不能关闭窗口"));
        EXPECT_EQ(window->closeAlert(), nullptr);
        EXPECT_TRUE(sheet && sheet->isVisible());
    }
    ASSERT_TRUE(waitUntil([] { return requested(HUD::Kind::success, "导出成功"); }, 60000));
    EXPECT_TRUE(waitUntil([&] { return !sheet; }));
    // Once it is done, closing asks the usual question.
    window->close();
    ASSERT_NE(window->closeAlert(), nullptr);
    window->closeAlert()->reject();
}

// Help with no program for PDF files, or without the document, says so in an alert.
TEST_F(EditorWithClip, HelpThatCannotOpenSaysSo) {
    const QStringList savedDirectories = HelpDocument::searchDirectories();
    const auto savedOpen = HelpDocument::openHook();
    const auto restore = qScopeGuard([&] {
        HelpDocument::searchDirectories() = savedDirectories;
        HelpDocument::openHook() = savedOpen;
    });
    HelpDocument::openHook() = [](const QUrl&) { return false; };  // what QDesktopServices says with no viewer
    testsupport::ScratchDir empty;
    const struct {
        const char* language;
        QString folder;
        const char* text;
    } cases[] = {
        {"zh-CN", TAMBERLO_HELP_DIR, "无法打开帮助文档：没有可以打开 PDF 文件的程序"},
        {"en-US", TAMBERLO_HELP_DIR, "The help cannot be opened: there is no program to open PDF files"},
        {"zh-CN", QString::fromStdString(empty.path().string()), "找不到帮助文档"},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        setPreferredLanguagesForTesting(std::vector<std::string>{c.language});
        HelpDocument::searchDirectories() = {c.folder};
        window->helpClick();
        QPointer<QMessageBox> alert = window->helpAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->text().toStdString(), c.text);
        EXPECT_TRUE(waitUntil([&] { return alert->isVisible(); }));
        alert->buttons().first()->click();
        EXPECT_TRUE(waitUntil([&] { return !alert; }));
    }
}
