// Foundation's JSON serialization of a flat dictionary (texts and numbers), in standard C++ types,
// so that the audio layer keeps Qt out of its code.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace platform::JSONSerialization {

// A member's value: a text, a number, or (monostate) any other JSON value (null, true, an array ...).
using Value = std::variant<std::monostate, std::string, double>;
using Object = std::map<std::string, Value>;

// The object as compact JSON text (members in key order; a monostate member is written as null).
std::string data(const Object& object);
// The object a JSON text holds; none when the text is not a JSON object.
std::optional<Object> object(const std::string& json);

}  // namespace platform::JSONSerialization
