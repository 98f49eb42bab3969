// The folder a downloaded archive is unpacked into. Its name is reserved
// first (an empty folder), the archive is unpacked beside it into a hidden
// working folder, and the working folder takes the name only once the
// unpacking is complete: an interrupted unpacking never leaves a folder
// that looks whole under the name. What one left behind is recognised by
// its name and removed by the next unpacking in that folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive_support/safe_output_tree.h"
#include "common/failure.h"
#include "common/file_io.h"

namespace kevra {

class UnpackingFolder {
public:
    /// Reserves a new folder for `archive`: its default destination when
    /// that is a visible name nobody uses yet, else the first free of
    /// "{name}-2", "{name}-3", ... ("archive" standing for an empty or
    /// all-dot name); an existing folder is never used. Then makes the
    /// working folder ".{name}.kevra-unpacking-XXXXXX" beside it, opened
    /// once and the user's own. Fails with "create {path}".
    static Result<UnpackingFolder> create(const std::filesystem::path& archive);

    UnpackingFolder(UnpackingFolder&&) = default;
    UnpackingFolder& operator=(UnpackingFolder&&) = default;
    /// Unless completed: the working folder and the reserved name go.
    ~UnpackingFolder();

    /// The folder's name, for messages.
    const std::filesystem::path& path() const { return path_; }
    /// Where the extraction writes: the name, with the working folder's descriptor.
    ExtractionFolder destination() const { return {path_, working_fd_.get()}; }
    /// Empties the working folder, for another attempt.
    Status empty_again();
    /// Gives the finished working folder the reserved name. Fails with
    /// "create {path}" (the working folder stays, and says where it is).
    Status complete();

    /// Removes, from `folder`, what interrupted unpackings left: working
    /// folders of kevra's (by their name, and the user's own) and the empty
    /// folders reserved for them. Gives their names.
    static std::vector<std::string> remove_leftovers(const std::filesystem::path& folder);

private:
    UnpackingFolder() = default;

    std::filesystem::path path_;     // the reserved name
    std::filesystem::path working_;  // the hidden working folder
    UniqueFd working_fd_;
    std::string note_;  // what an interruption says
    bool done_ = false;
};

}  // namespace kevra
