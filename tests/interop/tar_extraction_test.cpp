// Tar archives unpacked as tar unpacks them for an ordinary user, and
// failures that stop the extraction: damaged headers and writes that did
// not happen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/failure_report.h"
#include "support/extraction_fixture.h"

namespace kevra {
namespace {

using testing::Sandbox;
namespace fs = std::filesystem;

// Extracts in a child process whose files may not grow past `limit` bytes,
// as on a full disk; gives the failure report, or "ok".
std::string extract_on_a_full_disk(const fs::path& archive, const fs::path& destination, rlim_t limit) {
    // The child writes its report into this pipe, and the parent reads it back as text.
    int report[2];
    if (::pipe(report) != 0) return "pipe failed";
    // The file size limit is set only in the child, so the test process itself can still write
    // freely.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        // Soft and hard limits are both `limit`, so the child cannot raise its own limit again.
        const rlimit size{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &size);
        ::dup2(::open("/dev/null", O_WRONLY), 1);
        const auto result = extract_archive_to(archive, destination, std::nullopt);
        // "ok" on success, otherwise the same rendered report a user would see.
        const std::string text = result ? "ok" : render_failure_report(result.failure());
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    // Reads until end of file, which comes only when the child has exited; the parent closed its
    // own write end first, or this read would wait forever.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    // The child's exit status is not checked; a child that died before writing gives an empty
    // string, which fails the caller's checks.
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

// Gets the sandbox and the extract helper from ExtractionTest.
class TarExtraction : public testing::ExtractionTest {};

// 3,000,000 random bytes in big.bin cannot fit under the 1 MiB limit in any of the five formats,
// so every extraction must stop with the operating system's "File too large" error.
TEST_P(TarExtraction, WritesThatFailStopTheExtraction) {
    sandbox_.write("src/docs/small.txt", "small");
    ASSERT_EQ(sandbox_
                  .shell("head -c 3000000 /dev/urandom > src/docs/big.bin && cd src && tar -cf ../x.tar docs && "
                         "tar -czf ../x.tar.gz docs && tar --zstd -cf ../x.tar.zst docs && zip -qr ../x.zip docs && "
                         "7zz a ../x.7z docs > /dev/null")
                  .exit_code,
              0);
    for (const std::string archive : {"x.tar", "x.tar.gz", "x.tar.zst", "x.zip", "x.7z"}) {
        const fs::path destination = sandbox_.root() / ("out-" + archive);
        // 1 << 20 is 1048576 bytes for each file the child writes.
        const std::string report = extract_on_a_full_disk(sandbox_.work() / archive, destination, 1 << 20);
        EXPECT_TRUE(report.starts_with("Error: ")) << archive << ": " << report;
        EXPECT_NE(report.find("File too large"), std::string::npos) << archive << ": " << report;
        // Matches x.tar, x.tar.gz and x.tar.zst; the zip and 7z reports are not held to this first
        // line.
        if (archive.find(".tar") != std::string::npos) {
            EXPECT_TRUE(report.starts_with("Error: extract into " + destination.string() + "\n")) << report;
        }
    }
}

TEST_P(TarExtraction, DamagedHeaderIsNoEntry) {
    for (const char* name : {"a", "b", "c"}) sandbox_.write(std::string("src/") + name, name);
    ASSERT_EQ(sandbox_.shell("cd src && tar -cf ../x.tar a b c").exit_code, 0);
    std::string bytes = Sandbox::read(sandbox_.work() / "x.tar");
    // Each one-letter file takes a 512-byte header and one 512-byte data block, so b's header
    // starts at byte 1024; 148 is the offset of the checksum field inside a tar header.
    bytes[1024 + 148] ^= 0x07;  // the second header's checksum
    sandbox_.write("x.tar", bytes);
    // The helper fills `result` through the pointer and returns what was printed.
    Result<ExtractedArchive> result = ExtractedArchive{};
    const std::string printed = extract(sandbox_.work() / "x.tar", sandbox_.root() / "out", std::nullopt, &result);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure().message, "read tar entry");
    // The damaged header must not show up as an entry with an empty name, while a, read before it,
    // was extracted.
    EXPECT_EQ(printed.find("  extracting: \n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("  extracting: a\n"), std::string::npos) << printed;
}

TEST_P(TarExtraction, SpecialFilesAreCountedButNotCreated) {
    sandbox_.write("file", "content");
    sandbox_.write("entries.mtree",
                   "#mtree\n./fifo type=fifo mode=0644\n./char type=char device=native,1,3 mode=0644\n"
                   "./block type=block device=native,8,0 mode=0644\n./file type=file mode=0644 contents=file\n");
    // bsdtar reads the mtree list, so device and fifo entries can be made without privileges.
    ASSERT_EQ(sandbox_.shell("bsdtar -cf special.tar @entries.mtree").exit_code, 0);
    Result<ExtractedArchive> result = ExtractedArchive{};
    const std::string printed =
        extract(sandbox_.work() / "special.tar", sandbox_.root() / "out", std::nullopt, &result);
    ASSERT_TRUE(result.ok()) << result.failure().message << ": " << result.failure().causes.at(0);
    // All four entries are counted, yet only the regular file is created.
    EXPECT_EQ(result->entries, 4u);
    for (const char* name : {"fifo", "char", "block"}) {
        EXPECT_NE(printed.find(std::string("  extracting: ./") + name + "\n"), std::string::npos) << printed;
        // symlink_status so that even a dangling link at the name would count as something
        // created.
        EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox_.root() / "out" / name))) << name;
    }
    EXPECT_EQ(Sandbox::read(sandbox_.root() / "out" / "file"), "content");
}

TEST_P(TarExtraction, PermissionsPassThroughTheUmask) {
    // The file is 0666 and its folder gets every permission bit (0777), so only the umask can
    // narrow them.
    sandbox_.write("src/open/file", "x", 0666);
    fs::permissions(sandbox_.work() / "src" / "open", fs::perms::all);
    ASSERT_EQ(sandbox_.shell("cd src && tar -cf ../x.tar open").exit_code, 0);
    // With umask 027, 0777 becomes 0750 and 0666 becomes 0640, the modes checked below.
    const mode_t previous = ::umask(027);
    Result<ExtractedArchive> result = ExtractedArchive{};
    extract(sandbox_.work() / "x.tar", sandbox_.root() / "out", std::nullopt, &result);
    ::umask(previous);
    // The umask is restored before any assertion, so a failing check cannot leave it changed for
    // later tests.
    ASSERT_TRUE(result.ok()) << result.failure().message;
    const auto mode = [](const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()); };
    EXPECT_EQ(mode(sandbox_.root() / "out" / "open"), 0750u);
    EXPECT_EQ(mode(sandbox_.root() / "out" / "open" / "file"), 0640u);
}

// GNU tar's own kinds of entry: an incremental dump's folders carry their
// listing as data (the folder is made, the listing is no content), and a
// multi-volume archive's later volume starts with the rest of a file that
// must not pass for the whole file.
TEST_P(TarExtraction, GnuIncrementalDumpsAndVolumes) {
    // The incremental dump carries folder listings as data; the multi-volume run splits 30000
    // random bytes over two volumes of at most 20 KiB (tar's -L counts in 1024-byte units).
    ASSERT_EQ(sandbox_
                  .shell("mkdir -p d/sub && echo a > d/a.txt && echo c > d/sub/c.txt && "
                         "tar --listed-incremental=snap -cf dump.tar d && head -c 30000 /dev/urandom > big.bin && "
                         "tar -c -M -L 20 -f v1.tar -f v2.tar big.bin")
                  .exit_code,
              0);
    Result<ExtractedArchive> dump = ExtractedArchive{};
    extract(sandbox_.work() / "dump.tar", sandbox_.root() / "dump", std::nullopt, &dump);
    ASSERT_TRUE(dump.ok()) << dump.failure().causes.back();
    EXPECT_EQ(Sandbox::read(sandbox_.root() / "dump" / "d" / "sub" / "c.txt"), "c\n");
    EXPECT_EQ(Sandbox::read(sandbox_.root() / "dump" / "d" / "a.txt"), "a\n");

    // Each volume alone holds only part of big.bin, so each must fail.
    for (const std::string volume : {"v1.tar", "v2.tar"}) {
        Result<ExtractedArchive> part = ExtractedArchive{};
        extract(sandbox_.work() / volume, sandbox_.root() / volume, std::nullopt, &part);
        EXPECT_FALSE(part.ok()) << volume << " holds only part of big.bin";
        // A partial file may be left behind, but never at the size checked below.
        if (fs::exists(sandbox_.root() / volume / "big.bin")) {
            EXPECT_NE(fs::file_size(sandbox_.root() / volume / "big.bin"), 10032u) << volume;
        }
    }
}

TEST_P(TarExtraction, ZstdWithTheLongestWindow) {
    sandbox_.write("src/a.txt", "long window");
    // --long=31 lets zstd use a 2 GiB window, so the reader must accept the largest window zstd
    // allows.
    ASSERT_EQ(sandbox_.shell("cd src && tar -cf - a.txt | zstd -q --long=31 -c > ../long.tar.zst").exit_code, 0);
    Result<ExtractedArchive> result = ExtractedArchive{};
    extract(sandbox_.work() / "long.tar.zst", sandbox_.root() / "out", std::nullopt, &result);
    ASSERT_TRUE(result.ok()) << result.failure().causes.at(0);
    EXPECT_EQ(Sandbox::read(sandbox_.root() / "out" / "a.txt"), "long window");
}

INSTANTIATE_TEST_SUITE_P(Cores, TarExtraction, testing::every_core_count(), testing::core_count_name);

}  // namespace
}  // namespace kevra
