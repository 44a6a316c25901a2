/*
 * Finds and opens the help PDF that matches the user's preferred localization. Simplified or
 * traditional Chinese map to one file name and every other localization to the "_en" one. path()
 * looks for that name plus ".pdf" in a list of directories next to the executable, and the first
 * match wins. open() passes the file's URL to a replaceable hook, by default the desktop's URL
 * handler, and prints a message when the file is missing or nothing opens it.
 */
#include "EditorUI/App/HelpDocument.h"

#include "TamberloMac/Shell/Localized.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace tamberlo {

QString HelpDocument::nameForLocalization(const QString& localization) {
    const QString lower = localization.toLower();
    // The match is by substring after lowercasing, so "zh-Hans-CN" gives "TamberloHelper" and
    // "en-US" gives "TamberloHelper_en".
    return lower.contains("zh-hans") || lower.contains("zh-hant") ? "TamberloHelper" : "TamberloHelper_en";
}

QString HelpDocument::name() {
    return nameForLocalization(QString::fromStdString(preferredLocalization(preferredLanguages())));
}

QStringList& HelpDocument::searchDirectories() {
    // Built once, on the first call, from the executable's directory; that call needs the
    // QApplication to exist. The list is returned by reference, so callers can change the search
    // order.
    static QStringList directories = [] {
        const QString app = QCoreApplication::applicationDirPath();
        return QStringList{app + "/help", app + "/../share/tamberlo/help"};
    }();
    return directories;
}

QString HelpDocument::path() {
    const QString file = name() + ".pdf";
    for (const QString& directory : searchDirectories()) {
        const QFileInfo candidate(QDir(directory).filePath(file));
        // isFile() rejects missing entries and directories; the first directory in the list that
        // holds the file decides.
        if (candidate.isFile()) return candidate.absoluteFilePath();
    }
    return {};
}

// Returned by reference so it can be replaced; the hook's result says whether a program accepted
// the URL.
std::function<bool(const QUrl&)>& HelpDocument::openHook() {
    static std::function<bool(const QUrl&)> hook = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return hook;
}

bool HelpDocument::open() {
    const QString found = path();
    if (found.isEmpty()) {
        std::printf("help document missing: %s.pdf\n", name().toStdString().c_str());
        return false;
    }
    if (openHook()(QUrl::fromLocalFile(found))) return true;
    std::printf("no program opened the help document %s\n", found.toStdString().c_str());
    return false;
}

}  // namespace tamberlo
