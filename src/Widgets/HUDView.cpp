/*
 * Shows the HUD's current message as an overlay that covers a host window. install makes follow
 * the HUD's listener, so each change of message removes the overlay on screen and, when there is a
 * message, builds a new one on the window the host provider gives, or on defaultHost. The overlay
 * follows its host's resizes through an event filter. For a progress message an 80 ms timer turns
 * a spinner. The paint draws a rounded panel with an icon for the message's kind and the status on
 * one line, elided in the middle.
 */
#include "Widgets/HUDView.h"

#include "Widgets/ColorHelper.h"
#include "Widgets/ViewHelper.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimerEvent>
#include <QtMath>

namespace tamberlo {

namespace {

// The overlay on screen and how to find its window; the QPointer becomes null once the view is
// deleted, its host's deletion included.
struct Overlay {
    QPointer<HUDView> view;
    HUDView::HostProvider host;
    bool installed = false;
};

Overlay& overlay() {
    static Overlay o;
    return o;
}

constexpr double panelRadius = 10.0;
constexpr double iconSize = 36.0;
// The least room between the panel and the window's sides.
constexpr double panelMargin = 20.0;

// hide takes the view off screen at once, while deleteLater leaves its deletion to the event loop.
void removeCurrent() {
    if (auto* view = overlay().view.data()) {
        view->hide();
        view->deleteLater();
    }
    overlay().view = nullptr;
}

// An empty message only clears the overlay; with no host window the message is not shown at all.
void follow(const std::optional<HUD::Message>& message) {
    removeCurrent();
    if (!message) return;
    QWidget* host = overlay().host ? overlay().host() : HUDView::defaultHost();
    if (!host) return;
    auto* view = new HUDView(*message, host);
    view->show();
    view->raise();
    overlay().view = view;
}

}  // namespace

// Replaces any earlier host provider and listener; only one overlay exists at a time.
void HUDView::install(HostProvider host) {
    overlay().host = std::move(host);
    overlay().installed = true;
    HUD::setListener(follow);
    // A message already on screen when the view is installed is drawn at once.
    if (auto message = HUD::current()) follow(message);
}

void HUDView::uninstall() {
    HUD::setListener({});
    overlay().installed = false;
    overlay().host = {};
    removeCurrent();
}

HUDView* HUDView::current() { return overlay().view.data(); }

// Prefers the modal dialog's window, then the active window, then the last visible window in Qt's
// top-level list. HUD views, tooltips and popups are never chosen.
QWidget* HUDView::defaultHost() {
    if (auto* modal = QApplication::activeModalWidget()) return modal->window();
    if (auto* active = QApplication::activeWindow()) return active;
    const auto windows = QApplication::topLevelWidgets();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        QWidget* w = *it;
        if (w->isVisible() && w->isWindow() && !qobject_cast<HUDView*>(w) && w->windowType() != Qt::ToolTip &&
            w->windowType() != Qt::Popup)
            return w;
    }
    return nullptr;
}

// At 80 ms a step, the spinner's 12 spokes make a full turn every 0.96 s.
HUDView::HUDView(const HUD::Message& message, QWidget* host) : QWidget(host), message_(message) {
    setGeometry(host->rect());
    setFont(pingfangSC(14));
    host->installEventFilter(this);
    if (message_.kind == HUD::Kind::progress) spinnerTimer_ = startTimer(80);
}

HUDView::~HUDView() {
    if (parentWidget()) parentWidget()->removeEventFilter(this);
}

// The width is the text plus 48, at least 120, and at most the window less 20 on each side. Text
// 200 px wide in a 300 px window gives a 248 px panel. In a 200 px window the panel is 160 px and
// the text is elided.
QRectF HUDView::panelRect() const {
    const double textWidth = widthWithFont(QString::fromStdString(message_.status), font());
    // A long message (the names of files that failed) stays inside the window; its middle is elided.
    const double w = std::min(std::max(120.0, textWidth + 48), std::max(120.0, width() - 2.0 * panelMargin));
    const double h = 110.0;
    return QRectF((width() - w) / 2, (height() - h) / 2, w, h);
}

// The overlay keeps covering its window when the window is resized.
bool HUDView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

// Timers other than the spinner's go to QWidget. Only the panel is repainted.
void HUDView::timerEvent(QTimerEvent* event) {
    if (event->timerId() != spinnerTimer_) return QWidget::timerEvent(event);
    spinnerStep_ = (spinnerStep_ + 1) % 12;
    update(panelRect().toAlignedRect());
}

void HUDView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF panel = panelRect();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xF7, 0xF7, 0xF7));
    painter.drawRoundedRect(panel, panelRadius, panelRadius);

    // The icon's 36 px box starts 20 px below the panel's top.
    const QPointF centre(panel.center().x(), panel.top() + 20 + iconSize / 2);
    const QColor ink(0x33, 0x33, 0x33);
    switch (message_.kind) {
    case HUD::Kind::progress:
        // Twelve spokes, the leading one darkest, turning with the timer.
        for (int i = 0; i < 12; ++i) {
            // Spoke i has age (step - i) mod 12. At step 3, spoke 3 draws opaque, spoke 2 at
            // 12/13, and spoke 4, the oldest, at 2/13.
            const int age = (spinnerStep_ - i + 12) % 12;
            QColor c = ink;
            c.setAlphaF(1.0 - age / 13.0);
            painter.setPen(QPen(c, 3, Qt::SolidLine, Qt::RoundCap));
            // Spokes sit every 30°, clockwise from straight up, from 9 to 16 px off the centre.
            const double angle = i * M_PI / 6;
            const QPointF dir(std::sin(angle), -std::cos(angle));
            painter.drawLine(centre + dir * 9, centre + dir * 16);
        }
        break;
    case HUD::Kind::info: {
        painter.setPen(QPen(ink, 2.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, iconSize / 2 - 2, iconSize / 2 - 2);
        painter.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap));
        painter.drawPoint(centre + QPointF(0, -8));
        painter.drawLine(centre + QPointF(0, -2), centre + QPointF(0, 9));
        break;
    }
    case HUD::Kind::success: {
        painter.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        QPainterPath check;
        check.moveTo(centre + QPointF(-13, 1));
        check.lineTo(centre + QPointF(-4, 10));
        check.lineTo(centre + QPointF(14, -9));
        painter.drawPath(check);
        break;
    }
    case HUD::Kind::error:
        painter.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(centre + QPointF(-11, -11), centre + QPointF(11, 11));
        painter.drawLine(centre + QPointF(11, -11), centre + QPointF(-11, 11));
        break;
    }

    painter.setPen(ink);
    painter.setFont(font());
    // The line starts 66 px below the panel's top and ends at 90, inside its 110 px, 8 px in from
    // each side.
    const QRectF textBox(panel.left() + 8, panel.top() + 20 + iconSize + 10, panel.width() - 16, 24);
    painter.drawText(textBox, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine,
                     painter.fontMetrics().elidedText(QString::fromStdString(message_.status), Qt::ElideMiddle,
                                                      int(textBox.width())));
}

}  // namespace tamberlo
