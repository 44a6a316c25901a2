/*
 * Converts a flat map of texts and numbers to compact JSON text and back through Qt's JSON
 * classes, keeping only members whose value is a string or a number.
 */
#include "platform/foundation/JSONSerialization.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace platform::JSONSerialization {

std::string data(const Object& object) {
    QJsonObject json;
    for (const auto& [key, value] : object) {
        const QString name = QString::fromStdString(key);
        if (const auto* text = std::get_if<std::string>(&value)) json[name] = QString::fromStdString(*text);
        else if (const auto* number = std::get_if<double>(&value)) json[name] = *number;
        else json[name] = QJsonValue::Null;
    }
    return QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString();
}

std::optional<Object> object(const std::string& json) {
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(json));
    if (!document.isObject()) return std::nullopt;
    Object members;
    const QJsonObject o = document.object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        Value value;
        // A default Value is monostate, so null, booleans, arrays and nested objects keep their
        // key but lose their content; Qt reports every JSON number as a double.
        if (it.value().isString()) value = it.value().toString().toStdString();
        else if (it.value().isDouble()) value = it.value().toDouble();
        members.emplace(it.key().toStdString(), std::move(value));
    }
    return members;
}

}  // namespace platform::JSONSerialization
