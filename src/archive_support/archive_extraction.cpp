#include "archive_support/archive_extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "archive_support/archive_format.h"
#include "archive_support/background_decompression.h"
#include "archive_support/libarchive_handles.h"
#include "archive_support/safe_output_tree.h"
#include "archive_support/seven_zip_format.h"
#include "archive_support/seven_zip_reader.h"
#include "archive_support/zip_read_ahead.h"
#include "cli/console.h"
#include "common/file_io.h"
#include "common/text.h"

namespace kevra {
namespace fs = std::filesystem;

namespace {

Status write_all(int fd, std::string_view data, std::uint64_t offset) {
    if (const int error = write_fully_at(fd, data, offset); error != 0) return Failure(os_error_text(error));
    return success();
}

Result<std::uint64_t> extract_zip(const fs::path& archive_path, const fs::path& destination,
                                  const std::optional<std::string>& password) {
    SafeOutputTree tree;
    if (auto opened = tree.open(destination); !opened) return std::move(opened).failure();
    ZipReadAhead entries;
    if (auto opened = entries.open(archive_path, password); !opened) {
        return std::move(opened).failure().wrap("open " + archive_path.string());
    }
    std::uint64_t count = 0;
    ZipEvent file;  // the file entry being written
    UniqueFd output;
    // The output file exists only once the entry's first block was read.
    const auto ensure_output = [&]() -> Status {
        if (output) return success();
        auto created = tree.create_file(file.components);
        if (!created) return std::move(created).failure();
        output = std::move(created).value();
        return success();
    };
    for (;;) {
        ZipEvent event = entries.next();
        switch (event.kind) {
            case ZipEvent::Kind::End: return count;
            case ZipEvent::Kind::ListFailed:
                return std::move(*event.failure).wrap("read entries from " + archive_path.string());
            case ZipEvent::Kind::Folder:
                if (auto made = tree.make_folders(event.components); !made) return std::move(made).failure();
                break;
            case ZipEvent::Kind::File:
                write_stdout("  extracting: " + event.name + "\n");
                file = std::move(event);
                output.reset();
                break;
            case ZipEvent::Kind::ReadFailed:
                return std::move(*event.failure).wrap("read " + file.name + " from " + archive_path.string());
            case ZipEvent::Kind::Data: {
                if (auto created = ensure_output(); !created) return std::move(created).failure();
                if (auto written = write_all(output.get(), event.bytes, static_cast<std::uint64_t>(event.offset));
                    !written) {
                    return std::move(written).failure().wrap("write " + tree.path_of(file.components).string());
                }
                break;
            }
            case ZipEvent::Kind::DataFailed:
                return std::move(*event.failure).wrap("write " + tree.path_of(file.components).string());
            case ZipEvent::Kind::FileEnd:
                if (auto created = ensure_output(); !created) return std::move(created).failure();
                output.reset();
                ++count;
                break;
        }
    }
}

// Writes 7z entries beneath the destination as the reader delivers them.
class SevenZipOutput : public SevenZipVisitor {
public:
    explicit SevenZipOutput(SafeOutputTree& tree) : tree_(tree) {}
    std::uint64_t count() const { return count_; }

    Result<bool> begin(const SevenZipEntry& entry) override {
        components_ = safe_entry_components(entry.name);
        if (!components_) return false;  // ".." entries: neither printed nor counted
        write_stdout("  extracting: " + entry.name + "\n");
        ++count_;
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
        auto written = write_all(fd_.get(), chunk, written_);
        if (!written) return std::move(written).failure().wrap("write " + tree_.path_of(*components_).string());
        written_ += chunk.size();
        return success();
    }
    Status end(const SevenZipEntry& entry) override {
        if (fd_ && entry.mtime) {
            const auto [mtime_s, mtime_ns] = sevenzip::from_filetime(*entry.mtime);
            timespec times[2] = {{0, UTIME_OMIT}, {mtime_s, mtime_ns}};
            if (entry.atime) {
                const auto [atime_s, atime_ns] = sevenzip::from_filetime(*entry.atime);
                times[0] = {atime_s, atime_ns};
            }
            ::futimens(fd_.get(), times);
        }
        fd_.reset();
        return success();
    }

private:
    SafeOutputTree& tree_;
    std::optional<std::vector<std::string>> components_;
    UniqueFd fd_;
    std::uint64_t written_ = 0;
    std::uint64_t count_ = 0;
};

Result<std::uint64_t> extract_7z(const fs::path& archive_path, const fs::path& destination,
                                 const std::optional<std::string>& password) {
    SafeOutputTree tree;
    if (auto opened = tree.open(destination); !opened) return std::move(opened).failure();
    if (::access(archive_path.c_str(), R_OK) != 0) return Failure::system("open " + archive_path.string(), errno);
    SevenZipOutput output(tree);
    if (auto read = read_seven_zip(archive_path, password.value_or(""), output); !read) {
        return std::move(read).failure().wrap("extract " + archive_path.string());
    }
    return std::max<std::uint64_t>(output.count(), 1);
}

// The working folder is the destination while a tar is unpacked, so the
// library's link checks look only at paths inside it.
class WorkingFolder {
public:
    ~WorkingFolder() {
        if (previous_ && ::fchdir(previous_.get()) != 0) std::perror("restore working folder");
    }
    Status enter(const fs::path& folder) {
        previous_.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!previous_ || ::chdir(folder.c_str()) != 0) return Failure::system("create " + folder.string(), errno);
        return success();
    }

private:
    UniqueFd previous_;
};

std::string joined(const std::vector<std::string>& components) {
    std::string path;
    for (const auto& part : components) path += (path.empty() ? "" : "/") + part;
    return path;
}

Result<std::uint64_t> extract_tar(const fs::path& archive_path, const fs::path& destination, ArchiveFormat format) {
    // Declared first so that it outlives the reader it feeds.
    BackgroundDecompression decompression;
    ArchiveReader reader(archive_read_new());
    archive_read_support_format_tar(reader.get());
    if (format == ArchiveFormat::Tar) {
        if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 20) != ARCHIVE_OK) {
            return Failure("open " + archive_path.string(), library_error(reader.get()));
        }
    } else if (auto opened = decompression.open(reader.get(), archive_path, format); !opened) {
        return std::move(opened).failure().wrap("open " + archive_path.string());
    }
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) return Failure::system("create " + destination.string(), error.value());
    WorkingFolder inside;
    if (auto entered = inside.enter(destination); !entered) return std::move(entered).failure();

    ArchiveWriter disk(archive_write_disk_new());
    // No ARCHIVE_EXTRACT_UNLINK: with it the library quietly removes a link
    // standing on an entry's path; without it, such an entry is refused.
    // Existing files are still replaced, never written through.
    // Sparse entries keep their holes through their own map; scanning every
    // other file for runs of zeros (ARCHIVE_EXTRACT_SPARSE) only costs time.
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    const auto extract_failure = [&](std::string cause) {
        return Failure("extract into " + destination.string(), std::move(cause));
    };
    std::uint64_t count = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int result = archive_read_next_header(reader.get(), &entry);
        if (result == ARCHIVE_EOF) break;
        if (result < ARCHIVE_WARN) return Failure("read tar entry", library_error(reader.get()));
        const std::string name = entry_name(entry);
        write_stdout("  extracting: " + name + "\n");
        ++count;

        const auto components = safe_entry_components(name);
        if (!components) continue;
        archive_entry_set_pathname(entry, joined(*components).c_str());
        if (const char* target = archive_entry_hardlink(entry)) {
            const auto target_components = safe_entry_components(target);
            if (!target_components) continue;
            archive_entry_set_hardlink(entry, joined(*target_components).c_str());
        }
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);  // no set-id or sticky bits

        if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN) return extract_failure(library_error(disk.get()));
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF) break;
            if (read < ARCHIVE_WARN) return extract_failure(library_error(reader.get()));
            if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN) {
                return extract_failure(library_error(disk.get()));
            }
        }
        if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN) return extract_failure(library_error(disk.get()));
    }
    if (archive_write_close(disk.get()) < ARCHIVE_WARN) return extract_failure(library_error(disk.get()));
    return count;
}

}  // namespace

Result<ExtractedArchive> extract_archive_to(const fs::path& archive, const fs::path& destination,
                                            const std::optional<std::string>& password) {
    const auto format = archive_format_from_path(archive);
    if (!format) return Failure("unsupported archive format: " + archive.string());
    write_stdout("extracting: " + archive.string() + "\n");
    write_stdout("destination: " + destination.string() + "\n");
    Result<std::uint64_t> count = std::uint64_t{0};
    switch (*format) {
        case ArchiveFormat::Zip: count = extract_zip(archive, destination, password); break;
        case ArchiveFormat::SevenZip: count = extract_7z(archive, destination, password); break;
        default: count = extract_tar(fs::absolute(archive), destination, *format); break;
    }
    if (!count) return std::move(count).failure();
    return ExtractedArchive{destination, *count};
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
