/*
 * Builds and runs the feedback dialog: two clickable choice frames, a free-text box, a contact
 * field and a submit button. Texts and status messages go through the Shell installed by setShell.
 * Clicks on the frames reach choose through the event filter, which updates feelGood_. commitClick
 * checks the input, reports the satisfaction choice through TrackManager and posts the text
 * through ApiManager. Because the dialog deletes itself on close, the request's completion holds a
 * QPointer.
 */
#include "Services/Feedback/FeedbackVC.h"

#include "Services/Analytics/TrackManager.h"
#include "Services/Feedback/ApiManager.h"
#include "Widgets/ColorHelper.h"
#include "Widgets/StyledView.h"
#include "Widgets/ViewHelper.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace tamberlo {

namespace {
// Hex colours without '#', handed to hexStr. If a colour cannot be parsed, paint falls back to
// gray.
constexpr const char* chosenColor = "FF890C";
constexpr const char* otherColor = "999999";

// Empty until setShell runs. Each of its functions is tested before it is called.
FeedbackVC::Shell& shell() {
    static FeedbackVC::Shell installed;
    return installed;
}

// With no text function installed, the Chinese key itself is shown.
QString sheetText(const char* key) { return shell().text ? shell().text(key) : QString::fromUtf8(key); }

void showInfo(const char* key) {
    if (shell().showInfo) shell().showInfo(sheetText(key).toStdString());
}

void showError(const char* key) {
    if (shell().showError) shell().showError(sheetText(key).toStdString());
}

QLabel* label(const char* key, double pixelSize, QWidget* parent) {
    auto* result = new QLabel(sheetText(key), parent);
    result->setFont(pingfangSC(pixelSize));
    return result;
}

void paint(StyledView* frame, QLabel* text, const char* hex) {
    const QColor color = hexStr(hex).value_or(Qt::gray);
    frame->setBorderColor(color);
    text->setStyleSheet(QString("color: %1;").arg(color.name()));
}
}  // namespace

// Replaces every member at once. Sheets already built keep the texts they were given.
void FeedbackVC::setShell(Shell installed) { shell() = std::move(installed); }

FeedbackVC* FeedbackVC::initFromStory(QWidget* parent) { return new FeedbackVC(parent); }

FeedbackVC::FeedbackVC(QWidget* parent) : QDialog(parent) {
    // close() deletes the sheet, which is why the submit completion checks a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    // Titled and closable only: no resizing, no minimizing.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(sheetText("意见反馈"));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, QColor(0x33, 0x33, 0x33));
    setPalette(palette);
    setFixedSize(480, 520);

    titleLab = label("您在使用软件过程中感受如何？", 14, this);
    // Builds one 120×36 bordered frame with a centred label. The dialog filters the frame's
    // events, which is how a click on it is seen.
    const auto choice = [this](StyledView*& frame, QLabel*& text, const char* key) {
        frame = new StyledView(this);
        frame->setBorderWidth(1);
        frame->setCornerRadius(4);
        frame->setFixedSize(120, 36);
        frame->setCursor(Qt::PointingHandCursor);
        text = label(key, 14, frame);
        text->setAlignment(Qt::AlignCenter);
        auto* layout = new QHBoxLayout(frame);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(text);
        frame->installEventFilter(this);
        // Both frames start unselected in the grey colour.
        paint(frame, text, otherColor);
    };
    choice(goodView, goodLab, "满意");
    choice(noGoodView, noGoodLab, "不满意");

    feedbackLab = label("意见反馈", 14, this);
    descLab = label("请描述您在使用我们的产品过程中所遇到的问题或者建议，我们会时刻关注，并不断优化。", 12, this);
    descLab->setWordWrap(true);
    descLab->setStyleSheet("color: #999999;");
    textview = new QPlainTextEdit(this);
    textview->setFont(pingfangSC(13));
    contactTitleLab = label("联系方式", 14, this);
    contactTf = new QLineEdit(this);
    contactTf->setFont(pingfangSC(13));
    contactTf->setPlaceholderText(sheetText("QQ/Email/电话号码（可选）"));
    submitBtn = new QPushButton(sheetText("提交"), this);
    submitBtn->setFixedHeight(36);
    submitBtn->setFont(pingfangSC_Medium(14));
    submitBtn->setStyleSheet("QPushButton { background: #FF890C; border: none; border-radius: 4px; color: white; }"
                             "QPushButton:disabled { background: #FFC489; color: white; }");
    setTitleColor(submitBtn, Qt::white);
    connect(submitBtn, &QPushButton::clicked, this, [this] { commitClick(); });

    auto* choices = new QHBoxLayout;
    choices->addWidget(goodView);
    choices->addSpacing(16);
    choices->addWidget(noGoodView);
    choices->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);
    layout->addWidget(titleLab);
    layout->addLayout(choices);
    layout->addSpacing(8);
    layout->addWidget(feedbackLab);
    layout->addWidget(descLab);
    // A stretch factor of 1 gives the text box all the extra height.
    layout->addWidget(textview, 1);
    layout->addWidget(contactTitleLab);
    layout->addWidget(contactTf);
    layout->addSpacing(8);
    layout->addWidget(submitBtn);
}

// The release is acted on but not consumed: the event still goes to the base filter.
bool FeedbackVC::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        if (watched == goodView) goodClick();
        if (watched == noGoodView) notGoodClick();
    }
    return QDialog::eventFilter(watched, event);
}

void FeedbackVC::goodClick() { choose(1); }
void FeedbackVC::notGoodClick() { choose(2); }

// Both frames are repainted, so only the chosen one is orange.
void FeedbackVC::choose(int choice) {
    paint(goodView, goodLab, choice == 1 ? chosenColor : otherColor);
    paint(noGoodView, noGoodLab, choice == 2 ? chosenColor : otherColor);
    feelGood_ = choice;
}

void FeedbackVC::reportSatisfaction() {
    // Example: choosing 1 and submitting twice reports once, and switching to 2 reports again.
    if (feelGood_ == 0 || feelGood_ == reportedChoice_) return;
    reportedChoice_ = feelGood_;
    TrackManager::TrackSatisfyWithFuncName("使用满意度", feelGood_ == 1);
}

void FeedbackVC::commitClick() {
    const QString contact = contactTf->text();
    const QString feedback = textview->toPlainText();
    // Trimming only decides whether there is text. The length check uses the untrimmed UTF-16
    // size, so 1001 units, even if they are spaces, are refused.
    const bool noText = feedback.trimmed().isEmpty();
    if (noText && feelGood_ == 0) {
        showInfo("请输入反馈信息或选择满意度");
        return;
    }
    if (feedback.size() > maximumLength) {
        showInfo("反馈文本太长");
        return;
    }
    // Sent before the post, so it counts even when the post later fails.
    reportSatisfaction();
    // A choice without text closes the sheet without any request.
    if (noText) {
        close();
        return;
    }
    // Disabled while the request runs, so a second click cannot post the text twice.
    submitBtn->setEnabled(false);
    // The user may close the sheet while the request runs: the completion then finds nothing to do.
    ApiManager::shared().sendFeedBack(feedback, contact, [sheet = QPointer<FeedbackVC>(this)](bool success, auto&&, auto&&) {
        // The QPointer is null once the sheet has been deleted, for example after the user closed
        // it.
        if (!sheet) return;
        sheet->submitBtn->setEnabled(true);
        if (success)
            sheet->close();
        else
            showError("提交失败，在稍后再次尝试");
    });
}

}  // namespace tamberlo
