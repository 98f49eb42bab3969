/*
 * Tests how a raw header dump becomes an UploadHead and how values are read back from it: header
 * lookup, the status code, the upload status word and the checksum. It also tests how a bare slug
 * is joined to PUBLIC_BASE_URL. A dump may hold several response blocks, as after a 100 Continue,
 * and the tests pin which block each value comes from.
 */
#include "service/upload_head.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kevra {
namespace {

TEST(HeaderDump, NamesFoldCaseValuesAreTrimmedLastWins) {
    // Only the first colon splits a line, so a value may contain more colons; the stray carriage
    // return before a line end is trimmed with the other whitespace.
    const UploadHead head = parse_header_dump(
        "HTTP/1.1 200 OK\r\n"
        "Upload-Status:    ready   \r\n"
        "upload-filename: notes: part 2.txt\r\n"
        "upload-offset: 10\r\n"
        "upload-offset: 20\r\r\n"
        "no colon here\r\n"
        "\r\n");
    EXPECT_EQ(head.status_code, 200);
    EXPECT_EQ(header_value(head, "UPLOAD-STATUS"), "ready");
    EXPECT_EQ(header_value(head, "upload-filename"), "notes: part 2.txt");
    EXPECT_EQ(header_value(head, "upload-offset"), "20");
    EXPECT_FALSE(header_value(head, "no colon here").has_value());
}

TEST(HeaderDump, StatusComesFromTheLastBlock) {
    // A code that is not all digits or is too large gives 0, as does a dump with no status line; a
    // status line without a code keeps the earlier code.
    const std::pair<const char*, int> cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n", 204},
        {"HTTP/2 204\r\n", 204},
        {"HTTP/1.1 2x4 Odd\r\n", 0},
        {"HTTP/1.1 404 Not Found\r\nHTTP/1.1\r\n", 404},  // no second field: unchanged
        {"HTTP/1.1 70000 Big\r\n", 0},
        {"x: y\r\n", 0},
    };
    for (const auto& [dump, code] : cases) EXPECT_EQ(parse_header_dump(dump).status_code, code) << dump;

    // Headers from every block are kept together, while the status code is the last block's.
    const UploadHead merged = parse_header_dump("HTTP/1.1 100 Continue\r\na: 1\r\n\r\nHTTP/1.1 200 OK\r\nb: 2\r\n");
    EXPECT_EQ(header_value(merged, "a"), "1");
    EXPECT_EQ(header_value(merged, "b"), "2");
}

TEST(UploadHeadReaders, StatusWord) {
    // Without the header, 204 reads as pending and 200 as ready; any other code gives the empty
    // string.
    EXPECT_EQ(upload_status_value(parse_header_dump("HTTP/1.1 200 OK\r\nupload-status: pending\r\n")), "pending");
    EXPECT_EQ(upload_status_value(parse_header_dump("HTTP/1.1 204 No Content\r\n")), "pending");
    EXPECT_EQ(upload_status_value(parse_header_dump("HTTP/1.1 200 OK\r\n")), "ready");
    EXPECT_EQ(upload_status_value(parse_header_dump("HTTP/1.1 404 Not Found\r\n")), "");
}

TEST(UploadHeadReaders, Checksum) {
    // The blake3: prefix is stripped only in lower case; a non-empty x-blake3 wins over
    // upload-checksum in either order, and an empty value falls back to the other or gives no
    // checksum.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"upload-checksum: blake3:abc\r\n", "abc"},
        {"upload-checksum:   BLAKE3:abc  \r\n", "BLAKE3:abc"},
        {"upload-checksum: blake3:\r\n", std::nullopt},  // empty: no checksum, as for no bytes
        {"x-blake3: \r\nupload-checksum: blake3:abc\r\n", "abc"},
        {"upload-checksum: blake3:abc\r\nx-blake3: def\r\n", "def"},
        {"x-blake3: def\r\nupload-checksum: abc\r\n", "def"},
        {"other: 1\r\n", std::nullopt},
    };
    for (const auto& [dump, expected] : cases) EXPECT_EQ(checksum_from_head(parse_header_dump(dump)), expected) << dump;
}

TEST(NormalizeTarget, JoinsSlugsToTheBaseUrl) {
    ::setenv("PUBLIC_BASE_URL", "http://127.0.0.1:8080///", 1);
    EXPECT_EQ(normalize_target("brave-red-fox"), "http://127.0.0.1:8080/brave-red-fox");
    EXPECT_EQ(normalize_target("//brave-red-fox"), "http://127.0.0.1:8080/brave-red-fox");
    EXPECT_EQ(normalize_target("a/b"), "http://127.0.0.1:8080/a/b");
    EXPECT_EQ(normalize_target(" x "), "http://127.0.0.1:8080/ x ");
    EXPECT_EQ(normalize_target("ftp://elsewhere/x"), "ftp://elsewhere/x");
    ::unsetenv("PUBLIC_BASE_URL");
}

}  // namespace
}  // namespace kevra
