/*
 * Maps an interface localization to a Qt locale and installs Qt's own translation catalogue for
 * it. At most one translator from here is installed at a time: each call first removes the
 * previous one. A localization with no mapping, or with no catalogue on disk, leaves Qt's texts in
 * English.
 */
#include "EditorUI/App/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <memory>

namespace tamberlo {

QString qtTranslationLocale(const std::string& localization) {
    if (localization == "zh-Hans") return "zh_CN";
    if (localization == "zh-Hant") return "zh_TW";
    return {};
}

bool installQtTranslations(const std::string& localization) {
    // Held across calls, so a change of language replaces the old translator instead of stacking a
    // second one.
    static std::unique_ptr<QTranslator> installed;
    if (installed) {
        QCoreApplication::removeTranslator(installed.get());
        installed.reset();
    }
    const QString locale = qtTranslationLocale(localization);
    if (locale.isEmpty()) return false;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto translator = std::make_unique<QTranslator>();
    for (const char* catalogue : {"qtbase", "qt"}) {
        // For "zh_CN" and "qtbase" this tries files such as qtbase_zh_CN.qm in the Qt translations
        // folder; the first catalogue that loads wins.
        if (translator->load(QLocale(locale), catalogue, "_", folder)) {
            QCoreApplication::installTranslator(translator.get());
            // The static takes ownership only on success; otherwise the translator is destroyed
            // when the function returns.
            installed = std::move(translator);
            return true;
        }
    }
    // The editor's own texts are translated anyway; only the standard dialogs stay English.
    std::printf("no Qt translation for %s in %s\n", locale.toStdString().c_str(), folder.toStdString().c_str());
    return false;
}

}  // namespace tamberlo
