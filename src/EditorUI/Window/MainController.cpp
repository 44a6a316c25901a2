/*
 * Builds and runs the editor window: a toolbar, a track list beside scrolling waveform lanes, a
 * bar for the selected clip, and a bottom lane that shows the selected track on its own. Each
 * command is passed to document_, which edits the tracks. The handler then refreshes only what the
 * edit touched: updateLength resizes the timeline, reloadWaves and reloadTrackList rebuild lanes
 * and rows, and updateBottomTrack and updateSelectMusic redraw the selection. The shared Player
 * and two notification observers report play state and clip selection back to the window.
 * setPlayStart places both playhead handles and the clock, and passes the time on to the document.
 * continuePlay_ records whether playback was running before a ruler click or a handle drag, so
 * playback can resume after it.
 */
#include "EditorUI/Window/MainController.h"

#include "EditorUI/Export/ExportSheet.h"
#include "EditorUI/Views/CustomScrollView.h"
#include "EditorUI/Views/DragView.h"
#include "EditorUI/Views/HeaderControlView.h"
#include "EditorUI/Views/MusicRulerView.h"
#include "EditorUI/Views/MusicTrackView.h"
#include "EditorUI/Views/MusicWaveView.h"
#include "EditorUI/Views/TBPopLabel.h"
#include "EditorUI/Views/TimelineGeometry.h"
#include "EditorUI/Window/WindowImages.h"
#include "Services/Account/DMGChecker.h"
#include "Services/Analytics/TrackManager.h"
#include "Services/Feedback/FeedbackVC.h"
#include "TamberloMac/Files/AudiovisualContent.h"
#include "TamberloMac/History/RecordSequence.h"
#include "TamberloMac/Interface/GCD.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Interface/NotifyManager.h"
#include "TamberloMac/Interface/ToolManager.h"
#include "TamberloMac/Playback/Player.h"
#include "TamberloMac/Shell/Localized.h"
#include "Widgets/ColorHelper.h"
#include "Widgets/ColorPopupButtonCell.h"
#include "Widgets/ElidedLabel.h"
#include "Widgets/SpaceButtonCell.h"
#include "Widgets/StyledView.h"
#include "Widgets/ViewHelper.h"
#include "platform/foundation/NotificationCenter.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tamberlo {

namespace {

QString qs(const std::string& value) { return QString::fromStdString(value); }

// Reports `action` to TrackManager under the "VC_Home" page.
void homeEvent(const char* action) { TrackManager::TrackPage("VC_Home", action); }

// These heights come from the views, so rows, lanes and rulers line up: row i starts at i ×
// rowHeight, and its lane starts 8 px lower.
constexpr int rulerHeight = MusicRulerView::rulerHeight;
constexpr int rowHeight = MusicTrackView::rowHeight;
constexpr int laneHeight = MusicWaveView::laneHeight;
constexpr int handleWidth = HeaderControlView::handleWidth;
// Fixed heights of the toolbar and of the selected clip's bar.
constexpr int toolbarHeight = 60;
constexpr int infoBarHeight = 48;
// The bottom lane's area: its ruler, the lane 8 px below it and 8 px under the lane.
constexpr int bottomViewHeight = rulerHeight + 8 + laneHeight + 8;
// The longest fade offered. The fade pop-ups list 0 to 10 whole seconds, which is 11 items.
constexpr int fadeSeconds = 10;

// The rating banner: a "FC2C5C" strip whose two lower corners are rounded.
class BannerView : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Traces the outline clockwise from the top-left with square top corners. Each lower corner is
    // cut by a quadratic curve whose control point is the corner itself, reaching 3 px along each
    // edge.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF r = rect();
        const double radius = 3.0;
        QPainterPath path;
        path.moveTo(r.topLeft());
        path.lineTo(r.topRight());
        path.lineTo(r.right(), r.bottom() - radius);
        path.quadTo(r.bottomRight(), QPointF(r.right() - radius, r.bottom()));
        path.lineTo(r.left() + radius, r.bottom());
        path.quadTo(r.bottomLeft(), QPointF(r.left(), r.bottom() - radius));
        path.closeSubpath();
        painter.fillPath(path, primary());
    }
};

// Makes a flat button with a hand cursor, no keyboard focus and a 20 × 20 icon. An empty image
// name leaves it without an icon, as the account button is.
QPushButton* toolButton(QWidget* parent, const QString& image, const QString& title = {}) {
    auto* button = new QPushButton(title, parent);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    button->setIconSize(QSize(20, 20));
    if (!image.isEmpty()) setButtonImage(button, image);
    return button;
}

// Label may be QLabel or a subclass such as ElidedLabel. The colour is set through the palette's
// WindowText role rather than a style sheet.
template <class Label = QLabel>
Label* fieldLabel(QWidget* parent, int pixelSize, const QColor& color) {
    auto* label = new Label(parent);
    label->setFont(pingfangSC(pixelSize));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// Makes a 76 px fade picker. Items read "0.0s" to "10.0s", so the item's index equals its seconds.
// The fade commands rely on this and send currentIndex() as the fade length.
QComboBox* fadePopUp(QWidget* parent) {
    auto* popUp = new QComboBox(parent);
    popUp->setFocusPolicy(Qt::NoFocus);
    popUp->setFixedWidth(76);
    popUp->setFont(pingfangSC(12));
    // The title is white through the cell; the list keeps its own colours.
    (new ColorPopupButtonCell(popUp))->textColor = QColor(Qt::white);
    popUp->setStyleSheet("QComboBox { background: #33353B; border: none; border-radius: 4px; padding: 3px 8px; }"
                         "QComboBox QAbstractItemView { background: #33353B; color: white; "
                         "selection-background-color: #FC2C5C; }");
    // Item i is a fade of i whole seconds.
    for (int seconds = 0; seconds <= fadeSeconds; ++seconds) popUp->addItem(QString("%1.0s").arg(seconds));
    // A new picker starts at no fade.
    popUp->setCurrentIndex(0);
    return popUp;
}

// Shows an icon at 20 × 20 inside a label of exactly that size, so the rows' spacing does not
// depend on the image's own size.
QLabel* imageLabel(QWidget* parent, const QString& image, const QString& toolTip) {
    auto* label = new QLabel(parent);
    label->setPixmap(windowImage(image).pixmap(20, 20));
    label->setToolTip(toolTip);
    label->setFixedSize(20, 20);
    return label;
}

// Fills the scroll area's viewport with `color` under both the Window and Base roles, so any part
// the content widget does not cover shows the same colour.
void paintViewport(QScrollArea* area, const QColor& color) {
    QPalette p = area->viewport()->palette();
    p.setColor(QPalette::Window, color);
    p.setColor(QPalette::Base, color);
    area->viewport()->setPalette(p);
    area->viewport()->setAutoFillBackground(true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hooks

MainController::OpenPanelHook& MainController::openPanelHook() {
    // addMusicClick calls whatever this holds. Assigning a different hook changes how files are
    // picked without touching the command; the default is runDefaultOpenPanel.
    static OpenPanelHook hook = &MainController::runDefaultOpenPanel;
    return hook;
}

// Shows a window-modal open panel for several existing files and hands the chosen paths to
// `completion` once the panel closes.
void MainController::runDefaultOpenPanel(QWidget* window, std::function<void(std::vector<platform::URL>)> completion) {
    auto* dialog = new QFileDialog(window);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Audio and movie files only: the extensions the import keeps, in either case.
    QStringList patterns;
    // Each extension is added in lower and upper case, so "wav" adds "*.wav *.WAV".
    for (const char* extension : {"wav", "caf", "aif", "aiff", "aifc", "mp3", "m4a", "aac", "mp4", "m4v", "mov",
                                  "flac", "ogg", "opus", "bwf", "snd", "au", "ts"})
        patterns << QString("*.%1").arg(extension) << QString("*.%1").arg(QString(extension).toUpper());
    // The patterns form one space-separated filter, so every kind is listed at once.
    dialog->setNameFilter(patterns.join(' '));
    // The home folder, never the folder the program was started from.
    dialog->setDirectory(QDir::homePath());
    // The panel blocks only this window and deletes itself once closed; open() returns at once and
    // the result arrives through finished.
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Any close, including cancel, calls completion. A cancel passes an empty list, which
    // addMusicClick ignores.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, completion](int result) {
        std::vector<platform::URL> urls;
        if (result == QDialog::Accepted)
            for (const QString& file : dialog->selectedFiles()) urls.emplace_back(file.toStdString());
        completion(urls);
    });
    dialog->open();
}

// Seconds before the rating banner appears, 300 by default. It is returned by reference so it can
// be changed before a controller is built; setupUI reads it once.
double& MainController::rateBannerDelay() {
    static double seconds = 300.0;
    return seconds;
}

// ---------------------------------------------------------------------------------------------
// Set-up

MainController::MainController(QWidget* parent) : QWidget(parent) {
    // setupUI must run first, because every later call here uses the widgets it creates.
    setObjectName("MainController");
    setupUI();
    international();
    installShortcuts();
    // Sizes the timeline from the current tracks, then puts the playhead and the clock at zero.
    calculateMaxDuration();
    updateTracksContentSize();
    setPlayStart(0);

    // Both observers capture `this` without a guard, so the destructor removes them.
    auto& center = platform::NotificationCenter::defaultCenter();
    selectionObserver_ = center.addObserver(NotifyManager::SelectedMusicDidChange(),
                                            [this](const platform::Notification&) { selectedMusicDidChange(); });
    playStateObserver_ = center.addObserver(NotifyManager::PlayStateDidChange(),
                                            [this](const platform::Notification&) { playStateDidChange(); });
    // Runs both handlers once so the play buttons and the clip bar match the player's state now,
    // without waiting for the first notification.
    playStateDidChange();
    updateSelectMusic();
}

// The observers and the player's time callback would otherwise call into a destroyed window. The
// callback is cleared before the player is stopped, so no report is delivered to this window
// during the stop.
MainController::~MainController() {
    auto& center = platform::NotificationCenter::defaultCenter();
    center.removeObserver(selectionObserver_);
    center.removeObserver(playStateObserver_);
    auto& player = Player::shared();
    player.updateTimeBlock = nullptr;
    player.stop();
}

// Sets the visible titles and tooltips through localizedText, once, at construction.
void MainController::international() {
    rateLab_->setText(localizedText("用的怎么样？给点意见吧！"));
    rateBtn_->setText(localizedText("去评价"));
    selectedMusicLab_->setFullText(localizedText("选中的音频"));
    addBtn_->setText(localizedText("添加"));
    exportBtn_->setText(localizedText("导出"));
    accountBtn_->setText(localizedText("账号"));

    // A tooltip is the localized title, two spaces, then the keys written the way the platform
    // shows shortcuts.
    const auto tip = [](const char* title, const QKeySequence& keys) {
        return QString("%1  %2").arg(localizedText(title), keys.toString(QKeySequence::NativeText));
    };
    addBtn_->setToolTip(tip("添加", QKeySequence(Qt::CTRL | Qt::Key_N)));
    exportBtn_->setToolTip(tip("导出", QKeySequence(Qt::CTRL | Qt::Key_E)));
    playBtn_->setToolTip(tip("播放", QKeySequence(Qt::Key_Space)));
    singlePlayBtn_->setToolTip(tip("播放", QKeySequence(Qt::CTRL | Qt::Key_Space)));
    // This is the selected clip's mute in the clip bar, not a track row's mute.
    muteBtn_->setToolTip(tip("静音", QKeySequence(Qt::CTRL | Qt::Key_M)));
    splitBtn_->setToolTip(tip("播放头处拆分", QKeySequence(Qt::CTRL | Qt::Key_T)));
    deleteBtn_->setToolTip(tip("删除", QKeySequence(Qt::Key_Backspace)));
    undoBtn_->setToolTip(tip("撤销", QKeySequence(Qt::CTRL | Qt::Key_Z)));
    reUndoBtn_->setToolTip(tip("重做", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)));
    fadeInImgV_->setToolTip(localizedText("淡入"));
    fadeOutImgV_->setToolTip(localizedText("淡出"));
}

// Creates every widget and connection. All sizes that depend on the tracks are left to
// updateTracksContentSize.
void MainController::setupUI() {
    // The editor area is white; the toolbar, the track list and the clip bar are the dark palette.
    setAutoFillBackground(true);
    QPalette rootPalette = palette();
    rootPalette.setColor(QPalette::Window, Qt::white);
    setPalette(rootPalette);
    // Below 900 × 560 the toolbar and the clip bar no longer fit their fixed-size widgets.
    setMinimumSize(900, 560);

    // --- Toolbar: add, export | play all, play selected, clock | master volume, follow playhead
    auto* toolbar = new StyledView(this);
    toolbar->setBackgroundColor(dark1());
    toolbar->setFixedHeight(toolbarHeight);
    addBtn_ = toolButton(toolbar, "ic_add");
    exportBtn_ = toolButton(toolbar, "ic_export");
    // Add uses the primary colour and a 15 % lighter hover; export uses greys. Both have white
    // titles.
    for (auto* button : {addBtn_, exportBtn_}) {
        button->setFixedSize(92, 34);
        button->setFont(pingfangSC_Medium(13));
        button->setStyleSheet(QString("QPushButton { background: %1; border: none; border-radius: 6px; }"
                                      "QPushButton:hover { background: %2; }")
                                  .arg(button == addBtn_ ? primary().name() : QString("#33353B"),
                                       button == addBtn_ ? primary().lighter(115).name() : QString("#44464D")));
        setTitleColor(button, Qt::white);
        // Image and title centred as one group, 6 px apart.
        (new SpaceButtonCell(button))->horizontalImagePadding = 6;
    }
    playBtn_ = toolButton(toolbar, "ic_play");
    singlePlayBtn_ = toolButton(toolbar, "ic_play");
    playBtn_->setFixedSize(40, 40);
    singlePlayBtn_->setFixedSize(32, 32);
    playBtn_->setStyleSheet(QString("QPushButton { background: %1; border: none; border-radius: 20px; }").arg(primary().name()));
    singlePlayBtn_->setStyleSheet("QPushButton { background: #33353B; border: none; border-radius: 16px; }");
    singlePlayBtn_->setIconSize(QSize(16, 16));
    mainControlTf_ = fieldLabel(toolbar, 22, Qt::white);
    // A fixed-width font keeps the clock from changing width as its digits change. The size set by
    // fieldLabel is replaced here.
    mainControlTf_->setFont(QFont("DejaVu Sans Mono", 18));
    mainControlTf_->setObjectName("mainControlTf");
    allTrackTimeTf_ = fieldLabel(toolbar, 13, QColor(0x99, 0x99, 0x99));
    allTrackTimeTf_->setFont(QFont("DejaVu Sans Mono", 11));
    auto* volumeImage = imageLabel(toolbar, "ic_volume", QString());
    volumeSlider_ = new CustomSlider(toolbar);
    // The master slider runs from −1 to 1 and starts at 0. volumeChanged adds 1, so the gain runs
    // from 0 to 2 with 0 meaning unity.
    volumeSlider_->setRange(-1.0, 1.0);
    volumeSlider_->setValue(0.0);
    volumeSlider_->setFixedWidth(130);
    seekPlayControlBtn_ = toolButton(toolbar, "ic_follow");
    seekPlayControlBtn_->setFixedSize(32, 32);

    auto* toolbarRow = new QHBoxLayout(toolbar);
    toolbarRow->setContentsMargins(16, 0, 16, 0);
    toolbarRow->setSpacing(10);
    toolbarRow->addWidget(addBtn_);
    toolbarRow->addWidget(exportBtn_);
    // The two stretches keep the play buttons and the clock centred between the file buttons and
    // the volume group.
    toolbarRow->addStretch(1);
    toolbarRow->addWidget(singlePlayBtn_);
    toolbarRow->addWidget(playBtn_);
    toolbarRow->addSpacing(8);
    toolbarRow->addWidget(mainControlTf_);
    toolbarRow->addWidget(allTrackTimeTf_);
    toolbarRow->addStretch(1);
    toolbarRow->addWidget(volumeImage);
    toolbarRow->addWidget(volumeSlider_);
    toolbarRow->addWidget(seekPlayControlBtn_);
    accountBtn_ = toolButton(toolbar, QString());
    accountBtn_->setFont(pingfangSC(13));
    accountBtn_->setStyleSheet("QPushButton { color: #CCCCCC; padding: 4px 8px; }");
    toolbarRow->addWidget(accountBtn_);

    // --- Track list (left) and lanes (right)
    splitView_ = new QSplitter(Qt::Horizontal, this);
    splitView_->setHandleWidth(1);
    splitView_->setChildrenCollapsible(false);
    splitView_->setStyleSheet(QString("QSplitter::handle { background: %1; }").arg(dark1().name()));

    audioTracksView_ = new DragView(splitView_);
    audioTracksView_->setMinimumWidth(220);
    auto* listHeader = new StyledView(audioTracksView_);
    listHeader->setBackgroundColor(dark1());
    listHeader->setFixedHeight(rulerHeight);
    // The list shows no scrollers of its own. Its vertical position follows the lanes' scroller
    // through the sync connections further down.
    trackTableView_ = new CustomScrollView(audioTracksView_);
    trackTableView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    trackTableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    trackTableView_->setFrameShape(QFrame::NoFrame);
    // The content is not resized to the viewport. updateTracksContentSize sizes it by hand so it
    // matches the lanes' height.
    trackTableView_->setWidgetResizable(false);
    // Parentless until setWidget takes it. The event filter turns left presses on it into row
    // selection.
    trackListContent_ = new StyledView;
    static_cast<StyledView*>(trackListContent_)->setBackgroundColor(dark2());
    trackListContent_->installEventFilter(this);
    trackTableView_->setWidget(trackListContent_);
    // A child of the list content, so the 3 px selection bar scrolls with the rows;
    // markSelectedRow places it.
    selectionMark_ = new StyledView(trackListContent_);
    selectionMark_->setBackgroundColor(primary());
    selectionMark_->hide();
    trackTableView_->viewport()->setAutoFillBackground(true);
    {
        QPalette p = trackTableView_->viewport()->palette();
        p.setColor(QPalette::Window, dark2());
        p.setColor(QPalette::Base, dark2());
        trackTableView_->viewport()->setPalette(p);
    }
    auto* listColumn = new QVBoxLayout(audioTracksView_);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    listColumn->addWidget(listHeader);
    listColumn->addWidget(trackTableView_);

    audioWavesView_ = new DragView(splitView_);
    // The lanes' horizontal scroller is always shown. Its thickness is added to the list's height
    // so both panes have the same scroll range.
    wavesClipView_ = new CustomScrollView(audioWavesView_);
    wavesClipView_->setFrameShape(QFrame::NoFrame);
    wavesClipView_->setWidgetResizable(false);
    wavesClipView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    wavesClipView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Holds the lane container, the ruler, the alignment line and the playhead handle as siblings.
    // This lets layoutLanesOverlay keep the overlays above the lanes with raise().
    wavesContainView_ = new QWidget;
    wavesContainView_->setAutoFillBackground(true);
    {
        QPalette p = wavesContainView_->palette();
        p.setColor(QPalette::Window, Qt::white);
        wavesContainView_->setPalette(p);
    }
    // Parent of the lanes, placed just below the ruler.
    wavesView_ = new QWidget(wavesContainView_);
    topRulerView_ = new MusicRulerView(wavesContainView_);
    topRulerView_->setAutoFillBackground(true);
    alignLine_ = new StyledView(wavesContainView_);
    alignLine_->setBackgroundColor(*hexStr("AAAAAA"));
    alignLine_->hide();
    topControl_ = HeaderControlView::initNib(wavesContainView_);
    wavesClipView_->setWidget(wavesContainView_);
    paintViewport(wavesClipView_, Qt::white);
    auto* wavesColumn = new QVBoxLayout(audioWavesView_);
    wavesColumn->setContentsMargins(0, 0, 0, 0);
    wavesColumn->addWidget(wavesClipView_);

    // The list keeps its width when the window grows and the lanes take the extra. The sizes 250
    // and 1000 only set the initial ratio.
    splitView_->addWidget(audioTracksView_);
    splitView_->addWidget(audioWavesView_);
    splitView_->setStretchFactor(0, 0);
    splitView_->setStretchFactor(1, 1);
    splitView_->setSizes({250, 1000});

    // --- The selected clip's bar and the bottom lane
    auto* infoBar = new StyledView(this);
    infoBar->setBackgroundColor(dark1());
    infoBar->setFixedHeight(infoBarHeight);
    // The clip's name is elided within 200 px so long names do not push the clip bar's controls
    // aside.
    selectedMusicLab_ = fieldLabel<ElidedLabel>(infoBar, 13, Qt::white);
    selectedMusicLab_->setFixedWidth(200);
    selectedMusicStart_ = fieldLabel(infoBar, 13, Qt::white);
    selectedMusicEnd_ = fieldLabel(infoBar, 13, Qt::white);
    selectedMusicDuration_ = fieldLabel(infoBar, 13, QColor(0x99, 0x99, 0x99));
    for (auto* field : {selectedMusicStart_, selectedMusicEnd_, selectedMusicDuration_})
        field->setFont(QFont("DejaVu Sans Mono", 11));
    auto* rangeDash = fieldLabel(infoBar, 13, QColor(0x99, 0x99, 0x99));
    rangeDash->setText("–");
    fadeInImgV_ = imageLabel(infoBar, "ic_fade_in", QString());
    fadeOutImgV_ = imageLabel(infoBar, "ic_fade_out", QString());
    selectedMusicFadeInBtn_ = fadePopUp(infoBar);
    selectedMusicFadeOutBtn_ = fadePopUp(infoBar);
    muteBtn_ = toolButton(infoBar, "ic_mute");
    splitBtn_ = toolButton(infoBar, "ic_split");
    deleteBtn_ = toolButton(infoBar, "ic_delete");
    undoBtn_ = toolButton(infoBar, "ic_undo");
    reUndoBtn_ = toolButton(infoBar, "ic_redo");
    // The clip commands share one 32 px square size and start in their off state.
    for (auto* button : {muteBtn_, splitBtn_, deleteBtn_, undoBtn_, reUndoBtn_}) {
        button->setFixedSize(32, 32);
        setSwitched(button, false);
    }
    auto* infoRow = new QHBoxLayout(infoBar);
    infoRow->setContentsMargins(16, 0, 16, 0);
    infoRow->setSpacing(8);
    infoRow->addWidget(selectedMusicLab_);
    infoRow->addWidget(selectedMusicStart_);
    infoRow->addWidget(rangeDash);
    infoRow->addWidget(selectedMusicEnd_);
    infoRow->addSpacing(6);
    infoRow->addWidget(selectedMusicDuration_);
    infoRow->addStretch(1);
    infoRow->addWidget(fadeInImgV_);
    infoRow->addWidget(selectedMusicFadeInBtn_);
    infoRow->addSpacing(6);
    infoRow->addWidget(fadeOutImgV_);
    infoRow->addWidget(selectedMusicFadeOutBtn_);
    infoRow->addSpacing(12);
    infoRow->addWidget(muteBtn_);
    infoRow->addWidget(splitBtn_);
    infoRow->addWidget(deleteBtn_);
    infoRow->addSpacing(12);
    infoRow->addWidget(undoBtn_);
    infoRow->addWidget(reUndoBtn_);

    // Only the horizontal scroller is shown. The height adds the scroller's thickness so the
    // scroller does not cover the lane or the space below it.
    bottomClipView_ = new CustomScrollView(this);
    bottomClipView_->setFrameShape(QFrame::NoFrame);
    bottomClipView_->setWidgetResizable(false);
    bottomClipView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    bottomClipView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    bottomClipView_->setFixedHeight(bottomViewHeight + CustomScroller::thickness);
    bottomView_ = new QWidget;
    bottomView_->setAutoFillBackground(true);
    {
        QPalette p = bottomView_->palette();
        p.setColor(QPalette::Window, Qt::white);
        bottomView_->setPalette(p);
    }
    bottomRulerView_ = new MusicRulerView(bottomView_);
    mainWaveView_ = new MusicWaveView(bottomView_);
    bottomControl_ = HeaderControlView::initNib(bottomView_);
    bottomClipView_->setWidget(bottomView_);
    paintViewport(bottomClipView_, Qt::white);

    // The stacking is toolbar, track area (takes all extra height), clip bar, then bottom lane.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(toolbar);
    column->addWidget(splitView_, 1);
    column->addWidget(infoBar);
    column->addWidget(bottomClipView_);

    // --- The rating banner, hidden until its delay has passed. It hangs from the toolbar in a row
    // of its own, so the ruler's labels and the lanes move down under it instead of hiding.
    rateBar_ = new StyledView(this);
    rateBar_->setBackgroundColor(dark1());
    rateBar_->setFixedHeight(34);
    rateView_ = new BannerView(rateBar_);
    rateView_->setFixedSize(380, 34);
    rateLab_ = fieldLabel(rateView_, 13, Qt::white);
    rateBtn_ = new QPushButton(rateView_);
    rateBtn_->setFocusPolicy(Qt::NoFocus);
    rateBtn_->setFont(pingfangSC_Medium(12));
    rateBtn_->setStyleSheet("QPushButton { background: white; color: #FC2C5C; border: none; border-radius: 4px; "
                            "padding: 2px 10px; }");
    rateCloseBtn_ = new QPushButton(QString::fromUtf8("×"), rateView_);
    rateCloseBtn_->setFocusPolicy(Qt::NoFocus);
    rateCloseBtn_->setFlat(true);
    rateCloseBtn_->setFixedSize(22, 22);
    rateCloseBtn_->setStyleSheet("QPushButton { color: white; border: none; font-size: 16px; }");
    auto* rateRow = new QHBoxLayout(rateView_);
    rateRow->setContentsMargins(14, 0, 6, 0);
    rateRow->addWidget(rateLab_);
    rateRow->addStretch();
    rateRow->addWidget(rateBtn_);
    rateRow->addWidget(rateCloseBtn_);
    auto* rateBarRow = new QHBoxLayout(rateBar_);
    rateBarRow->setContentsMargins(0, 0, 0, 0);
    rateBarRow->addWidget(rateView_, 0, Qt::AlignHCenter);
    rateBar_->hide();
    // Inserted at index 1, directly under the toolbar, so it pushes the track area down when
    // shown.
    column->insertWidget(1, rateBar_);
    // The QPointer turns the delayed show into nothing if the controller is destroyed before the
    // delay ends.
    QPointer<MainController> self(this);
    GCDAfterMain(
        [self] {
            if (self) self->rateBar_->show();
        },
        rateBannerDelay());

    // --- Bubble, gestures, drops and scrolling
    volumeTipLabel_ = new TBPopLabel(this);
    volumeTipLabel_->hide();

    // Files dropped on the lanes go through the same import as the add button.
    connect(audioWavesView_, &DragView::dragComplete, this,
            [this](const std::vector<platform::URL>& urls) { importMusics(urls); });
    // The track list is a drop target too, but a drop there imports nothing.
    connect(topRulerView_, &MusicRulerView::clicked, this, [this](double x) { rulerDidClick(x); });
    // Both rulers seek the same way; the x is converted to seconds in rulerDidClick.
    connect(bottomRulerView_, &MusicRulerView::clicked, this, [this](double x) { rulerDidClick(x); });
    // Each connection captures its own handle, so controlDidPan can use that handle's position and
    // parent.
    for (auto* control : {topControl_, bottomControl_})
        connect(control, &HeaderControlView::controlDidPan, this,
                [this, control](QPointF point, GestureState state) { controlDidPan(control, point, state); });
    // The bottom lane edited the selected track. The track's top lane is redrawn, the timeline is
    // resized, and the new state is recorded for undo.
    connect(mainWaveView_, &MusicWaveView::updateTrack, this, [this] {
        updateTopTrack();
        updateLength();
        record();
    });

    connect(addBtn_, &QPushButton::clicked, this, [this] { addMusicClick(); });
    connect(exportBtn_, &QPushButton::clicked, this, [this] { exportClick(); });
    connect(accountBtn_, &QPushButton::clicked, this, [this] { accountClick(); });
    connect(playBtn_, &QPushButton::clicked, this, [this] { playClick(); });
    connect(singlePlayBtn_, &QPushButton::clicked, this, [this] { singlePlayClick(); });
    connect(muteBtn_, &QPushButton::clicked, this, [this] { muteClick(); });
    connect(splitBtn_, &QPushButton::clicked, this, [this] { splitClick(); });
    connect(deleteBtn_, &QPushButton::clicked, this, [this] { deleteClick(); });
    connect(undoBtn_, &QPushButton::clicked, this, [this] { undoClick(); });
    connect(reUndoBtn_, &QPushButton::clicked, this, [this] { reUndoClick(); });
    connect(seekPlayControlBtn_, &QPushButton::clicked, this, [this] { seekPlayControlClick(); });
    connect(rateBtn_, &QPushButton::clicked, this, [this] { rateClick(); });
    connect(rateCloseBtn_, &QPushButton::clicked, this, [this] { closeRateClick(); });
    // activated fires only for a user's choice, not for setCurrentIndex. selectFadeItem can
    // therefore show a clip's fades without running the fade commands again.
    connect(selectedMusicFadeInBtn_, &QComboBox::activated, this, [this](int) { selectedMusicFadeInClick(); });
    connect(selectedMusicFadeOutBtn_, &QComboBox::activated, this, [this](int) { selectedMusicFadeOutClick(); });
    connect(volumeSlider_, &CustomSlider::volumeChange, this,
            [this](double value, CustomSlider::Phase phase) { volumeChanged(value, phase); });

    // The track list and the lanes scroll together vertically; the top ruler and the playhead
    // handle stay at the top of the lanes' visible area.
    connect(trackTableView_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        // Setting the other scroller emits its own valueChanged. The flag stops that echo from
        // coming back here and setting this scroller again.
        if (syncingScroll_) return;
        syncingScroll_ = true;
        wavesClipView_->verticalScrollBar()->setValue(value);
        syncingScroll_ = false;
        // The ruler and the handle follow the new scroll offset.
        layoutLanesOverlay();
    });
    // The overlay is laid out on every change, including changes that came from syncing with the
    // list.
    connect(wavesClipView_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!syncingScroll_) {
            syncingScroll_ = true;
            trackTableView_->verticalScrollBar()->setValue(value);
            syncingScroll_ = false;
        }
        layoutLanesOverlay();
    });
    // Resizing either viewport resizes the content; the event filter does this.
    wavesClipView_->viewport()->installEventFilter(this);
    bottomClipView_->viewport()->installEventFilter(this);

    // The playback service reports (on the main thread) the frame the device plays every 0.02 s,
    // and once more as it stops, the frame after the last one played. The playhead follows at
    // once, and only while the service plays: a report when nothing plays (from a service that had
    // nothing to play) must not run the clock.
    Player::shared().updateTimeBlock = [self](double seconds) {
        // Reports while stopped are ignored, and the QPointer makes the callback do nothing once
        // the window is gone.
        if (self && Player::shared().isPlay()) self->setPlayStart(seconds);
    };
}

// Binds the window's key commands. Each one is active anywhere in the window, whatever child has
// focus.
void MainController::installShortcuts() {
    const auto bind = [this](const QKeySequence& keys, std::function<void()> action) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [action] { action(); });
    };
    bind(QKeySequence(Qt::CTRL | Qt::Key_N), [this] { addMusicClick(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_E), [this] { exportClick(); });
    bind(QKeySequence(Qt::Key_Space), [this] { playClick(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_Space), [this] { singlePlayClick(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_M), [this] { muteClick(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_T), [this] { splitClick(); });
    // Backspace and Delete both delete the selected clip.
    bind(QKeySequence(Qt::Key_Backspace), [this] { deleteClick(); });
    bind(QKeySequence(Qt::Key_Delete), [this] { deleteClick(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_Z), [this] { undoClick(); });
    bind(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), [this] { reUndoClick(); });
    // The track commands that the rows' menus show, on the selected track.
    bind(MusicTrackView::copyKeys(), [this] {
        if (auto* row = selectedTrackRow()) row->copyClick();
    });
    bind(MusicTrackView::deleteKeys(), [this] {
        if (auto* row = selectedTrackRow()) row->deleteClick();
    });
}

// Finds the row by shared_ptr identity, not by index. It returns null when nothing is selected or
// no row holds that track.
MusicTrackView* MainController::selectedTrackRow() const {
    if (!document_.selectedTrack) return nullptr;
    for (auto* row : rows_)
        if (row->model() == document_.selectedTrack) return row;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Commands

void MainController::addMusicClick() {
    // The panel completes later, so the window is reached through a QPointer. A cancel or an empty
    // choice changes nothing.
    QPointer<MainController> self(this);
    openPanelHook()(window(), [self](std::vector<platform::URL> urls) {
        if (!self || urls.empty()) return;
        QStringList names;
        for (const auto& url : urls) names << qs(url.path());
        std::printf("选取的文件 (%s)\n", names.join(", ").toStdString().c_str());
        self->importMusics(urls);
    });
}

// The check is made on the URLs before importing. The document imports either way, but the views
// are rebuilt only when some URL is audiovisual content.
void MainController::importMusics(const std::vector<platform::URL>& urls) {
    // Nothing happens unless some file is audiovisual content; files the store cannot copy or
    // open are skipped there.
    const bool anyKept = !audiovisualContentURLs(urls).empty();
    document_.importMusics(urls);
    if (!anyKept) return;
    // A rebuild after import ends any pending resumption of playback.
    continuePlay_ = false;
    updateMusics();
}

// Starts a login only when no user info comes back; an account that is already signed in gets no
// further action.
void MainController::accountClick() {
    DMGChecker::shared().fetchUserinfo(
        [](const std::optional<DMGUserinfo>& user) {
            if (!user) DMGChecker::shared().startLogin();
        },
        false);
}

// continuePlay_ is cleared even when the document returns no export controller and no sheet opens.
void MainController::exportClick() {
    auto controller = document_.exportMusics();
    continuePlay_ = false;
    if (!controller) return;
    auto* sheet = ExportSheet::initFromStory(controller, this);
    exportSheet_ = sheet;
    sheet->open();
}

// The document decides whether to start or stop. If the player is not playing afterwards, whether
// it was stopped or had nothing to play, the resumption flag is cleared.
void MainController::playClick() {
    document_.playAll();
    if (!Player::shared().isPlay()) continuePlay_ = false;
}

void MainController::singlePlayClick() {
    document_.playSelectedTrack();
    if (!Player::shared().isPlay()) continuePlay_ = false;
}

// canOperate() is read before the document acts, so the refresh follows the state at the click.
// When it is false the document is still called, but no view is refreshed.
void MainController::muteClick() {
    const bool can = canOperate();
    document_.muteMusic();
    if (!can) return;
    setSwitched(muteBtn_, Player::shared().selectMusic()->isMute);
    updateTopTrack();
    updateBottomTrack();
}

// Splits the selected track at the playhead's time. With no selected track the document is still
// called, but no view is refreshed.
void MainController::splitClick() {
    const bool hasTrack = document_.selectedTrack != nullptr;
    document_.split(playStart_);
    if (!hasTrack) return;
    continuePlay_ = false;
    updateTopTrack();
    updateBottomTrack();
    // The clip selection moved while the track was being cut: the length is read once it is whole.
    updateLength();
}

void MainController::deleteClick() {
    const bool can = canOperate();
    document_.deleteMusic();
    if (!can) return;
    updateTopTrack();
    updateBottomTrack();
    updateLength();
}

// hasChange tells whether undo altered anything. Undo can add or remove tracks, so the whole track
// area is rebuilt.
void MainController::undoClick() {
    document_.undo();
    if (RecordSequence::shared().hasChange) updateMusics();
}

void MainController::reUndoClick() {
    document_.redo();
    if (RecordSequence::shared().hasChange) updateMusics();
}

// Picking "3.0s" sends a 3-second fade. When no clip can be operated on, the picker falls back to
// "0.0s" so it does not show a fade that was not applied.
void MainController::selectedMusicFadeInClick() {
    const bool can = canOperate();
    document_.setFadeIn(double(selectedMusicFadeInBtn_->currentIndex()));
    if (can) {
        updateTopTrack();
        updateBottomTrack();
    } else {
        selectedMusicFadeInBtn_->setCurrentIndex(0);
    }
}

void MainController::selectedMusicFadeOutClick() {
    const bool can = canOperate();
    document_.setFadeOut(double(selectedMusicFadeOutBtn_->currentIndex()));
    if (can) {
        updateTopTrack();
        updateBottomTrack();
    } else {
        selectedMusicFadeOutBtn_->setCurrentIndex(0);
    }
}

// Example: slider value −0.4 gives gain 0.6. The bubble follows the knob while it is pressed or
// dragged, with the knob's position mapped from the slider's parent into this widget.
void MainController::volumeChanged(double value, CustomSlider::Phase phase) {
    const float gain = float(value) + 1.0f;
    if (phase == CustomSlider::Phase::down || phase == CustomSlider::Phase::dragged)
        showVolumeTip(volumeSlider_->parentWidget()->mapTo(this, volumeSlider_->tickPosition()), gain);
    std::printf("slider value: %f\n", value);
    if (phase == CustomSlider::Phase::up) {
        volumeTipLabel_->hide();
        // The master volume takes effect when the knob is released.
        document_.setMainVolume(gain);
    }
}

// Scrolls the lanes over 250 ms so the playhead handle sits 200 px from the left edge. With the
// handle at x = 1500 and a range of 0–3000, the target is 1300; near the ends the target is
// clamped to the scroller's range.
void MainController::seekPlayControlClick() {
    homeEvent("Action_Follow_Control");
    auto* bar = wavesClipView_->horizontalScrollBar();
    auto* animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(250);
    animation->setStartValue(bar->value());
    animation->setEndValue(std::clamp(topControl_->x() - 200, bar->minimum(), bar->maximum()));
    // DeleteWhenStopped frees each animation when it ends, so repeated clicks leave none behind.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void MainController::rateClick() {
    homeEvent("Go_Feedback");
    FeedbackVC::initFromStory(window())->open();
    // Once feedback is opened the banner is hidden; nothing here schedules it again.
    rateBar_->hide();
}

void MainController::closeRateClick() { rateBar_->hide(); }

// ---------------------------------------------------------------------------------------------
// Timeline

void MainController::calculateMaxDuration() {
    double longest = 0;
    for (const auto& track : document_.tracks)
        if (track) longest = std::max(longest, track->duration());
    if (!std::isfinite(longest)) longest = 0;
    allTrackTimeTf_->setText("/ " + qs(ToolManager::timeStringWith(longest)));
    maxDuration_ = std::max(longest + 100.0, 650.0);
}

// Widths are the timeline's pixel width or the viewport's width, whichever is larger. Lanes get at
// least 200 px, so 3 tracks × 56 = 168 still gives 200, and they also fill the viewport under the
// ruler.
void MainController::updateTracksContentSize() {
    const int w = int(timeline::xForSeconds(maxDuration_));
    const int bottomTrackWidth = std::max(bottomClipView_->viewport()->width(), w);
    const int wavesWidth = std::max(wavesClipView_->viewport()->width(), w);
    const int tracksHeight = std::max(200, rowHeight * int(document_.tracks.size()));
    // The lanes fill the visible area below the ruler, so the editor area stays white to the bottom.
    const int wavesHeight = std::max(wavesClipView_->viewport()->height() - rulerHeight, tracksHeight);

    wavesView_->setGeometry(0, rulerHeight, wavesWidth, wavesHeight);
    for (size_t i = 0; i < lanes_.size(); ++i)
        lanes_[i]->setGeometry(0, int(i) * rowHeight + 8, wavesWidth, laneHeight);
    wavesContainView_->resize(wavesWidth, rulerHeight + wavesHeight);
    topRulerView_->resize(wavesWidth, rulerHeight);
    // The alignment line spans the whole container, so it crosses every lane and the ruler.
    alignLine_->resize(1, wavesContainView_->height());

    // The list is as tall as the lanes plus the lanes' horizontal scroller, so both scroll alike.
    trackListContent_->resize(trackTableView_->viewport()->width(), wavesHeight + CustomScroller::thickness);
    for (auto* row : rows_) row->resize(trackListContent_->width(), rowHeight);

    bottomView_->resize(bottomTrackWidth, bottomViewHeight);
    bottomRulerView_->setGeometry(0, 0, bottomTrackWidth, rulerHeight);
    mainWaveView_->setGeometry(0, rulerHeight + 8, bottomTrackWidth, laneHeight);
    // The bottom handle keeps its x, which is set by setPlayStart, and runs from 25 px down to the
    // bottom of the lane area.
    bottomControl_->setGeometry(bottomControl_->x(), 25, handleWidth, bottomViewHeight - 25);
    layoutLanesOverlay();
}

// Keeps the top ruler and the playhead handle at the top of the visible lanes. The handle starts 7
// px above the ruler's bottom edge and is 25 px shorter than the scroll area, and never negative.
// The raise order keeps the ruler, the line and the handles above the lanes.
void MainController::layoutLanesOverlay() {
    const int top = wavesClipView_->verticalScrollBar()->value();
    topRulerView_->move(0, top);
    topControl_->setGeometry(topControl_->x(), top + rulerHeight - 7, handleWidth,
                             std::max(0, wavesClipView_->height() - 25));
    topRulerView_->raise();
    alignLine_->raise();
    topControl_->raise();
    bottomControl_->raise();
}

// Recomputes the duration first, because the content sizes are derived from maxDuration_.
void MainController::updateLength() {
    calculateMaxDuration();
    updateTracksContentSize();
}

// The length is updated first so that new lanes and rows are created at the new widths.
void MainController::updateMusics() {
    updateLength();
    reloadWaves();
    reloadTrackList();
    updateBottomTrack();
}

// Lanes are rebuilt only when the track count changes. Otherwise each existing lane is given the
// track at its index.
void MainController::reloadWaves() {
    const auto& tracks = document_.tracks;
    if (lanes_.size() != tracks.size()) {
        // A lane may be the sender of the signal that led here: let the event loop delete it.
        for (auto* lane : lanes_) {
            // Hidden now so the old lane disappears at once, even though deletion waits for the
            // event loop.
            lane->hide();
            lane->deleteLater();
        }
        lanes_.clear();
        for (size_t i = 0; i < tracks.size(); ++i) {
            auto* lane = new MusicWaveView(wavesView_);
            // wavesView_'s width was just set by updateLength, so a new lane spans the whole
            // timeline.
            lane->setGeometry(0, int(i) * rowHeight + 8, wavesView_->width(), laneHeight);
            lane->setModel(tracks[i]);
            // A lane's edit resizes the timeline and records an undo step. The lane already shows
            // its own change, so only the bottom lane's own edits call updateTopTrack.
            connect(lane, &MusicWaveView::updateTrack, this, [this] {
                updateLength();
                record();
            });
            // Shows or hides the alignment guide at the column for x, and keeps it and the handle
            // above the lanes.
            connect(lane, &MusicWaveView::alignBlock, this, [this](bool show, double x) {
                alignLine_->setVisible(show);
                alignLine_->move(timeline::lineColumnAtX(x), 0);
                alignLine_->raise();
                topControl_->raise();
            });
            lane->show();
            lanes_.push_back(lane);
        }
    } else {
        for (size_t i = 0; i < tracks.size(); ++i) lanes_[i]->setModel(tracks[i]);
    }
}

// Rows are rebound in track order. Row i always shows tracks[i] at y = i × rowHeight.
void MainController::reloadTrackList() {
    const auto& tracks = document_.tracks;
    // Rows are reused in order; extra rows go when the event loop is free again, since the row
    // that asked for a delete may still be on the stack.
    while (rows_.size() > tracks.size()) {
        rows_.back()->hide();
        rows_.back()->deleteLater();
        rows_.pop_back();
    }
    for (size_t i = 0; i < tracks.size(); ++i) {
        // Only a missing row is created: once i reaches the row count a new row is appended, so
        // the loop never indexes past the end.
        if (i == rows_.size()) rows_.push_back(makeRow(tracks[i]));
        auto* row = rows_[i];
        row->setGeometry(0, int(i) * rowHeight, trackListContent_->width(), rowHeight);
        row->setModel(tracks[i]);
        row->show();
    }
    // A stored selection beyond the new track count is dropped.
    if (selectedRow_ >= int(tracks.size())) selectedRow_ = -1;
}

// Each row's signals are connected to document operations. The row is captured by pointer and its
// current model is read when a signal arrives, so a rebound row acts on its new track.
MusicTrackView* MainController::makeRow(const std::shared_ptr<TrackModel>& track) {
    auto* row = MusicTrackView::initNib(trackListContent_);
    row->setModel(track);
    connect(row, &MusicTrackView::deleteBlock, this, [this, row] {
        document_.deleteTrack(row->model());
        updateMusics();
    });
    connect(row, &MusicTrackView::copyBlock, this, [this](std::shared_ptr<TrackModel> copy) {
        // The list is rebuilt only when the document accepts the copy.
        if (document_.appendCopy(std::move(copy))) updateMusics();
    });
    connect(row, &MusicTrackView::onlyPlayBlock, this, [this, row] { document_.toggleOnlyPlay(row->model()); });
    // The knob's point is mapped from the row into this widget so the shared volume bubble appears
    // beside the knob.
    connect(row, &MusicTrackView::sliderDraggingBlock, this, [this, row](QPointF point, float gain) {
        std::printf("point = (%.2f, %.2f)\n", point.x(), point.y());
        showVolumeTip(row->mapTo(this, point), gain);
    });
    connect(row, &MusicTrackView::sliderDragEndBlock, this, [this] {
        volumeTipLabel_->hide();
        homeEvent("Action_Track_Volume");
    });
    return row;
}

// Redraws the selected track's lane. It does nothing when nothing is selected, when the track is
// not in the list, or when the lanes have not caught up with the track count.
void MainController::updateTopTrack() {
    const auto& selected = document_.selectedTrack;
    if (!selected) return;
    const auto at = std::find(document_.tracks.begin(), document_.tracks.end(), selected);
    if (at == document_.tracks.end()) return;
    const size_t index = size_t(at - document_.tracks.begin());
    if (index < lanes_.size()) lanes_[index]->setModel(selected);
}

// Rebinds the bottom lane and the name to the selected track, with a placeholder name when there
// is none. Any play mode other than play-all ends a pending resumption.
void MainController::updateBottomTrack() {
    const auto& selected = document_.selectedTrack;
    mainWaveView_->setModel(selected);
    selectedMusicLab_->setFullText(selected ? qs(selected->name) : localizedText("选中的音乐"));
    if (!document_.isPlayAll) continuePlay_ = false;
    markSelectedRow();
    // The bar and the clip commands work on one clip of the selected track. A clip of another
    // track (or of a track that is gone) is let go, which redraws the bar and the lanes; else the
    // bar would name one track beside another's clip that no command can reach.
    auto& player = Player::shared();
    // Releasing the clip goes through the player, whose selection notification then redraws the
    // clip bar.
    if (player.selectMusic() && !canOperate()) player.setSelectMusic(nullptr);
}

QWidget* MainController::selectionMark() const { return selectionMark_; }

// Places the 3 px bar beside the selected track's row, and hides it when the selection is empty or
// not among the tracks.
void MainController::markSelectedRow() {
    const auto& tracks = document_.tracks;
    const auto at = std::find(tracks.begin(), tracks.end(), document_.selectedTrack);
    if (!document_.selectedTrack || at == tracks.end()) {
        selectionMark_->hide();
        return;
    }
    selectionMark_->setGeometry(0, int(at - tracks.begin()) * rowHeight, 3, rowHeight);
    selectionMark_->show();
    selectionMark_->raise();
}

// An index outside the track list clears the selection. Choosing another track while a single
// track is playing stops that playback first.
void MainController::tableViewSelectionDidChange(int row) {
    const auto& tracks = document_.tracks;
    auto& player = Player::shared();
    if (row >= 0 && row < int(tracks.size())) {
        const auto track = tracks[size_t(row)];
        // Another track while the selected track played alone ends that playback.
        if (track != document_.selectedTrack && player.isPlay() && !document_.isPlayAll) player.stop();
        selectedRow_ = row;
        document_.selectedTrack = track;
    } else {
        selectedRow_ = -1;
        document_.selectedTrack = nullptr;
    }
    updateBottomTrack();
}

void MainController::selectedMusicDidChange() { updateSelectMusic(); }

// Selects the track that holds the player's selected clip, taking the first match in track order.
// It then fills the clip bar from that clip, or with zeros when no reachable clip is selected.
void MainController::updateSelectMusic() {
    auto& player = Player::shared();
    if (const auto selected = player.selectMusic()) {
        for (const auto& track : document_.tracks) {
            if (!track || !track->holds(selected)) continue;
            if (track != document_.selectedTrack && player.isPlay() && !document_.isPlayAll) player.stop();
            document_.selectedTrack = track;
            updateBottomTrack();
            break;
        }
    }
    // Only a clip the commands can reach is shown: one the selected track holds.
    const auto music = canOperate() ? player.selectMusic() : nullptr;
    if (music) {
        selectedMusicStart_->setText(qs(ToolManager::timeStringWith(music->startTime)));
        selectedMusicEnd_->setText(qs(ToolManager::timeStringWith(music->startTime + music->duration())));
        selectedMusicDuration_->setText(qs(ToolManager::timeStringWith(music->duration())));
        selectFadeItem(selectedMusicFadeInBtn_, music->fadeInTime);
        selectFadeItem(selectedMusicFadeOutBtn_, music->fadeOutTime);
        setSwitched(muteBtn_, music->isMute);
    } else {
        const QString zero = qs(ToolManager::timeStringWith(0));
        selectedMusicStart_->setText(zero);
        selectedMusicEnd_->setText(zero);
        selectedMusicDuration_->setText(zero);
        selectFadeItem(selectedMusicFadeInBtn_, 0);
        selectFadeItem(selectedMusicFadeOutBtn_, 0);
        setSwitched(muteBtn_, false);
    }
    // Refreshes the total-time label, since the clip change may have come from an edit of a
    // track's length.
    calculateMaxDuration();
}

// Truncates to whole seconds and selects the matching item: 2.7 s shows "2.0s". A fade over 10 s
// has no item, so the picker keeps its current choice. A non-finite value counts as 0.
void MainController::selectFadeItem(QComboBox* popUp, double seconds) {
    const long whole = std::isfinite(seconds) ? long(seconds) : 0;
    const int index = popUp->findText(QString("%1.0s").arg(whole));
    if (index >= 0) popUp->setCurrentIndex(index);
}

// Only the button for the active mode shows stop: play-all uses the large button and single-track
// play uses the small one.
void MainController::playStateDidChange() {
    const auto& player = Player::shared();
    const bool playing = player.isPlay();
    setButtonImage(playBtn_, playing && document_.isPlayAll ? "ic_stop" : "ic_play");
    setButtonImage(singlePlayBtn_, playing && !document_.isPlayAll ? "ic_stop" : "ic_play");
}

// Negative or non-finite times become 0. Both handles get the same x, so the top and bottom lanes
// always show the same playhead.
void MainController::setPlayStart(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    playStart_ = seconds;
    const int x = timeline::handleLeftForSeconds(seconds);
    topControl_->move(x, topControl_->y());
    bottomControl_->move(x, bottomControl_->y());
    mainControlTf_->setText(qs(ToolManager::timeStringWith(seconds)));
    document_.setPlayStart(seconds);
}

// Seeking stops playback, moves the playhead, and starts playback again only if it was playing
// when the click arrived.
void MainController::rulerDidClick(double x) {
    auto& player = Player::shared();
    // Whether to resume is decided by this gesture alone: a flag left over from an earlier one
    // must not start a stopped editor.
    continuePlay_ = player.isPlay();
    if (continuePlay_) player.stop();
    setPlayStart(timeline::secondsAtX(x));
    if (continuePlay_) player.play();
}

// Moves the playhead with a dragged handle. Playback is paused on any phase that finds it running,
// and restarted at the end or on cancel if it was running.
void MainController::controlDidPan(HeaderControlView* control, QPointF pointInHandle, GestureState state) {
    if (control != topControl_ && control != bottomControl_) return;
    auto& player = Player::shared();
    control->setIsDragging(true);
    if (state == GestureState::began) continuePlay_ = player.isPlay();
    if (player.isPlay()) {
        continuePlay_ = true;
        player.stop();
    }
    const QWidget* superview = control->parentWidget();
    // Converts the pointer to the handle's left edge in its parent. With the handle at x = 100, 20
    // px wide and the pointer at 15, the left edge is 100 + 15 − 10 = 105, which is then kept
    // within the parent's width.
    double x = pointInHandle.x() + control->x() - control->width() / 2.0;
    x = std::clamp(x, 0.0, double(std::max(0, superview->width() - control->width())));
    setPlayStart(timeline::secondsAtHandleLeft(x));
    if (state == GestureState::ended || state == GestureState::cancelled) {
        control->setIsDragging(false);
        if (continuePlay_) player.play();
    }
}

// ---------------------------------------------------------------------------------------------
// Events

bool MainController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == trackListContent_ && event->type() == QEvent::MouseButtonPress) {
        // A press on a row's background (or below the rows) selects that row (or none).
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            // Rows are 56 px, so a press at y = 130 selects row 2. A press below the last track
            // clears the selection, and the press is consumed.
            const int row = int(mouse->position().y()) / rowHeight;
            tableViewSelectionDidChange(row < int(document_.tracks.size()) ? row : -1);
            return true;
        }
    }
    // Either viewport's resize changes the space the lanes must fill.
    if (event->type() == QEvent::Resize && wavesClipView_ && bottomClipView_ &&
        (watched == wavesClipView_->viewport() || watched == bottomClipView_->viewport()))
        updateTracksContentSize();
    return QWidget::eventFilter(watched, event);
}

// The window's own resize can change the viewports' widths, so the content is sized again.
void MainController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateTracksContentSize();
}

// Shows the gain in the shared bubble and keeps it above every other child.
void MainController::showVolumeTip(QPointF pointInRoot, float gain) {
    volumeTipLabel_->showAtPoint(pointInRoot, qs(ToolManager::volumeStringWith(gain)));
    volumeTipLabel_->raise();
}

// Pushes the current track list to the shared undo history as one step.
void MainController::record() { RecordSequence::shared().record(document_.tracks); }

}  // namespace tamberlo
