// A GNU tar stream writer: full metadata, GNU long-name records, holes kept
// as GNU sparse files, special files as entries of their type. Symbolic
// links are followed; a link back to an ancestor folder is an error.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive_support/pipelines/byte_sink.h"

namespace kevra {

struct TarHeaderFields {
    std::string name;
    char type = '0';  ///< '0' file, '5' folder, '3' char device, '4' block device, '6' FIFO, 'S' sparse, 'L' long name
    unsigned mode = 0644;
    std::uint64_t uid = 0, gid = 0;
    std::uint64_t size = 0;  ///< bytes of data that follow the header
    std::int64_t mtime = 0;
    std::string uname, gname;
    unsigned dev_major = 0, dev_minor = 0;
    std::uint64_t real_size = 0;                                  ///< sparse files: the file's length
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sparse;  ///< sparse files: (offset, length) of data
};

/// The 512-byte header block(s) of one entry: a long-name record first when
/// the name needs one, sparse extension blocks after it when the map needs them.
std::string tar_header_blocks(const TarHeaderFields& fields);

class TarWriter {
public:
    /// `skipped` hears of each link below the source that leads nowhere
    /// (its entry name), which is left out.
    TarWriter(ByteSink& out, std::function<void(const std::string& name)> skipped = {})
        : out_(out), skipped_(std::move(skipped)) {}

    /// Appends `source` (a file, folder or special file; links followed)
    /// under `name`, a folder with everything below it.
    Status append(const std::filesystem::path& source, const std::string& name);
    /// The end-of-archive marker: two zero blocks.
    Status finish();

private:
    static constexpr std::size_t kBufferSize = 1 << 20;
    static constexpr std::size_t kStagedLimit = 256 * 1024;

    Status append_entry(int folder, const char* leaf, const std::filesystem::path& path, const std::string& name,
                        std::vector<std::pair<dev_t, ino_t>>& ancestors);
    Status append_file_data(int folder, const char* leaf, const std::filesystem::path& path, TarHeaderFields& fields,
                            const struct stat& st);
    Status emit(std::string_view data);
    Status flush_staged();
    Status pad(std::uint64_t size);
    std::string user_name(std::uint64_t uid);
    std::string group_name(std::uint64_t gid);

    ByteSink& out_;
    std::function<void(const std::string& name)> skipped_;
    std::map<std::uint64_t, std::string> users_, groups_;
    std::unique_ptr<char[]> buffer_;  ///< file data on its way out, made once
    std::string staged_;              ///< output not yet handed to `out_`
};

}  // namespace kevra
