#include "archive_support/tar/tar_extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "archive_support/pipelines/decompressed_input.h"
#include "archive_support/pipelines/libarchive_handles.h"
#include "archive_support/safe_output_tree.h"
#include "cli/console.h"
#include "cli/progress.h"
#include "common/file_io.h"
#include "common/text.h"

namespace kevra {
namespace fs = std::filesystem;

namespace {

// The working folder is the destination while a tar is unpacked, so the
// library's link checks look only at paths inside it.
class WorkingFolder {
public:
    ~WorkingFolder() {
        if (previous_ && ::fchdir(previous_.get()) != 0) std::perror("restore working folder");
    }
    // Enters the folder open at `fd`: the one the tree writes into, not
    // whatever its path names now.
    Status enter(int fd, const fs::path& shown) {
        previous_.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!previous_ || ::fchdir(fd) != 0) return Failure::system("create " + shown.string(), errno);
        return success();
    }

private:
    UniqueFd previous_;
};

mode_t user_umask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// A plain file is written here rather than by the library's disk writer:
// through the same safe tree as zip and 7z entries, it costs a handful of
// system calls where the disk writer spends a dozen. What was written of a
// file whose data cannot be read whole is removed again.
Status write_plain_file(SafeOutputTree& tree, archive* reader, archive_entry* entry,
                        const std::vector<std::string>& components, mode_t mode, const fs::path& destination) {
    auto created = tree.create_file(components, mode);
    if (!created) return std::move(created).failure().wrap("extract into " + destination.string());
    UniqueFd file = std::move(created).value();
    const auto fail = [&](Failure failure) {
        file.reset();
        tree.remove_file(components);
        return failure;
    };
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int read = archive_read_data_block(reader, &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) {
            return fail(Failure("extract into " + destination.string(), library_error_with_cause(reader)));
        }
        if (auto written =
                write_output(file.get(), std::string_view(static_cast<const char*>(block), size), static_cast<std::uint64_t>(offset));
            !written) {
            return fail(std::move(written).failure().wrap("write " + tree.path_of(components).string()).wrap(
                "extract into " + destination.string()));
        }
    }
    // A sparse file may end in a hole, which no block reaches.
    if (archive_entry_size_is_set(entry) && ::ftruncate(file.get(), archive_entry_size(entry)) != 0) {
        return fail(Failure::system("write " + tree.path_of(components).string(), errno)
                        .wrap("extract into " + destination.string()));
    }
    if (archive_entry_mtime_is_set(entry)) {
        timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
        if (archive_entry_atime_is_set(entry)) times[0] = {archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
        ::futimens(file.get(), times);
    }
    return success();
}

std::string joined(const std::vector<std::string>& components) {
    std::string path;
    for (const auto& part : components) path += (path.empty() ? "" : "/") + part;
    return path;
}

}  // namespace

Result<std::uint64_t> extract_tar_archive(const fs::path& archive_path, const ExtractionFolder& folder,
                                          StreamCompression compression) {
    const fs::path& destination = folder.path;
    // Declared first so that it outlives the reader it feeds.
    DecompressedInput decompression;
    ArchiveReader reader(archive_read_new());
    archive_read_support_format_tar(reader.get());
    if (compression == StreamCompression::None) {
        if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 20) != ARCHIVE_OK) {
            return Failure("open " + archive_path.string(), library_error(reader.get()));
        }
    } else if (auto opened = decompression.open(reader.get(), archive_path, compression); !opened) {
        return std::move(opened).failure().wrap("open " + archive_path.string());
    }
    SafeOutputTree tree;
    if (auto opened = tree.open(folder); !opened) return std::move(opened).failure();
    WorkingFolder inside;
    if (auto entered = inside.enter(tree.root_fd(), destination); !entered) return std::move(entered).failure();

    ArchiveWriter disk(archive_write_disk_new());
    // No ARCHIVE_EXTRACT_UNLINK: with it the library quietly removes a link
    // standing on an entry's path; without it, such an entry is refused.
    // Existing files are still replaced, never written through.
    // Sparse entries keep their holes through their own map; scanning every
    // other file for runs of zeros (ARCHIVE_EXTRACT_SPARSE) only costs time.
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    const auto extract_failure = [&](archive* handle) {
        return Failure("extract into " + destination.string(), library_error_with_cause(handle));
    };
    const mode_t umask = user_umask();
    const Utf8NamesInThisThread utf8;
    std::uint64_t count = 0;
    ListingBatch listing(ListingBatch::Stream::Stdout);
    for (;;) {
        archive_entry* entry = nullptr;
        const int result = archive_read_next_header(reader.get(), &entry);
        if (result == ARCHIVE_EOF) break;
        // "Damaged tar archive, retrying" is no entry: the bytes are lost.
        if (result != ARCHIVE_OK && result != ARCHIVE_WARN) return Failure("read tar entry", library_error(reader.get()));
        const std::string name = entry_name(entry);
        if (name.empty()) return Failure("read tar entry path", "the entry has no name");
        listing.add("  extracting: " + printable(name) + "\n");
        ++count;

        const auto components = safe_entry_components(name);
        if (!components) continue;
        // Devices, FIFOs and sockets are no content to unpack.
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK) continue;
        // The library gives no type to what it cannot place, among them the
        // rest of a file continued from the previous volume of a
        // multi-volume archive: a fragment must not pass for the file.
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return Failure("extract into " + destination.string(),
                           printable(name) + " is an entry of a kind kevra cannot unpack (such as the rest of a file "
                                             "continued from another volume of a multi-volume archive)");
        }
        // A folder of a GNU incremental dump holds its listing as data:
        // the folder is made, the listing is not content.
        if (type == AE_IFDIR) archive_entry_set_size(entry, 0);
        archive_entry_set_pathname(entry, joined(*components).c_str());
        if (const char* target = archive_entry_hardlink(entry)) {
            const auto target_components = safe_entry_components(target);
            if (!target_components) continue;
            archive_entry_set_hardlink(entry, joined(*target_components).c_str());
        }
        // No set-id or sticky bits, and the user's umask, as tar does for
        // anyone but root.
        const mode_t perm = archive_entry_perm(entry) & 0777 & ~umask;
        if (type == AE_IFREG && !archive_entry_hardlink(entry)) {
            if (auto written = write_plain_file(tree, reader.get(), entry, *components, perm, destination); !written) {
                return written.failure();
            }
            continue;
        }
        // The library changes the tree itself from here on.
        tree.forget_open_folder();
        archive_entry_set_perm(entry, perm);

        // Every warning of the disk writer is a write that did not happen
        // (a full disk, a refused link): the extraction stops there.
        if (archive_write_header(disk.get(), entry) != ARCHIVE_OK) return extract_failure(disk.get());
        if (type == AE_IFREG) ProgressLine::report(0, 1);
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        // Only files have content; what else carries data (a dump's listing)
        // is skipped with the next header.
        while (type == AE_IFREG) {
            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF) break;
            if (read != ARCHIVE_OK) return extract_failure(reader.get());
            if (archive_write_data_block(disk.get(), block, size, offset) != ARCHIVE_OK) {
                return extract_failure(disk.get());
            }
            ProgressLine::report(size);
        }
        if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK) return extract_failure(disk.get());
    }
    if (archive_write_close(disk.get()) != ARCHIVE_OK) return extract_failure(disk.get());
    return count;
}

}  // namespace kevra
