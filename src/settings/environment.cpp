/*
 * Reads kevra's environment variables at call time and derives the paths under $HOME/.kevra,
 * turning unset, empty or unparsable values into fixed fallbacks.
 */
#include "settings/environment.h"

#include <cstdlib>

#include "common/decimal.h"
#include "common/text.h"
#include "settings/service_choice.h"

namespace kevra {

Result<std::filesystem::path> linux_home_path(const std::filesystem::path& relative) {
    const char* home = std::getenv("HOME");
    // Both failures share the headline "HOME is not set" and differ only in the detail.
    if (home == nullptr) return Failure("HOME is not set", "environment variable not found");
    if (!is_valid_utf8(home)) {
        return Failure("HOME is not set", "environment variable was not valid unicode: " + utf8_lossy(home));
    }
    return std::filesystem::path(home) / relative;
}

Result<std::filesystem::path> kevra_lock_path() { return linux_home_path(std::filesystem::path(".kevra") / "lock"); }

Result<std::filesystem::path> cli_config_path() { return linux_home_path(std::filesystem::path(".kevra") / "config"); }

std::string public_base_url() { return service_in_use().url; }

std::optional<std::string> password_from_environment() {
    const char* value = std::getenv("KEVRA_PASSWORD");
    // An empty KEVRA_PASSWORD counts as unset.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<unsigned> service_timeout_seconds() {
    constexpr unsigned kDefault = 30;
    const char* value = std::getenv("KEVRA_TIMEOUT");
    // Unset or unparsable gives 30, " 45 " gives 45 once trimmed, and "0" gives nothing, meaning
    // no limit.
    if (value == nullptr) return kDefault;
    const auto parsed = parse_decimal<std::uint32_t>(trim_ascii(value));
    if (!parsed) return kDefault;
    if (*parsed == 0) return std::nullopt;
    return *parsed;
}

std::string helper_upload_client() {
    const char* value = std::getenv("KEVRA_UPLOAD_CLIENT");
    // A value that is not UTF-8 or is only blanks falls back on the fixed name.
    if (value != nullptr && is_valid_utf8(value)) {
        const std::string_view trimmed = trim_unicode(value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "helper_util_linux";
}

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace kevra
