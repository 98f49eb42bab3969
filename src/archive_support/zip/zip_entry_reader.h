// Reading one zip entry's content with kevra's own code: the entries the
// reader library cannot decode (WinZip AES over anything but deflate), and
// those whose window or dictionary must be held to the archive's budget
// (zstd, LZMA, XZ).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive_support/pipelines/memory_budget.h"
#include "archive_support/zip/zip_directory.h"
#include "common/failure.h"

namespace kevra {

/// Whether kevra reads `entry` itself rather than through the library.
bool needs_own_zip_reader(const ZipDirectoryEntry& entry);

/// Where the stored data of `entry` begins: after its local header, whose
/// name and extra field may differ in length from the directory's copies.
Result<std::uint64_t> zip_entry_data_offset(int fd, const ZipDirectoryEntry& entry);

/// Hands the content of `entry` (from the archive open at `fd`) to `consume`
/// in pieces: WinZip AES decrypted with `password`; stored, deflate, bzip2,
/// LZMA, zstd or XZ data decompressed within `budget`; the size, the
/// authentication code and (where the entry keeps one) the CRC-32 checked.
/// Failures say "password" for a missing or wrong password and
/// "authentication" for a code that does not match; damaged data says what
/// is wrong; a window or dictionary beyond the budget is named.
Status read_zip_entry(int fd, const ZipDirectoryEntry& entry, const std::optional<std::string>& password,
                      const MemoryBudget& budget, const std::function<Status(std::string_view)>& consume);

}  // namespace kevra
