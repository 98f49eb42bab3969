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

}  // namespace kevra
