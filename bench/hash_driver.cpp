// Hashes one file with kevra's BLAKE3 code path: kevra-hash FILE
#include <cstdio>

#include "cli/failure_report.h"
#include "upload/hash_verification.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kevra-hash FILE\n");
        return 2;
    }
    auto hash = kevra::hash_file_blake3(argv[1]);
    if (!hash) {
        std::fputs(kevra::render_failure_report(hash.failure()).c_str(), stderr);
        return 1;
    }
    std::printf("%s  %s\n", hash->c_str(), argv[1]);
    return 0;
}
