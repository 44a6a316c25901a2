/*
 * Runs one named test step with its JSON parameters against the feedback sheet, the review prompt
 * or the web analytics tracker. runFeedbackAndTrackerStep dispatches on the action string and
 * returns false for any action it does not know. The feedback step drives the sheet with simulated
 * clicks and typing, waits for network requests and the sheet to settle, then prints one line
 * built from the closed flag, the last HUD request and the submit button. The rate steps swap in a
 * counting review-prompt handler around one router call and print whether a prompt was requested.
 */
#include "online-feedback-steps.h"

#include "Services/Analytics/MPWebAnalyticsTracker.h"
#include "Services/Feedback/FeedbackVC.h"
#include "Services/Feedback/RouterManager.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Shell/Localized.h"
#include "Widgets/StyledView.h"
#include "platform/foundation/SystemFacts.h"
#include "platform/network/HttpSession.h"
#include "platform/storekit/ReviewPrompt.h"

#include <QApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <cstdio>

using namespace tamberlo;

namespace {

// Types the text the way a user would: ASCII on the keys, line breaks as the Return key, and
// everything else committed by the input method.
void type(QWidget* widget, const QString& text) {
    // The text is split into runs that are all ASCII or all non-ASCII, each ending at a line
    // break; "ab\né" becomes the keys "ab", Return, then a commit of "é".
    qsizetype start = 0;
    while (start < text.size()) {
        const bool ascii = text[start].unicode() < 0x80;
        qsizetype end = start;
        while (end < text.size() && (text[end].unicode() < 0x80) == ascii && text[end] != '\n') ++end;
        // The inner loop advances at least once unless the current character is '\n', so an empty
        // run marks a line break.
        if (end == start) {  // a line break
            QTest::keyClick(widget, Qt::Key_Return);
            ++start;
            continue;
        }
        if (ascii) {
            QTest::keyClicks(widget, text.mid(start, end - start));
        } else {
            QInputMethodEvent commit;
            commit.setCommitString(text.mid(start, end - start));
            QApplication::sendEvent(widget, &commit);
        }
        start = end;
    }
}

void feedback(const QJsonObject& step) {
    // A missing or unparsable "now" leaves the clock as it was; a valid one pins it, so 1500 ms
    // since the epoch becomes 1.5 seconds.
    const QDateTime now = QDateTime::fromString(step.value("now").toString(), Qt::ISODateWithMs);
    if (now.isValid()) {
        const double seconds = double(now.toMSecsSinceEpoch()) / 1000.0;
        platform::SystemFacts::current().now = [seconds] { return seconds; };
    }
    // Clearing first means the HUD read at the end sees only requests from this step.
    HUD::clearRequests();
    FeedbackVC::setShell({localizedText, HUD::showInfoWithStatus, HUD::showErrorWithStatus});
    QPointer<FeedbackVC> sheet = FeedbackVC::initFromStory();
    bool closed = false;
    bool submitEnabled = true;
    // The button state is saved at close because the later check reads the button only while the
    // sheet still exists and is not closed.
    QObject::connect(sheet, &QDialog::finished, [&] {
        closed = true;
        submitEnabled = sheet->submitBtn->isEnabled();
    });
    sheet->open();
    QApplication::processEvents();
    // A choice of 1 clicks the good view and 2 the no-good view; any other value, including a
    // missing one read as 0, clicks neither.
    const int choice = step.value("choice").toInt();
    if (choice == 1) QTest::mouseClick(sheet->goodView, Qt::LeftButton);
    if (choice == 2) QTest::mouseClick(sheet->noGoodView, Qt::LeftButton);
    type(sheet->textview, step.value("text").toString());
    type(sheet->contactTf, step.value("contact").toString());
    QTest::mouseClick(sheet->submitBtn, Qt::LeftButton);

    // Completions hop to the main queue after the request has left the session: wait for both.
    QDeadlineTimer deadline(75000);
    // The wait goes on while any request is in flight or the open sheet's submit button is
    // disabled, for up to 75 seconds.
    const auto waiting = [&] {
        return platform::HttpSession::requestsInFlight() > 0 || (sheet && !closed && !sheet->submitBtn->isEnabled());
    };
    while (waiting() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Five more passes let completions queued at the end of the wait run.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (sheet && !closed) submitEnabled = sheet->submitBtn->isEnabled();

    const auto requests = HUD::requests();
    std::string hud = "none";
    // Only the last request is reported, as its kind name and status joined by a colon.
    if (!requests.empty()) hud = std::string(HUD::nameOf(requests.back().kind)) + ":" + requests.back().status;
    std::printf("feedback: closed=%d hud=%s submit=%s\n", closed ? 1 : 0, hud.c_str(),
                submitEnabled ? "enabled" : "disabled");
    std::fflush(stdout);
    // If the sheet has already been destroyed, the pointer is null and the delete does nothing.
    delete sheet.data();
}

void rate(const char* name, void (*operation)()) {
    int requests = 0;
    // The handler captures a local by reference, so it is cleared before returning.
    platform::ReviewPrompt::setHandlerForTesting([&requests] { ++requests; });
    operation();
    platform::ReviewPrompt::setHandlerForTesting({});
    std::printf("%s: %s\n", name, requests > 0 ? "requested" : "skipped");
    std::fflush(stdout);
}

std::optional<std::string> optionalText(const QJsonObject& step, const char* key) {
    const QJsonValue value = step.value(key);
    // A missing key or any non-string value, such as a number, becomes nullopt.
    if (!value.isString()) return std::nullopt;
    return value.toString().toStdString();
}

MPValue optionalValue(const QJsonObject& step, const char* key) {
    const QJsonValue value = step.value(key);
    if (value.isString()) return KKGAValue(value.toString().toStdString());
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Whole numbers become integer values, so 3.0 gives 3, while 2.5 stays a double.
        if (number == double(int64_t(number))) return KKGAValue(int64_t(number));
        return KKGAValue(number);
    }
    return std::nullopt;
}

}  // namespace

bool runFeedbackAndTrackerStep(const QString& action, const QJsonObject& step) {
    auto& tracker = MPWebAnalyticsTracker::sharedTracker();
    if (action == "feedback") {
        feedback(step);
    } else if (action == "rate-version") {
        rate("rate-version", &RouterManager::showRatedThisVersion);
    } else if (action == "rate-life") {
        rate("rate-life", &RouterManager::showRateAllLife);
    } else if (action == "mp-activate") {
        // Each key of "duplicate" and "additional" names a category, and its string value is
        // passed alongside it.
        MPAnalyticsConfiguration configuration(step.value("main").toString().toStdString());
        const QJsonObject duplicate = step.value("duplicate").toObject();
        for (auto it = duplicate.begin(); it != duplicate.end(); ++it)
            configuration.duplicateEventsForCategory(it.key().toStdString(), it.value().toString().toStdString());
        const QJsonObject additional = step.value("additional").toObject();
        for (auto it = additional.begin(); it != additional.end(); ++it)
            configuration.addEventsForCategory(it.key().toStdString(), it.value().toString().toStdString());
        tracker.activateConfiguration(configuration);
    } else if (action == "mp-event") {
        tracker.trackEventOfCategory(optionalText(step, "category"), optionalText(step, "action"),
                                     optionalText(step, "label"), optionalValue(step, "value"));
    } else if (action == "mp-timing") {
        tracker.trackTimingOfCategory(optionalText(step, "category"), optionalText(step, "variable"),
                                      optionalValue(step, "time"), optionalText(step, "label"));
    } else if (action == "mp-screen") {
        tracker.trackScreen(step.value("screen").toString().toStdString());
    } else if (action == "mp-modal") {
        tracker.trackModalScreen(step.value("screen").toString().toStdString());
    } else if (action == "mp-modal-pop") {
        tracker.stopTrackingModalScreen();
    } else {
        // An unknown action is not run; the shared tracker has been fetched but not used.
        return false;
    }
    return true;
}
