// Owning handles and small helpers for libarchive readers and writers.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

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

/// The library's message with the system's cause ("Write failed: No space
/// left on device (os error 28)"), for failures of the disk writer.
std::string library_error_with_cause(archive* handle);

/// While alive, the calling thread reads archive names as UTF-8 whatever
/// locale the process runs in. libarchive converts names marked as UTF-8
/// into the thread's character set, and the C locale (the program never
/// sets another) cannot hold a single non-ASCII character.
class Utf8NamesInThisThread {
public:
    Utf8NamesInThisThread() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
        if (utf8_ != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8_);
    }
    ~Utf8NamesInThisThread() {
        if (utf8_ == static_cast<locale_t>(0)) return;
        ::uselocale(previous_);
        ::freelocale(utf8_);
    }
    Utf8NamesInThisThread(const Utf8NamesInThisThread&) = delete;
    Utf8NamesInThisThread& operator=(const Utf8NamesInThisThread&) = delete;

private:
    locale_t utf8_;
    locale_t previous_ = static_cast<locale_t>(0);
};

/// The stored name, in UTF-8 where the archive says how to get it.
inline std::string entry_name(archive_entry* entry) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
    const char* raw = archive_entry_pathname(entry);
    return raw ? raw : "";
}

}  // namespace kevra
