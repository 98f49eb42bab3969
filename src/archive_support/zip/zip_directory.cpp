/*
 * Reads a zip archive's central directory through one parser that sees the file only through a
 * read-at callback, which either pread()s from a descriptor or slices an in-memory copy. The
 * parser finds the end record by scanning the file's tail backwards and switches to the 64-bit end
 * record when a locator sits just before it. It then works out how far data in front of the
 * archive has moved every offset, and walks the fixed-size directory headers. parse_entry turns
 * each header into a ZipDirectoryEntry, filling in ZIP64 sizes, AES parameters and a Unicode name
 * from the extra records.
 */
#include "archive_support/zip/zip_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "archive_support/pipelines/archive_bytes.h"
#include "common/text.h"

namespace kevra {
namespace {

// Each record starts with one of these four-byte markers, compared here after a little-endian
// read.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
// The fixed parts of the end record and of a directory header, before their variable-length name,
// extra and comment fields.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kDirectoryHeaderSize = 46;

// Reads `size` bytes at `offset`; nothing when they are not all in the file.
using ReadAt = std::function<std::optional<std::string>(std::uint64_t offset, std::uint64_t size)>;

// Callers check that `at + size` fits `bytes` before calling; a shorter slice would be read as a
// smaller number.
std::uint64_t le(std::string_view bytes, std::size_t at, std::size_t size) { return get_le(bytes.substr(at, size)); }

// Walks the (id, size, data) records of an extra field; a record that does
// not fit ends the walk (some writers pad the field with zeros).
template <class Visit>
void each_extra(std::string_view extra, Visit visit) {
    while (extra.size() >= 4) {
        const auto id = static_cast<std::uint16_t>(le(extra, 0, 2));
        const auto size = static_cast<std::size_t>(le(extra, 2, 2));
        // This cannot underflow because the loop guarantees at least 4 bytes. For example, a
        // 10-byte field whose record claims 8 data bytes has only 6 after the header, so the walk
        // stops.
        if (size > extra.size() - 4) return;
        visit(id, extra.substr(4, size));
        extra.remove_prefix(4 + size);
    }
}

Result<ZipDirectoryEntry> parse_entry(std::string_view header, std::string_view name, std::string_view extra) {
    ZipDirectoryEntry entry;
    // Header offsets: flags at 8, method at 10, CRC at 16, the 32-bit sizes at 20 and 24, and the
    // local header offset at 42. A value of 0xFFFFFFFF defers to the ZIP64 record.
    entry.flags = static_cast<std::uint16_t>(le(header, 8, 2));
    entry.method = static_cast<std::uint16_t>(le(header, 10, 2));
    entry.crc = static_cast<std::uint32_t>(le(header, 16, 4));
    entry.compressed_size = le(header, 20, 4);
    entry.uncompressed_size = le(header, 24, 4);
    entry.local_header = le(header, 42, 4);
    entry.stored_name = std::string(name);
    entry.name = zip_name_text(name);
    each_extra(extra, [&](std::uint16_t id, std::string_view data) {
        if (id == 0x0001) {
            // ZIP64: the 8-byte forms of the fields that did not fit, in this order.
            std::size_t at = 0;
            // Only fields holding the 0xFFFFFFFF placeholder take 8 bytes. If just the compressed
            // size and the local header are placeholders, they are read at 0 and 8. A field with
            // no 8 bytes left keeps its placeholder.
            for (std::uint64_t* field : {&entry.uncompressed_size, &entry.compressed_size, &entry.local_header}) {
                if (*field != 0xFFFFFFFF || at + 8 > data.size()) continue;
                *field = le(data, at, 8);
                at += 8;
            }
        } else if (id == 0x9901 && data.size() >= 7 && data.substr(2, 2) == "AE") {
            // Layout: a 2-byte vendor version, "AE", the strength byte at 4, and the real
            // compression method at 5 and 6, which is 7 bytes in all.
            entry.aes = ZipDirectoryEntry::Aes{static_cast<unsigned>(le(data, 0, 2)),
                                               static_cast<unsigned char>(data[4]),
                                               static_cast<std::uint16_t>(le(data, 5, 2))};
        } else if (id == 0x7075 && data.size() >= 5 && data[0] == 1 &&
                   le(data, 1, 4) == crc32_of(name) && is_valid_utf8(data.substr(5))) {
            // The Unicode path field: a UTF-8 name for the stored one, kept
            // only while it still belongs to that name (its CRC matches).
            entry.name = std::string(data.substr(5));
        }
    });
    return entry;
}

Result<std::vector<ZipDirectoryEntry>> parse(std::uint64_t file_size, const ReadAt& read_at) {
    const Failure damaged("not a zip archive, or its central directory is damaged");
    // The end record sits in the last 22 bytes plus a comment of up to 65535.
    const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kEndSize + 0xFFFF);
    const auto tail = read_at(file_size - tail_size, tail_size);
    if (!tail || tail->size() < kEndSize) return damaged;
    std::optional<std::size_t> end_at;
    // The scan starts at the last position where 22 bytes fit and goes down to 0, so the match
    // nearest the end wins. Its declared comment length, read at +20, must also fit inside the
    // tail.
    for (std::size_t at = tail->size() - kEndSize + 1; at-- > 0;) {
        if (le(*tail, at, 4) == kEndSignature && at + kEndSize + le(*tail, at + 20, 2) <= tail->size()) {
            end_at = at;
            break;
        }
    }
    if (!end_at) return damaged;
    const std::uint64_t end_offset = file_size - tail_size + *end_at;
    const std::string_view end = std::string_view(*tail).substr(*end_at, kEndSize);
    // Entry count at 10, directory size at 12 and directory offset at 16. The ZIP64 values below
    // replace all three.
    std::uint64_t count = le(end, 10, 2), directory_size = le(end, 12, 4), directory_offset = le(end, 16, 4);
    std::uint64_t directory_end = end_offset;

    // ZIP64: a locator right before the end record points at the 64-bit end record.
    if (end_offset >= 20) {
        // The locator is 20 bytes and holds the 64-bit end record's offset at 8. That record is
        // read as 56 bytes, with the count at 32, the size at 40 and the offset at 48.
        const auto locator = read_at(end_offset - 20, 20);
        if (locator && le(*locator, 0, 4) == kEnd64LocatorSignature) {
            const std::uint64_t end64_offset = le(*locator, 8, 8);
            const auto end64 = read_at(end64_offset, 56);
            if (!end64 || le(*end64, 0, 4) != kEnd64Signature) return damaged;
            count = le(*end64, 32, 8);
            directory_size = le(*end64, 40, 8);
            directory_offset = le(*end64, 48, 8);
            // The directory must now end where the 64-bit record begins, not where the 32-bit one
            // does.
            directory_end = end64_offset;
        }
    }
    // Data in front of the archive (a self-extracting stub) moves every
    // offset by the same amount; the directory ends where the end records begin.
    if (directory_size > directory_end) return damaged;
    // Example: the directory recorded at 5000 but ending at 7000 with size 1000 starts at 6000,
    // giving a shift of 1000 that is added to every local header offset.
    const std::uint64_t directory_start = directory_end - directory_size;
    if (directory_offset > directory_start) return damaged;
    const std::uint64_t shift = directory_start - directory_offset;
    // Every header takes at least 46 bytes, so a 460-byte directory can hold at most 10 entries.
    // This bounds the reserve below by the directory's real size rather than by a claimed count.
    if (count > directory_size / kDirectoryHeaderSize) return damaged;

    const auto directory = read_at(directory_start, directory_size);
    if (!directory) return damaged;
    std::vector<ZipDirectoryEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    std::string_view rest = *directory;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Each record is checked against what remains of the directory before any field is read.
        if (rest.size() < kDirectoryHeaderSize || le(rest, 0, 4) != kDirectorySignature) return damaged;
        const std::size_t name_size = le(rest, 28, 2), extra_size = le(rest, 30, 2), comment_size = le(rest, 32, 2);
        const std::size_t record = kDirectoryHeaderSize + name_size + extra_size + comment_size;
        if (record > rest.size()) return damaged;
        auto entry = parse_entry(rest.substr(0, kDirectoryHeaderSize), rest.substr(kDirectoryHeaderSize, name_size),
                                 rest.substr(kDirectoryHeaderSize + name_size, extra_size));
        if (!entry) return std::move(entry).failure();
        // This compares the offset as recorded, before the shift: an entry's data must precede the
        // directory.
        if (entry->local_header > directory_offset) return damaged;
        entry->local_header += shift;
        entries.push_back(std::move(entry).value());
        rest.remove_prefix(record);
    }
    return entries;
}

}  // namespace

Result<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd) {
    struct stat st {};
    // An fstat failure reports the system's error text; every failure inside parse gives the
    // single "damaged" message.
    if (::fstat(fd, &st) != 0) return Failure(os_error_text(errno));
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    return parse(file_size, [&](std::uint64_t offset, std::uint64_t size) -> std::optional<std::string> {
        // The check is ordered so that `offset + size` is never computed and cannot overflow.
        if (offset > file_size || size > file_size - offset) return std::nullopt;
        std::string bytes(static_cast<std::size_t>(size), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            // An interrupted read is retried. An error or a zero-byte read before `size` bytes
            // arrive means the range is missing.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    });
}

Result<std::vector<ZipDirectoryEntry>> parse_zip_directory(std::string_view file) {
    return parse(file.size(), [&](std::uint64_t offset, std::uint64_t size) -> std::optional<std::string> {
        // The same overflow-free bounds check as the descriptor reader, copying the slice out.
        if (offset > file.size() || size > file.size() - offset) return std::nullopt;
        return std::string(file.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
    });
}

std::string zip_name_text(std::string_view stored) {
    // Valid UTF-8 is returned unchanged, so ASCII names and names flagged as UTF-8 pass straight
    // through.
    if (is_valid_utf8(stored)) return std::string(stored);
    // The upper half of code page 437; the lower half is ASCII.
    static constexpr char32_t kUpper[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
        0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
        0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
        0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
        0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
        0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
        0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
        0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
        0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
        0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
    std::string text;
    for (const unsigned char byte : stored) {
        // Bytes below 0x80 stay as they are; the rest index the 128-entry table by `byte - 0x80`.
        const char32_t cp = byte < 0x80 ? byte : kUpper[byte - 0x80];
        // Every table value is below 0x10000, so each character needs at most three UTF-8 bytes.
        // For example, a code point of 0x00E9 gives 0xC3 0xA9.
        if (cp < 0x80) {
            text.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            text.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            text.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return text;
}

std::string zip_method_name(std::uint16_t method) {
    switch (method) {
        case 0: return "stored";
        case 8: return "deflate";
        case 9: return "deflate64";
        case 12: return "bzip2";
        case 14: return "lzma";
        case 93: return "zstd";
        case 95: return "xz";
        case 98: return "ppmd";
        case 99: return "WinZip AES";
        // Any method not listed is named by its number, so no method number makes this fail.
        default: return "method " + std::to_string(method);
    }
}

}  // namespace kevra
