// BLAKE3, the one hasher every part of the program uses. Built on the
// compression functions of the official C implementation: a file is cut
// into aligned subtrees of a MiB that are hashed on every core and joined
// by BLAKE3's own tree rule, and data that arrives piece by piece is hashed
// as it comes, with the SIMD kernels working on many chunks at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"

namespace kevra {

/// The BLAKE3 hash of `bytes` as 64 lower-case hexadecimal digits.
std::string blake3_hex(std::string_view bytes);

/// The BLAKE3 hash of the file open at `fd`, read from its start with
/// pread (whatever its position) on every core there is. `progress` is
/// called now and then, on the calling thread, with the bytes hashed so
/// far. A file that is no regular file is read to its end on one core. A
/// file that shrinks while it is read fails ("read {shown}").
Result<std::string> blake3_file_hex(int fd, const std::filesystem::path& shown,
                                    const std::function<void(std::uint64_t)>& progress = {});

/// Data hashed in order as it arrives. The first chunk (1 KiB) of it may be
/// given last instead (withhold_first_chunk): a file whose header is written
/// at the end (7z) is hashed as it is written, and its start when it is known.
class Blake3Stream {
public:
    explicit Blake3Stream(bool withhold_first_chunk = false);
    /// The next bytes. With the first chunk withheld, the first 1024 bytes
    /// given here are kept aside, and replaced by first_chunk() if it comes.
    void update(std::string_view bytes);
    /// Rewrites bytes of the withheld first chunk, from `offset` on, with
    /// their final values; false when they reach past it (the stream then
    /// cannot give the hash of the final bytes).
    bool patch_first_chunk(std::uint64_t offset, std::string_view bytes);
    /// Bytes given so far.
    std::uint64_t size() const { return size_; }
    /// The hash of everything given, as 64 lower-case hex digits; the
    /// stream can take no more.
    std::string finish_hex();

private:
    void add_chunk_cvs(const std::uint8_t* chunks, std::size_t count);
    void push_cv(const std::uint8_t cv[32]);

    bool withhold_;
    std::string first_;  // the first chunk's bytes while they are kept aside
    std::string pending_;  // bytes of chunks not hashed yet (the last one stays: it may be the root)
    std::uint64_t chunks_done_ = 0;  // chunks whose CV went onto the stack
    std::uint64_t size_ = 0;
    // The subtrees finished so far, largest first, and, while the first
    // chunk is withheld, the right siblings the leftmost subtree waits to be
    // joined with once the first chunk is known.
    std::vector<std::array<std::uint8_t, 32>> stack_;
    std::vector<std::array<std::uint8_t, 32>> left_waits_for_;
};

}  // namespace kevra
