#include "upload/hash_verification.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "cli/console.h"
#include "common/file_io.h"
#include <blake3.h>

namespace kevra {

Result<std::string> hash_file_blake3(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failure::system("open " + path.string(), errno);
    const UniqueFd owned(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failure::system("read " + path.string(), errno);
        }
        if (n == 0) break;
        blake3_hasher_update(&hasher, buffer.data(), static_cast<std::size_t>(n));
    }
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

void report_hashcheck_upload(const std::optional<std::string>& local_hash,
                             const std::optional<std::string>& server_hash) {
    if (!local_hash || !server_hash) return;
    const std::string line = *local_hash == *server_hash
                                 ? color_text("STATUS: Uploaded file hash matches source file!", "32") + "\n"
                                 : color_text("WARNING", "31") + ": uploaded hash does not match source hash!\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace kevra
