// After a download: offering to unpack an archive into a new folder.
#pragma once

#include <filesystem>

#include "common/failure.h"

namespace kevra {

/// At a terminal, when the name marks an archive: asks whether to unpack it
/// and does so into a folder made new for it, asking once for an archive
/// password when the first attempt needs one. A cancelled password leaves
/// no folder behind.
Status offer_extraction(const std::filesystem::path& downloaded);

}  // namespace kevra
