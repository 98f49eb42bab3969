// Owning handles and small helpers for libarchive readers and writers.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

namespace kevra {

struct ArchiveReaderDeleter {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReaderDeleter>;

struct ArchiveWriterDeleter {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriterDeleter>;

inline std::string library_error(archive* handle) {
    const char* text = archive_error_string(handle);
    return text ? text : "unknown archive error";
}

/// The stored name, in UTF-8 where the archive says how to get it.
inline std::string entry_name(archive_entry* entry) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
    const char* raw = archive_entry_pathname(entry);
    return raw ? raw : "";
}

}  // namespace kevra
