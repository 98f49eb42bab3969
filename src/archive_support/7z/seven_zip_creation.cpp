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

Result<std::string> write_7z_archive(const fs::path& source, const fs::path& destination, const std::string& name,
                        bool is_folder, std::uint32_t level, const std::optional<std::string>& password) {
    write_stderr("  compressing with 7z/LZMA2...\n");
    ArchiveOutput out;
    if (auto created = out.create(destination); !created) return std::move(created).failure();
    const std::string context = "add " + source.string() + " to " + destination.string();
    SevenZipFiles files(source);
    if (!is_folder) {
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0) return Failure::system("stat " + source.string(), errno).wrap(context);
        files.add(name, st, source.native());
    } else {
        auto walked = walk_tree(source, [&](const fs::path& path, const struct stat& st) {
            if (S_ISREG(st.st_mode)) files.add(path.lexically_relative(source).native(), st);
            return success();
        });
        if (!walked) return std::move(walked).failure().wrap(context);
    }
    if (auto written = write_seven_zip(out, files, level, password); !written) {
        return std::move(written).failure().wrap(context);
    }
    if (auto closed = out.close(); !closed) return std::move(closed).failure().wrap("finish 7z archive");
    return out.blake3();
}

}  // namespace kevra
