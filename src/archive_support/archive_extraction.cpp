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
    const auto format = archive_format_from_path(archive);
    if (!format) return Failure("unsupported archive format: " + archive.string());
    write_stdout("extracting: " + printable(archive.string()) + "\n");
    write_stdout("destination: " + printable(destination.path.string()) + "\n");
    Result<std::uint64_t> count = std::uint64_t{0};
    ProgressLine progress("unpacking", std::nullopt, ProgressLine::Files{});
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
    progress.finish();
    if (!count) return std::move(count).failure();
    return ExtractedArchive{destination.path, *count};
}

Result<NewFolder> create_extraction_folder(const fs::path& archive) {
    const fs::path preferred = default_extract_destination(archive);
    const fs::path parent = preferred.parent_path();
    std::string name = preferred.filename().string();
    // A name made of dots would unpack into the working folder or its
    // parent, and a hidden one over the user's own settings (".ssh").
    const bool only_dots = name.find_first_not_of('.') == std::string::npos;
    const bool take_as_is = !only_dots && !name.starts_with('.');
    if (only_dots) name = "archive";
    for (unsigned number = take_as_is ? 1 : 2; number < 100000; ++number) {
        const fs::path candidate = parent / (number == 1 ? name : name + "-" + std::to_string(number));
        if (::mkdir(candidate.c_str(), 0777) == 0) {
            // From here on only the descriptor counts: whatever is put in
            // the folder's place by path later is not written into.
            NewFolder folder{candidate, UniqueFd(::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
            struct stat st {};
            if (!folder.fd || ::fstat(folder.fd.get(), &st) != 0) return Failure::system("create " + candidate.string(), errno);
            if (st.st_uid != ::geteuid()) {
                return Failure("create " + candidate.string(), "another user put a folder of theirs in its place");
            }
            return folder;
        }
        if (errno != EEXIST) return Failure::system("create " + candidate.string(), errno);
    }
    return Failure("create " + (parent / name).string(), "every numbered name is taken");
}

bool is_archive_password_error(const Failure& failure) {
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
