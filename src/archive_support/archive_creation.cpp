#include "archive_support/archive_creation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>

#include "archive_support/7z/seven_zip_creation.h"
#include "archive_support/tar/tar_creation.h"
#include "archive_support/zip/zip_creation.h"
#include "cli/console.h"
#include "cli/progress.h"
#include "common/directory_walk.h"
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

struct SourceSize {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    // What a zip or 7z of the folder leaves out (it stores regular files only).
    std::uint64_t links = 0, empty_folders = 0, executables = 0;
};

// The regular files in `source` and the sum of their sizes.
Result<SourceSize> original_size_of(const fs::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return Failure::system("stat " + source.string(), errno);
    if (S_ISREG(st.st_mode)) return SourceSize{static_cast<std::uint64_t>(st.st_size), 1};
    SourceSize total;
    // Folders come before their contents: a folder is empty when what
    // comes next is not inside it.
    std::optional<fs::path> open_folder;
    auto walked = walk_tree(source, [&](const fs::path& path, const struct stat& entry) {
        if (open_folder && path.parent_path() != *open_folder) ++total.empty_folders;
        open_folder.reset();
        if (S_ISREG(entry.st_mode)) {
            total.bytes += static_cast<std::uint64_t>(entry.st_size);
            ++total.files;
            if ((entry.st_mode & 0111) != 0) ++total.executables;
        } else if (S_ISLNK(entry.st_mode)) {
            ++total.links;
        } else if (S_ISDIR(entry.st_mode) && path != source) {
            open_folder = path;
        }
        return success();
    });
    if (open_folder) ++total.empty_folders;
    if (!walked) return std::move(walked).failure().wrap("walk " + source.string());
    return total;
}

// "1,204": a count as people read it.
std::string grouped(std::uint64_t number) {
    std::string digits = std::to_string(number);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

// At a terminal, what a zip or 7z of a folder did not keep, so that the
// user may choose a tar format instead; nothing when it kept everything.
std::string dropped_summary(ArchiveFormat format, const SourceSize& size) {
    if (format != ArchiveFormat::Zip && format != ArchiveFormat::SevenZip) return {};
    if (size.links == 0 && size.empty_folders == 0 && size.executables == 0) return {};
    const auto counted = [](std::uint64_t n, const char* one, const char* many) {
        return grouped(n) + " " + (n == 1 ? one : many);
    };
    std::string line = "kept: " + counted(size.files, "file", "files");
    std::string dropped;
    if (size.links > 0) dropped += counted(size.links, "link", "links");
    if (size.empty_folders > 0) {
        dropped += (dropped.empty() ? "" : ", ") + counted(size.empty_folders, "empty folder", "empty folders");
    }
    if (!dropped.empty()) line += "; not stored by " + std::string(format.canonical_name()) + ": " + dropped;
    if (size.executables > 0) line += "; executable bits are kept only by tar formats";
    return line + "\n";
}

// Adds up what `sources` hold.
Result<SourceSize> original_size_of(const std::vector<ArchiveInput>& inputs) {
    SourceSize total;
    for (const auto& input : inputs) {
        auto size = original_size_of(input.path);
        if (!size) return size;
        total.bytes += size->bytes;
        total.files += size->files;
        total.links += size->links;
        total.empty_folders += size->empty_folders;
        total.executables += size->executables;
    }
    return total;
}

// What the heading calls the inputs: the one path, or the first names.
std::string described(const std::vector<ArchiveInput>& inputs) {
    if (inputs.size() == 1) return printable(inputs[0].path.string());
    std::string text = std::to_string(inputs.size()) + " inputs (";
    for (std::size_t i = 0; i < inputs.size() && i < 3; ++i) text += (i == 0 ? "" : ", ") + printable(inputs[i].name);
    return text + (inputs.size() > 3 ? ", ...)" : ")");
}

// Gives the archive's BLAKE3 hash, worked out as it was written (or empty).
Result<std::string> write_archive(const std::vector<ArchiveInput>& inputs, const fs::path& destination,
                                  const CliConfig& config) {
    const ArchiveFormat format = config.archive_format;
    const std::int32_t level = archive_level_in_use(config, format);
    switch (format) {
        case ArchiveFormat::Zip:
            return write_zip_archive(inputs, destination, level, config.archive_password);
        case ArchiveFormat::SevenZip:
            return write_7z_archive(inputs, destination, static_cast<std::uint32_t>(level), config.archive_password);
        case ArchiveFormat::Tar:
            return write_tar_archive(inputs, destination, StreamCompression::None, 0);
        case ArchiveFormat::TarGzip:
            return write_tar_archive(inputs, destination, StreamCompression::Gzip, level);
        case ArchiveFormat::TarZst:
            return write_tar_archive(inputs, destination, StreamCompression::Zstd, level);
    }
    return Failure("unknown archive format");
}

}  // namespace

Result<CreatedArchive> create_archive_from_path(const fs::path& source, const fs::path& destination,
                                                const CliConfig& config) {
    return create_archive_from_paths({source}, destination, config);
}

Result<CreatedArchive> create_archive_from_paths(const std::vector<fs::path>& sources, const fs::path& destination,
                                                 const CliConfig& config) {
    const ArchiveFormat format = config.archive_format;
    std::vector<ArchiveInput> inputs;
    bool any_folder = false;
    for (const auto& source : sources) {
        struct stat st {};
        const bool is_folder = ::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        inputs.push_back({source, entry_name_of(source, is_folder ? "folder" : "file"), is_folder});
        any_folder = any_folder || is_folder;
    }
    std::string heading = "archiving: " + described(inputs) + " -> " + printable(destination.string()) + "\n" +
                          "archive format: " + std::string(format.canonical_name()) + "\n";
    if (format != ArchiveFormat::Tar) {
        heading += "compression level: " + std::to_string(archive_level_in_use(config, format)) + "\n";
    }
    ProgressLine progress("archiving", std::nullopt, ProgressLine::Files{});
    progress.keep_drawing();

    // A folder's size comes first in what is printed, but the archive does
    // not need it: the folder is measured on a second thread while the
    // archive is written (a second walk through a folder of many files
    // costs a quarter of the time), and everything the writer prints waits
    // until the size line is out.
    Result<SourceSize> original = SourceSize{};
    Result<std::string> written = std::string();
    {
        StderrHold hold;
        const auto measure = [&] {
            auto measured = original_size_of(inputs);
            if (measured) {
                progress.set_totals(measured->bytes, measured->files);
                hold.release(heading + "original size: " + std::to_string(measured->bytes) + " bytes\n");
            }
            return measured;
        };
        std::future<Result<SourceSize>> sizing;
        if (any_folder) {
            sizing = std::async(std::launch::async, measure);
        } else {
            original = measure();
            if (!original) {
                hold.drop();
                return std::move(original).failure();
            }
        }
        written = write_archive(inputs, destination, config);
        if (any_folder) original = sizing.get();
        if (!original) hold.drop();
    }
    if (!original) {
        // As if the folder had been measured first: no archive.
        if (written) ::unlink(destination.c_str());
        return std::move(original).failure();
    }
    if (!written) return std::move(written).failure();

    progress.finish();
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0) return Failure::system("stat " + destination.string(), errno);
    write_stderr("archive size: " + std::to_string(st.st_size) + " bytes\n");
    if (any_folder && ProgressLine::on_terminal()) write_stderr(dropped_summary(format, *original));
    CreatedArchive created{destination, original->bytes, static_cast<std::uint64_t>(st.st_size), std::nullopt};
    if (!written->empty()) created.blake3 = std::move(written).value();
    return created;
}

}  // namespace kevra
