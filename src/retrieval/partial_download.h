// Where a download is written until it is whole and verified: a partial
// file of kevra's own beside the name it will get, never that name itself,
// so a download can neither append to nor overwrite a file of the user's.
// The partial belongs to one user and one run: another user's, or one that
// others may write to, is not continued, and a second download of the same
// share in the same folder waits for nothing, it is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/failure.h"
#include "common/file_io.h"

namespace kevra {

/// "{saved name}.{tag}.kevra-part" in the saved file's folder, the tag taken from
/// the share URL, so that partial downloads of two shares of one name never
/// meet. The next download of the same share resumes it.
std::filesystem::path partial_download_path(const std::string& saved_name, const std::string& url);

/// The partial download at `path`, open for appending and reading: created
/// new (and private to the user) when missing, taken over only when it is
/// a plain file of the user's, with no other name, that no one else may
/// write to. It stays locked while this object lives.
class PartialDownload {
public:
    Status open(const std::filesystem::path& path);
    int fd() const { return fd_.get(); }
    std::uint64_t size() const;
    /// Empties the file, to start the download again from byte 0.
    Status restart();
    /// Removes the file when it holds nothing worth resuming.
    void discard_if_empty();
    const std::filesystem::path& path() const { return path_; }
    /// Gives the finished file, the very one written and checked, its
    /// saved name, never over anything that stands there. Fails with
    /// "keep {name}" (the file stays a partial one).
    Status finish(const std::filesystem::path& saved_name);

private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace kevra
