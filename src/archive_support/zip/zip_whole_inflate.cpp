#include "archive_support/zip/zip_whole_inflate.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "archive_support/pipelines/archive_bytes.h"
#include "archive_support/safe_output_tree.h"
#include "archive_support/zip/zip_entry_reader.h"

namespace kevra {
namespace {

// Below this, zlib's inflate through a small buffer costs little, and the
// mappings' set-up would cost more than the faster decoder saves.
constexpr std::uint64_t kWholeFrom = 1 << 20;
// Deflate data grows at most about 1032-fold (a 258-byte match in two bits);
// an entry that claims more is damaged, which the piecewise decoder reports
// without first reserving the space it claims.
constexpr std::uint64_t kMostGrowth = 1040;

class Mapping {
public:
    Mapping(std::size_t size, int protection, int flags, int fd, std::uint64_t offset)
        : size_(size), at_(::mmap(nullptr, size, protection, flags, fd, static_cast<off_t>(offset))) {}
    ~Mapping() {
        if (at_ != MAP_FAILED) ::munmap(at_, size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    bool ok() const { return at_ != MAP_FAILED; }
    unsigned char* bytes() const { return static_cast<unsigned char*>(at_); }

private:
    std::size_t size_;
    void* at_;
};

WholeEntryFailure damaged(std::string reason) { return {false, Failure(std::move(reason))}; }

std::optional<WholeEntryFailure> inflate_in_pieces(int archive, const ZipDirectoryEntry& entry, int output,
                                                   const MemoryBudget& budget) {
    std::uint64_t offset = 0;
    bool output_failed = false;
    auto read = read_zip_entry(archive, entry, std::nullopt, budget, [&](std::string_view piece) -> Status {
        auto written = write_output(output, piece, offset);
        offset += piece.size();
        output_failed = !written;
        return written;
    });
    if (read) return std::nullopt;
    return WholeEntryFailure{output_failed, std::move(read).failure()};
}

// Reserves the file's whole size. Where the file system cannot, or will not
// grant the size the entry claims, the piecewise decoder writes what there
// really is and meets a full disk as an error of its own.
bool reserve(int output, std::uint64_t size) {
    for (;;) {
        if (::fallocate(output, 0, 0, static_cast<off_t>(size)) == 0) return true;
        if (errno == EINTR) continue;
        return false;
    }
}

// Makes the output's pages writable in one call: a fault and the file
// system's work for each page as the decoder first writes it would cost
// more system time than the faster decoder saves. Left to the faults for an
// entry too large to hold in memory at once (its zeros would be written out
// before the decoder reaches them) and on kernels without the call. False
// when the pages cannot be had (the space, or the memory, ran out).
bool prepare_pages(unsigned char* at, std::size_t size) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0 || size > static_cast<std::uint64_t>(pages) * page_size / 4) return true;
#ifdef MADV_POPULATE_WRITE
    while (::madvise(at, size, MADV_POPULATE_WRITE) != 0) {
        if (errno == EINTR) continue;
        return errno == EINVAL;
    }
#endif
    return true;
}

}  // namespace

bool inflates_whole(const ZipDirectoryEntry& entry) {
    return entry.method == 8 && (entry.flags & 1) == 0 && !entry.aes && entry.uncompressed_size >= kWholeFrom;
}

std::optional<WholeEntryFailure> inflate_whole_entry(int archive, const ZipDirectoryEntry& entry, int output,
                                                     const MemoryBudget& budget) {
    const std::uint64_t size = entry.uncompressed_size;
    const std::uint64_t compressed = entry.compressed_size;
    // Whatever a refused reservation or mapping left in the file goes first.
    const auto in_pieces = [&] {
        while (::ftruncate(output, 0) != 0 && errno == EINTR) {
        }
        return inflate_in_pieces(archive, entry, output, budget);
    };
    if (size / kMostGrowth > compressed || size > SIZE_MAX / 4) return in_pieces();
    auto data_offset = zip_entry_data_offset(archive, entry);
    if (!data_offset) return damaged(std::move(data_offset).failure().message);
    // Mapped bytes beyond the file's end would be a fatal signal, not an error.
    struct stat st {};
    if (::fstat(archive, &st) != 0) return damaged(os_error_text(errno));
    const auto archive_size = static_cast<std::uint64_t>(st.st_size);
    if (*data_offset > archive_size || compressed > archive_size - *data_offset) {
        return damaged("the archive ends inside an entry");
    }
    if (!reserve(output, size)) return in_pieces();

    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t map_from = *data_offset / page * page;
    const std::uint64_t lead = *data_offset - map_from;
    const Mapping input(static_cast<std::size_t>(lead + compressed), PROT_READ, MAP_PRIVATE, archive, map_from);
    const Mapping target(static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, output, 0);
    if (!input.ok() || !target.ok() || !prepare_pages(target.bytes(), static_cast<std::size_t>(size))) {
        return in_pieces();
    }
    ::madvise(input.bytes(), static_cast<std::size_t>(lead + compressed), MADV_SEQUENTIAL);

    const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decoder(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!decoder) return damaged("cannot start the deflate decoder");
    std::size_t used = 0;
    std::size_t produced = 0;
    switch (libdeflate_deflate_decompress_ex(decoder.get(), input.bytes() + lead, static_cast<std::size_t>(compressed),
                                             target.bytes(), static_cast<std::size_t>(size), &used, &produced)) {
        case LIBDEFLATE_SUCCESS: break;
        case LIBDEFLATE_INSUFFICIENT_SPACE: return damaged("the entry holds more data than its size says");
        default: return damaged("damaged deflate data");
    }
    if (produced != size) return damaged("the entry holds less data than its size says");
    if (crc32_of(std::string_view(reinterpret_cast<const char*>(target.bytes()), produced)) != entry.crc) {
        return damaged("CRC-32 mismatch: the entry is damaged");
    }
    return std::nullopt;
}

}  // namespace kevra
