#include "platform/foundation/FileManager.h"

#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using platform::FileManager;
using platform::NSCocoaErrorDomain;
using platform::NSErrorException;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// The error a throwing call raised, or a failure when it did not throw.
template <typename Call>
platform::NSError errorOf(Call&& call) {
    try {
        call();
    } catch (const NSErrorException& e) {
        return e.error();
    }
    ADD_FAILURE() << "no error thrown";
    return {};
}

FileManager& fm() { return FileManager::defaultManager(); }

}  // namespace

TEST(FoundationFileManager, TellsFilesFromFoldersAndMissingItems) {
    ScratchDir dir;
    writeFile(dir / "a.txt", "x");
    bool isDirectory = true;
    EXPECT_TRUE(fm().fileExists((dir / "a.txt").string(), isDirectory));
    EXPECT_FALSE(isDirectory);
    EXPECT_TRUE(fm().fileExists(dir.path().string(), isDirectory));
    EXPECT_TRUE(isDirectory);
    EXPECT_FALSE(fm().fileExists((dir / "missing").string()));
    EXPECT_FALSE(fm().fileExists(""));
    EXPECT_TRUE(fm().isReadableFile((dir / "a.txt").string()));
    EXPECT_FALSE(fm().isReadableFile((dir / "missing").string()));
}

TEST(FoundationFileManager, RemovesFilesAndFolderTreesAndRefusesMissingOnes) {
    ScratchDir dir;
    writeFile(dir / "a.txt", "x");
    fm().createDirectory(dir / "tree/inner", true);
    writeFile(dir / "tree/inner/b.txt", "y");

    fm().removeItem(dir / "a.txt");
    fm().removeItem(dir / "tree");
    EXPECT_FALSE(fm().fileExists((dir / "a.txt").string()));
    EXPECT_FALSE(fm().fileExists((dir / "tree").string()));

    const platform::NSError error = errorOf([&] { fm().removeItem(dir / "a.txt"); });
    EXPECT_EQ(error.domain, NSCocoaErrorDomain);
    EXPECT_EQ(error.code, 4);
    EXPECT_NE(error.localizedDescription.find("a.txt"), std::string::npos);
}

TEST(FoundationFileManager, CopiesOnlyToAFreeDestination) {
    ScratchDir dir;
    writeFile(dir / "source.wav", "RIFF data");
    writeFile(dir / "taken.wav", "keep me");

    fm().copyItem(dir / "source.wav", dir / "copy.wav");
    EXPECT_EQ(readFile(dir / "copy.wav"), "RIFF data");

    const platform::NSError exists = errorOf([&] { fm().copyItem(dir / "source.wav", dir / "taken.wav"); });
    EXPECT_EQ(exists.domain, NSCocoaErrorDomain);
    EXPECT_EQ(exists.code, 516);
    EXPECT_EQ(readFile(dir / "taken.wav"), "keep me");

    EXPECT_EQ(errorOf([&] { fm().copyItem(dir / "missing.wav", dir / "other.wav"); }).code, 260);
    EXPECT_EQ(errorOf([&] { fm().copyItem(dir / "source.wav", dir / "no/such/folder.wav"); }).code, 4);
    EXPECT_FALSE(fm().fileExists((dir / "other.wav").string()));

    fm().createDirectory(dir / "folder/sub", true);
    writeFile(dir / "folder/sub/x.txt", "x");
    fm().copyItem(dir / "folder", dir / "folder2");
    EXPECT_EQ(readFile(dir / "folder2/sub/x.txt"), "x");
}

TEST(FoundationFileManager, CreatesFoldersWithAndWithoutIntermediates) {
    ScratchDir dir;
    fm().createDirectory(dir / "a/b/c", true);
    fm().createDirectory(dir / "a/b/c", true);  // already there: fine
    bool isDirectory = false;
    EXPECT_TRUE(fm().fileExists((dir / "a/b/c").string(), isDirectory));
    EXPECT_TRUE(isDirectory);

    EXPECT_EQ(errorOf([&] { fm().createDirectory(dir / "a/b/c", false); }).code, 516);
    EXPECT_EQ(errorOf([&] { fm().createDirectory(dir / "x/y", false); }).code, 4);
    writeFile(dir / "file", "");
    EXPECT_EQ(errorOf([&] { fm().createDirectory(dir / "file", true); }).code, 516);
}

TEST(FoundationFileManager, ListsFolderContentsByName) {
    ScratchDir dir;
    writeFile(dir / "b.wav", "");
    writeFile(dir / ".hidden", "");
    fm().createDirectory(dir / "a", false);
    EXPECT_EQ(fm().contentsOfDirectory(dir.path().string()), (std::vector<std::string>{".hidden", "a", "b.wav"}));
    EXPECT_EQ(errorOf([&] { fm().contentsOfDirectory((dir / "missing").string()); }).code, 260);
}

// XDG_DOCUMENTS_DIR from the environment (an absolute path), then user-dirs.dirs, then ~/Documents.
TEST(FoundationFileManager, DocumentsFolderFollowsTheEnvironmentThenTheDesktopsSetting) {
    const std::string home = std::getenv("HOME");
    const std::string saved = std::getenv("XDG_DOCUMENTS_DIR") ? std::getenv("XDG_DOCUMENTS_DIR") : "";
    const std::filesystem::path settings = std::string(std::getenv("XDG_CONFIG_HOME")) + "/user-dirs.dirs";
    std::filesystem::create_directories(settings.parent_path());
    struct Case {
        const char* environment;  // nullptr: unset
        const char* setting;      // the line in user-dirs.dirs; nullptr: no file
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/elsewhere/Docs", nullptr, "/elsewhere/Docs"},
        {"/elsewhere/Docs/", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"", "/elsewhere/Docs"},
        {nullptr, "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"", home + "/Papers"},
        {"relative/Docs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"", home + "/Papers"},
        {"", nullptr, home + "/Documents"},
        {nullptr, nullptr, home + "/Documents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.environment ? c.environment : "(unset)") + " / " + (c.setting ? c.setting : "(none)"));
        if (c.environment) ::setenv("XDG_DOCUMENTS_DIR", c.environment, 1);
        else ::unsetenv("XDG_DOCUMENTS_DIR");
        std::filesystem::remove(settings);
        if (c.setting) writeFile(settings, std::string(c.setting) + "\n");
        EXPECT_EQ(fm().documentDirectoryURL().path(), c.expected);
    }
    std::filesystem::remove(settings);
    ::setenv("XDG_DOCUMENTS_DIR", saved.c_str(), 1);
}
