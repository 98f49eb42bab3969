#include "upload/hash_verification.h"

#include <array>
#include <cstdio>

#include "cli/console.h"
#include "cli/progress.h"
#include "common/text.h"
#include "common/file_io.h"
#include <blake3.h>

namespace kevra {

namespace {

std::string finish_hex(blake3_hasher& hasher) {
    std::array<unsigned char, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 15]);
    }
    return hex;
}

}  // namespace

Result<std::string> hash_file_blake3(const std::filesystem::path& path, std::string_view what) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(path, unknown);
    ProgressLine progress(what.empty() ? "hashing " + printable(path.filename().string()) : std::string(what),
                          unknown ? std::nullopt : std::optional<std::uint64_t>(size));
    auto read = read_file_in_pieces(path, 1 << 20, [&](std::string_view piece) {
        blake3_hasher_update(&hasher, piece.data(), piece.size());
        progress.advance(piece.size());
        return success();
    });
    if (!read) return std::move(read).failure();
    return finish_hex(hasher);
}

std::string hash_bytes_blake3(std::string_view bytes) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    return finish_hex(hasher);
}

bool report_hashcheck_upload(const std::optional<std::string>& local_hash,
                             const std::optional<std::string>& server_hash) {
    if (!local_hash || !server_hash) return true;
    const bool same = *local_hash == *server_hash;
    const std::string line = same ? color_text("STATUS: Uploaded file hash matches source file!", "32") + "\n"
                                  : color_text("WARNING", "31") + ": uploaded hash does not match source hash!\n";
    std::fputs(line.c_str(), stderr);
    return same;
}

}  // namespace kevra
