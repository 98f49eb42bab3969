// The program's version and the usage text that shows it.
#pragma once

#include <string>
#include <string_view>

namespace kevra {

inline constexpr std::string_view kBuildVersion = "1.8.0";

/// "v{major}.{minor:02}" from a "major.minor.patch" text: "1.8.0" -> "v1.08".
/// A missing or unreadable minor part counts as 0.
std::string version_display(std::string_view build_version);

/// The display version of this build, v1.08.
std::string current_version_display();

/// The whole usage text, ending with a newline.
std::string cli_usage();

/// The one usage line of a command ("put", "get", "status", "mode", or ""
/// for the bare form) that ends its argument errors.
std::string command_usage_line(std::string_view command);

/// What "kevra COMMAND --help" prints: the command's usage and options.
std::string command_help(std::string_view command);

}  // namespace kevra
