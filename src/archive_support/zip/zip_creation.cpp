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

namespace {

// Adds files to a zip one after another, with what each costs kept to its
// own bytes: one read buffer for all, the listing written in large pieces,
// and small files handed to the writer whole, to be packed in batches.
class ZipFiles {
public:
    explicit ZipFiles(ZipWriter& zip) : zip_(zip) {}

    // Adds `file` (links followed; `st` describes what it leads to) as `name`.
    Status add(const fs::path& file, const std::string& name, const struct stat& st) {
        std::string entry_name = utf8_lossy(name);
        for (char& c : entry_name) {
            if (c == '\\') c = '/';
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        listing_.add("  adding: " + printable(entry_name) + " (" + std::to_string(size) + " bytes)\n");

        // At a terminal one overall line tells how the archive goes;
        // elsewhere each file's own progress is written out, as logs have
        // always had it.
        const bool per_file = size != 0 && !ProgressLine::on_terminal();
        bool streaming = size > ZipWriter::kWholeEntryLimit;
        if (streaming) {
            if (auto started = zip_.start_entry(entry_name); !started) {
                return std::move(started).failure().wrap("start zip entry");
            }
        }
        whole_.clear();
        std::uint64_t written = 0;
        auto copied = reader_.read(file, [&](std::string_view piece) -> Status {
            written += piece.size();
            ProgressLine::report(piece.size());
            if (!streaming && whole_.size() + piece.size() <= ZipWriter::kWholeEntryLimit) {
                whole_.append(piece);
                return success();
            }
            // A file that grew past what its size promised goes on as a stream.
            if (!streaming) {
                streaming = true;
                auto started = zip_.start_entry(entry_name);
                if (started) started = zip_.write(whole_);
                if (!started) return std::move(started).failure().wrap("start zip entry");
            }
            if (auto added = zip_.write(piece); !added) return std::move(added).failure().wrap("write zip entry");
            if (per_file) show_progress(written, size);
            return success();
        });
        if (!copied) return copied;
        if (!streaming) {
            if (auto added = zip_.add_whole_entry(entry_name, whole_); !added) {
                return std::move(added).failure().wrap("write zip entry");
            }
            if (per_file) show_progress(written, size);
        }
        if (per_file) listing_.add("\n");
        ProgressLine::report(0, 1);
        return success();
    }

    void skipped(const std::string& entry, const char* why) {
        listing_.add("  skipping: " + printable(entry) + " (" + why + ")\n");
    }

private:
    void show_progress(std::uint64_t written, std::uint64_t size) {
        const std::uint64_t product =
            written > std::numeric_limits<std::uint64_t>::max() / 100 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : written * 100;
        char line[96];
        std::snprintf(line, sizeof line, "\r    progress: %llu%% (%llu/%llu)",
                      static_cast<unsigned long long>(product / size), static_cast<unsigned long long>(written),
                      static_cast<unsigned long long>(size));
        listing_.add(line);
    }

    ZipWriter& zip_;
    PieceReader reader_{64 * 1024};
    std::string whole_;
    ListingBatch listing_{ListingBatch::Stream::Stderr};
};

// Every file below the folder `source`, as "{name}/{relative path}".
Status add_folder(ZipFiles& files, const fs::path& source, const std::string& name) {
    auto walked = walk_tree(source, [&](const fs::path& path, const struct stat& st) -> Status {
        // Folders get no entries; FIFOs, devices and sockets are skipped
        // (opening a FIFO would wait for a writer forever).
        if (path == source || S_ISDIR(st.st_mode)) return success();
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return success();
        const std::string entry = name + "/" + path.lexically_relative(source).string();
        if (!S_ISLNK(st.st_mode)) return files.add(path, entry, st);
        // A link is stored as what it leads to; a folder behind one, or
        // nothing at all, is left out, as archivers commonly do.
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0) {
            files.skipped(entry, "a link that leads nowhere");
            return success();
        }
        if (S_ISDIR(target.st_mode)) {
            files.skipped(entry, "a link to a folder");
            return success();
        }
        if (!S_ISREG(target.st_mode)) return success();
        return files.add(path, entry, target);
    });
    if (!walked) return std::move(walked).failure().wrap("walk " + source.string());
    return success();
}

}  // namespace

Result<std::string> write_zip_archive(const std::vector<ArchiveInput>& inputs, const fs::path& destination, int level,
                                      const std::optional<std::string>& password) {
    ArchiveOutput out;
    if (auto created = out.create(destination); !created) return std::move(created).failure();
    ZipWriter zip(out, level, password);
    ZipFiles files(zip);
    for (const auto& [source, name, is_folder] : inputs) {
        if (is_folder) {
            if (auto added = add_folder(files, source, name); !added) return std::move(added).failure();
            continue;
        }
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0) return Failure::system("stat " + source.string(), errno);
        if (auto added = files.add(source, name, st); !added) return std::move(added).failure();
    }
    auto finished = zip.finish();
    if (finished) finished = out.close();
    if (!finished) return std::move(finished).failure().wrap("finish zip archive");
    return out.blake3();
}

}  // namespace kevra
