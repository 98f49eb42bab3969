// The environment lookups every subsystem goes through.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/failure.h"

namespace kevra {

/// $HOME joined with `relative`, or "HOME is not set" (unset or not UTF-8).
Result<std::filesystem::path> linux_home_path(const std::filesystem::path& relative);

/// $HOME/.kevra/config.
Result<std::filesystem::path> cli_config_path();

/// $HOME/.kevra/lock: held while the settings or the state file change.
Result<std::filesystem::path> kevra_lock_path();

/// PUBLIC_BASE_URL as set (even empty), else the address chosen with
/// "kevra mode service", else the build's default service URL (see
/// service_choice.h). Trailing "/" are left for the caller to strip.
std::string public_base_url();

/// KEVRA_UPLOAD_CLIENT trimmed, when non-empty; else "helper_util_linux".
std::string helper_upload_client();

/// KEVRA_PASSWORD when set and not empty: the share password, given where
/// no other user can read it (an argument shows in everyone's process list).
std::optional<std::string> password_from_environment();

/// KEVRA_TIMEOUT: how many seconds a request may wait for the service to
/// connect, or to send or take a byte, before it fails; 30 when unset or
/// not a number, nothing (no limit) for 0.
std::optional<unsigned> service_timeout_seconds();

/// `url` without its trailing "/" characters.
std::string strip_trailing_slashes(std::string url);

}  // namespace kevra
