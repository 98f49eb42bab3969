/*
 * Checks the status report built from a raw HTTP header dump. parse_header_dump reads the status
 * line and headers, and render_status_report turns them into labelled lines in a fixed order. The
 * HTTP status decides whether an upload counts as complete unless an upload-complete header says
 * otherwise. Progress appears only for incomplete uploads, and values the service hides are passed
 * through verbatim.
 */
#include "retrieval/status_report.h"

#include <gtest/gtest.h>

namespace kevra {
namespace {

// Every report uses "U" as its URL, so the first line is always "URL: U".
std::string report(const std::string& dump) { return render_status_report("U", parse_header_dump(dump)); }

// The headers arrive in roughly reverse order, yet the report keeps its own order. x-blake3 is not
// shown, and the expiry policy code is printed as text rather than as its raw value.
TEST(StatusReport, EveryLineInOrder) {
    EXPECT_EQ(report("HTTP/1.1 204 No Content\r\n"
                     "upload-archive-level: 6\r\n"
                     "upload-archive-method: zip\r\n"
                     "upload-unavailable-at: later\r\n"
                     "upload-unavailable-reason: gone\r\n"
                     "upload-methods: PUT\r\n"
                     "upload-method: PUT\r\n"
                     "download-number: 007\r\n"
                     "upload-uploader-ip: 127.0.0.1\r\n"
                     "x-blake3: notshown\r\n"
                     "upload-checksum: blake3:abc\r\n"
                     "upload-date: d1\r\n"
                     "upload-expires: d2\r\n"
                     "upload-expiry-policy: 3\r\n"
                     "upload-password-protected: no\r\n"
                     "upload-offset: 5\r\n"
                     "upload-length: 10\r\n"
                     "upload-filename: a.txt\r\n"
                     "upload-status: pending\r\n"),
              "URL: U\n"
              "State: upload is still in progress\n"
              "HTTP status: 204 (not complete)\n"
              "Filename: a.txt\n"
              "File size: 10 bytes\n"
              "Uploaded so far: 5 bytes\n"
              "Password protection: not enabled\n"
              "Expiry policy: removed 6 hours after upload\n"
              "Expires at: d2\n"
              "Uploaded at: d1\n"
              "Checksum: blake3:abc\n"
              "Uploader IP: 127.0.0.1\n"
              "Download number: 007\n"
              "Upload method: PUT\n"
              "Supported methods: PUT\n"
              "Unavailable reason: gone\n"
              "Unavailable at: later\n"
              "Archive method: zip\n"
              "Archive level: 6\n");
}

// A 404 with no headers gives exactly four lines. The password line appears even with no header
// for it, defaulting to "not enabled".
TEST(StatusReport, MissingUploadPrintsFourLines) {
    EXPECT_EQ(report("HTTP/1.1 404 Not Found\r\n"),
              "URL: U\nState: state unknown\nHTTP status: 404 (not complete)\nPassword protection: not enabled\n");
}

// The state text comes from upload-status, while "(complete)" follows the 200 status. A 200 hides
// the upload offset unless upload-complete: no is sent.
TEST(StatusReport, StateAndCompletenessComeFromDifferentHeaders) {
    const std::string text = report("HTTP/1.1 200 OK\r\nupload-status: pending\r\nupload-offset: 3\r\n");
    EXPECT_NE(text.find("State: upload is still in progress\nHTTP status: 200 (complete)\n"), std::string::npos);
    EXPECT_EQ(text.find("Uploaded so far"), std::string::npos) << "complete uploads never show progress";
    EXPECT_NE(report("HTTP/1.1 200 OK\r\nupload-complete: no\r\nupload-offset: 3\r\n").find("Uploaded so far: 3 bytes"),
              std::string::npos);
}

// Only exact policy values are recognised: "07" and "1 0" fall back to the default text, just as
// "0" does.
TEST(StatusReport, HiddenValuesAndExpiryTexts) {
    const std::string hidden = "hidden as no password provided.";
    const std::string text = report("HTTP/1.1 200 OK\r\nupload-password-protected: yes\r\nupload-length: " + hidden +
                                    "\r\nupload-expiry-policy: " + hidden + "\r\n");
    EXPECT_NE(text.find("File size: " + hidden + "\n"), std::string::npos);
    EXPECT_NE(text.find("Password protection: enabled\nExpiry policy: " + hidden + "\n"), std::string::npos);

    const std::pair<const char*, const char*> policies[] = {
        {"7", "removed 7 days after upload"},
        {"1", "removed on the first download"},
        {"0", "default: expires in 2 days and resets on every download"},
        {"07", "default: expires in 2 days and resets on every download"},
        {"1 0", "default: expires in 2 days and resets on every download"},
    };
    for (const auto& [value, expected] : policies) {
        EXPECT_NE(report(std::string("HTTP/1.1 200 OK\r\nupload-expiry-policy: ") + value + "\r\n")
                      .find(std::string("Expiry policy: ") + expected + "\n"),
                  std::string::npos)
            << value;
    }
}

}  // namespace
}  // namespace kevra
