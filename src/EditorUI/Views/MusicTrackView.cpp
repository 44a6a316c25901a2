/*
 * Shows one track as a fixed-height row: the elided name on top, and below it the mute, only-play
 * and delete buttons, a volume icon and a slider. The slider runs from -1 to 1 and is offset by
 * one from the model's volume, so volume 1.0 sits at the centre. Clicks and the context menu
 * change the shared TrackModel or emit signals for the window to act on. Changes to the player are
 * debounced by a single-shot timer that every edit restarts. The view also listens for the
 * only-play notification to redraw its switch, and removes that observer in its destructor.
 */
#include "EditorUI/Views/MusicTrackView.h"
#include "EditorUI/Window/WindowImages.h"

#include "Widgets/ConfirmAlert.h"

#include "Services/Analytics/TrackManager.h"
#include "TamberloMac/Document/EditorDocument.h"
#include "TamberloMac/Interface/NotifyManager.h"
#include "TamberloMac/Playback/Player.h"
#include "TamberloMac/Shell/Localized.h"
#include "Widgets/ColorHelper.h"
#include "Widgets/ElidedLabel.h"
#include "Widgets/ViewHelper.h"
#include "platform/foundation/NotificationCenter.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace tamberlo {

namespace {


// NoFocus keeps a click on the button from taking keyboard focus from other widgets.
QPushButton* makeButton(QWidget* parent, const char* image, const char* toolTip) {
    auto* button = new QPushButton(parent);
    button->setIcon(windowImage(image));
    button->setIconSize(QSize(16, 16));
    button->setFocusPolicy(Qt::NoFocus);
    button->setFlat(true);
    button->setToolTip(localizedText(toolTip));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

MusicTrackView::MusicTrackView(QWidget* parent) : QWidget(parent) {
    setFixedHeight(rowHeight);
    setMinimumWidth(200);

    nameLab_ = new ElidedLabel(this);
    nameLab_->setFont(pingfangSC(13));
    QPalette palette = nameLab_->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    nameLab_->setPalette(palette);

    muteBtn_ = makeButton(this, "ic_mute", "静音");
    onlyPlayBtn_ = makeButton(this, "ic_only_play", "只听");
    deleteBtn_ = makeButton(this, "ic_delete", "删除");
    // All three start switched off; setModel later sets mute and only-play from the model.
    setSwitched(muteBtn_, false, 3);
    setSwitched(onlyPlayBtn_, false, 3);
    setSwitched(deleteBtn_, false, 3);

    volumeImgV_ = new QLabel(this);
    volumeImgV_->setPixmap(windowImage("ic_volume").pixmap(16, 16));
    volumeImgV_->setToolTip(localizedText("音量"));

    slider_ = new CustomSlider(this);
    // setModel writes volume − 1 and volumeChange adds 1 back: a model volume of 1.5 shows as 0.5.
    slider_->setRange(-1.0, 1.0);

    menu_ = new QMenu(QString(), this);
    copyAction_ = menu_->addAction(localizedText("复制音轨"));
    copyAction_->setShortcut(copyKeys());
    deleteAction_ = menu_->addAction(localizedText("删除音轨"));
    deleteAction_->setShortcut(deleteKeys());
    // The keys are shown in the menu. Qt never fires the shortcut of an action that lives only in a
    // context menu, so the open menu hands its keys to the action itself (the window binds the
    // same keys to the selected track's row while no menu is open).
    copyAction_->setShortcutVisibleInContextMenu(true);
    deleteAction_->setShortcutVisibleInContextMenu(true);
    // The filter is what makes the menu's keys work; see eventFilter.
    menu_->installEventFilter(this);

    updateTimer_ = new QTimer(this);
    updateTimer_->setSingleShot(true);
    // Each updateSettings() restarts the timer, so a burst of edits leads to a single player
    // update 300 ms after the last one.
    updateTimer_->setInterval(300);

    connect(muteBtn_, &QPushButton::clicked, this, [this] { muteClick(); });
    connect(onlyPlayBtn_, &QPushButton::clicked, this, [this] { onlyPlayClick(); });
    connect(deleteBtn_, &QPushButton::clicked, this, [this] { deleteClick(); });
    connect(slider_, &CustomSlider::volumeChange, this,
            [this](double value, CustomSlider::Phase phase) { volumeChange(value, phase); });
    connect(copyAction_, &QAction::triggered, this, [this] { copyClick(); });
    connect(deleteAction_, &QAction::triggered, this, [this] { deleteClick(); });
    connect(updateTimer_, &QTimer::timeout, this, [this] { updatePlayer(); });

    // The token is kept so the destructor can remove the observer; the callback captures this.
    onlyPlayObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        NotifyManager::OnlyPlayTrackDidChange(), [this](const platform::Notification&) { onlyPlayTrackDidChange(); });

    muteBtn_->setGeometry(12, 30, 20, 20);
    onlyPlayBtn_->setGeometry(38, 30, 20, 20);
    deleteBtn_->setGeometry(64, 30, 20, 20);
    volumeImgV_->setGeometry(94, 32, 16, 16);
    resize(220, rowHeight);
    // Lays out the width-dependent parts once before any resize event arrives.
    layoutRow();
}

// The 56 px row: the name on top, the switches and the volume slider below; the name and the
// slider take the width.
void MusicTrackView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutRow();
}

void MusicTrackView::layoutRow() {
    nameLab_->setGeometry(12, 6, std::max(0, width() - 24), 20);
    // The slider starts after the volume icon and keeps a 12 px right margin, with at least 40 px:
    // at width 220 it is 94 px wide.
    slider_->setGeometry(114, 30, std::max(40, width() - 114 - 12), 20);
}

MusicTrackView::~MusicTrackView() { platform::NotificationCenter::defaultCenter().removeObserver(onlyPlayObserver_); }

MusicTrackView* MusicTrackView::initNib(QWidget* parent) { return new MusicTrackView(parent); }

QKeySequence MusicTrackView::copyKeys() { return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C); }

QKeySequence MusicTrackView::deleteKeys() { return QKeySequence(Qt::CTRL | Qt::Key_Backspace); }

bool MusicTrackView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == menu_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The keypad flag is dropped so that keys pressed on the keypad still compare equal to the
        // actions' shortcuts.
        const QKeySequence pressed(QKeyCombination(key->modifiers() & ~Qt::KeypadModifier, Qt::Key(key->key())));
        for (QAction* action : {copyAction_, deleteAction_}) {
            if (pressed != action->shortcut()) continue;
            // The menu closes first, as it does when the item is clicked.
            menu_->hide();
            action->trigger();
            // Returning true consumes the key, so the menu does not also handle it.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MusicTrackView::setModel(std::shared_ptr<TrackModel> track) {
    model_ = std::move(track);
    // With a null model the name is cleared and the slider is centred, as for volume 1.0.
    nameLab_->setFullText(model_ ? QString::fromStdString(model_->name) : QString());
    refreshButtons();
    slider_->setValue(model_ ? model_->volume - 1.0 : 0.0);
}

void MusicTrackView::refreshButtons() {
    setSwitched(muteBtn_, model_ && model_->isMute, 3);
    setSwitched(onlyPlayBtn_, model_ && model_->isOnlyPlay, 3);
}

void MusicTrackView::muteClick() {
    // The tap is tracked even when no model is set.
    TrackManager::TrackPage("VC_Home", "Action_Track_Mute");
    if (!model_) return;
    model_->isMute = !model_->isMute;
    setSwitched(muteBtn_, model_->isMute, 3);
    updateSettings();
}

void MusicTrackView::onlyPlayClick() {
    // The signal is emitted before the notification. With direct connections the window's handlers
    // finish first, so every row that rereads isOnlyPlay on the notification sees their result.
    emit onlyPlayBlock();
    NotifyManager::post(NotifyManager::OnlyPlayTrackDidChange());
    updateSettings();
}

void MusicTrackView::onlyPlayTrackDidChange() { setSwitched(onlyPlayBtn_, model_ && model_->isOnlyPlay, 3); }

void MusicTrackView::volumeChange(double value, CustomSlider::Phase phase) {
    slider_->setValue(value);
    const float gain = float(value) + 1.0f;
    // Down and dragged only report the live gain to the window. Only up stores it in the model and
    // schedules a player update; for example, a release at −0.4 stores 0.6.
    if (phase == CustomSlider::Phase::down || phase == CustomSlider::Phase::dragged)
        emit sliderDraggingBlock(slider_->tickPosition(), gain);
    std::printf("slider value: %f\n", value);
    if (phase == CustomSlider::Phase::up) {
        if (model_) model_->volume = gain;
        updateSettings();
        emit sliderDragEndBlock();
    }
}

void MusicTrackView::updateSettings() { updateTimer_->start(); }

void MusicTrackView::updatePlayer() { Player::shared().updatePlayer(); }

void MusicTrackView::copyClick() {
    Player::shared().stop();
    // The copy writes work files: make it only when the window takes it.
    if (!model_ || !isSignalConnected(QMetaMethod::fromSignal(&MusicTrackView::copyBlock))) return;
    // An empty result from copyOfTrack emits nothing.
    if (auto copy = EditorDocument::copyOfTrack(model_)) emit copyBlock(std::move(copy));
}

void MusicTrackView::deleteClick() {
    // While deleteAlert_ still refers to an alert, further clicks or menu deletes do not open a
    // second one.
    if (deleteAlert_) return;
    deleteAlert_ = openConfirmAlert(window(), QMessageBox::Information, localizedText("确认删除音轨？"),
                                    localizedText("确定"), localizedText("取消"), this, [this] {
                                        // Playback stops before the window is asked to delete the
                                        // track.
                                        Player::shared().stop();
                                        emit deleteBlock();
                                    });
}

// popup() does not block, and the menu's keys reach it through eventFilter.
void MusicTrackView::contextMenuEvent(QContextMenuEvent* event) { menu_->popup(event->globalPos()); }

void MusicTrackView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), dark2());
    // A 1 px line along the bottom edge separates this row from the next.
    painter.fillRect(QRect(0, height() - 1, width(), 1), dark1());
}

}  // namespace tamberlo
