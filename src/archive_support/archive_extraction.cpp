/*
 * Picks the archive format from the file name, prints the archive and destination on standard
 * output, and runs the matching zip, 7z or tar extractor under a file-counting progress line. It
 * returns the destination together with the entry count. The path overload only wraps the folder
 * in an ExtractionFolder and delegates. A separate helper decides whether a failure is a password
 * problem by searching its text.
 */
#include "archive_support/archive_extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archive_support/7z/seven_zip_extraction.h"
#include "archive_support/archive_format.h"
#include "archive_support/tar/tar_extraction.h"
#include "archive_support/zip/zip_extraction.h"
#include "cli/progress.h"
#include "cli/console.h"
#include "common/text.h"

namespace kevra {
namespace fs = std::filesystem;

Result<ExtractedArchive> extract_archive_to(const fs::path& archive, const fs::path& destination,
                                            const std::optional<std::string>& password) {
    return extract_archive_to(archive, ExtractionFolder{destination}, password);
}

Result<ExtractedArchive> extract_archive_to(const fs::path& archive, const ExtractionFolder& destination,
                                            const std::optional<std::string>& password) {
    // The format comes from the name alone. A file without a recognised suffix fails here, before
    // anything is printed or extracted.
    const auto format = archive_format_from_path(archive);
    if (!format) return Failure("unsupported archive format: " + archive.string());
    write_stdout("extracting: " + printable(archive.string()) + "\n");
    write_stdout("destination: " + printable(destination.path.string()) + "\n");
    // Starts as a zero success, and every enum case below replaces it with the extractor's own
    // result.
    Result<std::uint64_t> count = std::uint64_t{0};
    ProgressLine progress("unpacking", std::nullopt, ProgressLine::Files{});
    progress.keep_drawing();
    switch (*format) {
        case ArchiveFormat::Zip: count = extract_zip_archive(archive, destination, password); break;
        case ArchiveFormat::SevenZip: count = extract_7z_archive(archive, destination, password); break;
        case ArchiveFormat::Tar:
            count = extract_tar_archive(fs::absolute(archive), destination, StreamCompression::None);
            break;
        case ArchiveFormat::TarGzip:
            count = extract_tar_archive(fs::absolute(archive), destination, StreamCompression::Gzip);
            break;
        case ArchiveFormat::TarZst:
            count = extract_tar_archive(fs::absolute(archive), destination, StreamCompression::Zstd);
            break;
    }
    // Finished before the result is checked, so the progress line is closed on failure too.
    progress.finish();
    if (!count) return std::move(count).failure();
    return ExtractedArchive{destination.path, *count};
}

bool is_archive_password_error(const Failure& failure) {
    // Message and causes are joined with newlines, so a keyword must sit within one text. "Wrong
    // Password" matches, but a message ending in "pass" followed by a cause starting with "word"
    // does not.
    std::string text = ascii_lower(failure.message);
    for (const auto& cause : failure.causes) {
        text += '\n';
        text += ascii_lower(cause);
    }
    for (const std::string_view word : {"password", "encrypted", "authentication"}) {
        if (text.find(word) != std::string::npos) return true;
    }
    return false;
}

}  // namespace kevra
