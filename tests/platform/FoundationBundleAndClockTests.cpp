#include <algorithm>
#include "platform/foundation/Bundle.h"
#include "platform/foundation/HostTime.h"
#include "platform/foundation/OSLog.h"

#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

using platform::Bundle;

TEST(FoundationBundle, InfoDictionaryHasTheApplicationsIdentity) {
    const Bundle::InfoDictionary info = Bundle::main().infoDictionary();
    EXPECT_EQ(info.at("CFBundleIdentifier"), "io.tamberlo.Tamberlo");
    EXPECT_EQ(info.at("CFBundleName"), "Tamberlo");
    EXPECT_EQ(info.at("CFBundleShortVersionString"), "0.1.0");
    EXPECT_EQ(info.at("CFBundleVersion"), "1");
    EXPECT_FALSE(info.at("NSMicrophoneUsageDescription").empty());
    EXPECT_EQ(Bundle::main().bundleIdentifier(), "io.tamberlo.Tamberlo");
    EXPECT_EQ(info.at("CFBundleDisplayName"), "Tamberlo");
    EXPECT_EQ(Bundle::main().objectForInfoDictionaryKey("CFBundleNoSuchKey"), std::nullopt);
}

TEST(FoundationBundle, TestsCanReplaceAndRestoreTheDictionary) {
    Bundle::main().setInfoDictionaryForTesting({{"CFBundleShortVersionString", "9.9"}});
    EXPECT_EQ(Bundle::main().objectForInfoDictionaryKey("CFBundleShortVersionString"), "9.9");
    EXPECT_EQ(Bundle::main().bundleIdentifier(), std::nullopt);
    Bundle::main().restoreInfoDictionary();
    EXPECT_EQ(Bundle::main().objectForInfoDictionaryKey("CFBundleShortVersionString"), "0.1.0");
}

TEST(FoundationHostTime, TicksAreMonotonicNanoseconds) {
    platform::mach_timebase_info_data_t info;
    ASSERT_EQ(platform::mach_timebase_info(&info), platform::KERN_SUCCESS);
    EXPECT_EQ(info.numer, 1u);
    EXPECT_EQ(info.denom, 1u);
    EXPECT_EQ(platform::mach_timebase_info(nullptr), platform::KERN_INVALID_ARGUMENT);

    // The host clock's span lies inside the steady clock's, however long a loaded machine holds
    // the thread between the readings.
    const auto steadyBefore = std::chrono::steady_clock::now();
    const uint64_t before = platform::mach_absolute_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t after = platform::mach_absolute_time();
    const auto steadyElapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - steadyBefore).count();
    EXPECT_GE(after - before, 20'000'000u);
    EXPECT_LE(after - before, uint64_t(steadyElapsed) + 1'000'000u);
}

// By default only errors and faults reach stderr; the log file under the state folder holds all.
TEST(FoundationLog, InfoGoesToTheFileAndOnlyErrorsToStderr) {
    const std::string path = platform::LogSink::filePath();
    const char* state = std::getenv("XDG_STATE_HOME");
    ASSERT_NE(state, nullptr) << "the test main points the XDG folders at a scratch folder";
    EXPECT_EQ(path, std::string(state) + "/Tamberlo/Tamberlo.log");

    const platform::OSLog log{"io.tamberlo.test", "Log"};
    platform::LogSink::setEcho(platform::LogSink::Echo::errors);
    testing::internal::CaptureStderr();
    platform::os_log(log, platform::OSLogType::info, "an info line for the file");
    platform::os_log(log, platform::OSLogType::debug, "a debug line for the process only");
    platform::os_log(log, platform::OSLogType::error, "an error line for both");
    const std::string err = testing::internal::GetCapturedStderr();
    platform::LogSink::setEcho(platform::LogSink::Echo::none);

    EXPECT_EQ(err.find("info line"), std::string::npos) << err;
    EXPECT_EQ(err.find("debug line"), std::string::npos) << err;
    EXPECT_NE(err.find("an error line for both"), std::string::npos) << err;
    const std::string file = testsupport::readFile(path);
    for (const char* line : {"an info line for the file", "an error line for both"})
        EXPECT_NE(file.find(line), std::string::npos) << line;
    // Debug lines (per-event detail) stay in the process's own log.
    EXPECT_EQ(file.find("a debug line"), std::string::npos);
    const auto entries = platform::LogSink::entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [](const auto& e) { return e.message == "a debug line for the process only"; }));
}

// Text from outside cannot start log lines of its own nor leave credentials in the log.
TEST(FoundationLog, EntriesEscapeControlCharactersAndDropUrlUserInfo) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"msg=ok\nFAKE LOG LINE token=leak", "msg=ok\\nFAKE LOG LINE token=leak"},
        {"\x1b[31mred\r\t", "\\x1b[31mred\\r\\t"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"nel\xc2\x85 ls\xe2\x80\xa8", "nel\\u0085 ls\\u2028"},
        {"caf\xc3\xa9 \xe2\x99\xaa a@b.c", "caf\xc3\xa9 \xe2\x99\xaa a@b.c"},
        {"https://user:pw@collect.example.com/batch?x=a@b", "https://collect.example.com/batch?x=a@b"},
        {"to http://u:p@127.0.0.1:8 and ftp://only@host", "to http://127.0.0.1:8 and ftp://host"},
    };
    for (const auto& [raw, safe] : cases) EXPECT_EQ(platform::logSafeText(raw), safe) << raw;

    const platform::OSLog log{"io.tamberlo.test", "Log"};
    platform::os_log(log, platform::OSLogType::info, "reply msg=ok\nFORGED LINE from http://log-user:log-pw@127.0.0.1/");
    const std::string file = testsupport::readFile(platform::LogSink::filePath());
    EXPECT_EQ(file.find("\nFORGED LINE"), std::string::npos);
    EXPECT_NE(file.find("msg=ok\\nFORGED LINE from http://127.0.0.1/"), std::string::npos);
    EXPECT_EQ(file.find("log-pw"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(platform::LogSink::filePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Past its size the log moves to "Tamberlo.log.1" (one previous file, replaced each time).
TEST(FoundationLog, FileRotatesAtItsSizeKeepingOnePreviousFile) {
    const std::string path = platform::LogSink::filePath();
    platform::LogSink::closeFile();
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".1");
    platform::LogSink::setRotationSize(4096);
    const platform::OSLog log{"io.tamberlo.test", "Log"};
    const std::string filler(80, 'x');
    for (int i = 0; i < 200; ++i) platform::os_log(log, platform::OSLogType::info, "line " + std::to_string(i) + " " + filler);
    platform::LogSink::setRotationSize(platform::LogSink::defaultRotationSize);
    platform::LogSink::closeFile();

    ASSERT_TRUE(std::filesystem::exists(path + ".1"));
    EXPECT_FALSE(std::filesystem::exists(path + ".2"));
    EXPECT_LE(std::filesystem::file_size(path + ".1"), 4096u + 200u);
    EXPECT_LT(std::filesystem::file_size(path), 4096u);
    // The latest lines are in the file, those just before in the previous one, the oldest gone.
    const std::string current = testsupport::readFile(path), previous = testsupport::readFile(path + ".1");
    EXPECT_NE(current.find("line 199 "), std::string::npos);
    EXPECT_EQ(previous.find("line 0 "), std::string::npos);
    EXPECT_EQ(current.find("line 0 "), std::string::npos);
    const auto firstCurrent = current.substr(current.find("line "), 9);
    EXPECT_NE(previous.find("line " + std::to_string(std::stoi(firstCurrent.substr(5)) - 1) + " "), std::string::npos);
}
