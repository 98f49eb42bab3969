// Zip archives from the tools people use, exactly as they were packed, or a
// failure that says why: names in any script, damaged and tampered entries,
// encryption over zstd, links and the odd corners of the format.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include "archive_support/archive_creation.h"
#include "archive_support/pipelines/archive_bytes.h"
#include "archive_support/zip/winzip_aes.h"
#include "archive_support/zip/zip_directory.h"
#include "common/text.h"
#include "support/extraction_fixture.h"

namespace kevra {
namespace {

using testing::Sandbox;
namespace fs = std::filesystem;

// A zip of one entry, written byte by byte: what no tool at hand writes.
struct OneEntry {
    // Written to the local and the central header alike.
    std::string name;
    // General purpose flags and compression method, as stored in both headers.
    std::uint16_t flags = 0, method = 0;
    // Written into both headers; nothing checks that it matches the body.
    std::uint32_t crc = 0;
    std::string body;  ///< the stored bytes
    // The uncompressed size the headers claim; body.size() is written as the compressed size, so
    // the two can be set to disagree.
    std::uint64_t size = 0;
    // `extra` goes into the local header only, `central_extra` into the central record only.
    std::string extra, central_extra;
};
// Lays out one local header plus body, one central record and an end record; time and date are 0,
// there is no data descriptor, and the central record points at offset 0.
std::string one_entry_zip(const OneEntry& e) {
    std::string local, central, end;
    // 0x04034b50 is the local header signature; 51 is the version needed to extract.
    put32(local, 0x04034b50), put16(local, 51), put16(local, e.flags), put16(local, e.method), put32(local, 0);
    put32(local, e.crc), put32(local, e.body.size()), put32(local, e.size);
    put16(local, e.name.size()), put16(local, e.extra.size());
    local += e.name + e.extra + e.body;
    // In the central record, the version made by and the version needed are both 51.
    put32(central, 0x02014b50), put16(central, 51), put16(central, 51), put16(central, e.flags);
    put16(central, e.method), put32(central, 0), put32(central, e.crc), put32(central, e.body.size());
    put32(central, e.size), put16(central, e.name.size()), put16(central, e.central_extra.size());
    // File comment length, disk number, internal attributes, external attributes, and the local
    // header's offset, all 0.
    put16(central, 0), put16(central, 0), put16(central, 0), put32(central, 0), put32(central, 0);
    central += e.name + e.central_extra;
    put32(end, 0x06054b50), put32(end, 0), put16(end, 1), put16(end, 1);
    // The central directory begins right after the one local record, so its offset is
    // local.size().
    put32(end, central.size()), put32(end, local.size()), put16(end, 0);
    return local + central + end;
}

// A zstd-compressed entry, then WinZip AES-256 encrypted (AE-2), as tools
// that offer zstd write it; `unicode_name` goes in a Unicode path field.
std::string aes_over_zstd_zip(const std::string& name, const std::string& content, const std::string& password,
                              bool damage_zstd = false, const std::string& unicode_name = "") {
    std::string compressed(ZSTD_compressBound(content.size()), '\0');
    // Shrinks the buffer to what ZSTD_compress actually wrote.
    compressed.resize(ZSTD_compress(compressed.data(), compressed.size(), content.data(), content.size(), 3));
    if (damage_zstd) compressed[0] ^= 0x01;  // no longer a zstd frame
    // A 16-byte salt, the length WinZip AES uses for AES-256 (strength 3).
    const std::string salt(16, 's');
    WinZipAes aes;
    // start gives the password verifier, which follows the salt in the entry's data.
    const std::string verifier = *aes.start(password, salt, 3);
    EXPECT_TRUE(aes.encrypt(compressed).ok());
    std::string extra{'\x01', '\x99', 7, 0, 2, 0, 'A', 'E', 3, 93, 0};
    if (!unicode_name.empty()) {
        // A Unicode path field: its size counts a version byte, the 4-byte CRC-32 of the stored
        // name, and the name itself.
        put16(extra, 0x7075), put16(extra, 5 + unicode_name.size()), extra += '\x01';
        put32(extra, crc32_of(name)), extra += unicode_name;
    }
    // Flag 1 marks the entry as encrypted, method 99 as WinZip AES, and CRC 0 because AE-2 stores
    // none. The data is salt, verifier, ciphertext, then the authentication code from finish.
    return one_entry_zip({name, 1, 99, 0, salt + verifier + compressed + *aes.finish(), content.size(), extra, extra});
}

class ZipExtraction : public testing::ExtractionTest {
protected:
    // Extracts `archive` into a folder of its own and gives the failure, if any.
    std::optional<Failure> unpack(const std::string& archive, const std::optional<std::string>& password = {},
                                  std::string* printed = nullptr) {
        Result<ExtractedArchive> result = ExtractedArchive{};
        const std::string text = extract(sandbox_.work() / archive, out(archive), password, &result);
        if (printed) *printed = text;
        if (result) return std::nullopt;
        return result.failure();
    }
    // Every archive gets its own output folder, and repeated unpacks of one archive reuse it.
    fs::path out(const std::string& archive) const { return sandbox_.root() / ("out-" + archive); }
    // Writes the script to make.py, runs it, and gives its stderr, which is empty when the script
    // succeeded.
    std::string python(const std::string& script) {
        sandbox_.write("make.py", script);
        return sandbox_.shell("python3 make.py").err;
    }
};

TEST_P(ZipExtraction, NamesInAnyScriptFromEveryTool) {
    // The second name includes a folder, so non-ASCII folder names are covered as well.
    const std::string accented = "r\xC3\xA9sum\xC3\xA9.txt", japanese = "\xE6\x97\xA5\xE6\x9C\xAC/\xE3\x83\x87.txt";
    sandbox_.write("src/" + accented, "accented");
    sandbox_.write("src/" + japanese, "japanese");
    sandbox_.write("src/plain.txt", "plain");
    // The same src tree is packed by 7-Zip, Info-ZIP, bsdtar and Python's zipfile.
    ASSERT_EQ(sandbox_
                  .shell("cd src && 7zz a -tzip ../7zip.zip . > /dev/null && LC_ALL=C.UTF-8 zip -qr ../infozip.zip . "
                         "&& bsdtar --format zip -cf ../bsdtar.zip * && python3 -c \"import zipfile, os\n"
                         "with zipfile.ZipFile('../python.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                         "    [z.write(os.path.join(d, f)) for d, _, fs in os.walk('.') for f in fs]\"")
                  .exit_code,
              0);
    // Our own archive is made with a default config; its progress on stderr is captured and
    // dropped.
    CliConfig config;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(create_archive_from_path(sandbox_.work() / "src", sandbox_.work() / "kevra.zip", config).ok());
    ::testing::internal::GetCapturedStderr();

    for (const std::string archive : {"7zip.zip", "infozip.zip", "bsdtar.zip", "python.zip", "kevra.zip"}) {
        std::string printed;
        const auto failure = unpack(archive, std::nullopt, &printed);
        ASSERT_FALSE(failure) << archive << ": " << failure->message;
        // Our archive keeps the folder name src itself, so its files land one level deeper.
        const fs::path root = archive == "kevra.zip" ? out(archive) / "src" : out(archive);
        EXPECT_EQ(Sandbox::read(root / accented), "accented") << archive << "\n" << printed;
        EXPECT_EQ(Sandbox::read(root / japanese), "japanese") << archive;
        // The name is printed as its raw UTF-8 bytes.
        EXPECT_NE(printed.find(accented + "\n"), std::string::npos) << archive << ": shown as it is";
    }

    // A name marked as UTF-8 that is not: the extraction stops and says so.
    sandbox_.write("badname.zip", one_entry_zip({"bad\xff.txt", 0x0800, 0, crc32_of("x"), "x", 1, "", ""}));
    const auto failure = unpack("badname.zip");
    ASSERT_TRUE(failure);
    // Entries are numbered from 1 in this message.
    EXPECT_NE(failure->causes.at(0).find("the name of entry 1 cannot be read"), std::string::npos)
        << failure->causes.at(0);
}

TEST_P(ZipExtraction, DamagedAndTamperedEntriesFail) {
    sandbox_.write("src/a.txt", "first entry, intact");
    sandbox_.write("src/b.txt", "second entry, about to be damaged");
    sandbox_.write("src/c.txt", "third entry");
    ASSERT_EQ(sandbox_
                  .shell("cd src && zip -q0 ../crc.zip a.txt b.txt c.txt && "
                         "7zz a -tzip -mx0 -psecret -mem=AES256 ../aes.zip a.txt b.txt c.txt > /dev/null")
                  .exit_code,
              0);
    // One byte of b.txt's stored or encrypted data flipped.
    for (const std::string archive : {"crc.zip", "aes.zip"}) {
        std::string bytes = Sandbox::read(sandbox_.work() / archive);
        const auto directory = parse_zip_directory(bytes);
        ASSERT_TRUE(directory.ok()) << archive;
        // Entry 1 in the zero-based directory is b.txt; its data starts after the 30-byte fixed
        // local header, the name (length at offset 26) and the extra field (length at offset 28).
        const std::uint64_t local = directory->at(1).local_header;
        const std::uint64_t data = local + 30 + get_le(std::string_view(bytes).substr(local + 26, 2)) +
                                   get_le(std::string_view(bytes).substr(local + 28, 2));
        // Byte 20 of the data: inside the stored text in crc.zip, and in aes.zip past the 16-byte
        // salt and 2-byte verifier, inside the ciphertext.
        bytes[data + 20] ^= 0x20;
        sandbox_.write(archive, bytes);
    }

    std::string printed;
    auto failure = unpack("crc.zip", std::nullopt, &printed);
    ASSERT_TRUE(failure);
    // A CRC failure is reported against the output file, names the entry as damaged, and is no
    // password error.
    EXPECT_EQ(failure->message, "write " + (out("crc.zip") / "b.txt").string());
    EXPECT_TRUE(failure->causes.at(0).starts_with("b.txt is damaged: ")) << failure->causes.at(0);
    EXPECT_FALSE(is_archive_password_error(*failure));
    EXPECT_FALSE(fs::exists(out("crc.zip") / "b.txt")) << "the damaged bytes are not left behind";
    // Extraction stops at the first failure, so c.txt is neither created nor printed.
    EXPECT_FALSE(fs::exists(out("crc.zip") / "c.txt")) << "nothing after the failure";
    EXPECT_EQ(printed.find("c.txt"), std::string::npos);

    failure = unpack("aes.zip", "secret");
    ASSERT_TRUE(failure);
    // Lowercased so the match does not depend on the message's case; a failed authentication
    // counts as a password error, and a.txt, extracted before it, stays intact.
    EXPECT_NE(ascii_lower(failure->causes.at(0)).find("authentication"), std::string::npos) << failure->causes.at(0);
    EXPECT_TRUE(is_archive_password_error(*failure));
    EXPECT_FALSE(fs::exists(out("aes.zip") / "b.txt"));
    EXPECT_EQ(Sandbox::read(out("aes.zip") / "a.txt"), "first entry, intact");
}

TEST_P(ZipExtraction, WinZipAesOverZstd) {
    const std::string content = std::string(5000, 'z') + "end";
    sandbox_.write("aes-zstd.zip", aes_over_zstd_zip("z.txt", content, "pw"));
    sandbox_.write("damaged.zip", aes_over_zstd_zip("z.txt", content, "pw", true));
    std::string tampered = aes_over_zstd_zip("z.txt", content, "pw");
    // Skips the 30-byte local header, the 5-byte name, the 11-byte extra field, the 16-byte salt
    // and 2-byte verifier, then flips a byte 3 bytes into the ciphertext.
    tampered[30 + 5 + 11 + 18 + 3] ^= 0x01;
    sandbox_.write("tampered.zip", tampered);

    // The streamed unpack runs only when the check fails, a second time, to show the cause.
    ASSERT_FALSE(unpack("aes-zstd.zip", "pw")) << unpack("aes-zstd.zip", "pw")->causes.at(0);
    EXPECT_EQ(Sandbox::read(out("aes-zstd.zip") / "z.txt"), content);
    // No password and a wrong one must both be reported as a password problem.
    for (const std::optional<std::string>& wrong : {std::optional<std::string>(), std::optional<std::string>("no")}) {
        const auto failure = unpack("aes-zstd.zip", wrong);
        ASSERT_TRUE(failure);
        EXPECT_NE(failure->causes.at(0).find("password"), std::string::npos) << failure->causes.at(0);
    }
    auto failure = unpack("tampered.zip", "pw");
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->causes.at(0).find("authentication"), std::string::npos) << failure->causes.at(0);
    // The zstd frame was damaged before encryption, so authentication passes and the failure has
    // to come from decoding.
    failure = unpack("damaged.zip", "pw");
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->causes.at(0).find("zstd"), std::string::npos) << failure->causes.at(0);
    EXPECT_FALSE(is_archive_password_error(*failure)) << "a damaged entry is no password problem";
}

// What other tools write and read, read alike: sizes that end exactly at a
// buffer's end, names given by a Unicode path field or in code page 437,
// local headers whose extra field the library refuses, and WinZip AES over
// the other methods 7-Zip offers.
TEST_P(ZipExtraction, ThirdPartyCorners) {
    // Contents of exactly 1 MiB and 2 MiB; the folder is removed between them so each size is
    // checked from an empty folder.
    for (const std::size_t size : {std::size_t{1} << 20, std::size_t{2} << 20}) {
        const std::string content(size, 'm');
        sandbox_.write("exact.zip", aes_over_zstd_zip("m.bin", content, "pw"));
        ASSERT_FALSE(unpack("exact.zip", "pw")) << unpack("exact.zip", "pw")->causes.at(0);
        EXPECT_EQ(Sandbox::read(out("exact.zip") / "m.bin"), content);
        fs::remove_all(out("exact.zip"));
    }
    // The stored name is not UTF-8, so the file must appear under the name from the Unicode path
    // field.
    sandbox_.write("upath.zip", aes_over_zstd_zip("caf\x82.txt", "named", "pw", false, "caf\xC3\xA9.txt"));
    ASSERT_FALSE(unpack("upath.zip", "pw")) << unpack("upath.zip", "pw")->causes.at(0);
    EXPECT_EQ(Sandbox::read(out("upath.zip") / "caf\xC3\xA9.txt"), "named");

    // No UTF-8 flag and bytes that are no UTF-8: code page 437, as unzip and 7-Zip read them.
    sandbox_.write("cp437.zip", one_entry_zip({"caf\x82 \x9c.txt", 0, 0, crc32_of("old"), "old", 3, "", ""}));
    ASSERT_FALSE(unpack("cp437.zip"));
    // The name must come out converted to UTF-8, as checked here.
    EXPECT_EQ(Sandbox::read(out("cp437.zip") / "caf\xC3\xA9 \xC2\xA3.txt"), "old");

    // A local extra field cut short: the library refuses the archive, 7-Zip reads it.
    std::string padded = one_entry_zip({"p.txt", 0, 0, crc32_of("hello"), "hello", 5, "\x35\xd9\x02\x00\x00", ""});
    sandbox_.write("padded.zip", padded);
    // 7-Zip must accept the archive first, so the test holds our reader to what 7-Zip reads.
    ASSERT_EQ(sandbox_.shell("7zz t padded.zip").exit_code, 0);
    ASSERT_FALSE(unpack("padded.zip")) << unpack("padded.zip")->causes.at(0);
    EXPECT_EQ(Sandbox::read(out("padded.zip") / "p.txt"), "hello");

    ASSERT_EQ(sandbox_.shell("seq 40000 > f.txt").exit_code, 0);
    for (const std::string method : {"BZip2", "LZMA", "XZ"}) {
        const std::string archive = "aes-" + method + ".zip";
        // 7-Zip writes AES-256 over each method; each must extract with "pw" and fail as a
        // password error with "no".
        ASSERT_EQ(sandbox_.shell("7zz a -tzip -mem=AES256 -mm=" + method + " -ppw " + archive + " f.txt").exit_code, 0);
        ASSERT_FALSE(unpack(archive, "pw")) << method << ": " << unpack(archive, "pw")->causes.at(0);
        EXPECT_EQ(Sandbox::read(out(archive) / "f.txt"), Sandbox::read(sandbox_.work() / "f.txt")) << method;
        const auto wrong = unpack(archive, "no");
        ASSERT_TRUE(wrong) << method;
        EXPECT_TRUE(is_archive_password_error(*wrong)) << method << ": " << wrong->causes.at(0);
    }
}

TEST_P(ZipExtraction, LinksEmptyEntriesAndPaddedDirectories) {
    sandbox_.write("src/target.txt", "target");
    fs::create_symlink("target.txt", sandbox_.work() / "src" / "link");
    // -y stores the link itself, not the file it points to.
    ASSERT_EQ(sandbox_.shell("cd src && zip -qy ../links.zip target.txt link").exit_code, 0);
    ASSERT_FALSE(unpack("links.zip"));
    // The link comes out as a regular file whose content is the target path.
    EXPECT_FALSE(fs::is_symlink(out("links.zip") / "link"));
    EXPECT_EQ(Sandbox::read(out("links.zip") / "link"), "target.txt") << "a link's content is its target";

    // Python writes an empty LZMA entry as a header with nothing to decode.
    ASSERT_EQ(python("import zipfile\n"
                     "with zipfile.ZipFile('lzma.zip', 'w', zipfile.ZIP_LZMA) as z:\n"
                     "    z.writestr('empty.txt', '')\n"
                     "    z.writestr('full.txt', 'x' * 1000)\n"),
              "");
    ASSERT_FALSE(unpack("lzma.zip"));
    EXPECT_EQ(Sandbox::read(out("lzma.zip") / "empty.txt"), "");
    EXPECT_EQ(Sandbox::read(out("lzma.zip") / "full.txt"), std::string(1000, 'x'));

    // A directory extra field padded with a record that does not fit.
    sandbox_.write("padded.zip", one_entry_zip({"padded.txt", 0, 0, crc32_of("hello"), "hello", 5, "",
                                                std::string("\x01\x00\x10\x00\0\0\0\0", 8)}));
    ASSERT_FALSE(unpack("padded.zip"));
    EXPECT_EQ(Sandbox::read(out("padded.zip") / "padded.txt"), "hello");
}

// Large deflate entries are decoded whole, straight into the output file:
// from every tool that writes them alike, and never into a file that passes
// for the entry when a size, a CRC or the data lies.
TEST_P(ZipExtraction, LargeDeflateEntriesWholeOrNotAtAll) {
    std::string text;
    // Appends lines of varying numbers until the text reaches 3 MiB (3145728 bytes).
    for (std::uint64_t i = 0; text.size() < (3u << 20); ++i)
        text += std::to_string(i * 2654435761u % 1000003) + " word\n";
    sandbox_.write("src/big.txt", text);
    sandbox_.write("src/zeros.bin", std::string(2u << 20, '\0'));  // near deflate's greatest growth
    sandbox_.write("src/small.txt", "small");
    // Info-ZIP, bsdtar with its zip64 option, and 7-Zip each pack the same three files.
    ASSERT_EQ(sandbox_
                  .shell("cd src && zip -q -6 ../infozip.zip * && bsdtar -cf ../streamed.zip --format zip "
                         "--options zip:zip64 * && 7zz a -tzip -mx5 ../7zip.zip . > /dev/null")
                  .exit_code,
              0);
    for (const std::string archive : {"infozip.zip", "streamed.zip", "7zip.zip"}) {
        ASSERT_FALSE(unpack(archive)) << archive << ": " << unpack(archive)->causes.at(0);
        EXPECT_EQ(sandbox_.shell("diff -r src " + out(archive).string()).exit_code, 0) << archive;
    }

    // One raw deflate entry, written byte by byte so that each claim can lie.
    z_stream stream{};
    // Negative window bits give raw deflate, with no zlib header or trailer, as zip's method 8
    // stores it.
    ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound sizes the buffer so that one deflate call with Z_FINISH completes the stream.
    std::string data(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(text.data());
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(data.data());
    stream.avail_out = static_cast<uInt>(data.size());
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Trims the buffer to the bytes deflate actually produced.
    data.resize(stream.total_out);
    deflateEnd(&stream);
    std::string flipped = data;
    flipped[data.size() / 2] ^= 0x10;
    const std::uint32_t crc = crc32_of(text);
    struct Case {
        std::string label, body;
        std::uint32_t crc;
        std::uint64_t size;
        std::string reason;  // empty: extracted as it is
    };
    // Each case lies in one claim: the size by one byte either way, a size of 0xfffffff0 that
    // still fits the 32-bit field, the CRC, or the data. An empty reason always matches in find,
    // so only the "is damaged" prefix is checked for it.
    for (const Case& c : std::vector<Case>{
             {"intact", data, crc, text.size(), ""},
             {"one byte longer than it says", data, crc, text.size() - 1, "more data than its size says"},
             {"one byte shorter than it says", data, crc, text.size() + 1, "less data than its size says"},
             {"claims 4 GiB", data, crc, 0xfffffff0u, "less data than its size says"},
             {"another CRC", data, crc ^ 1, text.size(), "CRC-32 mismatch"},
             {"a flipped bit", flipped, crc, text.size(), ""},
             {"cut short", data.substr(0, data.size() / 2), crc, text.size(), ""},
         }) {
        const bool intact = c.label == "intact";
        // Method 8 is deflate; the name big.txt matches the message prefix checked below.
        sandbox_.write("one.zip", one_entry_zip({"big.txt", 0, 8, c.crc, c.body, c.size, "", ""}));
        const auto failure = unpack("one.zip");
        if (intact) {
            ASSERT_FALSE(failure) << failure->causes.at(0);
            EXPECT_EQ(Sandbox::read(out("one.zip") / "big.txt"), text);
        } else {
            ASSERT_TRUE(failure) << c.label;
            EXPECT_TRUE(failure->causes.at(0).starts_with("big.txt is damaged: "))
                << c.label << ": " << failure->causes.at(0);
            EXPECT_NE(failure->causes.at(0).find(c.reason), std::string::npos)
                << c.label << ": " << failure->causes.at(0);
            // A failed entry leaves no file of its name behind.
            EXPECT_FALSE(fs::exists(out("one.zip") / "big.txt")) << c.label << ": nothing passes for the entry";
        }
        // Each case starts from an empty output folder.
        fs::remove_all(out("one.zip"));
    }
}

// Runs every test above once for each core count.
INSTANTIATE_TEST_SUITE_P(Cores, ZipExtraction, testing::every_core_count(), testing::core_count_name);

}  // namespace
}  // namespace kevra
