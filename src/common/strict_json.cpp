/*
 * Parses JSON with nlohmann::json while catching a key repeated within one object, and builds the
 * messages for wrong types and missing fields. The parse callback keeps one set of keys per open
 * object, so the same key may appear in different or nested objects.
 */
#include "common/strict_json.h"

#include <set>
#include <vector>

namespace kevra {

using nlohmann::json;

Result<json> parse_json_strict(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    // The callback returns true for every event, so nothing is discarded. {"a":{"a":1}} parses,
    // while {"a":1,"a":2} records "a"; only the first duplicate found is kept.
    const json::parser_callback_t note_keys = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            open_objects.pop_back();
        } else if (event == json::parse_event_t::key && !open_objects.empty()) {
            const auto key = parsed.get<std::string>();
            if (!open_objects.back().insert(key).second && duplicate.empty()) duplicate = key;
        }
        return true;
    };
    json document;
    try {
        document = json::parse(text.begin(), text.end(), note_keys);
    } catch (const json::exception& error) {
        std::string reason = error.what();
        // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
        if (const std::size_t bracket = reason.find("] "); reason.starts_with("[") && bracket != std::string::npos) {
            reason.erase(0, bracket + 2);
        }
        return Failure(reason);
    }
    // This is checked only after a successful parse, so a syntax error is reported ahead of any
    // duplicate.
    if (!duplicate.empty()) return Failure("duplicate field `" + duplicate + "`");
    return document;
}

std::string json_type_error(const json& value, std::string_view expected) {
    std::string kind;
    switch (value.type()) {
        case json::value_t::null: kind = "null"; break;
        case json::value_t::boolean: kind = "boolean `" + value.dump() + "`"; break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: kind = "integer `" + value.dump() + "`"; break;
        case json::value_t::number_float: kind = "floating point `" + value.dump() + "`"; break;
        // dump quotes the string, which gives for example string "x" instead of backticks.
        case json::value_t::string: kind = "string " + value.dump(); break;
        case json::value_t::array: kind = "sequence"; break;
        case json::value_t::object: kind = "map"; break;
        // Any remaining type, such as binary, is called "value".
        default: kind = "value"; break;
    }
    return "invalid type: " + kind + ", expected " + std::string(expected);
}

Result<std::string> json_string_field(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return Failure(std::string("missing field `") + key + "`");
    if (!found->is_string()) return Failure(json_type_error(*found, "a string"));
    return found->get<std::string>();
}

}  // namespace kevra
