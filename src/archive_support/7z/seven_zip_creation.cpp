/*
 * Builds a 7z archive. It creates the output file, then gathers every input into a SevenZipFiles
 * list: a file through stat, a folder by walking its tree and keeping only regular files. It hands
 * the list to write_seven_zip, closes the output and returns the hash the output computed while
 * writing. Each failure is wrapped with the input or the step it came from.
 */
#include "archive_support/7z/seven_zip_creation.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "archive_support/7z/seven_zip_writer.h"
#include "archive_support/pipelines/archive_output.h"
#include "cli/console.h"
#include "common/directory_walk.h"

namespace kevra {
namespace fs = std::filesystem;

Result<std::string> write_7z_archive(const std::vector<ArchiveInput>& inputs, const fs::path& destination,
                                     std::uint32_t level, const std::optional<std::string>& password) {
    write_stderr("  compressing with 7z/LZMA2...\n");
    ArchiveOutput out;
    if (auto created = out.create(destination); !created) return std::move(created).failure();
    const auto context_of = [&](const std::string& what) { return "add " + what + " to " + destination.string(); };
    // One folder alone keeps its files at the top, under their relative paths.
    const bool one_folder = inputs.size() == 1 && inputs[0].is_folder;
    // With one folder, entries carry only their path relative to it and use the two-argument add,
    // and the folder is handed to SevenZipFiles here. Otherwise each entry is named under its
    // input name and carries its own source path.
    SevenZipFiles files(one_folder ? inputs[0].path : fs::path());
    for (const ArchiveInput& input : inputs) {
        const fs::path& source = input.path;
        const std::string& name = input.name;
        const std::string context = context_of(source.string());
        struct stat st {};
        if (!input.is_folder) {
            // stat follows symbolic links, so a link given as a file input is recorded with its
            // target's metadata.
            if (::stat(source.c_str(), &st) != 0) return Failure::system("stat " + source.string(), errno).wrap(context);
            files.add(name, st, source.native());
            continue;
        }
        auto walked = walk_tree(source, [&](const fs::path& path, const struct stat& entry) {
            // Folders, links and special files return success without an entry, so the walk goes
            // on past them.
            if (!S_ISREG(entry.st_mode)) return success();
            const std::string relative = path.lexically_relative(source).native();
            if (one_folder) {
                files.add(relative, entry);
            } else {
                files.add(name + "/" + relative, entry, path.native());
            }
            return success();
        });
        if (!walked) return std::move(walked).failure().wrap(context);
    }
    if (auto written = write_seven_zip(out, files, level, password); !written) {
        // The context names the single input, or with several inputs their count, as in "3
        // inputs".
        return std::move(written).failure().wrap(
            context_of(inputs.size() == 1 ? inputs[0].path.string() : std::to_string(inputs.size()) + " inputs"));
    }
    if (auto closed = out.close(); !closed) return std::move(closed).failure().wrap("finish 7z archive");
    // The hash is read only after close() has succeeded.
    return out.blake3();
}

}  // namespace kevra
