// Turning what the user named (a file, a folder, piped data) into the one
// file whose bytes are sent, and removing temporary files afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "settings/cli_config.h"

namespace kevra {

/// Shared by preparation, the transfer and the short-circuit.
inline constexpr std::string_view kUnsupportedTypeMessage =
    "this filetype is not supported as it is, if you wish to share it, archive the file first.";

struct PreparedUpload {
    std::filesystem::path path;                         ///< the file whose bytes are sent
    std::string upload_name;                            ///< the name reported to the service
    std::string archive_method;                         ///< "zip", "7z", "tar", "tar.gzip", "tar.zst", or empty
    std::string archive_level;                          ///< decimal, empty for tar and for files sent as they are
    std::optional<std::filesystem::path> cleanup_path;  ///< a temporary file to delete at the end
    /// A private folder holding the temporary file, made when its usual name
    /// was taken; removed with `cleanup_path`.
    std::optional<std::filesystem::path> private_folder;
    bool archived_with_password = false;                ///< its bytes differ on every run (random salts)
    std::optional<std::string> blake3;                  ///< the bytes' hash when known without reading them
};

struct PreparedSource {
    PreparedUpload upload;
    std::string source;                 ///< canonical path as text, or the name typed for piped data
    std::filesystem::path source_path;  ///< canonical path of a file or folder; empty for piped data and several inputs
    bool streamed = false;              ///< read from a pipe (a FIFO or a process substitution): sent once
};

/// Whether the service refuses the path's extension (27 script and program types).
bool is_blocked_upload_type(const std::filesystem::path& path);

/// Asks whether to archive a refused file; fails with "read archive fallback answer".
Result<bool> prompt_archive_fallback();

/// Archives `source` in the configured format into the temporary folder.
Result<PreparedUpload> prepare_archived_upload(const std::filesystem::path& source, const CliConfig& config);
/// Archives `sources` together, the archive named after `named_after`.
Result<PreparedUpload> prepare_archived_upload(const std::vector<std::filesystem::path>& sources,
                                               const std::filesystem::path& named_after, const CliConfig& config);

/// Prepares the upload of `file` (or of standard input when `from_stdin`).
Result<PreparedSource> prepare_upload(const std::string& file, bool from_stdin, const CliConfig& config);

/// Packs several files and folders into one archive, each at its top level
/// under its own name, named "{first name without suffix}-and-{N}-more".
/// Fails before packing when two would have one name, or an input is no
/// file or folder.
Result<PreparedSource> prepare_several_upload(const std::vector<std::string>& files, const CliConfig& config);

/// Deletes `cleanup_path` if there is one; never fails.
void cleanup_prepared_upload(const PreparedUpload& prepared);

}  // namespace kevra
