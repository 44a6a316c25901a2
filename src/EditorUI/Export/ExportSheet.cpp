#include "EditorUI/Export/ExportSheet.h"

#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Shell/DateUtilities.h"
#include "TamberloMac/Shell/Localized.h"
#include "Widgets/ColorHelper.h"
#include "Widgets/ViewHelper.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <chrono>

namespace tamberlo {

namespace {


QPushButton* sheetButton(const QString& title, const QColor& fill, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(96, 32);
    button->setFont(pingfangSC(13));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QString("QPushButton { background: %1; border: none; border-radius: 5px; }"
                                  "QPushButton:disabled { background: #3A3B40; color: #7A7A7A; }")
                              .arg(fill.name()));
    return button;
}

QString popUpStyle() {
    return "QComboBox { background: #33353B; color: white; border: none; border-radius: 4px; padding: 3px 10px; }"
           "QComboBox QAbstractItemView { background: #33353B; color: white; selection-background-color: #FC2C5C; }";
}

// The Desktop folder (links resolved) when it exists; otherwise the home folder, so that a save
// never lands in whatever folder the program was started from.
QString desktopDirectory() {
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    const QFileInfo info(desktop);
    if (!desktop.isEmpty() && info.isDir()) return info.canonicalFilePath();
    return QDir::homePath();
}

// The extensions of the audio types a save panel knows: a name ending in another of them is given
// the chosen format's instead of both.
bool isAudioExtension(const QString& extension) {
    static const QStringList audio{"m4a", "aac", "wav", "wave", "caf", "mp3", "aif", "aiff", "aifc", "flac", "ogg", "opus"};
    return audio.contains(extension, Qt::CaseInsensitive);
}

// The save dialog: the name it accepts carries the chosen format's extension before the dialog
// checks whether a file of that name is to be replaced, so that the question is about the file
// that will be written.
class SavePanelDialog : public QFileDialog {
public:
    SavePanelDialog(QWidget* parent, const QString& caption, QString format)
        : QFileDialog(parent, caption), format_(std::move(format)) {
        // Qt's own dialog: its texts come in the user's language, and it lets the name be set right
        // before the replace question.
        setOption(QFileDialog::DontUseNativeDialog);
    }

    void accept() override {
        const QStringList chosen = selectedFiles();
        // A folder typed in the name field is opened, as the dialog does.
        if (!chosen.isEmpty() && !chosen.first().isEmpty() && !QFileInfo(chosen.first()).isDir()) {
            // The name field while the user types in it ignores selectFile(): its text is set.
            if (auto* name = findChild<QLineEdit*>("fileNameEdit"); name && !name->text().isEmpty())
                name->setText(ExportSheet::pathWithExtension(name->text(), format_));
            else
                selectFile(ExportSheet::pathWithExtension(chosen.first(), format_));
        }
        QFileDialog::accept();
    }

private:
    QString format_;
};

}  // namespace

QString ExportSheet::pathWithExtension(const QString& path, const QString& format) {
    if (format.isEmpty() || path.isEmpty() || path.endsWith('/')) return path;
    const qsizetype slash = path.lastIndexOf('/');
    const qsizetype dot = path.lastIndexOf('.');
    // A name of its own ("x", ".hidden") has no extension; "x." ends in an empty one.
    if (dot <= slash + 1) return path + "." + format;
    const QString extension = path.mid(dot + 1);
    if (extension.compare(format, Qt::CaseInsensitive) == 0) return path;
    if (extension.isEmpty()) return path + format;
    if (isAudioExtension(extension)) return path.left(dot + 1) + format;
    return path + "." + format;
}

ExportSheet::SavePanelHook& ExportSheet::savePanelHook() {
    static SavePanelHook hook = &ExportSheet::runDefaultSavePanel;
    return hook;
}

void ExportSheet::runDefaultSavePanel(QWidget* window, const SavePanel& panel,
                                      std::function<void(std::optional<QString>)> completion) {
    // The format was chosen in the sheet: the proposed name carries it.
    const QString suffix = QFileInfo(panel.nameFieldStringValue).suffix();
    auto* dialog = new SavePanelDialog(window, panel.message, suffix);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // Only the chosen format's files: a list of other types to pick from would offer a name the
    // export does not write.
    QStringList filters;
    if (suffix.isEmpty()) {
        for (const QString& type : panel.allowedFileTypes) filters << QString("%1 (*.%1)").arg(type);
    } else {
        filters << QString("%1 (*.%1)").arg(suffix);
        dialog->setDefaultSuffix(suffix);
    }
    dialog->setNameFilters(filters);
    dialog->setDirectory(panel.directory.isEmpty() ? QDir::homePath() : panel.directory);
    dialog->selectFile(panel.nameFieldStringValue);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, completion](int result) {
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty())
            completion(files.first());
        else
            completion(std::nullopt);
    });
    dialog->open();
}

ExportSheet* ExportSheet::initFromStory(std::shared_ptr<ExportController> controller, QWidget* parent) {
    if (!controller) controller = ExportController::make();
    return new ExportSheet(std::move(controller), parent ? parent->window() : nullptr);
}

ExportSheet::ExportSheet(std::shared_ptr<ExportController> controller, QWidget* parent)
    : QDialog(parent), controller_(std::move(controller)) {
    setObjectName("ExportController");
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(440, 260);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, dark1());
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::ButtonText, Qt::white);
    setPalette(palette);

    titleLab_ = new QLabel(this);
    titleLab_->setFont(pingfangSC_Medium(16));
    titleLab_->setAlignment(Qt::AlignCenter);
    descLab_ = new QLabel(this);
    descLab_->setFont(pingfangSC(12));
    descLab_->setStyleSheet("color: #999999;");
    formatLab_ = new QLabel(this);
    formatLab_->setFont(pingfangSC(13));
    formatPopUp_ = new QComboBox(this);
    formatPopUp_->setFocusPolicy(Qt::NoFocus);
    formatPopUp_->setFixedWidth(120);
    formatPopUp_->setStyleSheet(popUpStyle());
    for (const auto& format : ExportController::exportFormats()) formatPopUp_->addItem(QString::fromStdString(format));
    formatPopUp_->setCurrentIndex(0);
    progressView_ = new QProgressBar(this);
    progressView_->setRange(0, 1000);  // tenths of a percent: the label shows one decimal
    progressView_->setTextVisible(false);
    progressView_->setFixedHeight(6);
    progressView_->setStyleSheet(QString("QProgressBar { background: #555555; border: none; border-radius: 3px; }"
                                         "QProgressBar::chunk { background: %1; border-radius: 3px; }")
                                     .arg(primary().name()));
    progressLab_ = new QLabel(this);
    progressLab_->setFont(pingfangSC(12));
    progressLab_->setFixedWidth(56);
    progressLab_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    noticeLab_ = new QLabel(this);
    noticeLab_->setFont(pingfangSC(12));
    noticeLab_->setAlignment(Qt::AlignCenter);
    noticeLab_->setWordWrap(true);
    noticeLab_->hide();
    cancelBtn_ = sheetButton(QString(), QColor(0x55, 0x55, 0x55), this);
    saveBtn_ = sheetButton(QString(), primary(), this);

    auto* formatRow = new QHBoxLayout;
    formatRow->addStretch();
    formatRow->addWidget(formatLab_);
    formatRow->addSpacing(8);
    formatRow->addWidget(formatPopUp_);
    formatRow->addStretch();
    auto* progressRow = new QHBoxLayout;
    progressRow->addWidget(progressView_, 1);
    progressRow->addSpacing(8);
    progressRow->addWidget(progressLab_);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    buttonRow->addWidget(cancelBtn_);
    buttonRow->addSpacing(16);
    buttonRow->addWidget(saveBtn_);
    buttonRow->addStretch();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 20, 28, 20);
    column->addWidget(titleLab_);
    column->addSpacing(6);
    column->addWidget(descLab_, 0, Qt::AlignHCenter);
    column->addStretch();
    column->addLayout(formatRow);
    column->addStretch();
    column->addLayout(progressRow);
    column->addWidget(noticeLab_);
    column->addSpacing(6);
    column->addLayout(buttonRow);

    connect(cancelBtn_, &QPushButton::clicked, this, [this] { cancelClick(); });
    connect(saveBtn_, &QPushButton::clicked, this, [this] { saveClick(); });
    // The window's close and quit keys reach the sheet while it is in front: during an export they
    // say why nothing closes.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::CTRL | Qt::Key_Q)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setEnabled(false);
        connect(shortcut, &QShortcut::activated, this, [this] { refuseClose(); });
        closeShortcuts_.push_back(shortcut);
    }

    // The controller reaches the sheet only while it exists: a pending close after a successful
    // export may run after the user closed the window.
    QPointer<ExportSheet> sheet(this);
    controller_->dismissBlock = [sheet] {
        if (sheet) sheet->cancelClick();
    };
    controller_->renderStartBlock = [sheet] {
        if (!sheet) return;
        sheet->exporting_ = true;
        sheet->setBusy(true);
    };
    controller_->progressBlock = [sheet](double percent, const std::string& label) {
        if (!sheet) return;
        sheet->progressView_->setValue(int(percent * 10.0 + 0.5));
        sheet->progressLab_->setText(QString::fromStdString(label));
        emit sheet->progressChanged(sheet->progressLab_->text());
    };
    controller_->conversionFinishedBlock = [sheet](bool success) {
        if (!sheet) return;
        sheet->exporting_ = false;
        // After a failure the sheet is ready again, saying why, and the user may save again or
        // cancel; after a success it closes by itself a moment later.
        if (!success) {
            sheet->setBusy(false);
            sheet->showNotice(QString::fromStdString(sheet->controller_->failureMessage), primary());
        }
    };

    viewDidLoad();
}

void ExportSheet::viewDidLoad() {
    titleLab_->setText(localizedText("导出设置"));
    descLab_->setText(localizedText("*注意：导出时只导出所有播放的音轨"));
    formatLab_->setText(localizedText("格式:"));
    cancelBtn_->setText(localizedText("取消"));
    saveBtn_->setText(localizedText("存储"));
    progressView_->setValue(0);
    progressView_->hide();
    progressLab_->hide();
    setTitleColor(cancelBtn_, Qt::white);
    setTitleColor(saveBtn_, Qt::white);
}

void ExportSheet::setBusy(bool busy) {
    cancelBtn_->setEnabled(!busy);
    saveBtn_->setEnabled(!busy);
    for (auto* shortcut : closeShortcuts_) shortcut->setEnabled(busy);
    progressView_->setVisible(busy);
    progressLab_->setVisible(busy);
    if (busy) {
        showNotice(localizedText("导出完成前不能关闭窗口"), QColor(0x99, 0x99, 0x99));
    } else {
        progressView_->setValue(0);
        progressLab_->clear();
        noticeLab_->hide();
    }
}

void ExportSheet::showNotice(const QString& text, const QColor& color) {
    noticeLab_->setText(text);
    noticeLab_->setStyleSheet(QString("color: %1;").arg(color.name()));
    noticeLab_->setVisible(!text.isEmpty());
}

void ExportSheet::refuseClose() {
    if (exporting_) HUD::showInfoWithStatus(localized("导出完成前不能关闭窗口"));
}

void ExportSheet::cancelClick() { close(); }

void ExportSheet::reject() {
    if (exporting_) {
        refuseClose();
        return;
    }
    QDialog::reject();
}

void ExportSheet::closeEvent(QCloseEvent* event) {
    if (exporting_) {
        event->ignore();
        refuseClose();
        return;
    }
    QDialog::closeEvent(event);
}

QString ExportSheet::proposedFileName(const QString& format) {
    return QString::fromStdString(stringFromDate(std::chrono::system_clock::now(), "yyyyMMddHHmmss")) + "." + format;
}

void ExportSheet::saveClick() {
    const QString title = formatPopUp_->currentIndex() >= 0 ? formatPopUp_->currentText() : QString();
    controller_->formatChanged(title.isEmpty() ? std::nullopt : std::optional<std::string>(title.toStdString()));
    QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    if (!window) return;

    SavePanel panel;
    panel.message = localizedText("保存为...");
    for (const auto& type : ExportController::exportFormats()) panel.allowedFileTypes << QString::fromStdString(type);
    panel.directory = desktopDirectory();
    panel.nameFieldStringValue = proposedFileName(QString::fromStdString(controller_->options.format.value_or("")));

    QPointer<ExportSheet> sheet(this);
    savePanelHook()(this, panel, [sheet](std::optional<QString> path) {
        // A cancelled panel leaves the sheet as it was.
        if (!sheet || !path || path->isEmpty()) return;
        const QString format = QString::fromStdString(sheet->controller_->options.format.value_or(""));
        sheet->controller_->saveUrl = platform::URL(pathWithExtension(*path, format).toStdString());
        sheet->controller_->render();
    });
}

}  // namespace tamberlo
