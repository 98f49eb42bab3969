// Unpacking a downloaded archive beneath a destination folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "archive_support/safe_output_tree.h"
#include "common/failure.h"
#include "common/file_io.h"

namespace kevra {

struct ExtractedArchive {
    std::filesystem::path destination;
    std::uint64_t entries = 0;
};

/// Unpacks a zip, 7z, tar, tar.gz or tar.zst archive (chosen by its name)
/// into `destination`, printing each entry on standard output. Nothing is
/// ever written outside the destination or through a link standing in it.
Result<ExtractedArchive> extract_archive_to(const std::filesystem::path& archive, const ExtractionFolder& destination,
                                            const std::optional<std::string>& password);
/// The same into the folder `destination`, created (with parents) when the
/// extraction starts.
Result<ExtractedArchive> extract_archive_to(const std::filesystem::path& archive,
                                            const std::filesystem::path& destination,
                                            const std::optional<std::string>& password);

/// A folder made for one extraction and kept open.
struct NewFolder {
    std::filesystem::path path;
    UniqueFd fd;
    ExtractionFolder destination() const { return {path, fd.get()}; }
};

/// Creates a new folder to unpack `archive` into: its default destination
/// when that is a visible name nobody uses yet, else the first free of
/// "{name}-2", "{name}-3", ... ("archive" standing for an empty or all-dot
/// name). An existing folder is never used; the new one is opened once,
/// and must be the user's own. Fails with "create {path}".
Result<NewFolder> create_extraction_folder(const std::filesystem::path& archive);

/// Whether the failure's message chain mentions a password, encryption or
/// authentication (any letter case).
bool is_archive_password_error(const Failure& failure);

}  // namespace kevra
