// Writes the benchmark data sets, deterministic so that every run measures
// the same bytes:
//   kevra-bench-dataset DIR [BIG_FILE_MIB]
//     5,000 files of varied sizes (about 300 MB of semi-compressible
//     text-like data) in 50 folders, plus one 1 GiB file;
//   kevra-bench-dataset --many-files DIR [FILES]
//     100,000 (or FILES) files of about 20 bytes, 500 to a folder: the
//     shape of source trees, mail folders and photo libraries, where the
//     cost per file is what counts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

const std::vector<std::string> kWords = {
    "archive", "upload",  "stream", "block",   "folder", "share", "verify", "resume", "offset", "header",
    "kevra",   "service", "client", "deflate", "zstd",   "hash",  "bytes",  "level",  "entry",  "tar",
    "the",     "a",       "of",     "and",     "to",     "in",    "is",     "for",    "on",     "with"};

// Half word salad (compressible), half random hexadecimal (not very).
void fill(Random& random, std::string& out, std::size_t size) {
    out.clear();
    while (out.size() < size) {
        if (random.next() % 2 == 0) {
            for (int i = 0; i < 12; ++i) out += kWords[random.next() % kWords.size()] + ' ';
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            for (int i = 0; i < 64; ++i) out.push_back(kHex[random.next() % 16]);
        }
        out.push_back('\n');
    }
    out.resize(size);
}

}  // namespace

int many_files(const std::filesystem::path& root, std::uint64_t count) {
    Random random{0xD1B54A32D192ED03ull};
    std::string text;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto dir = root / ("folder" + std::to_string(i / 500));
        if (i % 500 == 0) std::filesystem::create_directories(dir);
        // 12 to 28 bytes: a word or two and a number, as small files hold.
        text = kWords[random.next() % kWords.size()] + " " + std::to_string(random.next() % 100000) + "\n";
        text.resize(12 + random.next() % 17, '.');
        std::ofstream(dir / ("note" + std::to_string(i % 500) + ".txt"), std::ios::binary) << text;
    }
    std::printf("%llu small files in %llu folders\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>((count + 499) / 500));
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--many-files") {
        return many_files(argv[2], argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000);
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: kevra-bench-dataset DIR [BIG_FILE_MIB]\n"
                             "       kevra-bench-dataset --many-files DIR [FILES]\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::uint64_t big_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    Random random{0x9E3779B97F4A7C15ull};
    std::string buffer;
    std::uint64_t total = 0;
    for (int folder = 0; folder < 50; ++folder) {
        const auto dir = root / "files" / ("folder" + std::to_string(folder));
        std::filesystem::create_directories(dir);
        for (int file = 0; file < 100; ++file) {
            // Log-uniform sizes from 1 KiB to 350 KiB.
            const auto size = static_cast<std::size_t>(std::exp(std::log(1024.0) + random.unit() * std::log(350.0)));
            fill(random, buffer, size);
            std::ofstream(dir / ("file" + std::to_string(file) + ".txt"), std::ios::binary) << buffer;
            total += size;
        }
    }
    std::ofstream big(root / "big.bin", std::ios::binary);
    for (std::uint64_t mib = 0; mib < big_mib; ++mib) {
        fill(random, buffer, 1 << 20);
        big << buffer;
    }
    std::printf("%llu bytes in 5000 files, plus a %llu MiB file\n", static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(big_mib));
    return 0;
}
