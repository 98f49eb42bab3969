// Archive readers on hostile bytes. The 7z reader and the zip directory are
// read in memory; whole-archive extraction (KEVRA_FUZZ_SUFFIX names the
// format) runs in a folder of its own, and anything that appears outside
// the destination, or a crash, is a finding. Written files are capped so a
// small bomb cannot fill the disk.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive_support/7z/seven_zip_reader.h"
#include "archive_support/archive_extraction.h"
#include "archive_support/zip/zip_directory.h"
#include "common/file_io.h"

namespace fs = std::filesystem;

namespace {

fs::path g_root;  // {tmp}/kevra-fuzz-XXXXXX, holding only "a"; "a" holds only "b"

class [[maybe_unused]] Discard : public kevra::SevenZipVisitor {
public:
    kevra::Result<bool> begin(const kevra::SevenZipEntry&) override { return true; }
    kevra::Status data(std::string_view) override { return kevra::success(); }
    kevra::Status end(const kevra::SevenZipEntry&) override { return kevra::success(); }
};

// Everything in `folder` must be one of `allowed`.
[[maybe_unused]] void expect_only(const fs::path& folder, std::initializer_list<const char*> allowed) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        bool known = false;
        for (const char* name : allowed) known = known || entry.path().filename() == name;
        if (!known) {
            std::fprintf(stderr, "written outside the destination: %s\n", entry.path().c_str());
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (kevra::system_temp_dir() / "kevra-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    g_root = pattern;
    fs::create_directories(g_root / "a" / "b");
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the cap fails instead
    const rlimit cap{64 << 20, 64 << 20};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    ::dup2(::open("/dev/null", O_WRONLY), 1);  // the entry lines
    std::atexit([] { fs::remove_all(g_root); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
#if defined(KEVRA_FUZZ_ZIP_DIRECTORY)
    (void)kevra::parse_zip_directory(bytes);
#else
    const fs::path folder = g_root / "a" / "b";
    const fs::path archive = folder / ("in" KEVRA_FUZZ_SUFFIX);
    const fs::path destination = folder / "out";
    if (kevra::write_whole_file(archive, bytes) != 0) return 0;
#if defined(KEVRA_FUZZ_SEVEN_ZIP_READER)
    Discard discard;
    (void)kevra::read_seven_zip(archive, "", discard);
    (void)kevra::read_seven_zip(archive, "password", discard);
#else
    (void)kevra::extract_archive_to(archive, destination, std::string("password"));
    expect_only(g_root, {"a"});
    expect_only(g_root / "a", {"b"});
    expect_only(folder, {"in" KEVRA_FUZZ_SUFFIX, "out"});
    fs::remove_all(destination);
#endif
#endif
    return 0;
}
