/*
 * Looks each text up by its Chinese key in a localization's table and falls back to the key itself
 * when the localization has no table or the table has no entry for it. localizedWith then fills
 * the "%1" to "%9" placeholders of the looked-up text in one pass from left to right.
 */
#include "TamberloMac/Shell/Localized.h"

#include "TamberloMac/Shell/LocalizationTables.h"

namespace tamberlo {

bool hasLocalizationTable(const std::string& localization) { return detail::localizationTable(localization) != nullptr; }

std::string localized(const std::string& key, const std::string& localization) {
    const auto* table = detail::localizationTable(localization);
    if (!table) return key;
    const auto it = table->find(key);
    return it == table->end() ? key : it->second;
}

std::string localized(const std::string& key) { return localized(key, platform::currentLocalization()); }

std::string localizedWith(const std::string& key, const std::vector<std::string>& values) {
    const std::string text = localized(key);
    std::string filled;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' followed by a digit d takes values[d-1]. Given "%1 at %2" and {"Drums", "0:03"},
        // the result is "Drums at 0:03". A '%' at the end, before a non-digit, or with no value at
        // its index (such as "%3" with two values) is copied as it stands.
        const size_t n = i + 1 < text.size() ? size_t(text[i + 1] - '1') : values.size();
        if (text[i] == '%' && n < values.size()) {
            filled += values[n];
            ++i;
        } else {
            filled += text[i];
        }
    }
    return filled;
}

QString localizedText(const char* key) { return QString::fromStdString(localized(key)); }

}  // namespace tamberlo
