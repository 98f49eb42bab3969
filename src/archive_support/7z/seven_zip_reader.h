// A 7z archive reader for archives from kevra and from 7-Zip: encoded and
// encrypted headers; Copy, LZMA, LZMA2, BZip2, Deflate, 7zAES, BCJ2, the
// branch filters and Delta; CRC checks. The file is hostile input: every
// count, size and offset is checked against it before use, memory and time
// follow the archive's size and its output, and a damaged archive fails
// cleanly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace kevra {

struct SevenZipEntry {
    std::string name;  ///< UTF-8, "/" separated as stored
    bool is_directory = false;
    bool has_stream = false;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> mtime;  ///< FILETIME
    std::optional<std::uint64_t> atime;  ///< FILETIME
};

class SevenZipVisitor {
public:
    virtual ~SevenZipVisitor() = default;
    /// Called for every entry in archive order; true asks for its content.
    virtual Result<bool> begin(const SevenZipEntry& entry) = 0;
    virtual Status data(std::string_view chunk) = 0;
    /// Called after the content (verified) has been delivered.
    virtual Status end(const SevenZipEntry& entry) = 0;
};

/// Reads every entry of `archive` with `password` (empty: none). Failures
/// of an encrypted archive read without a password say "PasswordRequired";
/// decode and checksum failures of an encrypted archive begin with
/// "MaybeBadPassword(".
Status read_seven_zip(const std::filesystem::path& archive, const std::string& password, SevenZipVisitor& visitor);

}  // namespace kevra
