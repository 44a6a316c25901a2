// Qt's own texts — the standard file dialogs ("Look in", "File name", "Save", the question before
// replacing a file), message-box buttons — in the language the editor's texts use. They come from
// the Qt translation catalogues the system installs (Debian: qt6-translations-l10n).
//
//   installQtTranslations(platform::currentLocalization());   // once the QApplication exists
#pragma once

#include <QString>

#include <string>

namespace tamberlo {

// The Qt locale name whose catalogues serve an interface localization: "zh_CN" for "zh-Hans",
// "zh_TW" for "zh-Hant"; empty for "en" and anything else (Qt's texts are English already).
QString qtTranslationLocale(const std::string& localization);

// Installs Qt's catalogue ("qtbase", else the older "qt") for the localization, replacing the one
// installed before; with none to find (English, or the package missing) Qt's texts stay English.
// True when a catalogue is in use afterwards. Main thread.
bool installQtTranslations(const std::string& localization);

}  // namespace tamberlo
