// JSON documents the program reads from files and the network: a key given
// twice in one object is refused instead of silently keeping the last.
#pragma once

#include <string>
#include <string_view>

#include "common/failure.h"
#include <nlohmann/json.hpp>

namespace kevra {

/// Parses `text` (only white space may follow the value). The failure's
/// message is the reason: the parser's own words, or "duplicate field `k`".
Result<nlohmann::json> parse_json_strict(std::string_view text);

/// "invalid type: integer `1`, expected {expected}" and the like.
std::string json_type_error(const nlohmann::json& value, std::string_view expected);

/// The string member `key` of `object`, or "missing field `key`" / a type error.
Result<std::string> json_string_field(const nlohmann::json& object, const char* key);

}  // namespace kevra
