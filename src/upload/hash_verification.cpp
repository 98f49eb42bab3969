#include "upload/hash_verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <cstdio>

#include "cli/console.h"
#include "cli/progress.h"
#include "common/text.h"
#include "common/file_io.h"
#include <blake3.h>

namespace kevra {

namespace {

constexpr std::size_t kPiece = 1 << 20;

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
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return Failure::system("open " + path.string(), errno);
    return hash_open_file_blake3(fd.get(), path, what);
}

Result<std::string> hash_open_file_blake3(int fd, const std::filesystem::path& shown, std::string_view what) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ProgressLine progress(what.empty() ? "hashing " + printable(shown.filename().string()) : std::string(what),
                          sized ? std::optional<std::uint64_t>(st.st_size) : std::nullopt);
    std::unique_ptr<char[]> piece(new char[kPiece]);
    for (std::uint64_t offset = 0;;) {
        const ssize_t n = ::pread(fd, piece.get(), kPiece, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failure::system("read " + shown.string(), errno);
        if (n == 0) break;
        blake3_hasher_update(&hasher, piece.get(), static_cast<std::size_t>(n));
        progress.advance(static_cast<std::uint64_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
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
