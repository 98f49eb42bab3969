// A streaming ZIP writer: every entry deflated on every core and followed by
// a data descriptor (so nothing is written twice), ZIP64 where sizes or
// counts need it, and WinZip AES-256 when a password is given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive_support/pipelines/archive_output.h"
#include "archive_support/pipelines/ordered_pool.h"
#include "archive_support/pipelines/parallel_deflate.h"

namespace kevra {

class ZipWriter {
public:
    /// Entries are deflated at `level` (zlib's 0-9) and, with a password,
    /// encrypted with WinZip AES (AE-2, AES-256).
    ZipWriter(ArchiveOutput& out, int level, std::optional<std::string> password);
    ~ZipWriter();

    /// Starts an entry named `name` (UTF-8, "/" separated), ending the previous one.
    Status start_entry(const std::string& name);
    Status write(std::string_view data);
    /// Ends the last entry and writes the central directory and end records.
    Status finish();

private:
    struct Entry;
    Status end_entry();

    ArchiveOutput& out_;
    int level_;
    std::optional<std::string> password_;
    OrderedPool pool_;
    std::shared_ptr<Entry> entry_;
    std::unique_ptr<ParallelDeflateStream> stream_;
    std::shared_ptr<std::vector<std::shared_ptr<Entry>>> finished_;
};

}  // namespace kevra
