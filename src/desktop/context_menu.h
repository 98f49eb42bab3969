// Installing and removing the "kevrashare Upload" right-click entries.
#pragma once

#include <filesystem>

#include "common/failure.h"

namespace kevra {

/// Gives `path` exactly the permission bits 0755. Fails with "stat {}" or "chmod {}".
Status set_executable(const std::filesystem::path& path);

/// Writes the seven integration files under the home directory.
Status install_context_menu();

/// Removes the seven files; ones already gone are skipped.
Status remove_context_menu();

}  // namespace kevra
