// The central directory of a zip archive, read by kevra itself: what each
// entry is, where its data starts, and how it is compressed and encrypted.
// The archive is hostile input: every size and offset is checked against
// the file before use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"

namespace kevra {

struct ZipDirectoryEntry {
    std::string name;         ///< UTF-8: see zip_name_text, or the Unicode path field when one belongs to it
    std::string stored_name;  ///< the name's bytes as stored
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header = 0;  ///< where the entry's local header starts in the file
    struct Aes {
        unsigned vendor_version = 0;  ///< 1: AE-1 (CRC kept), 2: AE-2 (CRC left out)
        unsigned strength = 0;        ///< 1: AES-128, 2: AES-192, 3: AES-256
        std::uint16_t method = 0;     ///< the compression under the encryption
    };
    std::optional<Aes> aes;
};

/// The entries of the archive open at `fd`, in central-directory order.
/// Fails on any size or offset that does not fit the file. Memory stays
/// proportional to the directory's size.
Result<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd);

/// Parses the directory out of a file held in memory (for tests and fuzzing).
Result<std::vector<ZipDirectoryEntry>> parse_zip_directory(std::string_view file);

/// A stored entry name as UTF-8 text: as it is when it is UTF-8 (what the
/// flag says, and what tools on Linux store without it), else read as the
/// format's original code page 437, as other zip tools read it. Never the
/// raw bytes, which would become a file name no other program shows.
std::string zip_name_text(std::string_view stored);

/// The readable name of a zip compression method ("deflate", "method 97").
std::string zip_method_name(std::uint16_t method);

}  // namespace kevra
