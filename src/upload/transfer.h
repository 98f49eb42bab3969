// Sending an upload's bytes with curl or wget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/failure.h"

namespace kevra {

/// PUTs the file (from `offset` on, announced with -C) with curl. Fails with
/// the unsupported-type message, "incorrect password" or "upload failed with
/// status {status}"; gives the response body on success.
Result<std::string> upload_with_curl(const std::filesystem::path& path, const std::string& upload_name,
                                     const std::string& url, std::uint64_t offset,
                                     const std::optional<std::string>& password);

/// PUTs the whole file with wget; judged as upload_with_curl.
Result<std::string> upload_with_wget(const std::filesystem::path& path, const std::string& upload_name,
                                     const std::string& url, const std::optional<std::string>& password);

}  // namespace kevra
