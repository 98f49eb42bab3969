#include "archive_support/archive_creation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "archive_support/archive_output.h"
#include "archive_support/compressed_sinks.h"
#include "archive_support/directory_walk.h"
#include "archive_support/seven_zip_writer.h"
#include "archive_support/tar_writer.h"
#include "archive_support/zip_writer.h"
#include "cli/console.h"
#include "common/file_io.h"
#include "common/text.h"

namespace kevra {
namespace fs = std::filesystem;

namespace {

// The final component as the name inside the archive, or `fallback`.
std::string entry_name_of(const fs::path& path, const char* fallback) {
    std::string name = path.filename().string();
    if (name.empty()) name = path.parent_path().filename().string();
    return !name.empty() && is_valid_utf8(name) ? name : fallback;
}

int zlib_level(std::int64_t level) { return static_cast<int>(std::clamp<std::int64_t>(level, 0, 9)); }

Result<std::uint64_t> original_size_of(const fs::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return Failure::system("stat " + source.string(), errno);
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    std::uint64_t total = 0;
    auto walked = walk_tree(source, [&](const fs::path&, const struct stat& entry) {
        if (S_ISREG(entry.st_mode)) total += static_cast<std::uint64_t>(entry.st_size);
        return success();
    });
    if (!walked) return std::move(walked).failure().wrap("walk " + source.string());
    return total;
}

Status write_zip(const fs::path& source, bool is_folder, ArchiveOutput& out, const CliConfig& config) {
    ZipWriter zip(out, zlib_level(config.archive_zip_level), config.archive_password);
    if (!is_folder) {
        if (auto added = add_file_to_zip(zip, source, entry_name_of(source, "file")); !added) return added;
    } else {
        const std::string top = entry_name_of(source, "folder");
        auto walked = walk_tree(source, [&](const fs::path& path, const struct stat& st) -> Status {
            // Folders get no entries; FIFOs, devices and sockets are skipped
            // (opening a FIFO would wait for a writer forever).
            if (path == source || S_ISDIR(st.st_mode)) return success();
            if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return success();
            return add_file_to_zip(zip, path, top + "/" + path.lexically_relative(source).string());
        });
        if (!walked) return std::move(walked).failure().wrap("walk " + source.string());
    }
    auto finished = zip.finish();
    if (finished) finished = out.close();
    if (!finished) return std::move(finished).failure().wrap("finish zip archive");
    return success();
}

Status write_7z(const fs::path& source, const fs::path& destination, bool is_folder, ArchiveOutput& out,
                const CliConfig& config) {
    std::vector<SevenZipSource> files;
    if (!is_folder) {
        files.push_back({source, entry_name_of(source, "file")});
    } else {
        // Regular files only: links and special files are skipped, folders are not entries.
        auto walked = walk_tree(source, [&](const fs::path& path, const struct stat& st) {
            if (S_ISREG(st.st_mode)) files.push_back({path, path.lexically_relative(source).string()});
            return success();
        });
        if (!walked) return std::move(walked).failure().wrap("add " + source.string() + " to " + destination.string());
    }
    if (auto written = write_seven_zip(out, files, config.archive_7z_level, config.archive_password); !written) {
        return std::move(written).failure().wrap("add " + source.string() + " to " + destination.string());
    }
    if (auto closed = out.close(); !closed) return std::move(closed).failure().wrap("finish 7z archive");
    return success();
}

Status write_tar_family(const fs::path& source, const fs::path& destination, bool is_folder, ArchiveOutput& out,
                        const CliConfig& config) {
    const ArchiveFormat format = config.archive_format;
    std::unique_ptr<GzipSink> gzip;
    std::unique_ptr<ZstdSink> zstd;
    ByteSink* sink = &out;
    if (format == ArchiveFormat::TarGzip) {
        gzip = std::make_unique<GzipSink>(out, zlib_level(config.archive_gzip_level));
        sink = gzip.get();
    } else if (format == ArchiveFormat::TarZst) {
        zstd = std::make_unique<ZstdSink>(out);
        if (auto started = zstd->start(config.archive_zstd_level); !started) {
            return std::move(started).failure().wrap("create zstd encoder for " + destination.string());
        }
        sink = zstd.get();
    }

    TarWriter tar(*sink);
    std::string name;
    if (is_folder) {
        name = entry_name_of(source, "folder");
        write_stderr("  adding directory tree: " + name + "\n");
    } else {
        name = entry_name_of(source, "file");
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0) return Failure::system("stat " + source.string(), errno);
        write_stderr("  adding: " + name + " (" + std::to_string(st.st_size) + " bytes)\n");
    }
    if (auto appended = tar.append(source, name); !appended) {
        return std::move(appended).failure().wrap("append " + source.string());
    }

    if (format == ArchiveFormat::Tar) {
        auto finished = tar.finish();
        if (finished) finished = out.close();
        if (!finished) return std::move(finished).failure().wrap("finish tar archive");
        return success();
    }
    if (auto finished = tar.finish(); !finished) return std::move(finished).failure().wrap("finish tar builder");
    auto finished = gzip ? gzip->finish() : zstd->finish();
    if (finished) finished = out.close();
    if (!finished) return std::move(finished).failure().wrap(gzip ? "finish gzip stream" : "finish zstd stream");
    return success();
}

}  // namespace

Status add_file_to_zip(ZipWriter& zip, const fs::path& file, const std::string& name) {
    std::string entry_name = utf8_lossy(name);
    for (char& c : entry_name) {
        if (c == '\\') c = '/';
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return Failure::system("stat " + file.string(), errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    write_stderr("  adding: " + entry_name + " (" + std::to_string(size) + " bytes)\n");

    if (auto started = zip.start_entry(entry_name); !started)
        return std::move(started).failure().wrap("start zip entry");
    std::uint64_t written = 0;
    auto copied = read_file_in_pieces(file, 64 * 1024, [&](std::string_view piece) -> Status {
        if (auto added = zip.write(piece); !added) return std::move(added).failure().wrap("write zip entry");
        written += piece.size();
        if (size != 0) {
            const std::uint64_t product = written > std::numeric_limits<std::uint64_t>::max() / 100
                                              ? std::numeric_limits<std::uint64_t>::max()
                                              : written * 100;
            std::fprintf(stderr, "\r    progress: %llu%% (%llu/%llu)", static_cast<unsigned long long>(product / size),
                         static_cast<unsigned long long>(written), static_cast<unsigned long long>(size));
            std::fflush(stdout);
        }
        return success();
    });
    if (!copied) return copied;
    if (size != 0) write_stderr("\n");
    return success();
}

Result<CreatedArchive> create_archive_from_path(const fs::path& source, const fs::path& destination,
                                                const CliConfig& config) {
    auto original = original_size_of(source);
    if (!original) return std::move(original).failure();
    const ArchiveFormat format = config.archive_format;

    write_stderr("archiving: " + source.string() + " -> " + destination.string() + "\n");
    write_stderr("archive format: " + std::string(format.canonical_name()) + "\n");
    if (format != ArchiveFormat::Tar)
        write_stderr("compression level: " + std::to_string(stored_archive_level(config, format)) + "\n");
    write_stderr("original size: " + std::to_string(*original) + " bytes\n");

    struct stat st {};
    const bool is_folder = ::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (format == ArchiveFormat::SevenZip) write_stderr("  compressing with 7z/LZMA2...\n");
    ArchiveOutput out;
    if (auto created = out.create(destination); !created) return std::move(created).failure();
    auto written = format == ArchiveFormat::Zip        ? write_zip(source, is_folder, out, config)
                   : format == ArchiveFormat::SevenZip ? write_7z(source, destination, is_folder, out, config)
                                                       : write_tar_family(source, destination, is_folder, out, config);
    if (!written) return std::move(written).failure();

    if (::stat(destination.c_str(), &st) != 0) return Failure::system("stat " + destination.string(), errno);
    write_stderr("archive size: " + std::to_string(st.st_size) + " bytes\n");
    return CreatedArchive{destination, *original, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace kevra
