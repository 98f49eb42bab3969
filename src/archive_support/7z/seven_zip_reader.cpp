/*
 * Reads a 7z archive from its start header through to every entry's content. read_seven_zip checks
 * the 32-byte start header and reads and checksums the header it points to. Reading then peels up
 * to four layers of encoded header. Finally it hands entries to the visitor in archive order,
 * decoding their content piece by piece from the folders' streams and checking CRCs. Every failure
 * inside is thrown (Damaged, Visited, PasswordRequired, std::out_of_range, std::bad_alloc) and
 * caught once in read_seven_zip, which turns it into a Failure.
 */
#include "archive_support/7z/seven_zip_reader.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "archive_support/7z/folder_sources.h"
#include "archive_support/7z/seven_zip_format.h"
#include "archive_support/7z/seven_zip_header.h"
#include "archive_support/pipelines/archive_bytes.h"

namespace kevra {
namespace sz = sevenzip;

namespace {

// However large the archive, a header is read whole into memory.
constexpr std::uint64_t kMaxHeaderSize = 1u << 30;
// The piece of a file decoded, checked and written at a time.
constexpr std::size_t kPiece = 256 << 10;

// A visitor's own failure, carried out of the reading unchanged.
struct Visited {
    // Not derived from Damaged, so the catch blocks in decode_header and deliver let it pass, and
    // read_seven_zip returns the visitor's own failure as it is.
    explicit Visited(Failure f) : failure(std::move(f)) {}
    Failure failure;
};

// Decode and checksum failures of an encrypted folder may just mean a wrong
// password; the download's password question listens for that.
[[noreturn]] void rethrow_for(const sz::FolderStream* stream, const sz::Damaged& damaged) {
    // A null stream means the folder could not even be set up, so no password hint is added; for
    // example "checksum mismatch for a.txt" becomes "MaybeBadPassword(checksum mismatch for
    // a.txt)".
    if (stream && stream->encrypted()) throw sz::Damaged(std::string("MaybeBadPassword(") + damaged.what() + ")");
    throw damaged;
}

// Holds references to the file, visitor and password owned by read_seven_zip, so it lives only for
// one call; limits_ and keys_ are shared by header decoding and entry decoding.
class Reading {
public:
    Reading(const sz::ArchiveFile& file, SevenZipVisitor& visitor, const std::string& password)
        : file_(file), visitor_(visitor), password_(password), limits_(file.size()) {}

    void run(std::string header_bytes) {
        // Each pass either delivers a plain header or replaces header_bytes with the decoded one
        // and loops; a fifth layer would reach the throw below.
        for (int depth = 0; depth < 4; ++depth) {
            sz::ByteReader in(header_bytes);
            const unsigned char id = in.byte();
            if (id == sz::kHeader) {
                const sz::Header header = sz::read_header(in, limits_);
                return deliver(header, header_bytes);
            }
            if (id != sz::kEncodedHeader) throw sz::Damaged("not a 7z header");
            const sz::StreamsInfo info = sz::read_streams_info(in, limits_);
            if (info.folders.empty()) throw sz::Damaged("encoded header without data");
            // Only the first folder is decoded, and the current bytes are passed along because
            // that folder's coders are parsed again from them.
            header_bytes = decode_header(info, info.folders[0], header_bytes);
        }
        throw sz::Damaged("too many nested headers");
    }

private:
    std::string decode_header(const sz::StreamsInfo& info, const sz::Folder& folder, std::string_view described_in) {
        // A header that decodes to far more than the archive could
        // describe is a bomb, not a header.
        const std::uint64_t size = info.unpack_size(folder);
        if (size > kMaxHeaderSize) throw sz::Damaged("archive header is implausibly large");
        // The decoded size is charged to the budget before the string is allocated, so an
        // oversized claim fails without using the memory.
        limits_.keep(size, "its header");
        const sz::FolderContext context{file_, info, described_in, password_, keys_, limits_.budget()};
        std::unique_ptr<sz::FolderStream> stream;
        try {
            stream = std::make_unique<sz::FolderStream>(context, folder);
            std::string out(static_cast<std::size_t>(size), '\0');
            stream->read(out.data(), out.size());
            // A folder without a CRC skips the check.
            if (folder.crc && crc32_of(out) != *folder.crc) throw sz::Damaged("archive header checksum mismatch");
            return out;
        } catch (const sz::Damaged& damaged) {
            // rethrow_for never returns, so control never falls off the end of this function.
            rethrow_for(stream.get(), damaged);
        }
    }

    // Entries in archive order; the content of each comes from the next
    // substream of the folders, one folder after another.
    void deliver(const sz::Header& header, std::string_view header_bytes) {
        const sz::StreamsInfo& streams = header.streams;
        const sz::FilesInfo& files = header.files;
        // The context views header_bytes, which run owns, so it stays valid for the whole
        // delivery.
        const sz::FolderContext context{file_, streams, header_bytes, password_, keys_, limits_.budget()};
        std::size_t folder_index = 0;
        std::uint64_t taken_in_folder = 0;
        // One folder stream serves consecutive entries, because a folder's substreams follow one
        // another in its output; it is dropped when the next folder begins.
        std::unique_ptr<sz::FolderStream> stream;
        // One buffer for every piece: written out while still in the cache.
        std::string piece(kPiece, '\0');
        // Local copies, advanced by next_name and next_time, one entry at a time.
        std::string_view names = files.names, mtimes = files.mtimes, atimes = files.atimes;
        // empty_file and anti are indexed among empty-stream entries only: for entries
        // with-stream, empty, empty, the second uses bit 0 and the third bit 1.
        std::size_t empty_index = 0;
        for (std::size_t i = 0; i < files.count; ++i) {
            SevenZipEntry entry;
            entry.name = next_name(names);
            if (i < files.mtime_defined.size() && files.mtime_defined[i]) entry.mtime = next_time(mtimes);
            if (i < files.atime_defined.size() && files.atime_defined[i]) entry.atime = next_time(atimes);
            entry.has_stream = !files.empty_stream.at(i);
            if (!entry.has_stream) {
                // A bit past the vector's end counts as false, so without an empty_file list every
                // empty-stream entry is a directory.
                const bool is_file = empty_index < files.empty_file.size() && files.empty_file[empty_index];
                const bool is_anti = empty_index < files.anti.size() && files.anti[empty_index];
                entry.is_directory = !is_file;
                ++empty_index;
                // An update archive's record that a file or folder was
                // deleted: nothing to create, and no entry of its own.
                if (is_anti) continue;
            }
            std::size_t substream = 0;
            if (entry.has_stream) {
                // Folders whose substreams are used up, including those with none, are skipped;
                // for a folder with 2 substreams, the third entry moves on to the next folder.
                while (folder_index < streams.folders.size() &&
                       taken_in_folder >= streams.folders[folder_index].substreams) {
                    ++folder_index;
                    taken_in_folder = 0;
                    stream.reset();
                }
                if (folder_index >= streams.folders.size()) throw sz::Damaged("more files than streams");
                substream = streams.folders[folder_index].first_substream + static_cast<std::size_t>(taken_in_folder);
                entry.size = streams.sub_sizes.at(substream);
            }
            auto wanted = visitor_.begin(entry);
            if (!wanted) throw Visited(std::move(wanted).failure());
            if (entry.has_stream) {
                try {
                    // Content is decoded even when the visitor declines it, because later
                    // substreams of the folder follow it and its CRC must still be checked.
                    if (!stream) stream = std::make_unique<sz::FolderStream>(context, streams.folders[folder_index]);
                    std::uint32_t crc = 0;
                    // Pieces are at most kPiece bytes: 600 KiB is read as 256, 256 and 88 KiB.
                    for (std::uint64_t left = entry.size; left > 0;) {
                        const std::string_view chunk = stream->read(
                            piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size())));
                        crc = crc32_of(chunk, crc);
                        left -= chunk.size();
                        if (*wanted) {
                            if (auto written = visitor_.data(chunk); !written) throw Visited(std::move(written).failure());
                        }
                    }
                    // A mismatch is found only after the visitor has received every chunk, and end
                    // is then not called.
                    if (streams.sub_crc_defined.at(substream) && streams.sub_crcs.at(substream) != crc) {
                        throw sz::Damaged("checksum mismatch for " + entry.name);
                    }
                } catch (const sz::Damaged& damaged) {
                    rethrow_for(stream.get(), damaged);
                }
                // Advanced only once the content has been read in full.
                ++taken_in_folder;
            }
            if (auto ended = visitor_.end(entry); !ended) throw Visited(std::move(ended).failure());
        }
    }

    // Names and times are read in step with the entries, so nothing is kept
    // per entry beyond the one being delivered.
    static std::string next_name(std::string_view& names) {
        // Takes two bytes at a time up to and including the two-zero-byte terminator; if the bytes
        // run out first, whatever was gathered is returned, so a missing names block yields empty
        // names.
        std::string units;
        while (names.size() >= 2) {
            const std::string_view pair = names.substr(0, 2);
            names.remove_prefix(2);
            if (pair[0] == '\0' && pair[1] == '\0') return sz::utf8_from_utf16le(units);
            units += pair;
        }
        return sz::utf8_from_utf16le(units);
    }
    static std::uint64_t next_time(std::string_view& times) {
        // Each defined time takes eight little-endian bytes.
        if (times.size() < 8) throw sz::Damaged("truncated archive header");
        const std::uint64_t value = get_le(times.substr(0, 8));
        times.remove_prefix(8);
        return value;
    }

    const sz::ArchiveFile& file_;
    SevenZipVisitor& visitor_;
    const std::string& password_;
    sz::HeaderLimits limits_;
    sz::KeyCache keys_;
};

}  // namespace

Status read_seven_zip(const std::filesystem::path& archive, const std::string& password, SevenZipVisitor& visitor) {
    sz::ArchiveFile file;
    if (auto opened = file.open(archive); !opened) return opened;
    try {
        // Layout: 6 signature bytes, 2 version bytes, CRC of the next 20 bytes, then header offset
        // (8), header size (8), header CRC (4).
        const std::string start_bytes = file.read(0, 32);
        sz::ByteReader start(start_bytes);
        const auto signature = start.bytes(6);
        if (signature != std::string_view(reinterpret_cast<const char*>(sz::kSignature.data()), 6)) {
            throw sz::Damaged("not a 7z archive");
        }
        if (start.byte() != 0) throw sz::Damaged("unsupported 7z version");
        start.byte();
        const std::uint32_t start_crc = start.u32();
        // The CRC covers bytes 12 to 31: the offset, size and CRC read below.
        const std::string next_fields = file.read(12, 20);
        if (crc32_of(next_fields) != start_crc) throw sz::Damaged("start header checksum mismatch");
        const std::uint64_t offset = start.u64(), size = start.u64();
        const std::uint32_t next_crc = start.u32();
        // The visitor is never called.
        if (size == 0) return success();  // an archive without entries
        if (size > kMaxHeaderSize || offset > file.size() ||
            size > file.size() - 32 - std::min(offset, file.size() - 32)) {
            throw sz::Damaged("archive is truncated");
        }
        std::string header = file.read(32 + offset, size);
        if (crc32_of(header) != next_crc) throw sz::Damaged("archive header checksum mismatch");
        Reading(file, visitor, password).run(std::move(header));
        return success();
    } catch (const sz::PasswordRequired&) {
        return Failure("PasswordRequired");
    } catch (const sz::Damaged& damaged) {
        return Failure(damaged.what());
    } catch (const Visited& visited) {
        return visited.failure;
    } catch (const std::out_of_range&) {
        return Failure("damaged archive header");
    } catch (const std::bad_alloc&) {
        return Failure("archive needs more memory than is available");
    }
}

}  // namespace kevra
