// Archives made by kevra, opened by the tools people already use.
#include "archive_support/archive_creation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/sandbox.h"

namespace kevra {
namespace {

using testing::Sandbox;
namespace fs = std::filesystem;

// Fills the buffer from a 32-bit linear congruential generator with a fixed seed, keeping the top
// byte of each state, so every run writes the same bytes and they are not one repeated value.
std::string pseudo_random_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// 150 'n's plus ".txt" make a 154-byte name, longer than the 100-byte name field of a ustar
// header.
const std::string kLongName = std::string(150, 'n') + ".txt";

// Each test gets a fresh sandbox and a source folder "My Docs". Its space, nested folder, two-byte
// UTF-8 name, long name, empty file and relative symlink to a.txt all have to survive every
// reader.
class ArchiveCreation : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = sandbox_.work() / "My Docs";
        sandbox_.write(source_ / "a.txt", "hello\n");
        sandbox_.write(source_ / "sub" / "b.bin", pseudo_random_bytes(300000));
        sandbox_.write(source_ / "sub" / "r\xC3\xA9sum\xC3\xA9.txt", std::string(5000, 'x'));
        sandbox_.write(source_ / "sub" / kLongName, "long\n");
        sandbox_.write(source_ / "empty", "");
        fs::create_symlink("a.txt", source_ / "link");
    }

    // Creates the archive in-process and gives what it reported on standard error.
    std::string create(ArchiveFormat::Value format, const fs::path& source, const fs::path& destination,
                       std::optional<std::string> password = std::nullopt, std::int32_t level = 6,
                       std::string* failure = nullptr) {
        CliConfig config;
        config.archive_format = format;
        // One level is given to zip, gzip and zstd alike, so a test sets it once whatever the
        // format.
        config.archive_zip_level = config.archive_gzip_level = static_cast<std::uint32_t>(level);
        config.archive_zstd_level = level;
        config.archive_password = std::move(password);
        ::testing::internal::CaptureStderr();
        auto created = create_archive_from_path(source, destination, config);
        const std::string reported = ::testing::internal::GetCapturedStderr();
        // When `failure` is given, the call must fail, and the message plus each cause joined by "
        // / " is handed back, as in "create {path} / File exists (os error 17)".
        if (failure) {
            EXPECT_FALSE(created.ok());
            if (!created.ok()) {
                *failure = created.failure().message;
                for (const auto& cause : created.failure().causes) *failure += " / " + cause;
            }
        } else {
            EXPECT_TRUE(created.ok()) << created.failure().message;
        }
        return reported;
    }

    // Extracts with `command` into a fresh folder and compares it with the source.
    void expect_round_trip(const std::string& command, const std::string& diff_options = "") {
        // Each call extracts into a new out-N folder, so one reader's files never stand in for
        // another's.
        const fs::path out = sandbox_.root() / ("out-" + std::to_string(++round_));
        fs::create_directories(out);
        // The tool runs inside `out`, so the archive's "My Docs/..." entries land under out/My
        // Docs, the folder diff compares with the source.
        const auto extracted = sandbox_.shell("cd '" + out.string() + "' && " + command);
        ASSERT_EQ(extracted.exit_code, 0) << command << "\n" << extracted.err;
        // diff_options lets one reader leave names out of the comparison, such as -x for the UTF-8
        // name.
        const auto compared = sandbox_.shell("diff -r " + diff_options + " '" + source_.string() + "' '" +
                                             (out / "My Docs").string() + "'");
        EXPECT_EQ(compared.exit_code, 0) << command << "\n" << compared.out;
    }

    Sandbox sandbox_;
    fs::path source_;
    int round_ = 0;
};

TEST_F(ArchiveCreation, ZipOpensInEveryReader) {
    const fs::path zip = sandbox_.root() / "a.zip";
    // The reported original size is the sum of the regular files: 6 + 300000 + 5000 + 5 + 0 =
    // 305011, with the link adding nothing.
    const std::string reported = create(ArchiveFormat::Zip, source_, zip);
    EXPECT_TRUE(reported.starts_with("archiving: " + source_.string() + " -> " + zip.string() +
                                     "\narchive format: zip\ncompression level: 6\noriginal size: 305011 bytes\n"))
        << reported;
    expect_round_trip("7zz x -y '" + zip.string() + "' > /dev/null");
    expect_round_trip("bsdtar -xf '" + zip.string() + "'");
    // unzip 6.0 turns names from archives "made by" MS-DOS into the DOS code
    // page even when bit 11 marks them UTF-8; the other readers honour it.
    expect_round_trip("unzip -q '" + zip.string() + "'", "-x 'r*sum*.txt'");

    // Folders get no entries; the walk order is the folder's own listing order.
    std::string expected;
    // Builds the expected listing of every entry that is not a real folder, links included, as "My
    // Docs/..." in directory_iterator order. It descends into real folders only, so a link to a
    // folder would stay one entry.
    std::function<void(const fs::path&, const std::string&)> list = [&](const fs::path& dir, const std::string& name) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string child = name + "/" + entry.path().filename().string();
            if (entry.is_directory() && !entry.is_symlink()) {
                list(entry.path(), child);
            } else {
                expected += child + "\n";
            }
        }
    };
    list(source_, "My Docs");
    EXPECT_EQ(sandbox_.shell("bsdtar -tf '" + zip.string() + "'").out, expected);

    struct stat st {};
    ASSERT_EQ(::stat(zip.c_str(), &st), 0);
    // Only the owner's read and write bits may be set on the archive.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "copies of the user's files are not for other users";
}

TEST_F(ArchiveCreation, EncryptedZipNeedsItsPassword) {
    const fs::path zip = sandbox_.root() / "e.zip";
    // The password holds a two-byte UTF-8 letter, a space and double quotes, which the single
    // quotes pass to the shell unchanged.
    const std::string password = "p\xC3\xA4ss \"word\"";
    create(ArchiveFormat::Zip, source_, zip, password);
    expect_round_trip("7zz x -y -p'" + password + "' '" + zip.string() + "' > /dev/null");
    expect_round_trip("bsdtar -xf '" + zip.string() + "' --passphrase '" + password + "'");
    // A wrong password must fail both 7zz's test and bsdtar's extraction, and 7zz's technical
    // listing must name AES-256 over Deflate.
    EXPECT_NE(sandbox_.shell("7zz t -pwrong '" + zip.string() + "'").exit_code, 0);
    EXPECT_NE(sandbox_.shell("mkdir w && bsdtar -xf '" + zip.string() + "' -C w --passphrase wrong").exit_code, 0);
    EXPECT_NE(sandbox_.shell("7zz l -slt '" + zip.string() + "'").out.find("Method = AES-256 Deflate"),
              std::string::npos);
}

// Reads the zip's headers back: the byte layout is fixed, whatever readers tolerate.
TEST_F(ArchiveCreation, ZipByteLayout) {
    // One name is ASCII with content and one is UTF-8 and empty, so the UTF-8 flag and an empty
    // entry are both checked, with and without encryption.
    const fs::path folder = sandbox_.work() / "layout";
    sandbox_.write(folder / "plain.txt", "abc");
    sandbox_.write(folder / "caf\xC3\xA9.txt", "");
    for (const bool encrypted : {false, true}) {
        const fs::path zip = sandbox_.root() / (encrypted ? "layout-e.zip" : "layout.zip");
        create(ArchiveFormat::Zip, folder, zip, encrypted ? std::optional<std::string>("pw") : std::nullopt);
        const std::string bytes = Sandbox::read(zip);
        // Little-endian readers; u32 joins two u16 values, low half first.
        auto u16 = [&](std::size_t at) {
            return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) |
                                         static_cast<unsigned char>(bytes[at + 1]) << 8);
        };
        auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };

        std::size_t local = 0, locals = 0;
        // Walks every local header signature; stepping one byte past each find keeps the search
        // moving.
        while ((local = bytes.find("PK\x03\x04", local)) != std::string::npos) {
            // A local header is 30 fixed bytes; the name length sits at offset 26, and the name
            // follows at 30.
            const std::string name = bytes.substr(local + 30, u16(local + 26));
            // Bit 11 of the flags (0x0800) is expected just for the name holding byte 0xC3, the
            // UTF-8 one.
            const unsigned utf8 = name.find('\xC3') != std::string::npos ? 0x0800 : 0;
            EXPECT_EQ(u16(local + 4), 51u);
            // Flag 0x0008 says the sizes and CRC come in a data descriptor, and encryption adds
            // 0x0001.
            EXPECT_EQ(u16(local + 6), (encrypted ? 0x0009u : 0x0008u) | utf8) << name;
            // Method 99 marks a WinZip AES entry, and 8 is Deflate.
            EXPECT_EQ(u16(local + 8), encrypted ? 99u : 8u);
            // Time and date are zero, and the CRC and sizes wait for the data descriptor.
            EXPECT_EQ(u32(local + 10), 0u) << "time and date";
            EXPECT_EQ(u32(local + 14), 0u) << "CRC in the descriptor";
            EXPECT_EQ(u32(local + 18) | u32(local + 22), 0u) << "sizes in the descriptor";
            // Only encrypted entries carry an extra field, exactly 11 bytes long and equal to the
            // bytes below.
            EXPECT_EQ(u16(local + 28), encrypted ? 11u : 0u);
            if (encrypted) {
                EXPECT_EQ(bytes.substr(local + 30 + name.size(), 11), std::string("\x01\x99\x07\x00\x02\x00"
                                                                                  "AE\x03\x08\x00",
                                                                                  11));
            }
            ++locals;
            ++local;
        }
        // Two files give two local headers; the folder itself gets none.
        EXPECT_EQ(locals, 2u);

        std::size_t central = bytes.find("PK\x01\x02");
        ASSERT_NE(central, std::string::npos);
        // The central header states 20 for both versions, although each local header states 51.
        EXPECT_EQ(u16(central + 4), 20u) << "made by";
        EXPECT_EQ(u16(central + 6), 20u) << "needed";
        EXPECT_EQ(u32(central + 12), 0u);
        EXPECT_EQ(u32(central + 38), 0u) << "external attributes";
        if (encrypted) {
            EXPECT_EQ(u32(central + 16), 0u) << "AE-2 leaves the CRC out";
        }
        EXPECT_NE(bytes.find("PK\x07\x08"), std::string::npos) << "data descriptors";
        // The last 22 bytes start the end record, which holds only when the archive comment is
        // empty.
        EXPECT_EQ(bytes.substr(bytes.size() - 22, 4), "PK\x05\x06") << "no comment, no ZIP64 end";
    }
}

// For tar, tar.gz and tar.zst, the report names the folder walk, and a compression level appears
// only for the two compressed kinds. Both GNU tar and bsdtar must extract the source intact.
TEST_F(ArchiveCreation, TarFamilyOpensInGnuTarAndBsdtar) {
    const std::pair<ArchiveFormat::Value, std::string> formats[] = {
        {ArchiveFormat::Tar, "t.tar"}, {ArchiveFormat::TarGzip, "t.tar.gz"}, {ArchiveFormat::TarZst, "t.tar.zst"}};
    for (const auto& [format, name] : formats) {
        const fs::path archive = sandbox_.root() / name;
        const std::string reported = create(format, source_, archive);
        EXPECT_NE(reported.find("  adding directory tree: My Docs\n"), std::string::npos);
        EXPECT_EQ(reported.find("compression level") == std::string::npos, format == ArchiveFormat::Tar) << reported;
        const std::string gnu_flag =
            format == ArchiveFormat::TarZst ? " --zstd" : (format == ArchiveFormat::TarGzip ? " -z" : "");
        expect_round_trip("tar -xf '" + archive.string() + "'" + gnu_flag);
        expect_round_trip("bsdtar -xf '" + archive.string() + "'");
    }

    // The folder first, then each folder's entries in reverse listing order, folders included.
    std::string expected;
    // Expected order: the root name, then, depth-first, each folder's children in reverse
    // directory_iterator order. fs::is_directory follows links, but the only link leads to a file.
    std::function<void(const fs::path&, const std::string&)> list = [&](const fs::path& path, const std::string& name) {
        expected += name + "\n";
        if (!fs::is_directory(path)) return;
        std::vector<fs::path> children;
        for (const auto& entry : fs::directory_iterator(path)) children.push_back(entry.path());
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            list(*child, name + "/" + child->filename().string());
        }
    };
    list(source_, "My Docs");
    EXPECT_EQ(sandbox_.shell("tar -tf '" + (sandbox_.root() / "t.tar").string() + "'").out, expected);
}

TEST_F(ArchiveCreation, SparseFileKeepsItsHoles) {
    const fs::path folder = sandbox_.work() / "holes";
    fs::create_directories(folder);
    const fs::path sparse = folder / "disk.img";
    // A 64 MiB file with "tail" at byte 1000 and "data" at 33554432, which is 32 MiB; conv=notrunc
    // keeps the size, and the rest stays unwritten.
    ASSERT_EQ(sandbox_
                  .shell("truncate -s 64M holes/disk.img && printf data | dd of=holes/disk.img bs=1 "
                         "seek=33554432 conv=notrunc 2>/dev/null && printf tail | dd of=holes/disk.img bs=1 "
                         "seek=1000 conv=notrunc 2>/dev/null")
                  .exit_code,
              0);
    const fs::path tar = sandbox_.root() / "holes.tar";
    create(ArchiveFormat::Tar, folder, tar);
    // A plain tar under 1 MiB for a 64 MiB file means the holes were not stored as zero blocks.
    EXPECT_LT(fs::file_size(tar), 1u << 20) << "holes are not stored";
    // cmp checks the bytes, and du -k prints the allocated KiB first, which stoi reads up to the
    // tab.
    const auto extracted = sandbox_.shell("mkdir x && tar -xf '" + tar.string() +
                                          "' -C x && cmp x/holes/disk.img holes/disk.img && du -k x/holes/disk.img");
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
    EXPECT_LT(std::stoi(extracted.out), 1024) << "restored with its holes";
    // bsdtar must restore the same bytes; its allocation is not checked.
    EXPECT_EQ(sandbox_.shell("mkdir y && bsdtar -xf '" + tar.string() + "' -C y && cmp y/holes/disk.img holes/disk.img")
                  .exit_code,
              0);
}

// The hash worked out while an archive is written is the archive's, as b3sum
// reads it back: in every format, with 7z's header written over its start
// at the end, and with encryption.
TEST_F(ArchiveCreation, HashedAsWritten) {
    // Five formats, each with and without a password, give ten archives, each hashed while written
    // and compared with b3sum.
    const std::pair<ArchiveFormat::Value, const char*> formats[] = {
        {ArchiveFormat::Zip, "zip"},       {ArchiveFormat::SevenZip, "7z"},   {ArchiveFormat::Tar, "tar"},
        {ArchiveFormat::TarGzip, "tar.gz"}, {ArchiveFormat::TarZst, "tar.zst"}};
    for (const auto& [format, suffix] : formats) {
        for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
            CliConfig config;
            config.archive_format = format;
            config.archive_password = password;
            const fs::path archive = sandbox_.root() / (std::string("hashed") + (password ? "-pw." : ".") + suffix);
            ::testing::internal::CaptureStderr();
            auto created = create_archive_from_path(source_, archive, config);
            ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(created.ok()) << suffix;
            ASSERT_TRUE(created->blake3) << suffix;
            // b3sum --no-names prints 64 hex digits and then a newline, so the first 64 characters
            // are the hash.
            EXPECT_EQ(*created->blake3, sandbox_.shell("b3sum --no-names '" + archive.string() + "'").out.substr(0, 64))
                << archive;
        }
    }
}

TEST_F(ArchiveCreation, CompressedStreamHeaders) {
    const fs::path file = sandbox_.write("x.bin", std::string(100000, 'z'));
    // Each pair is a gzip level and the XFL byte expected for it: 0 for level 6, 2 for 9, and 4
    // for both 1 and 0.
    const std::pair<int, char> gzip_levels[] = {{6, 0}, {9, 2}, {1, 4}, {0, 4}};
    for (const auto& [level, extra_flags] : gzip_levels) {
        const fs::path gz = sandbox_.root() / ("x" + std::to_string(level) + ".tar.gz");
        create(ArchiveFormat::TarGzip, file, gz, std::nullopt, level);
        // The ten-byte header is fixed: Deflate, no flags, zero modification time, the XFL above
        // and OS byte 0xff.
        EXPECT_EQ(Sandbox::read(gz).substr(0, 10),
                  (std::string{'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, extra_flags, '\xff'}));
        EXPECT_EQ(sandbox_.shell("gzip -t '" + gz.string() + "'").exit_code, 0);
    }
    const fs::path zst = sandbox_.root() / "x.tar.zst";
    // A password is passed and level -5 used; the result must still be a plain zstd frame that
    // zstd reads and tar lists.
    create(ArchiveFormat::TarZst, file, zst, "ignored", -5);
    const std::string frame = Sandbox::read(zst);
    EXPECT_EQ(frame.substr(0, 4), "\x28\xb5\x2f\xfd");
    // Mask 0xE4 covers the frame header descriptor's content-size, single-segment and checksum
    // bits, all required clear.
    EXPECT_EQ(static_cast<unsigned char>(frame[4]) & 0xE4, 0u) << "no content size, no checksum";
    // A single file is stored under its bare name.
    EXPECT_EQ(sandbox_.shell("zstd -dc '" + zst.string() + "' | tar -tf -").out, "x.bin\n");
}

TEST_F(ArchiveCreation, EmptyInputsAndProgressLines) {
    const fs::path empty_folder = sandbox_.work() / "nothing";
    fs::create_directories(empty_folder);
    const fs::path zip = sandbox_.root() / "empty.zip";
    create(ArchiveFormat::Zip, empty_folder, zip);
    // An empty folder gives a zip of 22 bytes, the end record alone, since folders get no entries.
    EXPECT_EQ(fs::file_size(zip), 22u) << "only the end record";
    const fs::path tar = sandbox_.root() / "empty.tar";
    create(ArchiveFormat::Tar, empty_folder, tar);
    EXPECT_EQ(sandbox_.shell("tar -tf '" + tar.string() + "'").out, "nothing\n");
    // Three 512-byte blocks: the folder's header and the two zero blocks that end a tar, with no
    // padding beyond them.
    EXPECT_EQ(fs::file_size(tar), 3u * 512);

    const std::string empty_file = create(ArchiveFormat::Zip, sandbox_.write("e.txt", ""), sandbox_.root() / "e.zip");
    // An empty file gets its adding line and then no progress line before the archive size.
    EXPECT_NE(empty_file.find("  adding: e.txt (0 bytes)\narchive size: "), std::string::npos) << empty_file;

    const std::string big =
        create(ArchiveFormat::Zip, sandbox_.write("b.bin", std::string(200 * 1024, 'b')), sandbox_.root() / "b.zip");
    // Progress comes every 65536 bytes with a truncated percentage: 65536 of 204800 is 32%, 131072
    // is 64% and 196608 is 96%. Then comes 100% at the end and a newline.
    EXPECT_NE(big.find("  adding: b.bin (204800 bytes)\n"
                       "\r    progress: 32% (65536/204800)\r    progress: 64% (131072/204800)"
                       "\r    progress: 96% (196608/204800)\r    progress: 100% (204800/204800)\n"),
              std::string::npos)
        << big;

    const std::string single =
        create(ArchiveFormat::TarZst, sandbox_.write("x.bin", "12345"), sandbox_.root() / "x.tar.zst");
    // For a single file, the original size is reported before the adding line.
    EXPECT_NE(single.find("original size: 5 bytes\n  adding: x.bin (5 bytes)\narchive size: "), std::string::npos);
}

// An existing file and a symlink to one both make creation fail with EEXIST, and neither file's
// content is touched.
TEST_F(ArchiveCreation, RefusesToWriteThroughAnExistingName) {
    const fs::path taken = sandbox_.write(sandbox_.root() / "taken.zip", "keep me");
    const fs::path target = sandbox_.write(sandbox_.root() / "target", "keep me too");
    const fs::path link = sandbox_.root() / "link.zip";
    fs::create_symlink(target, link);
    for (const fs::path& destination : {taken, link}) {
        std::string failure;
        create(ArchiveFormat::Zip, source_, destination, std::nullopt, 6, &failure);
        EXPECT_EQ(failure, "create " + destination.string() + " / File exists (os error 17)");
    }
    EXPECT_EQ(Sandbox::read(taken), "keep me");
    EXPECT_EQ(Sandbox::read(target), "keep me too");
}

TEST_F(ArchiveCreation, WalksThatCannotFinish) {
    // A link back to an ancestor folder ends the tar walk with a clear cause.
    const fs::path loop = sandbox_.work() / "loop";
    fs::create_directories(loop / "inner");
    // inner/up leads back to loop, so a walk that follows links would never end.
    fs::create_symlink("..", loop / "inner" / "up");
    std::string failure;
    create(ArchiveFormat::Tar, loop, sandbox_.root() / "loop.tar", std::nullopt, 6, &failure);
    EXPECT_TRUE(failure.starts_with("append " + loop.string() + " / ")) << failure;
    EXPECT_NE(failure.find("symbolic link loop"), std::string::npos) << failure;

    // A FIFO inside a folder never blocks a zip walk.
    const fs::path with_fifo = sandbox_.work() / "fifo-folder";
    sandbox_.write(with_fifo / "f.txt", "f");
    ASSERT_EQ(::mkfifo((with_fifo / "pipe").c_str(), 0644), 0);
    // The FIFO is neither read nor listed: only f.txt is in the zip.
    create(ArchiveFormat::Zip, with_fifo, sandbox_.root() / "fifo.zip");
    EXPECT_EQ(sandbox_.shell("bsdtar -tf '" + (sandbox_.root() / "fifo.zip").string() + "'").out,
              "fifo-folder/f.txt\n");

    // A dangling link is left out of a zip, with a line that names it.
    const fs::path dangling = sandbox_.work() / "dangling";
    fs::create_directories(dangling);
    fs::create_symlink("missing", dangling / "gone");
    const std::string reported = create(ArchiveFormat::Zip, dangling, sandbox_.root() / "dangling.zip");
    EXPECT_NE(reported.find("  skipping: dangling/gone (a link that leads nowhere)\n"), std::string::npos) << reported;
}

// A folder named through a link is packed as the folder, in every format.
TEST_F(ArchiveCreation, FolderNamedThroughALink) {
    // Zip and the tar kinds name entries after the link, "Linked/...", while 7z entries start
    // inside the folder. A reported size of zero would mean the link itself was packed instead of
    // the folder.
    const fs::path link = sandbox_.work() / "Linked";
    fs::create_symlink(source_, link);
    const struct {
        ArchiveFormat::Value format;
        const char* suffix;
        const char* entry;
    } cases[] = {
        {ArchiveFormat::Zip, "zip", "Linked/sub/b.bin"},       {ArchiveFormat::SevenZip, "7z", "sub/b.bin"},
        {ArchiveFormat::Tar, "tar", "Linked/sub/b.bin"},       {ArchiveFormat::TarGzip, "tar.gz", "Linked/sub/b.bin"},
        {ArchiveFormat::TarZst, "tar.zst", "Linked/sub/b.bin"},
    };
    for (const auto& c : cases) {
        const fs::path archive = sandbox_.root() / (std::string("linked.") + c.suffix);
        const std::string reported = create(c.format, link, archive);
        EXPECT_EQ(reported.find("original size: 0 bytes"), std::string::npos) << c.suffix << "\n" << reported;
        const std::string listed = sandbox_.shell("bsdtar -tf '" + archive.string() + "'").out;
        EXPECT_NE(listed.find(std::string(c.entry) + "\n"), std::string::npos) << c.suffix << "\n" << listed;
    }
}

TEST_F(ArchiveCreation, UnreadableFileFailsTheArchive) {
    // Root can read a file that has no permission bits, so the failure would not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    fs::permissions(source_ / "a.txt", fs::perms::none);
    std::string failure;
    create(ArchiveFormat::TarZst, source_, sandbox_.root() / "u.tar.zst", std::nullopt, 3, &failure);
    // The unreadable a.txt fails the whole archive, with a message starting "append {source}".
    EXPECT_TRUE(failure.starts_with("append " + source_.string())) << failure;
}

}  // namespace
}  // namespace kevra
