#include "archive_support/zip/zip_creation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "archive_support/pipelines/archive_output.h"
#include "archive_support/zip/zip_writer.h"
#include "cli/console.h"
#include "cli/progress.h"
#include "common/directory_walk.h"
#include "common/file_io.h"
#include "common/text.h"

namespace kevra {
namespace fs = std::filesystem;

Status write_zip_archive(const fs::path& source, const fs::path& destination, const std::string& name,
                         bool is_folder, int level, const std::optional<std::string>& password) {
    ArchiveOutput out;
    if (auto created = out.create(destination); !created) return created;
    ZipWriter zip(out, level, password);
    if (!is_folder) {
        if (auto added = add_file_to_zip(zip, source, name); !added) return added;
    } else {
        auto walked = walk_tree(source, [&](const fs::path& path, const struct stat& st) -> Status {
            // Folders get no entries; FIFOs, devices and sockets are skipped
            // (opening a FIFO would wait for a writer forever).
            if (path == source || S_ISDIR(st.st_mode)) return success();
            if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return success();
            const std::string entry = name + "/" + path.lexically_relative(source).string();
            if (S_ISLNK(st.st_mode)) {
                // A link is stored as what it leads to; a folder behind one, or
                // nothing at all, is left out, as archivers commonly do.
                struct stat target {};
                if (::stat(path.c_str(), &target) != 0) {
                    write_stderr("  skipping: " + printable(entry) + " (a link that leads nowhere)\n");
                    return success();
                }
                if (S_ISDIR(target.st_mode)) {
                    write_stderr("  skipping: " + printable(entry) + " (a link to a folder)\n");
                    return success();
                }
                if (!S_ISREG(target.st_mode)) return success();
            }
            return add_file_to_zip(zip, path, entry);
        });
        if (!walked) return std::move(walked).failure().wrap("walk " + source.string());
    }
    auto finished = zip.finish();
    if (finished) finished = out.close();
    if (!finished) return std::move(finished).failure().wrap("finish zip archive");
    return success();
}

Status add_file_to_zip(ZipWriter& zip, const fs::path& file, const std::string& name) {
    std::string entry_name = utf8_lossy(name);
    for (char& c : entry_name) {
        if (c == '\\') c = '/';
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return Failure::system("stat " + file.string(), errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    write_stderr("  adding: " + printable(entry_name) + " (" + std::to_string(size) + " bytes)\n");

    if (auto started = zip.start_entry(entry_name); !started)
        return std::move(started).failure().wrap("start zip entry");
    // At a terminal one overall line tells how the archive goes; elsewhere
    // each file's own progress is written out, as logs have always had it.
    const bool per_file = size != 0 && !ProgressLine::on_terminal();
    std::uint64_t written = 0;
    auto copied = read_file_in_pieces(file, 64 * 1024, [&](std::string_view piece) -> Status {
        if (auto added = zip.write(piece); !added) return std::move(added).failure().wrap("write zip entry");
        written += piece.size();
        ProgressLine::report(piece.size());
        if (per_file) {
            const std::uint64_t product = written > std::numeric_limits<std::uint64_t>::max() / 100
                                              ? std::numeric_limits<std::uint64_t>::max()
                                              : written * 100;
            std::fprintf(stderr, "\r    progress: %llu%% (%llu/%llu)", static_cast<unsigned long long>(product / size),
                         static_cast<unsigned long long>(written), static_cast<unsigned long long>(size));
        }
        return success();
    });
    if (!copied) return copied;
    if (per_file) write_stderr("\n");
    ProgressLine::report(0, 1);
    return success();
}

}  // namespace kevra
