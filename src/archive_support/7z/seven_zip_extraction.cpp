/*
 * Extracts a 7z archive. read_seven_zip drives SevenZipOutput through begin, data and end for each
 * entry. begin turns the entry's name into path components with safe_entry_components, then makes
 * folders or creates a file inside the SafeOutputTree. data appends at a running offset, and end
 * sets the file's times and closes it. When reading fails, the file of the entry left unfinished
 * is removed.
 */
#include "archive_support/7z/seven_zip_extraction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "archive_support/7z/seven_zip_format.h"
#include "archive_support/7z/seven_zip_reader.h"
#include "archive_support/safe_output_tree.h"
#include "cli/console.h"
#include "common/file_io.h"
#include "common/text.h"

namespace kevra {
namespace fs = std::filesystem;

namespace {

// Writes 7z entries beneath the destination as the reader delivers them.
class SevenZipOutput : public SevenZipVisitor {
public:
    explicit SevenZipOutput(SafeOutputTree& tree) : tree_(tree) {}
    std::uint64_t count() const { return count_; }

    Result<bool> begin(const SevenZipEntry& entry) override {
        // components_ stays set until the next begin, because data, end and discard_unfinished
        // name the file through it.
        components_ = safe_entry_components(entry.name);
        if (!components_) return false;  // ".." entries: neither printed nor counted
        listing_.add("  extracting: " + printable(entry.name) + "\n");
        ++count_;
        // A directory entry gets its folders made and returns false, so no file is opened for it.
        if (entry.is_directory) {
            if (auto made = tree_.make_folders(*components_); !made) return std::move(made).failure();
            return false;
        }
        auto created = tree_.create_file(*components_);
        if (!created) return std::move(created).failure();
        fd_ = std::move(created).value();
        written_ = 0;
        return true;
    }
    Status data(std::string_view chunk) override {
        // Writes at written_, the bytes of this entry written so far, which starts at 0 for each
        // new file.
        auto written = write_output(fd_.get(), chunk, written_);
        if (!written) return std::move(written).failure().wrap("write " + tree_.path_of(*components_).string());
        written_ += chunk.size();
        return success();
    }
    /// Removes the file of an entry whose content could not be read whole.
    void discard_unfinished() {
        // end() closes fd_, so a descriptor still open here means the entry's content was cut
        // short.
        if (!fd_) return;
        fd_.reset();
        tree_.remove_file(*components_);
    }
    Status end(const SevenZipEntry& entry) override {
        if (fd_ && entry.mtime) {
            const auto [mtime_s, mtime_ns] = sevenzip::from_filetime(*entry.mtime);
            // UTIME_OMIT keeps the access time as it is unless the archive recorded one; times are
            // set only when a modification time is recorded.
            timespec times[2] = {{0, UTIME_OMIT}, {mtime_s, mtime_ns}};
            if (entry.atime) {
                const auto [atime_s, atime_ns] = sevenzip::from_filetime(*entry.atime);
                times[0] = {atime_s, atime_ns};
            }
            ::futimens(fd_.get(), times);
        }
        // Closing here leaves nothing for discard_unfinished to remove if a later entry fails.
        fd_.reset();
        return success();
    }

private:
    SafeOutputTree& tree_;
    ListingBatch listing_{ListingBatch::Stream::Stdout};
    std::optional<std::vector<std::string>> components_;
    UniqueFd fd_;
    std::uint64_t written_ = 0;
    std::uint64_t count_ = 0;
};

}  // namespace

Result<std::uint64_t> extract_7z_archive(const fs::path& archive_path, const ExtractionFolder& destination,
                                         const std::optional<std::string>& password) {
    SafeOutputTree tree;
    // The destination is opened before the archive is checked, so a destination failure is
    // reported first.
    if (auto opened = tree.open(destination); !opened) return std::move(opened).failure();
    if (::access(archive_path.c_str(), R_OK) != 0) return Failure::system("open " + archive_path.string(), errno);
    SevenZipOutput output(tree);
    // A missing password is passed as the empty string.
    if (auto read = read_seven_zip(archive_path, password.value_or(""), output); !read) {
        output.discard_unfinished();
        return std::move(read).failure().wrap("extract " + archive_path.string());
    }
    // count_ counts folders as well as files; an archive whose entries were all skipped still
    // reports 1.
    return std::max<std::uint64_t>(output.count(), 1);
}

}  // namespace kevra
