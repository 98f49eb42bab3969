// The update notice before commands and the "update" command.
#pragma once

#include "common/failure.h"

namespace kevra {

/// Prints "Update available: ..." when the published version differs from
/// this build's. Silent on every failure; never fails.
void print_update_notice();

/// Shows both versions and, when they differ, downloads the published
/// installer over https into a private file and runs it with "sudo sh".
Status run_update();

}  // namespace kevra
