// Localization, label formatting, date helpers, the status overlay, the notification names and the
// import's failure message.
#include "EditorFixtures.h"

#include "TamberloMac/Interface/ArrayHelper.h"
#include "TamberloMac/Interface/GCD.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Interface/NotifyManager.h"
#include "TamberloMac/Interface/TimerAddition.h"
#include "TamberloMac/Interface/ToolManager.h"
#include "TamberloMac/Shell/DateUtilities.h"
#include "TamberloMac/Shell/Localized.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/FFmpegSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace tamberlo;

TEST(Localized, UserLanguagesMatchTheShippedLocalizations) {
    using Languages = std::vector<std::string>;
    // Each case pairs an ordered language list with the table it should pick: Simplified Chinese
    // for CN, SG, Hans and the POSIX form zh_CN.UTF-8; Traditional for TW, HK, MO and Hant; the
    // first supported entry wins, so ja-JP then zh-CN gives zh-Hans; lists with no supported
    // entry, including the empty list, fall back to en.
    const std::vector<std::pair<Languages, std::string>> cases{
        {{"zh-CN", "zh-Hans-CN"}, "zh-Hans"}, {{"zh-SG"}, "zh-Hans"},       {{"zh-Hans"}, "zh-Hans"},
        {{"zh_CN.UTF-8"}, "zh-Hans"},         {{"zh-TW"}, "zh-Hant"},       {{"zh-HK"}, "zh-Hant"},
        {{"zh-MO"}, "zh-Hant"},               {{"zh-Hant-TW"}, "zh-Hant"},  {{"en-US"}, "en"},
        {{"en"}, "en"},                       {{"ja-JP", "zh-CN"}, "zh-Hans"}, {{"ja-JP"}, "en"},
        {{"de-DE", "fr"}, "en"},              {{}, "en"},                   {{"english"}, "en"},
    };
    for (const auto& [languages, expected] : cases) {
        std::string joined;
        // The joined list is only the failure message, so a failing case shows which input it came
        // from.
        for (const auto& l : languages) joined += l + " ";
        EXPECT_EQ(preferredLocalization(languages), expected) << joined;
    }
}

TEST(Localized, LooksTheKeyUpInTheFirstPreferredTable) {
    // Keys are the Chinese strings themselves, so a lookup with no table, or with no entry in the
    // table, returns the key unchanged.
    const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> cases{
        {{"zh-CN"}, "导出成功", "导出成功"},
        {{"en-GB"}, "导出成功", "Export succeeded"},
        {{"ja"}, "没有可以播放的音轨", "There is no track to play"},
        {{"zh-TW"}, "导出成功", "导出成功"},      // no Traditional Chinese table: the key
        {{"en"}, "一个没有的键", "一个没有的键"},  // a key the table lacks
    };
    for (const auto& [languages, key, expected] : cases) {
        // The override stays in force after each case, so every case sets its own languages.
        setPreferredLanguagesForTesting(languages);
        EXPECT_EQ(localized(key), expected) << languages[0] << " " << key;
    }
    // Passing nullopt drops the override, so later tests see the real user languages again.
    setPreferredLanguagesForTesting(std::nullopt);
    EXPECT_TRUE(hasLocalizationTable("zh-Hans"));
    EXPECT_FALSE(hasLocalizationTable("zh-Hant"));
    // An explicit table name bypasses the preferred-language lookup.
    EXPECT_EQ(localized("导出", "zh-Hans"), "导出");
}

TEST(ToolManager, TimeAndVolumeLabels) {
    const std::vector<std::pair<double, std::string>> times{
        {0, "00:00:00"}, {59.9, "00:00:59"}, {3661, "01:01:01"}, {650, "00:10:50"}, {std::nan(""), "00:00:00"}};
    for (const auto& [seconds, text] : times) EXPECT_EQ(ToolManager::timeStringWith(seconds), text) << seconds;

    // The Chinese label uses the full-width colon, so the language must be pinned before checking
    // the text.
    setPreferredLanguagesForTesting(std::vector<std::string>{"zh-CN"});
    const std::vector<std::pair<double, std::string>> volumes{
        {0, "音量：-∞dB"}, {-1, "音量：-∞dB"}, {0.5, "音量：-6.0dB"}, {1.0, "音量：+0.0dB"}, {2.0, "音量：+6.0dB"}};
    for (const auto& [gain, text] : volumes) EXPECT_EQ(ToolManager::volumeStringWith(gain), text) << gain;
    setPreferredLanguagesForTesting(std::vector<std::string>{"en"});
    EXPECT_EQ(ToolManager::volumeStringWith(1.0), "Volume: +0.0dB");  // no Chinese colon in English
    setPreferredLanguagesForTesting(std::nullopt);
}

TEST(DateUtilities, PartsParsingAndFormatting) {
    // The pattern uses y/M/d/H/m/s fields; 29 February 2024 is a leap day, and formatting back
    // must reproduce the input exactly.
    const auto date = dateFromString("20240229173005", "yyyyMMddHHmmss");
    ASSERT_TRUE(date.has_value());
    EXPECT_EQ(year(*date), 2024);
    EXPECT_EQ(month(*date), 2);
    EXPECT_EQ(day(*date), 29);
    EXPECT_EQ(stringFromDate(*date, "yyyyMMddHHmmss"), "20240229173005");
    EXPECT_EQ(stringFromDate(*date, "yyyy-MM-dd"), "2024-02-29");
    // Text that does not fit the pattern gives an empty optional rather than a date.
    EXPECT_FALSE(dateFromString("not a date", "yyyyMMddHHmmss").has_value());
    // The current time formats to 14 characters, so every field is zero-padded to a fixed width.
    EXPECT_EQ(stringFromDate(std::chrono::system_clock::now(), "yyyyMMddHHmmss").size(), 14u);
}

TEST(HUD, MessagesCloseThemselvesAfterOneSecond) {
    // Dismissals that earlier tests' messages still have pending run first: each is due a lifetime
    // after its message showed, so a marker sent once those messages have shown, with the same
    // delay, comes after every one of them.
    editortest::spinFor(0.05);
    // The flag is shared rather than a local, so the queued block still writes to live memory if
    // the wait times out and the test returns.
    auto settled = std::make_shared<bool>(false);
    GCDAfterMain([settled] { *settled = true; }, HUD::messageLifetime());
    ASSERT_TRUE(editortest::spinUntil([&] { return *settled; }));
    HUD::dismiss();
    std::vector<std::optional<HUD::Message>> drawn;
    // The listener records each state the overlay is drawn in; an empty optional means the overlay
    // was hidden.
    HUD::setListener([&](const std::optional<HUD::Message>& message) { drawn.push_back(message); });
    // Clearing the request log makes the count of three at the end include only this test's shows.
    HUD::clearRequests();

    HUD::showProgressWithStatus("格式转换中...");
    EXPECT_EQ(HUD::requests().size(), 1u);  // recorded at once, shown on the main queue
    // The 2 s bound only ends the wait; the assertion below decides the result.
    editortest::spinUntil([] { return HUD::current().has_value(); }, 2);
    ASSERT_TRUE(HUD::current().has_value());
    EXPECT_EQ(HUD::current()->kind, HUD::Kind::progress);
    // 1.2 s is past the one-second message lifetime, so a progress overlay that closed itself
    // would be caught here.
    editortest::spinFor(1.2);
    EXPECT_TRUE(HUD::current().has_value());  // progress stays

    // A success, and an error half a second later: the success's dismissal removes the error early.
    const auto start = std::chrono::steady_clock::now();
    // The success schedules its dismissal one lifetime from now, about 1 s after start.
    HUD::showSuccessWithStatus("导出成功");
    editortest::spinFor(0.5);
    HUD::showErrorWithStatus("导出失败");
    // First wait for the error to replace the success, then for the overlay to empty.
    editortest::spinUntil([] { return HUD::current() && HUD::current()->kind == HUD::Kind::error; }, 2);
    editortest::spinUntil([] { return !HUD::current().has_value(); }, 3);
    const double gone = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(HUD::current().has_value());
    // At the success's dismissal (1 s), not the error's own (1.5 s); the margin is for a loaded machine.
    EXPECT_GE(gone, 0.95);
    EXPECT_LT(gone, 1.4);
    editortest::spinFor(0.7);  // the error's own dismissal finds nothing to remove

    HUD::setListener({});
    // The last drawn state must be the hidden one.
    ASSERT_FALSE(drawn.empty());
    EXPECT_FALSE(drawn.back().has_value());
    // Three shows were recorded: progress, success and error; dismissals are not counted.
    EXPECT_EQ(HUD::requests().size(), 3u);
}

TEST(NotifyManager, NamesArePostedOnTheDefaultCentreOnTheMainThread) {
    // Each name is the manager's type name and the notification name joined by a dot.
    EXPECT_EQ(NotifyManager::SelectedMusicDidChange(), "NotifyManager.SelectedMusicDidChange");
    EXPECT_EQ(NotifyManager::PlayStateDidChange(), "NotifyManager.PlayStateDidChange");
    EXPECT_EQ(NotifyManager::OnlyPlayTrackDidChange(), "NotifyManager.OnlyPlayTrackDidChange");

    auto& center = platform::NotificationCenter::defaultCenter();
    int received = 0;
    bool onMain = false;
    // The observer captures locals by reference, so it is removed at the end before they go out of
    // scope.
    const auto token = center.addObserver(NotifyManager::OnlyPlayTrackDidChange(), [&](const platform::Notification& n) {
        ++received;
        onMain = platform::DispatchQueue::main().isCurrent();
        // Posts through the manager carry no sender object.
        EXPECT_EQ(n.object, nullptr);
    });
    NotifyManager::post(NotifyManager::OnlyPlayTrackDidChange());
    EXPECT_EQ(received, 1);  // delivered before post returns on the main thread
    // A post from a background queue must still reach the observer on the main thread, which
    // onMain records.
    GCDAsyncGlobal([] { NotifyManager::post(NotifyManager::OnlyPlayTrackDidChange()); });
    // Spinning the main loop lets the delivery hop back to the main queue.
    editortest::spinUntil([&] { return received == 2; });
    EXPECT_EQ(received, 2);
    EXPECT_TRUE(onMain);
    // A different name must not reach this observer, so the count stays at two.
    NotifyManager::post(NotifyManager::PlayStateDidChange());
    EXPECT_EQ(received, 2);
    center.removeObserver(token);
}

TEST(GCD, BlocksRunWhereAndWhenAsked) {
    std::vector<std::string> order;
    bool firstOnMain = true;
    bool secondOnMain = false;
    // The first block runs on a global queue, and the second follows it on the main queue.
    GCDAsyncGlobalThenMain([&] { firstOnMain = platform::DispatchQueue::main().isCurrent(); },
                           [&] {
                               secondOnMain = platform::DispatchQueue::main().isCurrent();
                               order.push_back("then-main");
                           });
    const auto start = std::chrono::steady_clock::now();
    // The delayed block waits 0.2 s, so the main-queue continuation is expected to land before it.
    GCDAfterMain([&] { order.push_back("after"); }, 0.2);
    editortest::spinUntil([&] { return order.size() == 2; }, 3);
    EXPECT_EQ(order, (std::vector<std::string>{"then-main", "after"}));
    // 0.19 rather than 0.2 allows for clock granularity.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.19);
    EXPECT_FALSE(firstOnMain);
    EXPECT_TRUE(secondOnMain);
}

TEST(ArrayHelper, ListOperations) {
    const std::vector<int> list{3, 1, 3, 2, 1};
    // Duplicates are dropped, keeping each value where it first appears.
    EXPECT_EQ(distinctArr(list), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(map(list, [](int v) { return std::to_string(v); }), (std::vector<std::string>{"3", "1", "3", "2", "1"}));
    // A null block returns the list unchanged, for both map and filter.
    EXPECT_EQ(map(list, nullptr), list);
    EXPECT_EQ(filter(list, [](int v) { return v > 1; }), (std::vector<int>{3, 3, 2}));
    EXPECT_EQ(filter(list, nullptr), list);
    // Neighbours are swapped when the block holds, so a > b yields ascending order.
    EXPECT_EQ(sortBy(list, [](int a, int b) { return a > b; }), (std::vector<int>{1, 1, 2, 3, 3}));
    // Only neighbours the block names are exchanged: a block that never holds keeps the order.
    EXPECT_EQ(sortBy(list, [](int, int) { return false; }), list);

    const std::vector<int> three{1, 2, 3};
    struct Case {
        long n;
        std::vector<int> prefix, suffix;
    };
    // A count of zero or below gives an empty list; a count beyond the size gives the whole list.
    for (const auto& c : std::vector<Case>{{0, {}, {}}, {-1, {}, {}}, {2, {1, 2}, {2, 3}}, {5, three, three}}) {
        EXPECT_EQ(prefix(three, c.n), c.prefix) << c.n;
        EXPECT_EQ(suffix(three, c.n), c.suffix) << c.n;
    }
}

TEST(TimerAddition, PauseHoldsTheTimerAndResumeFiresIt) {
    int fires = 0;
    // A repeating timer with a 10 ms interval.
    auto timer = platform::NSTimer::make(0.01, true, [&](platform::NSTimer&) { ++fires; });
    // Pausing moves the fire date to the distant future, so the timer stays scheduled but never
    // comes due.
    pause(*timer);
    EXPECT_EQ(timer->fireDate(), platform::NSTimer::distantFuture());
    editortest::spinFor(0.05);
    EXPECT_EQ(fires, 0);

    // Resuming fires at once and then every interval, so two fires arrive quickly.
    resume(*timer);
    EXPECT_TRUE(editortest::spinUntil([&] { return fires >= 2; }, 5)) << "fires now and then every interval";
    pause(*timer);
    const int held = fires;
    editortest::spinFor(0.05);
    EXPECT_EQ(fires, held);

    const auto before = platform::NSTimer::Clock::now();
    // Resuming with an interval delays the next fire by that many seconds; 59 leaves a margin for
    // elapsed time.
    resumeWithTimeInterval(*timer, 60);
    EXPECT_GE(timer->fireDate(), before + std::chrono::seconds(59));
    EXPECT_TRUE(timer->isValid());
    timer->invalidate();
    // Resuming an invalidated timer does not bring it back, and it never fires again.
    resume(*timer);
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(fires, held);
}

// Without FFmpeg, which decodes mp3 and m4a, importing them says that their decoder is missing, in
// the user's language; a wav imported with them still comes in. With FFmpeg there, a damaged file
// gives the plain failure, naming the file.
TEST(ImportFailure, AMissingDecoderIsNamed) {
    if (!testsupport::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    testsupport::ScratchDir dir;
    editortest::writeSine(dir / "a.wav", 44100);
    // Both compressed files are made from the wav with the ffmpeg command line; q quotes each path
    // for the shell.
    for (const char* encoded : {"a.m4a", "a.mp3"})
        ASSERT_EQ(std::system(("ffmpeg -v error -y -i " + testsupport::q(dir / "a.wav") + " " + testsupport::q(dir / encoded)).c_str()), 0);
    std::filesystem::create_directories(dir / "lib");
    // A junk file under the last FFmpeg library name, placed first on LD_LIBRARY_PATH, makes
    // loading FFmpeg fail in the child process.
    testsupport::writeFile(dir / "lib" / platform::detail::ffmpegLibraryNames().back(), "not a library");
    const std::string broken = "LD_LIBRARY_PATH=" + testsupport::q(dir / "lib");
    // The wav sits between the two compressed files, so the import must carry on past a failure.
    const std::string script = R"([{"cmd": "import", "files": ["a.m4a", "a.wav", "a.mp3"]}])";
    const struct {
        const char* name;
        std::string environment;
        const char* message;
    } cases[] = {
        {"Chinese", broken, "HUD error: 导入失败：缺少 m4a/mp3 文件的解码器（FFmpeg 无法加载）"},
        {"English", broken + " LANGUAGE=en LANG=en_US.UTF-8",
         "HUD error: Import failed: the decoder for m4a/mp3 files is missing (FFmpeg cannot be loaded)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        const std::string out = editortest::runScript(dir, script, &status, c.environment);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // Only the wav becomes a track.
        EXPECT_NE(out.find("tracks: 1"), std::string::npos) << out;
    }

    // The file starts with an ID3 tag marker but holds no audio, and this run has no library
    // override, so FFmpeg loads.
    testsupport::writeFile(dir / "broken.mp3", "ID3 but nothing after it");
    int status = -1;
    const std::string out = editortest::runScript(dir, R"([{"cmd": "import", "files": ["broken.mp3"]}])", &status);
    // With a working decoder the message names the damaged file and says nothing about a missing
    // decoder.
    EXPECT_NE(out.find("HUD error: 导入失败：已损坏的文件（broken.mp3）\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("解码器"), std::string::npos) << out;
}
