// The 7z header: what its folders are made of and which entries they hold.
// It is hostile input: every count is checked against the bytes that must
// carry it, and what is kept per folder and per entry stays small, so
// memory follows the header's size rather than the counts it claims.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive_support/pipelines/memory_budget.h"

namespace kevra::sevenzip {

/// Thrown by the header and folder readers; the archive reader turns it
/// into a failure.
struct Damaged : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Bounds-checked reading of header bytes.
class ByteReader {
public:
    explicit ByteReader(std::string_view data) : data_(data) {}
    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }
    unsigned char byte();
    std::string_view bytes(std::uint64_t count);
    /// The variable-length number of the format.
    std::uint64_t number();
    /// A count of things that each take at least one byte of what is left.
    std::size_t count();
    std::uint32_t u32();
    std::uint64_t u64();
    void expect(unsigned char id);

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

/// What a header may claim: pack streams that lie within the archive file,
/// and bookkeeping, kept in memory while the entries are read, within the
/// archive's memory budget.
class HeaderLimits {
public:
    explicit HeaderLimits(std::uint64_t file_size) : file_size_(file_size), budget_(file_size) {}
    std::uint64_t file_size() const { return file_size_; }
    const MemoryBudget& budget() const { return budget_; }
    /// Counts `bytes` more kept in memory for `claim` ("200000000 streams");
    /// throws Damaged, naming the claim, past the budget.
    void keep(std::uint64_t bytes, const std::string& claim);

private:
    std::uint64_t file_size_;
    MemoryBudget budget_;
    std::uint64_t kept_ = 0;
};

struct Coder {
    std::string id;
    std::uint32_t in = 1, out = 1;
    std::string properties;
};

/// One folder's coders, parsed again from the header when it is decoded.
struct FolderCoders {
    std::vector<Coder> coders;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bind_pairs;  ///< (in index, out index)
    std::vector<std::uint32_t> packed;                                ///< in indices fed by pack streams, in pack order
};

/// What is kept of a folder: a few numbers, and where its coders are written.
struct Folder {
    std::size_t coders_at = 0;       ///< offset of its coder list in the header bytes
    std::uint32_t out_streams = 0;   ///< total out streams of its coders
    std::uint32_t main_out = 0;      ///< the out stream no bind pair consumes
    std::uint32_t packed_count = 0;  ///< pack streams it reads
    std::uint64_t first_pack = 0;    ///< index of its first pack stream
    std::size_t first_unpack = 0;    ///< index of its first out stream size
    std::optional<std::uint32_t> crc;
    std::uint64_t substreams = 1;  ///< entries whose content it holds
    std::size_t first_substream = 0;
};

struct StreamsInfo {
    std::uint64_t pack_position = 0;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<std::uint64_t> pack_offsets;  ///< where each pack stream starts in the file
    std::vector<Folder> folders;
    std::vector<std::uint64_t> unpack_sizes;  ///< every folder's out stream sizes, folder after folder
    std::vector<std::uint64_t> sub_sizes;     ///< every substream's size, folder after folder
    std::vector<std::uint32_t> sub_crcs;
    std::vector<bool> sub_crc_defined;

    std::uint64_t unpack_size(const Folder& folder) const { return unpack_sizes.at(folder.first_unpack + folder.main_out); }
    std::uint64_t out_size(const Folder& folder, std::uint32_t out) const {
        return unpack_sizes.at(folder.first_unpack + out);
    }
};

/// The entries as the header lists them: a bit per entry, and views into
/// the header bytes read in step as the entries are delivered.
struct FilesInfo {
    std::size_t count = 0;
    std::vector<bool> empty_stream;  ///< no content of its own (a folder, or an empty file)
    std::vector<bool> empty_file;    ///< among the empty-stream entries: a file, not a folder
    std::vector<bool> anti;          ///< among the empty-stream entries: a deletion an update archive records
    std::string_view names;          ///< UTF-16LE names, each ended by two zero bytes; may be empty
    std::vector<bool> mtime_defined, atime_defined;
    std::string_view mtimes, atimes;  ///< eight bytes per defined time
};

struct Header {
    StreamsInfo streams;
    FilesInfo files;
};

/// Reads a streams info block (the main one, or an encoded header's): its
/// pack, unpack and substreams parts, each at most once and in that order.
StreamsInfo read_streams_info(ByteReader& in, HeaderLimits& limits);

/// Reads a plain header (after its kHeader byte). The views in the result
/// point into the bytes `in` reads, which must outlive it.
Header read_header(ByteReader& in, HeaderLimits& limits);

/// Parses a folder's coder list again, for decoding it.
FolderCoders read_folder_coders(std::string_view header, const Folder& folder);

/// The readable name of a coder method ("LZMA2", "BCJ2", "method 0B").
std::string method_name(std::string_view id);

}  // namespace kevra::sevenzip
