// BLAKE3 of an upload, and the verdict line after the transfer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/failure.h"

namespace kevra {

/// The file's BLAKE3 hash as 64 lower-case hex digits, read through one
/// 1 MiB buffer. Fails with "open {path}" or "read {path}". A long read
/// shows a progress line named `what` ("hashing {file name}" when empty).
Result<std::string> hash_file_blake3(const std::filesystem::path& path, std::string_view what = {});

/// The same for the file open at `fd`, read from its start whatever its
/// position; `shown` names it in failures ("read {shown}").
Result<std::string> hash_open_file_blake3(int fd, const std::filesystem::path& shown, std::string_view what = {});

/// The BLAKE3 hash of `bytes` as 64 lower-case hexadecimal digits.
std::string hash_bytes_blake3(std::string_view bytes);

/// Prints the green match line or the red mismatch warning on standard
/// error; nothing when either hash is absent. False only for a mismatch.
bool report_hashcheck_upload(const std::optional<std::string>& local_hash,
                             const std::optional<std::string>& server_hash);

}  // namespace kevra
