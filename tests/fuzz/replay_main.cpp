// Runs a fuzz target over saved inputs without libFuzzer: every file in the
// folders (or the files) named on the command line, in name order, each in
// a process of its own. ctest replays the seed corpus and every crash input
// this way on each test run. An input that crashes the target, or (outside
// sanitizer builds, whose own bookkeeping dwarfs the program's) makes it
// use more memory than KEVRA_REPLAY_RSS_LIMIT_MB, fails the replay.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The memory any input may take: the archive readers' budget for the
// largest seed, with room for the decoders' own working memory.
long rss_limit_kib() {
#if defined(KEVRA_SANITIZED)
    return 0;
#else
    const char* limit = std::getenv("KEVRA_REPLAY_RSS_LIMIT_MB");
    return (limit && *limit ? std::atol(limit) : 300) * 1024;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) inputs.push_back(entry.path());
            }
        } else if (std::filesystem::exists(path)) {
            inputs.push_back(path);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    const long limit = rss_limit_kib();
    int failures = 0;
    for (const auto& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::fflush(stderr);
        const pid_t child = ::fork();
        if (child == 0) {
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            std::fflush(nullptr);
            ::_exit(0);  // the parent's clean-up is the parent's
        }
        int status = 0;
        rusage usage{};
        if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
            std::perror("replay");
            return 2;
        }
        std::fprintf(stderr, "replayed %s (%zu bytes): %ld KiB at most\n", input.c_str(), bytes.size(),
                     usage.ru_maxrss);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "FAILED: %s ended with status %d\n", input.c_str(), status);
            ++failures;
        } else if (limit > 0 && usage.ru_maxrss > limit) {
            std::fprintf(stderr, "FAILED: %s used %ld KiB, more than %ld KiB\n", input.c_str(), usage.ru_maxrss,
                         limit);
            ++failures;
        }
    }
    std::fprintf(stderr, "replayed %zu inputs, %d failed\n", inputs.size(), failures);
    return failures == 0 ? 0 : 1;
}
