// Writing extracted files beneath a destination folder without ever
// following a symbolic link, or writing through a hard link, that already
// stands on the way: every folder is opened with O_NOFOLLOW, and an existing
// file is replaced by a new one rather than truncated.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/file_io.h"

namespace kevra {

/// The components of a stored entry name that may be written: "/" and "."
/// dropped; nothing (skip the entry) when a ".." component is present or
/// nothing is left.
std::optional<std::vector<std::string>> safe_entry_components(std::string_view stored_name);

/// Writes all of `data` to an output file at `offset`; the failure is the
/// system's error text, for the caller's "write {path}".
Status write_output(int fd, std::string_view data, std::uint64_t offset);

/// Where an extraction writes: a folder named `path` for messages, and,
/// when it was made for this extraction, open at `fd`, so that nothing done
/// to the path meanwhile (a link put in its place) can redirect the writes.
/// Without a descriptor the folder is created (with parents) and opened
/// when the extraction starts.
struct ExtractionFolder {
    std::filesystem::path path;
    int fd = -1;
};

class SafeOutputTree {
public:
    /// Opens the destination folder: its descriptor, or the path created.
    Status open(const ExtractionFolder& destination);
    /// The destination folder's descriptor.
    int root_fd() const { return root_.get(); }
    /// Creates the folders of `components` below the destination.
    Status make_folders(const std::vector<std::string>& components);
    /// A new file at `components` (its folders created first), replacing
    /// whatever file stood there, open for writing; `mode` as for open(2).
    Result<UniqueFd> create_file(const std::vector<std::string>& components, mode_t mode = 0666);
    /// Forgets the folder kept open for the next entry: for when something
    /// else has changed the tree.
    void forget_open_folder();
    /// Removes the file at `components` (a failed entry's partial output).
    void remove_file(const std::vector<std::string>& components);
    /// A path for messages.
    std::filesystem::path path_of(const std::vector<std::string>& components) const;

private:
    /// The folder of the first `count` components, created as needed; open
    /// until the next call.
    Result<int> open_folder(const std::vector<std::string>& components, std::size_t count);

    std::filesystem::path destination_;
    UniqueFd root_;
    std::vector<std::string> cached_;  ///< the components of `cached_fd_`
    UniqueFd cached_fd_;
};

}  // namespace kevra
