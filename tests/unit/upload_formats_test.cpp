// The upload's own formats: the reservation answer and the state file.
#include <gtest/gtest.h>

#include "upload/preparation.h"
#include "upload/reservation.h"
#include "upload/upload_state.h"

namespace kevra {
namespace {

TEST(ReserveResponse, HeadersAndBody) {
    // Header names are folded to lower case and trimmed, values are trimmed, a line without a
    // colon is dropped, and a repeated header keeps its last value. Everything after the blank
    // line is the url, trimmed at both ends with its inner line break kept.
    auto parsed = parse_reserve_response(
        "HTTP/2 200\r\nUpload-Existing-Hash:   yes  \r\nno colon\r\nupload-compare-url: http://h:1/c?x=1\r\n"
        "upload-compare-url: http://h:1/c2\r\n\r\n  http://h/brave-red-fox\nsecond line \n");
    ASSERT_TRUE(parsed.ok()) << parsed.failure().message;
    EXPECT_EQ(parsed->headers.at("upload-existing-hash"), "yes");
    EXPECT_EQ(parsed->headers.at("upload-compare-url"), "http://h:1/c2");
    // The status line and the line without a colon add no entries.
    EXPECT_EQ(parsed->headers.size(), 2u);
    EXPECT_EQ(parsed->url, "http://h/brave-red-fox\nsecond line");

    // Output with no blank line ending the headers is refused outright; a body that is empty, only
    // whitespace, or not valid UTF-8 gets its own message.
    const std::pair<const char*, const char*> failures[] = {
        {"HTTP/1.1 200 OK\r\nx: y\r\n", "unexpected reserve response"},
        {"HTTP/1.1 200 OK\r\n\r\n", "reserve returned an empty url"},
        {"HTTP/1.1 200 OK\r\n\r\n \r\n\t", "reserve returned an empty url"},
        {"HTTP/1.1 200 OK\r\n\r\n\xFF", "reserve response was not utf-8"},
    };
    for (const auto& [output, message] : failures) {
        auto failed = parse_reserve_response(output);
        ASSERT_FALSE(failed.ok()) << output;
        EXPECT_EQ(failed.failure().message, message);
    }
}

TEST(ServiceUrls, OnlyHttpAndHttpsReachTheTools) {
    ::setenv("PUBLIC_BASE_URL", "http://127.0.0.1:9", 1);
    // The scheme is matched without regard to case, and a URL with no path is still accepted.
    for (const char* url : {"http://h/x", "HTTPS://h/x", "Http://h"}) EXPECT_TRUE(check_service_url(url, "x").ok());
    // A service reached over https hands out no URL in the clear.
    ::setenv("PUBLIC_BASE_URL", "https://share.example", 1);
    EXPECT_TRUE(check_service_url("https://h/x", "x").ok());
    // Under an https base, a plain http URL in any case is refused, and the label passed as the
    // second argument appears in the message.
    for (const char* url : {"http://h/x", "HTTP://h/x"}) {
        auto checked = check_service_url(url, "the compare URL");
        ASSERT_FALSE(checked.ok()) << url;
        EXPECT_EQ(checked.failure().message,
                  std::string("refusing the compare URL over plain http while the service is reached over https: ") +
                      url);
    }
    ::unsetenv("PUBLIC_BASE_URL");
    // With PUBLIC_BASE_URL unset, anything but http or https is refused, including strings a tool
    // would read as its own options and the empty string.
    for (const char* url : {"-o/etc/passwd", "--config=x", "file:///etc/passwd", "ftp://h", ""}) {
        auto checked = check_service_url(url, "the reserved upload URL");
        ASSERT_FALSE(checked.ok()) << url;
        EXPECT_EQ(checked.failure().message,
                  std::string("refusing the reserved upload URL that is not an http or https URL: ") + url);
    }
}

TEST(UploadStateDocument, ExactLayout) {
    // An empty state still writes the uploads object, indented by two spaces and with no trailing
    // newline.
    EXPECT_EQ(format_upload_state({}), "{\n  \"uploads\": {}\n}");
    UploadStateFile state;
    // The quotes in the path key are escaped, and an absent fingerprint writes no member at all.
    state.uploads["/home/a \"b\"/f.txt"] = {"http://h/brave-red-fox", 1700000000, std::nullopt};
    EXPECT_EQ(format_upload_state(state),
              "{\n  \"uploads\": {\n    \"/home/a \\\"b\\\"/f.txt\": {\n      \"url\": \"http://h/brave-red-fox\",\n"
              "      \"updated_at\": 1700000000\n    }\n  }\n}");
    // The fingerprint of the bytes is one member more, after the two every reader knows.
    state.uploads["/home/a \"b\"/f.txt"].blake3 = "af13";
    EXPECT_EQ(format_upload_state(state),
              "{\n  \"uploads\": {\n    \"/home/a \\\"b\\\"/f.txt\": {\n      \"url\": \"http://h/brave-red-fox\",\n"
              "      \"updated_at\": 1700000000,\n      \"blake3\": \"af13\"\n    }\n  }\n}");
    // A second entry without a fingerprint checks that format and parse agree on a state whose
    // entries differ.
    state.uploads["/x"] = {"u", 1, std::nullopt};
    auto round_trip = parse_upload_state(format_upload_state(state));
    ASSERT_TRUE(round_trip.ok());
    EXPECT_EQ(*round_trip, state);
}

TEST(UploadStateDocument, StrictReading) {
    // Input that is only whitespace reads as an empty state rather than an error.
    EXPECT_TRUE(parse_upload_state("\n")->uploads.empty());
    // Unknown members inside an entry and at the top level are ignored.
    auto extra = parse_upload_state(R"({"uploads": {"/f": {"url": "u", "updated_at": 5, "note": 1}}, "v": 2})");
    ASSERT_TRUE(extra.ok());
    EXPECT_EQ(extra->uploads.at("/f"), (UploadStateEntry{"u", 5, std::nullopt}));
    auto odd = parse_upload_state(R"({"uploads": {"/f": {"url": "u", "updated_at": 5, "blake3": 7}}})");
    ASSERT_TRUE(odd.ok()) << "a fingerprint of another type is no fingerprint";
    EXPECT_FALSE(odd->uploads.at("/f").blake3);

    // A negative updated_at is refused as not an unsigned 64-bit number, and a member repeated
    // within an entry is refused by name.
    const std::pair<const char*, const char*> failures[] = {
        {R"({"other": {}})", "missing field `uploads`"},
        {R"({"uploads": {"/f": {"url": "u"}}})", "missing field `updated_at`"},
        {R"({"uploads": {"/f": {"url": 1, "updated_at": 5}}})", "invalid type: integer `1`, expected a string"},
        {R"({"uploads": {"/f": {"url": "u", "updated_at": -5}}})", "invalid type: integer `-5`, expected u64"},
        {R"({"uploads": {"/f": {"url": "u", "url": "v", "updated_at": 5}}})", "duplicate field `url`"},
    };
    for (const auto& [text, message] : failures) {
        auto parsed = parse_upload_state(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.failure().message, message);
    }
    EXPECT_FALSE(parse_upload_state("{").ok());
}

TEST(BlockedTypes, OnlyTheLastExtensionCounts) {
    // Only the text after the last dot is checked, without regard to case: HTML and Py match, and
    // in notes.txt.sh only sh counts.
    for (const char* name : {"page.HTML", "notes.txt.sh", "a.Py", "x.phtml", "dir/tool.ps1"}) {
        EXPECT_TRUE(is_blocked_upload_type(name)) << name;
    }
    // A name that is a dot plus an extension, a trailing dot, an extension after a blocked one, an
    // extension that only begins like a blocked one, and a byte that is not UTF-8 all pass.
    for (const char* name : {".sh", ".bashrc", "run.", "notes.sh.txt", "README", "x.shx", "x.s\xFF"}) {
        EXPECT_FALSE(is_blocked_upload_type(name)) << name;
    }
}

}  // namespace
}  // namespace kevra
