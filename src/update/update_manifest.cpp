#include "update/update_manifest.h"

#include <set>
#include <vector>

#include "cli/console.h"
#include "service/tool_runner.h"
#include "settings/environment.h"
#include <nlohmann/json.hpp>

namespace kevra {
namespace {

using nlohmann::json;

std::string json_kind(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean `" + value.dump() + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case json::value_t::string: return "string " + value.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

Result<std::string> required_string(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return Failure(std::string("missing field `") + key + "`");
    if (!found->is_string()) return Failure("invalid type: " + json_kind(*found) + ", expected a string");
    return found->get<std::string>();
}

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view json_text) {
    // The JSON library keeps the last of two equal keys; a manifest that says
    // two things about one key is refused instead.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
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
        document = json::parse(json_text.begin(), json_text.end(), note_keys);
    } catch (const json::exception& error) {
        std::string reason = error.what();
        if (const std::size_t bracket = reason.find("] "); reason.starts_with("[") && bracket != std::string::npos) {
            reason.erase(0, bracket + 2);
        }
        return Failure(reason);
    }
    if (!duplicate.empty()) return Failure("duplicate field `" + duplicate + "`");
    if (!document.is_object()) return Failure("invalid type: " + json_kind(document) + ", expected a manifest object");

    UpdateManifest manifest;
    auto version = required_string(document, "version");
    if (!version) return std::move(version).failure();
    manifest.version = std::move(version).value();

    const auto links = document.find("links");
    if (links == document.end()) return Failure("missing field `links`");
    if (!links->is_object()) return Failure("invalid type: " + json_kind(*links) + ", expected a links object");
    const std::pair<const char*, std::string*> fields[] = {
        {"linux_installer", &manifest.links.linux_installer}, {"linux_binary", &manifest.links.linux_binary},
        {"macos_aarch64", &manifest.links.macos_aarch64},     {"macos_x86_64", &manifest.links.macos_x86_64},
        {"windows_exe", &manifest.links.windows_exe},         {"windows_zip", &manifest.links.windows_zip},
    };
    for (const auto& [key, field] : fields) {
        auto text = required_string(*links, key);
        if (!text) return std::move(text).failure();
        *field = std::move(text).value();
    }
    return manifest;
}

Result<UpdateManifest> fetch_update_manifest() {
    const std::string url = strip_trailing_slashes(public_base_url()) + "/downloads/latest.json";
    ToolInvocation fetch;
    if (command_exists("curl")) {
        fetch.program = "curl";
        fetch.args = {"-fsSL", url};
    } else if (command_exists("wget")) {
        fetch.program = "wget";
        fetch.args = {"-qO-", url};
    } else {
        return Failure("curl or wget is required to check for updates");
    }
    fetch.stdin_mode = StreamMode::Null;
    fetch.stdout_mode = StreamMode::Capture;
    fetch.stderr_mode = StreamMode::Capture;

    auto outcome = run_tool(fetch);
    if (!outcome) return std::move(outcome).failure().wrap("run " + fetch.program + " against " + url);
    if (!outcome->success()) return Failure("failed to fetch update manifest");
    auto manifest = parse_update_manifest(outcome->out);
    if (!manifest) return std::move(manifest).failure().wrap("parse update manifest");
    return manifest;
}

}  // namespace kevra
