// 7z both ways with 7-Zip, and damaged or hostile 7z input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive_support/archive_creation.h"
#include "archive_support/archive_extraction.h"
#include "archive_support/pipelines/archive_output.h"
#include "archive_support/7z/seven_zip_writer.h"
#include "support/core_count.h"
#include "support/sandbox.h"

namespace kevra {
namespace {

using testing::Sandbox;
namespace fs = std::filesystem;

// Fixture for every test in this file, run once per core count from every_core_count(); cores_
// holds that count for the life of each test, and SetUp gives each test the same small source tree
// under src/docs.
class SevenZip : public ::testing::TestWithParam<testing::CoreCount> {
protected:
    // Four files cover the shapes an archiver must keep: a short text, a file of 300000 repeated
    // bytes plus a tail inside nested folders, an empty file, and a name with non-ASCII bytes.
    void SetUp() override {
        sandbox_.write("src/docs/a.txt", "alpha\n");
        sandbox_.write("src/docs/deep/er/b.bin", std::string(300000, 'b') + "tail");
        sandbox_.write("src/docs/empty.txt", "");
        sandbox_.write("src/docs/r\xC3\xA9sum\xC3\xA9.txt", "unicode name");
    }
    // Writes a 7z archive of `source` into the sandbox root through create_archive_from_path, with
    // the given level and optional password, and gives its path. Stderr is captured so the test
    // can check the progress line.
    fs::path create(const fs::path& source, const std::string& name, std::optional<std::string> password = {},
                    std::uint32_t level = 6) {
        CliConfig config;
        config.archive_format = ArchiveFormat::SevenZip;
        config.archive_7z_level = level;
        config.archive_password = std::move(password);
        const fs::path archive = sandbox_.root() / name;
        ::testing::internal::CaptureStderr();
        auto created = create_archive_from_path(source, archive, config);
        const std::string reported = ::testing::internal::GetCapturedStderr();
        // EXPECT rather than ASSERT, so the path is still returned and the calling test goes on;
        // the streamed message is evaluated only when the check fails, so failure() is never read
        // from a result that succeeded.
        EXPECT_TRUE(created.ok()) << created.failure().message;
        // A run that did not go through the 7z/LZMA2 path fails here even if it wrote an archive.
        EXPECT_NE(reported.find("  compressing with 7z/LZMA2...\n"), std::string::npos);
        return archive;
    }
    // Runs our extractor and keeps what it printed in printed_, which each call overwrites, so
    // tests can check which names were listed.
    Result<ExtractedArchive> extract(const fs::path& archive, const fs::path& destination,
                                     std::optional<std::string> password = {}) {
        ::testing::internal::CaptureStdout();
        auto result = extract_archive_to(archive, destination, password);
        printed_ = ::testing::internal::GetCapturedStdout();
        return result;
    }
    // Exit code of `diff -r`: 0 when both trees hold the same names and contents, nonzero on any
    // difference.
    int same(const fs::path& a, const fs::path& b) {
        return sandbox_.shell("diff -r '" + a.string() + "' '" + b.string() + "'").exit_code;
    }

    // Declared before sandbox_, so it is constructed first and destroyed last.
    testing::CoreLimit cores_{GetParam()};
    Sandbox sandbox_;
    std::string printed_;
};

TEST_P(SevenZip, OurArchivesOpenIn7zip) {
    const fs::path plain = create(sandbox_.work() / "src" / "docs", "plain.7z");
    // `7zz t` checks every entry's data, not only the headers.
    EXPECT_EQ(sandbox_.shell("7zz t '" + plain.string() + "'").exit_code, 0);
    ASSERT_EQ(sandbox_.shell("7zz x -y -oout-plain '" + plain.string() + "' > /dev/null").exit_code, 0);
    EXPECT_EQ(same(sandbox_.work() / "src" / "docs", sandbox_.work() / "out-plain"), 0);

    // A password with non-ASCII bytes, so both sides must turn it into a key the same way for
    // 7-Zip to open the archive.
    const fs::path locked = create(sandbox_.work() / "src" / "docs", "locked.7z", "p\xC3\xA4ss");
    ASSERT_EQ(sandbox_.shell("7zz x -y -p'p\xC3\xA4ss' -oout-locked '" + locked.string() + "' > /dev/null").exit_code,
              0);
    EXPECT_EQ(same(sandbox_.work() / "src" / "docs", sandbox_.work() / "out-locked"), 0);
    // A wrong password must not even list the archive, so the names are encrypted along with the
    // data.
    const auto listed = sandbox_.shell("7zz l -pwrong '" + locked.string() + "'");
    EXPECT_NE(listed.exit_code, 0);
    EXPECT_EQ(listed.out.find("a.txt"), std::string::npos) << "without the password not even names show";

    const fs::path single = create(sandbox_.work() / "src" / "docs" / "a.txt", "single.7z");
    // `-ba` leaves only the entry lines; a single file as source must give an entry under its own
    // name.
    EXPECT_EQ(sandbox_.shell("7zz l -ba '" + single.string() + "'").out.find("a.txt") != std::string::npos, true);
    fs::create_directories(sandbox_.work() / "nothing");
    // An empty folder as source still yields an archive that 7-Zip accepts as valid.
    const fs::path empty = create(sandbox_.work() / "nothing", "empty.7z");
    EXPECT_EQ(sandbox_.shell("7zz t '" + empty.string() + "'").exit_code, 0);
}

TEST_P(SevenZip, RoundTripsThroughOurReader) {
    const fs::path docs = sandbox_.work() / "src" / "docs";
    const fs::path locked = create(docs, "locked.7z", "secret");
    auto result = extract(locked, sandbox_.root() / "no-password");
    ASSERT_FALSE(result.ok());
    // With no password at all the failure names the archive and carries exactly one cause.
    EXPECT_EQ(result.failure().message, "extract " + locked.string());
    EXPECT_EQ(result.failure().causes, std::vector<std::string>{"PasswordRequired"});
    EXPECT_TRUE(is_archive_password_error(result.failure()));

    result = extract(locked, sandbox_.root() / "wrong", "wrong");
    ASSERT_FALSE(result.ok());
    // A wrong password is reported as a possible bad password, which still counts as a password
    // error.
    EXPECT_TRUE(result.failure().causes.back().starts_with("MaybeBadPassword(")) << result.failure().causes.back();
    EXPECT_TRUE(is_archive_password_error(result.failure()));

    result = extract(locked, sandbox_.root() / "right", "secret");
    ASSERT_TRUE(result.ok()) << result.failure().causes.back();
    // The count matches the four files SetUp writes.
    EXPECT_EQ(result->entries, 4u);
    EXPECT_EQ(same(docs, sandbox_.root() / "right"), 0);
    // Times are kept in 100 ns steps.
    EXPECT_LT(std::chrono::abs(fs::last_write_time(sandbox_.root() / "right" / "a.txt") -
                               fs::last_write_time(docs / "a.txt")),
              std::chrono::nanoseconds(100));

    fs::create_directories(sandbox_.work() / "nothing");
    result = extract(create(sandbox_.work() / "nothing", "empty.7z"), sandbox_.root() / "empty");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->entries, 1u) << "never less than one";
}

TEST_P(SevenZip, ArchivesMadeBy7zip) {
    // A real executable gives the branch-converting filters (BCJ, ARM64, BCJ2) actual machine code
    // to transform.
    sandbox_.shell("cp /bin/ls src/docs/program");
    const fs::path docs = sandbox_.work() / "src" / "docs";
    // Each case is an archive name and the 7zz options that make it; every archive holds all of
    // src/docs, including the copied program.
    const std::pair<std::string, std::string> cases[] = {
        {"lzma2.7z", "-m0=lzma2"},
        {"lzma.7z", "-m0=lzma"},
        {"bcj.7z", "-mf=BCJ -m0=lzma"},
        {"arm64.7z", "-mf=ARM64"},
        {"delta.7z", "-mf=Delta:4"},
        {"copy.7z", "-mx=0"},
        {"nonsolid.7z", "-ms=off"},
        {"hidden.7z", "-psecret -mhe=on"},
        {"ultra.7z", "-mx=9 -mf=BCJ2"},          // four streams: main, calls, jumps, range coder
        {"bzip2.7z", "-m0=BZip2"},               // x86 branches converted over BZip2 ...
        {"deflate.7z", "-m0=Deflate"},           // ... and over Deflate
        {"arm64-bzip2.7z", "-m0=BZip2 -mf=ARM64"},
        {"nonsolid-secret.7z", "-ms=off -psecret"},  // one key for many folders
        {"bcj2-text.7z", "-mf=BCJ2"},                // no branches: empty call and jump streams
    };
    for (const auto& [name, options] : cases) {
        // Runs inside src/docs and packs ".", so entry names are relative and the archive lands in
        // the work directory, two levels up.
        ASSERT_EQ(sandbox_.shell("cd src/docs && 7zz a " + options + " ../../" + name + " . > /dev/null").exit_code, 0)
            << name;
        // The password is chosen from the name: "hidden.7z" and "nonsolid-secret.7z" get "secret",
        // every other case gets none.
        const bool encrypted = name.find("hidden") != std::string::npos || name.find("secret") != std::string::npos;
        auto result = extract(sandbox_.work() / name, sandbox_.root() / ("out-" + name),
                              encrypted ? std::optional<std::string>("secret") : std::nullopt);
        ASSERT_TRUE(result.ok()) << name << ": " << result.failure().causes.back();
        EXPECT_EQ(same(docs, sandbox_.root() / ("out-" + name)), 0) << name;
    }
    // hidden.7z was made with -mhe=on, so even its listing needs the password and the reader must
    // ask for one before reading any entry.
    auto hidden = extract(sandbox_.work() / "hidden.7z", sandbox_.root() / "hidden-no-password");
    ASSERT_FALSE(hidden.ok());
    EXPECT_EQ(hidden.failure().causes, std::vector<std::string>{"PasswordRequired"});

    // Both methods go into one `-m0=` switch, so the second run packs with "-m0=LZMA2 -mf=RISCV"
    // and the expected cause names the filter RISCV.
    for (const auto& [method, name] : {std::pair<std::string, std::string>{"PPMd", "PPMd"}, {"LZMA2 -mf=RISCV", "RISCV"}}) {
        ASSERT_EQ(sandbox_.shell("cd src/docs && 7zz a -m0=" + method + " ../../other.7z a.txt > /dev/null").exit_code, 0);
        auto other = extract(sandbox_.work() / "other.7z", sandbox_.root() / "out-other");
        ASSERT_FALSE(other.ok());
        EXPECT_EQ(other.failure().causes.back(), "unsupported 7z method: " + name);
        // Failing on an unsupported method must not leave an empty a.txt behind.
        EXPECT_FALSE(fs::exists(sandbox_.root() / "out-other" / "a.txt")) << "no empty file is left behind";
        // `7zz a` on an existing archive adds to it, so the file is removed before the next method
        // packs a fresh one.
        fs::remove(sandbox_.work() / "other.7z");
    }
}

// An update archive marks what was deleted since its base with anti-items:
// records of a deletion, not files or folders to create.
TEST_P(SevenZip, AntiItemsAreNotUnpacked) {
    // Builds base.7z, deletes b.txt and the folder sub with its c.txt, then has 7zz write only the
    // changes into diff.7z. The three deleted items become the three anti-items that grep counts.
    ASSERT_EQ(sandbox_
                  .shell("mkdir -p d/sub && echo a > d/a.txt && echo b > d/b.txt && echo c > d/sub/c.txt && "
                         "7zz a base.7z d > /dev/null && rm -r d/b.txt d/sub && "
                         "7zz u base.7z d -u- '-up0q3r2x2y2z0w2!diff.7z' > /dev/null && 7zz l -slt diff.7z | grep -c 'Anti = +'")
                  .out,
              "3\n");
    auto result = extract(sandbox_.work() / "diff.7z", sandbox_.root() / "diff");
    ASSERT_TRUE(result.ok()) << result.failure().causes.back();
    // The deleted file is never even listed as extracted.
    EXPECT_EQ(printed_.find("b.txt"), std::string::npos) << printed_;
    // The surviving folder is still created while the deleted items are not.
    EXPECT_TRUE(fs::is_directory(sandbox_.root() / "diff" / "d"));
    EXPECT_FALSE(fs::exists(sandbox_.root() / "diff" / "d" / "b.txt"));
    EXPECT_FALSE(fs::exists(sandbox_.root() / "diff" / "d" / "sub"));
}

// Small archives that claim enormous work: each fails (or finishes) within a
// bound on memory and time, whatever counts its header gives.
TEST_P(SevenZip, HostileArchivesStayWithinBounds) {
    // Each sample in the corpus is tried both without a password and with "secret", so encrypted
    // headers are reached as well.
    for (const auto& sample : fs::directory_iterator(KEVRA_CORPUS_DIR "/extract_7z")) {
        for (const std::string password : {"", "secret"}) {
            // Each extraction runs in its own child, so wait4 reports that run's peak memory and
            // CPU time alone, and a crash shows up as an abnormal exit instead of ending the test
            // run.
            const pid_t child = ::fork();
            if (child == 0) {
                ::dup2(::open("/dev/null", O_WRONLY), 1);
                (void)extract_archive_to(sample.path(), sandbox_.root() / "hostile",
                                         password.empty() ? std::nullopt : std::optional<std::string>(password));
                ::_exit(0);
            }
            // The child's result is ignored; only how it ended and what it used are checked.
            int status = 0;
            rusage usage{};
            ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
            EXPECT_TRUE(WIFEXITED(status)) << sample.path();
            // ru_maxrss is in KiB on Linux, so the bound is 300 MiB at the peak.
            EXPECT_LT(usage.ru_maxrss, 300 * 1024) << sample.path() << ": KiB at the peak";
            // Only whole seconds are added; the microsecond fields are dropped.
            EXPECT_LT(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec, 10) << sample.path() << ": seconds of CPU";
        }
    }
}

// Large folders decode part by part when made of independent parts (ours,
// and 7-Zip's with more than one thread), and with one streaming decoder
// when one dictionary runs through them (7-Zip's -mmt=1).
TEST_P(SevenZip, LargeFoldersRoundTrip) {
    // Over 16 MiB: more than one part.
    ASSERT_EQ(sandbox_
                  .shell("mkdir -p src/big && seq 2600000 > src/big/lines.txt && "
                         "head -c 3000000 /dev/urandom > src/big/noise.bin")
                  .exit_code,
              0);
    sandbox_.write("src/big/small.txt", "between the parts\n");
    const fs::path big = sandbox_.work() / "src" / "big";

    // Level 0 with a password: the right password must rebuild the tree and a wrong one must fail
    // as a password error.
    const fs::path locked = create(big, "big-locked.7z", "secret", 0);
    auto result = extract(locked, sandbox_.root() / "big-right", "secret");
    ASSERT_TRUE(result.ok()) << result.failure().causes.back();
    EXPECT_EQ(same(big, sandbox_.root() / "big-right"), 0);
    result = extract(locked, sandbox_.root() / "big-wrong", "wrong");
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(is_archive_password_error(result.failure())) << result.failure().causes.back();

    // A damaged part fails the extraction, whichever core decoded it.
    std::string bytes = Sandbox::read(create(big, "big.7z", std::nullopt, 0));
    // One byte a third of the way into the archive is flipped with 0x5A, changing several of its
    // bits.
    bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x5A);
    result = extract(sandbox_.write(sandbox_.root() / "big-damaged.7z", bytes), sandbox_.root() / "big-damaged");
    EXPECT_FALSE(result.ok());

    // Parts that pack to almost nothing: all of them are cut from the first read.
    ASSERT_EQ(sandbox_.shell("mkdir -p src/zeros && head -c 41943040 /dev/zero > src/zeros/z").exit_code, 0);
    // 41943040 bytes is 40 MiB of zeros, which packs to almost nothing per part.
    result = extract(create(sandbox_.work() / "src" / "zeros", "zeros.7z", std::nullopt, 0), sandbox_.root() / "zeros");
    ASSERT_TRUE(result.ok()) << result.failure().causes.back();
    EXPECT_EQ(same(sandbox_.work() / "src" / "zeros", sandbox_.root() / "zeros"), 0);

    // 7-Zip's own parts: with two threads it starts a dictionary every few MiB.
    ASSERT_EQ(sandbox_.shell("cd src/big && 7zz a -mx=1 -mmt=2 ../../big-7zz.7z . > /dev/null").exit_code, 0);
    result = extract(sandbox_.work() / "big-7zz.7z", sandbox_.root() / "big-7zz");
    ASSERT_TRUE(result.ok()) << result.failure().causes.back();
    EXPECT_EQ(same(big, sandbox_.root() / "big-7zz"), 0);

    // seq 9000000 writes about 71 million bytes; with -mmt=1 one dictionary runs through the whole
    // folder and it needs the streaming decoder.
    ASSERT_EQ(sandbox_.shell("mkdir -p src/huge && seq 9000000 > src/huge/lines.txt").exit_code, 0);  // past a part
    ASSERT_EQ(sandbox_.shell("cd src/huge && 7zz a -mx=1 -mmt=1 ../../huge.7z . > /dev/null").exit_code, 0);
    result = extract(sandbox_.work() / "huge.7z", sandbox_.root() / "huge");
    ASSERT_TRUE(result.ok()) << result.failure().causes.back();
    EXPECT_EQ(same(sandbox_.work() / "src" / "huge", sandbox_.root() / "huge"), 0);
}

// Hand-builds a 7z with our writer whose entry names try to leave the destination, then damages a
// normal archive in every way tried below.
TEST_P(SevenZip, HostileArchivesFailCleanlyAndStayInside) {
    const fs::path evil = sandbox_.root() / "evil.7z";
    {
        ArchiveOutput out;
        ASSERT_TRUE(out.create(evil).ok());
        const fs::path a = sandbox_.work() / "src" / "docs" / "a.txt";
        struct stat st {};
        ASSERT_EQ(::stat(a.c_str(), &st), 0);
        SevenZipFiles hostile;
        // All three entries share a.txt's stat and content, so only their names differ.
        for (const char* name : {"../escape.txt", "/abs/file.txt", "ok.txt"}) hostile.add(name, st, a.native());
        ASSERT_TRUE(write_seven_zip(out, hostile, 6, std::nullopt).ok());
        ASSERT_TRUE(out.close().ok());
    }
    auto result = extract(evil, sandbox_.root() / "dest");
    ASSERT_TRUE(result.ok()) << result.failure().causes.back();
    // Two of the three entries are extracted: the name starting with "../" is dropped and never
    // printed, while the absolute name lands inside the destination under abs/.
    EXPECT_EQ(result->entries, 2u);
    EXPECT_EQ(printed_.find("escape"), std::string::npos);
    // escape.txt would sit in the root, one level above dest, if "../" had been followed.
    EXPECT_FALSE(fs::exists(sandbox_.root() / "escape.txt"));
    EXPECT_EQ(Sandbox::read(sandbox_.root() / "dest" / "abs" / "file.txt"), "alpha\n");

    // Every truncation and a flipped byte at many places: a clear failure, never a crash.
    const std::string bytes = Sandbox::read(create(sandbox_.work() / "src" / "docs", "whole.7z"));
    // Cuts at 0 bytes, 10, 32 (the length of a 7z signature header), half the file, and one byte
    // short; each must fail.
    for (std::size_t cut : {std::size_t{0}, std::size_t{10}, std::size_t{32}, bytes.size() / 2, bytes.size() - 1}) {
        const fs::path damaged = sandbox_.write(sandbox_.root() / "cut.7z", bytes.substr(0, cut));
        EXPECT_FALSE(extract(damaged, sandbox_.root() / "cut").ok()) << cut;
    }
    // The step is a 97th of the size, at least 1, so about 97 places are tried over the whole
    // file, and every byte of a file under 97 bytes.
    for (std::size_t at = 0; at < bytes.size(); at += std::max<std::size_t>(1, bytes.size() / 97)) {
        std::string flipped = bytes;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
        const fs::path damaged = sandbox_.write(sandbox_.root() / "flip.7z", flipped);
        auto outcome = extract(damaged, sandbox_.root() / "flip");
        // A flip may go unnoticed only when the extracted tree still matches the source exactly.
        if (outcome.ok()) {
            // Only bytes that carry no meaning may change without notice.
            EXPECT_EQ(same(sandbox_.work() / "src" / "docs", sandbox_.root() / "flip"), 0) << at;
        }
        // Cleared after each flip, so leftovers from one damaged run never count toward the next
        // comparison.
        fs::remove_all(sandbox_.root() / "flip");
    }
}

// Runs every test above once for each core count, naming each run with core_count_name.
INSTANTIATE_TEST_SUITE_P(Cores, SevenZip, testing::every_core_count(), testing::core_count_name);

}  // namespace
}  // namespace kevra
