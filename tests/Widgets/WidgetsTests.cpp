/*
 * Tests of the widget helpers, mostly by what a widget actually paints: hex colour parsing and the
 * palette, view edge and font helpers, a rounded bordered view, the click-or-pan gesture, the
 * volume slider's value mapping and signal phases, the HUD overlay's drawing and timing, and the
 * two button cells. Pixel checks grab the widget into an image and compare colours with a
 * tolerance through near(). The HUD tests share a fixture that shows a dark window and installs it
 * as the overlay's parent before any message is shown, then restores the message lifetime and
 * uninstalls in TearDown.
 */
#include "EditorUI/support/ViewFixtures.h"
#include "TamberloMac/Interface/HUD.h"
#include "Widgets/ColorHelper.h"
#include "Widgets/ColorPopupButtonCell.h"
#include "Widgets/CustomSlider.h"
#include "Widgets/HUDView.h"
#include "Widgets/PanGesture.h"
#include "Widgets/SpaceButtonCell.h"
#include "Widgets/StyledView.h"
#include "Widgets/ViewHelper.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace tamberlo;
using viewtest::near;

TEST(ColorHelper, ReadsHexTextAndHoldsThePalette) {
    // An empty optional means the text must be rejected; six digits read as opaque RGB, eight
    // digits put the alpha first ("80FFFFFF" is white at alpha 128).
    struct Case { const char* text; std::optional<QColor> colour; };
    const Case cases[] = {
        {"FC2C5C", QColor(252, 44, 92, 255)},
        {"80FFFFFF", QColor(255, 255, 255, 128)},
        {"f7f7f7", QColor(247, 247, 247)},
        {"FC2C5", std::nullopt},
        {"", std::nullopt},
        {"GGGGGG", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto colour = hexStr(c.text);
        // Comparing presence first means c.colour is dereferenced below only when both sides hold
        // a colour.
        ASSERT_EQ(colour.has_value(), c.colour.has_value()) << c.text;
        if (colour) {
            // rgba() packs alpha with the channels, so a wrong alpha fails here too.
            EXPECT_EQ(colour->rgba(), c.colour->rgba()) << c.text;
        }
    }
    EXPECT_EQ(primary(), *hexStr("FC2C5C"));
    EXPECT_EQ(second(), *hexStr("3B051B"));
    EXPECT_EQ(dark1(), *hexStr("1B1C21"));
    EXPECT_EQ(dark2(), *hexStr("23252A"));
}

TEST(ViewHelper, TagsEdgesFontsAndTextWidth) {
    QWidget parent;
    auto* view = new QWidget(&parent);
    view->setGeometry(10, 20, 30, 40);
    // A view never tagged reads 0.
    EXPECT_EQ(viewID(view), 0);
    setViewID(view, 7);
    EXPECT_EQ(viewID(view), 7);
    // Right and bottom are derived from the geometry: 10 + 30 = 40 and 20 + 40 = 60.
    EXPECT_EQ(left(view), 10);
    EXPECT_EQ(right(view), 40);
    EXPECT_EQ(top(view), 20);
    EXPECT_EQ(bottom(view), 60);
    // Setting an edge moves the view and keeps its size: right 100 gives x = 70, bottom 100 gives
    // y = 60.
    setRight(view, 100);
    setBottom(view, 100);
    EXPECT_EQ(view->geometry(), QRect(70, 60, 30, 40));
    setLeft(view, 0);
    setTop(view, 0);
    EXPECT_EQ(view->geometry(), QRect(0, 0, 30, 40));

    const QFont font = pingfangSC(12);
    EXPECT_EQ(font.pixelSize(), 12);
    // The interface font has the Chinese glyphs, so the texts do not fall back to boxes.
    const QFontMetrics metrics(font);
    for (QChar ch : QString("音量拆分成功导出正在渲染音轨"))
        EXPECT_TRUE(metrics.inFont(ch)) << int(ch.unicode());
    EXPECT_GT(pingfangSC_Medium(12).weight(), font.weight());
    // Text width adds up: four zeros measure twice two zeros, within a pixel of rounding.
    EXPECT_NEAR(widthWithFont("0000", font), 2 * widthWithFont("00", font), 1.0);
    EXPECT_GT(widthWithFont("音量：-6.0dB", font), widthWithFont("-6.0dB", font));

    QPushButton button("添加");
    // The title colour lands in the palette's ButtonText role.
    setTitleColor(&button, Qt::white);
    EXPECT_EQ(button.palette().color(QPalette::ButtonText), QColor(Qt::white));
}

TEST(StyledView, FillsARoundedBackgroundWithABorder) {
    StyledView view;
    view.resize(40, 40);
    view.setBackgroundColor(QColor("#AAAAAA"));
    view.setCornerRadius(10);
    view.setBorderWidth(2);
    view.setBorderColor(Qt::black);
    const QImage image = view.grab().toImage();
    // The centre shows the fill, the top edge the border (looser tolerance for anti-aliasing), and
    // the very corner lies outside the 10 px radius.
    EXPECT_TRUE(near(image.pixelColor(20, 20), QColor("#AAAAAA")));
    EXPECT_TRUE(near(image.pixelColor(20, 0), Qt::black, 40));
    EXPECT_FALSE(near(image.pixelColor(0, 0), QColor("#AAAAAA"), 20));
}

TEST(PanGesture, TellsClicksFromPans) {
    PanGesture gesture;
    gesture.press({10, 10});
    // A move of (2, 1) stays under the threshold, so no state is reported and the release counts
    // as a click.
    EXPECT_FALSE(gesture.move({12, 11}).has_value());  // within the slop
    EXPECT_EQ(gesture.release({12, 11}), PanGesture::Release::click);

    gesture.press({10, 10});
    // Translation is measured from the previous point: (20,10) − (10,10) gives (10,0), then
    // (25,12) − (20,10) gives (5,2), and the release adds (1,0).
    EXPECT_EQ(gesture.move({20, 10}), GestureState::began);
    EXPECT_EQ(gesture.translation(), QPointF(10, 0));
    EXPECT_EQ(gesture.move({25, 12}), GestureState::changed);
    EXPECT_EQ(gesture.translation(), QPointF(5, 2));
    EXPECT_EQ(gesture.release({26, 12}), PanGesture::Release::panEnded);
    EXPECT_EQ(gesture.translation(), QPointF(1, 0));
    // A second release with no press in between reports nothing.
    EXPECT_EQ(gesture.release({26, 12}), PanGesture::Release::none);
}

TEST(CustomSlider, KnobPositionAndMousePhases) {
    QWidget parent;
    auto* slider = new CustomSlider(&parent);
    slider->setGeometry(100, 40, 112, 20);
    slider->setValue(0.0);
    // The knob track starts 9 px in and spans 100 px for −1…1: value 0 puts the knob at 100 + 9 +
    // 50 in the parent, y at the slider's middle (40 + 10); −1 puts it at 109.
    EXPECT_EQ(slider->tickPosition(), QPointF(100 + 9 + 50, 50));
    slider->setValue(-1.0);
    EXPECT_EQ(slider->tickPosition(), QPointF(109, 50));
    slider->setValue(5.0);
    // Values past the range are clamped to 1.
    EXPECT_DOUBLE_EQ(slider->value(), 1.0);

    QSignalSpy changes(slider, &CustomSlider::volumeChange);
    // Local x 34 is (34 − 9) / 100 = 0.25 of the track, so −1 + 2 × 0.25 = −0.5; the move to 59
    // reaches half way, 0.0. Press, drag and release each emit one signal.
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(34, 10));  // 9 + 25: a quarter of the way
    QTest::mouseMove(slider, QPoint(59, 10));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(59, 10));
    ASSERT_EQ(changes.count(), 3);
    EXPECT_DOUBLE_EQ(changes[0][0].toDouble(), -0.5);
    EXPECT_EQ(changes[0][1].value<CustomSlider::Phase>(), CustomSlider::Phase::down);
    EXPECT_EQ(changes[1][1].value<CustomSlider::Phase>(), CustomSlider::Phase::dragged);
    EXPECT_EQ(changes[2][1].value<CustomSlider::Phase>(), CustomSlider::Phase::up);
    EXPECT_DOUBLE_EQ(changes[2][0].toDouble(), 0.0);
}

namespace {

class HUDViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        window.resize(480, 320);
        window.setAutoFillBackground(true);
        QPalette palette = window.palette();
        // The window colour matches the palette's dark1, which the pixel checks below expect
        // beside the panel.
        palette.setColor(QPalette::Window, QColor(0x1B, 0x1C, 0x21));
        window.setPalette(palette);
        window.show();
        // The overlay finds its parent through this provider, so it must be installed before any
        // message is shown.
        HUDView::install([this] { return &window; });
        HUD::dismiss();
    }
    void TearDown() override {
        // One test shortens the lifetime; restoring it keeps later tests on the normal timing.
        HUD::setMessageLifetime(1.0);
        HUD::dismiss();
        HUDView::uninstall();
    }
    bool shows(const std::string& status) {
        // True only when an overlay exists and holds exactly this status.
        return HUDView::current() && HUDView::current()->message().status == status;
    }

    QWidget window;
};

}  // namespace

TEST_F(HUDViewTest, DrawsTheMessageOnALightPanelOverTheWindow) {
    struct Case { const char* status; HUD::Kind kind; const char* file; };
    const Case cases[] = {
        {"导出成功", HUD::Kind::success, "overlay-success.png"},
        {"正在渲染音轨...", HUD::Kind::progress, "overlay-progress.png"},
        {"没有可以播放的音轨", HUD::Kind::info, "overlay-info.png"},
        {"导出失败", HUD::Kind::error, "overlay-error.png"},
        // Wider than the window: the panel stays inside it.
        {"导入失败：a-very-long-file-name-of-a-recording.wav、another-long-name-of-a-take.wav、a-third.wav 等 12 个文件",
         HUD::Kind::error, "overlay-long.png"},
    };
    for (const auto& c : cases) {
        switch (c.kind) {
        case HUD::Kind::success: HUD::showSuccessWithStatus(c.status); break;
        case HUD::Kind::progress: HUD::showProgressWithStatus(c.status); break;
        case HUD::Kind::info: HUD::showInfoWithStatus(c.status); break;
        case HUD::Kind::error: HUD::showErrorWithStatus(c.status); break;
        }
        // The overlay appears after the call rather than inside it, so the test waits for it.
        ASSERT_TRUE(viewtest::waitUntil([&] { return shows(c.status); })) << c.status;
        HUDView* view = HUDView::current();
        EXPECT_EQ(view->parentWidget(), &window);
        // The overlay covers the whole window; only its panel is drawn light.
        EXPECT_EQ(view->geometry(), window.rect());
        EXPECT_EQ(view->message().kind, c.kind);

        const QImage image = window.grab().toImage();
        viewtest::saveScreenshot(image, c.file);
        const QRect panel = view->panelRect().toAlignedRect();
        EXPECT_TRUE(window.rect().contains(panel)) << c.status;
        // 4 px inside the panel's left edge is the light panel colour, 3 px outside it the
        // window's dark colour.
        EXPECT_TRUE(near(image.pixelColor(panel.left() + 4, panel.center().y()), QColor(0xF7, 0xF7, 0xF7)));
        EXPECT_TRUE(near(image.pixelColor(panel.left() - 3, panel.center().y()), QColor(0x1B, 0x1C, 0x21)));
        // Rounded corners (radius 10): the very corner shows the window.
        EXPECT_FALSE(near(image.pixelColor(panel.left(), panel.top()), QColor(0xF7, 0xF7, 0xF7)));
        // The text is drawn: dark ink in the lower part of the panel.
        int ink = 0;
        for (int y = panel.top() + 60; y < panel.bottom(); ++y)
            for (int x = panel.left(); x < panel.right(); ++x)
                if (image.pixelColor(x, y).lightness() < 120) ++ink;
        EXPECT_GT(ink, 40) << c.status;
    }
}

TEST_F(HUDViewTest, MessagesCloseThemselvesAndAProgressStays) {
    // With a 0.5 s lifetime, the 600 ms wait shows that a progress message is not closed by the
    // timer.
    HUD::setMessageLifetime(0.5);
    HUD::showProgressWithStatus("正在渲染音轨...");
    ASSERT_TRUE(viewtest::waitUntil([&] { return shows("正在渲染音轨..."); }));
    QTest::qWait(600);
    EXPECT_TRUE(shows("正在渲染音轨..."));

    // A success, then an error 0.25 s later: the success's dismissal removes the error at 0.5 s,
    // well before its own at 0.75 s (the margin is for a loaded machine).
    QElapsedTimer clock;
    clock.start();
    HUD::showSuccessWithStatus("导出成功");
    ASSERT_TRUE(viewtest::waitUntil([&] { return shows("导出成功"); }));
    QTest::qWait(250);
    HUD::showErrorWithStatus("导出失败");
    ASSERT_TRUE(viewtest::waitUntil([&] { return shows("导出失败"); }));
    // The elapsed time is measured from the success; under 700 ms shows the error went with the
    // success's dismissal at 0.5 s, not its own at 0.75 s.
    ASSERT_TRUE(viewtest::waitUntil([&] { return HUDView::current() == nullptr; }, 2000));
    EXPECT_LT(clock.elapsed(), 700);
    // The HUD's model is cleared along with the view.
    EXPECT_FALSE(HUD::current().has_value());
}

namespace {

// The leftmost and rightmost columns holding a pixel near `colour`.
std::pair<int, int> columnsOf(const QImage& image, const QColor& colour) {
    // −1 in either column means the colour was not found.
    int first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (near(image.pixelColor(x, y), colour, 30)) {
                if (first < 0) first = x;
                last = x;
                // One hit is enough for a column, so the scan moves on; last ends at the rightmost
                // column with a hit.
                break;
            }
    return {first, last};
}

}  // namespace

TEST(SpaceButtonCell, ImageAndTitleAreCentredAsOneGroup) {
    SpaceButtonCell free(nullptr);
    free.horizontalImagePadding = 10;
    // The group is image + padding + title: 20 + 10 + 30 = 60 wide in 100, so it starts at 20 and
    // the title at 20 + 20 + 10 = 50.
    EXPECT_EQ(free.imageFrame(QRectF(0, 3, 20, 20), 100, 30, true), QRectF(20, 3, 20, 20));
    EXPECT_EQ(free.titleFrame(QRectF(0, 0, 30, 34), 100, 20, true), QRectF(50, 0, 30, 34));
    // When the other element is absent the frame is returned unchanged.
    EXPECT_EQ(free.imageFrame(QRectF(5, 3, 20, 20), 100, 0, false), QRectF(5, 3, 20, 20)) << "no title: unchanged";
    EXPECT_EQ(free.titleFrame(QRectF(5, 0, 30, 34), 100, 0, false), QRectF(5, 0, 30, 34)) << "no image: unchanged";

    for (const double padding : {0.0, 12.0}) {
        SCOPED_TRACE(padding);
        QPixmap red(16, 16);
        red.fill(Qt::red);
        QPushButton button(QIcon(red), "WWWW");
        button.setFixedSize(200, 34);
        button.setIconSize(QSize(16, 16));
        button.setFont(pingfangSC_Medium(13));
        button.setStyleSheet("QPushButton { background: #33353B; border: none; border-radius: 6px; }");
        setTitleColor(&button, Qt::white);
        // The cell is attached after the style sheet and the padding set before the grab, so the
        // painted image reflects both.
        auto* cell = new SpaceButtonCell(&button);
        cell->horizontalImagePadding = padding;
        const QImage image = button.grab().toImage();
        const double titleWidth = QFontMetricsF(button.font()).horizontalAdvance("WWWW");
        const auto [imageLeft, imageRight] = columnsOf(image, Qt::red);
        const auto [titleLeft, titleRight] = columnsOf(image, Qt::white);
        // The image's left column is half the room the 16 px icon, the title and the padding leave
        // in 200 px.
        EXPECT_NEAR(imageLeft, (200 - titleWidth - 16 - padding) / 2, 1.0);
        // The columns strictly between image and title number the padding, within anti-aliasing.
        EXPECT_NEAR(titleLeft - imageRight - 1, padding, 2.5) << "the gap is the padding";
        // The group is centred: as much room on the left as on the right.
        EXPECT_NEAR(imageLeft, 200 - 1 - titleRight, 3.0);
        EXPECT_TRUE(near(image.pixelColor(100, 2), QColor(0x33, 0x35, 0x3B), 8)) << "the style's background";
    }
}

TEST(ColorPopupButtonCell, TheTitleTakesTheColourOnlyWhenSet) {
    const auto makePopUp = [](QComboBox& popUp) {
        popUp.addItems({"2.0s", "3.0s"});
        popUp.setFixedSize(90, 26);
        popUp.setStyleSheet("QComboBox { background: #33353B; border: none; padding: 3px 8px; }");
    };
    QComboBox plain, uncoloured, coloured;
    for (auto* popUp : {&plain, &uncoloured, &coloured}) makePopUp(*popUp);
    // A cell with no text colour must leave the drawing identical to a plain pop-up.
    new ColorPopupButtonCell(&uncoloured);
    (new ColorPopupButtonCell(&coloured))->textColor = QColor(0, 255, 0);
    EXPECT_EQ(uncoloured.grab().toImage(), plain.grab().toImage()) << "no colour: drawn as the plain pop-up";
    // Green appears only in the coloured pop-up; a first column of −1 means none was found.
    EXPECT_GE(columnsOf(coloured.grab().toImage(), QColor(0, 255, 0)).first, 0);
    EXPECT_LT(columnsOf(plain.grab().toImage(), QColor(0, 255, 0)).first, 0);
}
