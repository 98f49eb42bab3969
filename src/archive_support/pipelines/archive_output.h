// The archive file being written: created new, never through an existing
// name or a symbolic link, readable by the owner only, written through a
// buffer, and removed again unless it was closed whole. Its BLAKE3 hash is
// worked out as it is written, so the upload need not read it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "archive_support/pipelines/byte_sink.h"
#include "common/content_hash.h"
#include "common/file_io.h"

namespace kevra {

class ArchiveOutput : public ByteSink {
public:
    ArchiveOutput() = default;
    ~ArchiveOutput();
    ArchiveOutput(const ArchiveOutput&) = delete;
    ArchiveOutput& operator=(const ArchiveOutput&) = delete;

    /// Creates `path` (mode 0600); fails with "create {path}" when anything
    /// already stands there.
    Status create(const std::filesystem::path& path);
    Status write(std::string_view data) override;
    /// Overwrites bytes already written at `offset` (for headers that are
    /// only known at the end).
    Status write_at(std::uint64_t offset, std::string_view data);
    /// Flushes and closes the file; from then on it stays.
    Status close();
    /// Bytes handed to write() so far.
    std::uint64_t position() const { return position_; }
    /// After close(): the BLAKE3 hash of the file as it was written, or
    /// empty when a rewrite reached past its first KiB (only a header at
    /// the start is rewritten in place: 7z's).
    const std::string& blake3() const { return digest_; }

private:
    Status flush();

    UniqueFd fd_;
    std::filesystem::path path_;  // while it may still have to go
    std::string buffer_;
    std::uint64_t position_ = 0;
    Blake3Stream hash_{true};
    bool hash_valid_ = true;
    std::string digest_;
};

}  // namespace kevra
