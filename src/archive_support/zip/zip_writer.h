// A streaming ZIP writer: every entry deflated on every core and followed by
// a data descriptor (so nothing is written twice), ZIP64 where sizes or
// counts need it, and WinZip AES-256 when a password is given. Small files
// travel in batches: one job on a worker packs many whole entries.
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

    /// The largest entry add_whole_entry takes.
    static constexpr std::size_t kWholeEntryLimit = 64 * 1024;
    /// An entry whose bytes are all at hand (at most kWholeEntryLimit),
    /// ending the previous one. Packed together with the whole entries
    /// around it in one job; laid out as every other entry.
    Status add_whole_entry(const std::string& name, std::string_view data);

    /// Ends the last entry and writes the central directory and end records.
    Status finish();

private:
    /// What the central directory says of one entry.
    struct Record {
        std::string_view name;
        std::uint16_t flags = 0;
        bool encrypted = false;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t uncompressed = 0;
        std::uint64_t offset = 0;
    };
    struct Entry;
    struct Batch;
    Status end_entry();
    Status submit_batch();
    void add_to_directory(const Record& record);

    ArchiveOutput& out_;
    int level_;
    std::optional<std::string> password_;
    OrderedPool pool_;
    std::shared_ptr<Entry> entry_;
    std::unique_ptr<ParallelDeflateStream> stream_;
    std::shared_ptr<Batch> batch_;
    // The central directory as it grows, in pieces of about 1 MiB: it never
    // has to be copied whole to grow.
    std::vector<std::string> directory_;
    std::uint64_t entries_ = 0;
};

}  // namespace kevra
