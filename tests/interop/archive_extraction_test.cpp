// Unpacking archives made by the reference tools, and hostile ones.
#include "archive_support/archive_extraction.h"

#include <gtest/gtest.h>

#include "archive_support/pipelines/archive_output.h"
#include "archive_support/zip/zip_writer.h"
#include "support/extraction_fixture.h"

namespace kevra {
namespace {

using testing::Sandbox;
namespace fs = std::filesystem;

// Fixture for the parameterised extraction tests; the instantiation at the end runs every TEST_P
// below once for each core count, and sandbox_ comes from the ExtractionTest base.
class Extraction : public testing::ExtractionTest {
protected:
    // Builds a small text file and a 100000-byte file under src/docs; the archivers are run from
    // src, so every archive stores paths starting with docs/.
    void make_source() {
        sandbox_.write("src/docs/a.txt", "alpha\n");
        sandbox_.write("src/docs/sub/b.bin", std::string(100000, 'b'));
    }
};

// Each reference tool packs the same tree, which is unpacked into its own destination and compared
// with the source.
TEST_P(Extraction, ArchivesFromTheReferenceTools) {
    make_source();
    struct Case {
        std::string make;
        std::string name;
        std::uint64_t entries;
    };
    // The zip count of 2 covers just the two files, while the tar and 7z counts of 4 also include
    // the docs and docs/sub directories.
    const Case cases[] = {
        {"zip -qr ../x.zip docs", "x.zip", 2},         {"tar -cf ../x.tar docs", "x.tar", 4},
        {"tar -czf ../x.tar.gz docs", "x.tar.gz", 4},  {"tar --zstd -cf ../x.tar.zst docs", "x.tar.zst", 4},
        {"7zz a ../x.7z docs > /dev/null", "x.7z", 4},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(sandbox_.shell("cd src && " + c.make).exit_code, 0) << c.make;
        const fs::path destination = sandbox_.root() / ("out-" + c.name);
        // extract stores its outcome through the pointer and returns what it printed, so the
        // result is seeded with a value before the call.
        Result<ExtractedArchive> result = ExtractedArchive{};
        const std::string printed = extract(sandbox_.work() / c.name, destination, std::nullopt, &result);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.failure().message;
        EXPECT_EQ(result->entries, c.entries) << c.name << "\n" << printed;
        // The printed text opens with two header lines naming the archive and then the
        // destination, before any entry lines.
        EXPECT_TRUE(printed.starts_with("extracting: " + (sandbox_.work() / c.name).string() +
                                        "\ndestination: " + destination.string() + "\n"));
        // diff -r exits 0 only if the unpacked docs tree matches the source byte for byte.
        EXPECT_EQ(sandbox_.shell("diff -r src/docs '" + (destination / "docs").string() + "'").exit_code, 0) << c.name;
        // A second extraction replaces what the first wrote.
        EXPECT_TRUE(extract_archive_to(sandbox_.work() / c.name, destination, std::nullopt).ok()) << c.name;
    }
}

// The source file's name carries raw ESC and BEL control bytes, and each of the three archive
// formats must keep that name intact.
TEST_P(Extraction, EntryNamesAreShownNeverObeyed) {
    ASSERT_EQ(sandbox_.shell("mkdir src && cd src && printf x > \"$(printf 'evil\\033]0;title\\007.txt')\" && "
                             "tar -cf ../n.tar * && zip -q ../n.zip * && 7zz a ../n.7z * > /dev/null")
                  .exit_code,
              0);
    // An empty optional is passed as the password, as no archive here is encrypted.
    for (const std::string name : {"n.tar", "n.zip", "n.7z"}) {
        Result<ExtractedArchive> result = ExtractedArchive{};
        const std::string printed = extract(sandbox_.work() / name, sandbox_.root() / ("out-" + name), {}, &result);
        ASSERT_TRUE(result.ok()) << name << ": " << result.failure().message;
        // The name must appear with the control bytes spelled out as \x1b and \x07, and no raw ESC
        // byte may appear anywhere in the output.
        EXPECT_NE(printed.find("  extracting: evil\\x1b]0;title\\x07.txt\n"), std::string::npos) << name << printed;
        EXPECT_EQ(printed.find('\x1b'), std::string::npos) << name;
    }
}

// The zip is AES-256 encrypted by 7zz with the password "secret".
TEST_P(Extraction, EncryptedZipNeedsTheRightPassword) {
    make_source();
    ASSERT_EQ(sandbox_.shell("cd src && 7zz a -tzip -psecret -mem=AES256 ../aes.zip docs > /dev/null").exit_code, 0);
    const fs::path zip = sandbox_.work() / "aes.zip";
    // Both a missing password (empty optional) and a wrong one must fail as password errors,
    // without leaving a.txt on disk.
    for (const std::optional<std::string>& wrong : {std::optional<std::string>(), std::optional<std::string>("nope")}) {
        Result<ExtractedArchive> result = ExtractedArchive{};
        extract(zip, sandbox_.root() / "out", wrong, &result);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(is_archive_password_error(result.failure())) << result.failure().message;
        EXPECT_FALSE(fs::exists(sandbox_.root() / "out" / "docs" / "a.txt")) << "checked before the file is created";
    }
    Result<ExtractedArchive> result = ExtractedArchive{};
    extract(zip, sandbox_.root() / "out", "secret", &result);
    ASSERT_TRUE(result.ok()) << result.failure().message;
    EXPECT_EQ(Sandbox::read(sandbox_.root() / "out" / "docs" / "a.txt"), "alpha\n");
}

// Zip entries are decoded ahead of the writes; the writes, the lines and a
// failure still come in central-directory order, and nothing after it is written.
TEST_P(Extraction, ZipEntriesAreWrittenInOrderUpToAFailure) {
    // big1 holds 4000000 lines, so it takes real time to decode; blocked/file forces the extractor
    // to create a blocked directory.
    ASSERT_EQ(sandbox_
                  .shell("mkdir -p z/blocked && seq 4000000 > z/big1 && echo inner > z/blocked/file && "
                         "seq 100 > z/big2 && cd z && zip -q ../order.zip big1 blocked/file big2")
                  .exit_code,
              0);
    const fs::path destination = sandbox_.root() / "dest";
    // A regular file is planted where the blocked directory must go, so creating blocked/file
    // fails while big1 has already been written.
    sandbox_.write(destination / "blocked", "a file where a folder should go");
    Result<ExtractedArchive> result = ExtractedArchive{};
    const std::string printed = extract(sandbox_.work() / "order.zip", destination, std::nullopt, &result);
    ASSERT_FALSE(result.ok());
    // The failure names the path it could not create, under the destination.
    EXPECT_TRUE(result.failure().message.starts_with("create " + destination.string())) << result.failure().message;
    // Both entries up to and including the failing one are printed; big2, after it, is neither
    // printed nor written, even if it was decoded early.
    EXPECT_NE(printed.find("  extracting: big1\n  extracting: blocked/file\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("big2"), std::string::npos);
    EXPECT_FALSE(fs::exists(destination / "big2"));
    // big1, written before the failure, must be complete, not cut short.
    EXPECT_EQ(sandbox_.shell("cmp z/big1 '" + (destination / "big1").string() + "'").exit_code, 0);

    // With the obstacle gone, extracting again over the same destination succeeds and replaces the
    // earlier big1.
    fs::remove(destination / "blocked");
    extract(sandbox_.work() / "order.zip", destination, std::nullopt, &result);
    ASSERT_TRUE(result.ok()) << result.failure().message;
    EXPECT_EQ(result->entries, 3u);
    EXPECT_EQ(sandbox_.shell("diff -r z '" + destination.string() + "'").exit_code, 0);
}

// The zip is built with ZipWriter directly, so it can hold names that the zip tool would rewrite
// or refuse.
TEST_P(Extraction, HostileZipNamesStayInside) {
    const fs::path zip = sandbox_.work() / "evil.zip";
    {
        ArchiveOutput out;
        ASSERT_TRUE(out.create(zip).ok());
        ZipWriter writer(out, 6, std::nullopt);
        // "../evil.txt" must be skipped, "/etc/evil.txt" is kept but rooted under the destination,
        // and "./docs/" is a directory entry.
        for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
                 {"../evil.txt", "escape"}, {"/etc/evil.txt", "absolute"}, {"./docs/", ""}, {"docs/ok.txt", "ok"}}) {
            ASSERT_TRUE(writer.start_entry(name).ok());
            ASSERT_TRUE(writer.write(content).ok());
        }
        ASSERT_TRUE(writer.finish().ok());
        ASSERT_TRUE(out.close().ok());
    }
    // A link planted where an entry will be written is replaced, not written through.
    const fs::path destination = sandbox_.root() / "dest";
    fs::create_directories(destination / "docs");
    const fs::path victim = sandbox_.write(sandbox_.root() / "victim.txt", "untouched");
    // docs/ok.txt starts as a symlink to a file outside the destination.
    fs::create_symlink(victim, destination / "docs" / "ok.txt");

    Result<ExtractedArchive> result = ExtractedArchive{};
    const std::string printed = extract(zip, destination, std::nullopt, &result);
    ASSERT_TRUE(result.ok()) << result.failure().message;
    // Only etc/evil.txt and docs/ok.txt count: the skipped entry and the directory entry do not.
    EXPECT_EQ(result->entries, 2u);
    EXPECT_EQ(printed.find("../evil"), std::string::npos) << "skipped entries are not printed";
    EXPECT_FALSE(fs::exists(sandbox_.root() / "evil.txt"));
    EXPECT_EQ(Sandbox::read(destination / "etc" / "evil.txt"), "absolute");
    // The victim keeps its content and the link is gone, proving the entry replaced the link
    // instead of following it.
    EXPECT_EQ(Sandbox::read(victim), "untouched");
    EXPECT_EQ(Sandbox::read(destination / "docs" / "ok.txt"), "ok");
    EXPECT_FALSE(fs::is_symlink(destination / "docs" / "ok.txt"));
}

TEST_P(Extraction, HostileTarNamesAndLinksStayInside) {
    // "../evil" is printed and counted but never written.
    sandbox_.write("t/evil", "escape");
    // --transform renames the stored member to ../evil, a name tar itself would not produce from a
    // plain path.
    ASSERT_EQ(sandbox_.shell("cd t && tar -cf ../dotdot.tar --transform 's,^evil,../evil,' evil").exit_code, 0);
    const fs::path destination = sandbox_.root() / "dest";
    Result<ExtractedArchive> result = ExtractedArchive{};
    std::string printed = extract(sandbox_.work() / "dotdot.tar", destination, std::nullopt, &result);
    ASSERT_TRUE(result.ok()) << result.failure().message;
    // The single member is counted even though nothing is written for it.
    EXPECT_EQ(result->entries, 1u);
    EXPECT_NE(printed.find("  extracting: ../evil\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(sandbox_.root() / "evil"));

    // A link to a folder outside, then a file written "through" it.
    const fs::path outside = sandbox_.root() / "outside";
    fs::create_directories(outside);
    fs::create_directories(sandbox_.work() / "l" / "b");
    // Member a is stored as a symlink to the outside folder; b/file is then appended under the
    // name a/file, so it would land outside through the link.
    fs::create_symlink(outside, sandbox_.work() / "l" / "a");
    sandbox_.write("l/b/file", "through the link");
    ASSERT_EQ(
        sandbox_.shell("cd l && tar -cf ../link.tar a && tar -rf ../link.tar --transform 's,^b,a,' b/file").exit_code,
        0);
    printed = extract(sandbox_.work() / "link.tar", sandbox_.root() / "dest2", std::nullopt, &result);
    ASSERT_FALSE(result.ok());
    // The whole extraction fails with a message naming the destination.
    EXPECT_EQ(result.failure().message, "extract into " + (sandbox_.root() / "dest2").string());
    EXPECT_FALSE(fs::exists(outside / "file")) << "nothing is written outside the destination";
}

TEST_P(Extraction, SetIdBitsAreDroppedAndEveryGzipMemberIsRead) {
    // Mode 04755 sets the set-user-ID bit alongside rwxr-xr-x.
    sandbox_.write("p/tool", "#!/bin/sh\n", 04755);
    sandbox_.write("p/two", "second member");
    // -b1 keeps each tar free of block padding; head -c -1024 strips one.tar's two 512-byte end
    // blocks, so the two gzip members together form one tar stream.
    ASSERT_EQ(sandbox_
                  .shell("cd p && tar -b1 -cf ../one.tar tool && tar -b1 -cf ../two.tar two && "
                         "head -c -1024 ../one.tar | gzip > ../multi.tar.gz && gzip -c ../two.tar >> ../multi.tar.gz")
                  .exit_code,
              0);
    Result<ExtractedArchive> result = ExtractedArchive{};
    extract(sandbox_.work() / "multi.tar.gz", sandbox_.root() / "m", std::nullopt, &result);
    ASSERT_TRUE(result.ok()) << result.failure().message;
    // Two entries prove the reader went on past the end of the first gzip member.
    EXPECT_EQ(result->entries, 2u);
    EXPECT_EQ(Sandbox::read(sandbox_.root() / "m" / "two"), "second member");
    // Masking with 07777 keeps the special bits, so 0755 shows set-user-ID was dropped and the
    // permission bits were kept.
    EXPECT_EQ(static_cast<unsigned>(fs::status(sandbox_.root() / "m" / "tool").permissions()) & 07777, 0755u);
}

// Compressed tars are decoded on a thread of their own, a few MiB ahead of
// the tar reader: several frames, buffer edges and damaged input.
TEST_P(Extraction, CompressedTarsStreamedWholeOrFailCleanly) {
    // 900000 lines plus 3000000 random, incompressible bytes give a tar larger than the decoder's
    // lead over the reader, so buffer edges are crossed.
    ASSERT_EQ(sandbox_
                  .shell("mkdir -p c/big && seq 900000 > c/big/lines && head -c 3000000 /dev/urandom > c/big/noise"
                         " && echo tail > c/last && cd c && tar -cf ../whole.tar big last"
                         " && tar -b1 -cf ../first.tar big && tar -b1 -cf ../second.tar last")
                  .exit_code,
              0);
    // frames.tar.zst is two zstd frames forming one tar; trailing.tar.gz adds junk after a valid
    // member; cut files stop at 2000000 bytes; flipped files have four bytes overwritten at
    // 1500000; plain files are bare tars; empty files are zero bytes.
    ASSERT_EQ(sandbox_
                  .shell("gzip -c whole.tar > whole.tar.gz && zstd -q -c whole.tar > whole.tar.zst && "
                         "(head -c -1024 first.tar | zstd -q -c; zstd -q -c second.tar) > frames.tar.zst && "
                         "(gzip -c whole.tar; printf 'not gzip') > trailing.tar.gz && "
                         "head -c 2000000 whole.tar.gz > cut.tar.gz && head -c 2000000 whole.tar.zst > cut.tar.zst && "
                         "cp whole.tar.zst flipped.tar.zst && printf 'XXXX' | dd of=flipped.tar.zst bs=1 seek=1500000 "
                         "conv=notrunc 2>/dev/null && "
                         "cp whole.tar.gz flipped.tar.gz && printf 'XXXX' | dd of=flipped.tar.gz bs=1 seek=1500000 "
                         "conv=notrunc 2>/dev/null && "
                         "cp whole.tar plain.tar.gz && cp whole.tar plain.tar.zst && : > empty.tar.gz && "
                         ": > empty.tar.zst")
                  .exit_code,
              0);
    const fs::path source = sandbox_.work() / "c";
    // These four must unpack fully; the junk after the gzip stream in trailing.tar.gz does not
    // count as damage.
    for (const std::string name : {"whole.tar.gz", "whole.tar.zst", "frames.tar.zst", "trailing.tar.gz"}) {
        Result<ExtractedArchive> result = ExtractedArchive{};
        extract(sandbox_.work() / name, sandbox_.root() / name, std::nullopt, &result);
        // causes.back() is the last cause in the failure's chain, shown when a case fails.
        ASSERT_TRUE(result.ok()) << name << ": " << result.failure().causes.back();
        // Four entries: big, big/lines, big/noise and last.
        EXPECT_EQ(result->entries, 4u) << name;
        EXPECT_EQ(
            sandbox_.shell("diff -r '" + source.string() + "' '" + (sandbox_.root() / name).string() + "'").exit_code,
            0)
            << name;
    }
    // Each damaged, mislabelled or empty input must fail, and never be reported as a password
    // problem.
    for (const std::string name : {"cut.tar.gz", "cut.tar.zst", "flipped.tar.gz", "flipped.tar.zst", "plain.tar.gz",
                                   "plain.tar.zst", "empty.tar.gz", "empty.tar.zst"}) {
        Result<ExtractedArchive> result = ExtractedArchive{};
        extract(sandbox_.work() / name, sandbox_.root() / name, std::nullopt, &result);
        ASSERT_FALSE(result.ok()) << name;
        EXPECT_FALSE(is_archive_password_error(result.failure())) << name;
    }
    Result<ExtractedArchive> missing = ExtractedArchive{};
    extract(sandbox_.work() / "absent.tar.zst", sandbox_.root() / "absent", std::nullopt, &missing);
    ASSERT_FALSE(missing.ok());
    // A missing archive fails with an "open" message naming the archive path.
    EXPECT_EQ(missing.failure().message, "open " + (sandbox_.work() / "absent.tar.zst").string());
}

// Hand-made archives (tests/fuzz/make-hostile) that claim what their size
// cannot justify, or that break the format's order: each is refused, saying
// why, before it costs what it claims.
TEST_P(Extraction, HostileClaimsAreRefusedByName) {
    // Each case pairs a corpus sample with a piece of text that must appear in its failure chain.
    const struct {
        const char* sample;
        const char* cause;
    } cases[] = {
        {"extract_7z/hostile-order-PSU.7z", "damaged archive header"},
        {"extract_7z/hostile-order-SPU.7z", "damaged archive header"},
        {"extract_7z/hostile-order-PUUS.7z", "damaged archive header"},
        {"extract_7z/hostile-order-PUSS.7z", "damaged archive header"},
        {"extract_7z/hostile-substreams-200000000.7z", "the archive asks for memory for its header (191 MiB)"},
        {"extract_7z/hostile-dictionary-1GiB.7z", "the archive asks for an LZMA dictionary (1.0 GiB); an archive of"},
        {"extract_7z/hostile-aes-8-salts.7z", "more than 4 different 7zAES key derivations"},
        {"extract_7z/hostile-aes-chain-64.7z", "more than 4 different 7zAES key derivations"},
        {"extract_7z/hostile-parts-262144.7z", "corrupt compressed data"},
        {"extract_zip/hostile-zstd-window-2GiB.zip", "the archive asks for a zstd window of 2.0 GiB and fills more"},
        {"extract_tar_zst/hostile-zstd-window-2GiB.tar.zst", "the archive asks for a zstd window"},
    };
    for (const auto& hostile : cases) {
        const fs::path sample = fs::path(KEVRA_CORPUS_DIR) / hostile.sample;
        const fs::path copy = sandbox_.work() / sample.filename();
        // Samples are copied into the sandbox and extracted there, leaving the corpus untouched.
        fs::copy_file(sample, copy);
        Result<ExtractedArchive> result = ExtractedArchive{};
        // The password "secret" is given to every sample, so encrypted ones reach the key
        // derivation limits instead of stopping for a missing password.
        extract(copy, sandbox_.root() / sample.filename(), std::string("secret"), &result);
        ASSERT_FALSE(result.ok()) << hostile.sample;
        std::string chain = result.failure().message;
        // The message and every cause are joined, so the expected text may come from any level of
        // the chain.
        for (const auto& cause : result.failure().causes) chain += "\n" + cause;
        EXPECT_NE(chain.find(hostile.cause), std::string::npos) << hostile.sample << ":\n" << chain;
    }
    // The one that is in order unpacks.
    const fs::path ordered = sandbox_.work() / "ordered.7z";
    // hostile-order-PUS.7z has the same kind of content as the refused order samples but in an
    // order the reader accepts.
    fs::copy_file(fs::path(KEVRA_CORPUS_DIR) / "extract_7z/hostile-order-PUS.7z", ordered);
    Result<ExtractedArchive> result = ExtractedArchive{};
    extract(ordered, sandbox_.root() / "ordered", std::nullopt, &result);
    ASSERT_TRUE(result.ok()) << result.failure().causes.back();
    EXPECT_EQ(Sandbox::read(sandbox_.root() / "ordered" / "a.txt"), "hostile\n");
}

// A password error is recognised from any message in the chain, whether the outer one or a wrapped
// cause; a wrapped system error is not.
TEST(ArchivePasswordErrors, AnyMessageInTheChain) {
    EXPECT_TRUE(is_archive_password_error(Failure("x", "PasswordRequired").wrap("extract a.7z")));
    EXPECT_TRUE(is_archive_password_error(Failure("ZIP bad AUTHENTICATION code")));
    EXPECT_TRUE(is_archive_password_error(Failure("Encrypted file is unsupported")));
    EXPECT_FALSE(is_archive_password_error(Failure::system("write /x", 28).wrap("extract a.7z")));
    // Without a password, a path given as notes.txt is refused as an unsupported archive format,
    // and the message names the path as given.
    Result<ExtractedArchive> result = extract_archive_to("notes.txt", "out", std::nullopt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure().message, "unsupported archive format: notes.txt");
}

// Creates one copy of the Extraction suite per value from every_core_count, each named by
// core_count_name.
INSTANTIATE_TEST_SUITE_P(Cores, Extraction, testing::every_core_count(), testing::core_count_name);

}  // namespace
}  // namespace kevra
