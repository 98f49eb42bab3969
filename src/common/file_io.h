// File primitives shared by every subsystem: whole-file reads, the one
// atomic replace, and the temporary folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace kevra {

/// Reads the whole file into `out`. Returns 0, or the errno of the failing
/// call (ENOENT when the file does not exist, EISDIR for a folder).
int read_whole_file(const std::filesystem::path& path, std::string& out);

/// Creates or truncates `path` and writes `content`; a new file gets `mode`
/// before the umask. Returns 0 or the errno of the failing call.
int write_whole_file(const std::filesystem::path& path, std::string_view content, unsigned mode = 0666);

/// Replaces `path` with `content` so that readers see either the old file or
/// the new one whole: a new file with `mode` in the same folder, flushed to
/// disk, then renamed over the old one. Fails with "write {path}".
Status replace_file_atomically(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);

/// The system temporary folder: TMPDIR when set and non-empty, else "/tmp".
std::filesystem::path system_temp_dir();

}  // namespace kevra
