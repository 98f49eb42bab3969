// Skipping the transfer when the service already holds identical bytes: its
// copy is downloaded and compared byte for byte before it is attached.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/failure.h"
#include "upload/reservation.h"

namespace kevra {

/// True when the service's copy matched and was attached (no upload
/// needed); false when the upload is still needed.
Result<bool> try_short_circuit_existing_upload(const ReserveResponse& reservation, const std::filesystem::path& path,
                                               const std::optional<std::string>& local_hash);

/// Whether two files hold the same bytes, read in step through 1 MiB buffers.
Result<bool> files_identical(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kevra
