// ~/.kevra/hashes: the BLAKE3 hashes of files kevra has read, so that a file
// is hashed once. An entry names the file by its device, inode, size and
// modification and change times (to the nanosecond), and is trusted only
// when the file's change time was at least two seconds older than the
// moment the hash was recorded: a file changed within the same instant as
// the hash could show the same times with other bytes. A file whose times
// differ is hashed again; the record holds the latest entries only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"

namespace kevra {

struct KnownHash {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    std::int64_t recorded_ns = 0;  ///< wall clock when it was recorded
    std::string blake3;
    bool operator==(const KnownHash&) const = default;
};

/// The record's text: one entry a line. Lines that are not entries are skipped.
std::vector<KnownHash> parse_known_hashes(std::string_view text);
std::string format_known_hashes(const std::vector<KnownHash>& entries);

/// The hash recorded for the file described by `st`, when it may be trusted.
std::optional<std::string> known_hash(const struct stat& st);

/// Records `blake3` for the file described by `st` (under ~/.kevra's lock;
/// a damaged record is replaced). Never fails: a hash not recorded is only
/// worked out again next time.
void remember_hash(const struct stat& st, const std::string& blake3);

/// The BLAKE3 hash of the file at `path`: the one recorded for it when it is
/// unchanged since, else read (and recorded). Fails as hash_file_blake3.
Result<std::string> hash_file_once(const std::filesystem::path& path);

}  // namespace kevra
