// Text from outside (the service's headers and bodies, archive entry names,
// the state file, the update manifest) reaches the terminal shown, never
// obeyed: no escape sequence, no bidirectional control, and no line of its
// own making, wherever kevra prints it.
#include <gtest/gtest.h>

#include <functional>

#include "support/pty_session.h"
#include "support/service_sandbox.h"
#include "upload/hash_verification.h"

namespace kevra {
namespace {

using testing::PtySession;
using testing::Sandbox;
using testing::ServiceSandbox;
namespace fs = std::filesystem;

// What a hostile value carries: a terminal command, a right-to-left
// override, a C1 control, and a line break followed by a line of its choosing.
const std::string kEscape = "\x1b[2J";
const std::string kOverride = "\xE2\x80\xAE";
const std::string kC1 = "\xC2\x9B";
const std::string kFakeLine = "\nFAKE: kevra never wrote this";

// Nothing of the value is obeyed, and the line it tried to start is no line.
void expect_shown_not_obeyed(const std::string& printed, const std::string& what) {
    // Each check looks for the raw bytes anywhere in the combined output. A value that is printed
    // in escaped or replaced form passes. For example, if the break is printed as a backslash
    // followed by 'n', no newline ever comes before FAKE.
    EXPECT_EQ(printed.find(kEscape), std::string::npos) << what << ":\n" << printed;
    EXPECT_EQ(printed.find(kOverride), std::string::npos) << what << ":\n" << printed;
    EXPECT_EQ(printed.find(kC1), std::string::npos) << what << ":\n" << printed;
    EXPECT_EQ(printed.find("\nFAKE"), std::string::npos) << what << ":\n" << printed;
    EXPECT_EQ(printed.find("\r\nFAKE"), std::string::npos) << what << ":\n" << printed;
}

// The version is pasted into the JSON text without escaping, so callers must pass text that is
// already JSON-escaped. A C++ "\\n" becomes the JSON escape for a newline, which the parser turns
// into a real line break.
std::string manifest(const std::string& version) {
    return R"({"version": ")" + version + R"(", "links": {"linux_installer": "https://kevra.invalid/i.sh",)"
           R"( "linux_binary": "b", "macos_aarch64": "c", "macos_x86_64": "d", "windows_exe": "e", "windows_zip": "f"}})";
}

// A zip of one stored entry named `name`, its CRC damaged when asked.
std::string one_entry_zip(const std::string& name, const std::string& body, bool damaged) {
    // This sandbox is separate from the one the case runs in. It only holds the helper script and
    // the zip the script writes.
    ServiceSandbox maker;
    // ZipInfo built from a bare name takes zipfile's default stored method. surrogateescape lets
    // the name's bytes pass through decoding unchanged.
    maker.write("make.py",
                "import sys, zipfile\n"
                "with zipfile.ZipFile('out.zip', 'w') as z:\n"
                "    z.writestr(zipfile.ZipInfo(bytes.fromhex(sys.argv[1]).decode('utf-8', 'surrogateescape')), "
                "sys.argv[2])\n");
    // The name travels on the command line as lowercase hex, two digits per byte, high nibble
    // first. For example, a newline byte 10 becomes "0a", so escapes and line breaks cannot break
    // the shell command.
    std::string hex;
    for (const unsigned char c : name) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    // The body sits inside single quotes, so it must not contain one itself.
    EXPECT_EQ(maker.shell("python3 make.py " + hex + " '" + body + "'").exit_code, 0);
    std::string bytes = Sandbox::read(maker.work() / "out.zip");
    // A local header has 30 fixed bytes followed by the name. With no extra field, the data starts
    // at 30 + name.size(). The +1 flips bit 0x20 of the second data byte, so "data" is stored as
    // "dAta" and no longer matches its CRC.
    if (damaged) bytes[30 + name.size() + 1] ^= 0x20;  // a byte of the stored data
    return bytes;
}

// The label only appears in failure messages. run prepares the sandbox, runs kevra and returns
// stdout and stderr together.
struct Case {
    std::string what;
    std::function<std::string(ServiceSandbox&)> run;  ///< gives everything printed
};

TEST(HostileText, EveryPrintedFieldIsShownNotObeyed) {
    const std::string hostile = kEscape + kOverride + kC1 + kFakeLine;
    // Headers cannot carry control characters; bodies, files and names can.
    const std::string header_safe = "name" + kOverride + kC1 + "end";
    const std::vector<Case> cases = {
        {"status report fields",
         [&](ServiceSandbox& s) {
             const std::string slug = s.service().add_upload("file.txt", "x");
             local::ServiceFaults faults;
             // All seven headers get the same value, so one status run covers every field status
             // prints from them.
             for (const char* header : {"upload-filename", "upload-date", "upload-uploader-ip", "upload-checksum",
                                        "upload-method", "upload-archive-method", "download-number"}) {
                 faults.extra_headers[header] = header_safe;
             }
             s.service().set_faults(faults);
             const auto result = s.run({"status", slug});
             return result.out + result.err;
         }},
        {"the reason a download is unavailable",
         [&](ServiceSandbox& s) {
             const std::string slug = s.service().add_upload("file.txt", "x");
             s.service().mark_unavailable(slug, header_safe);
             const auto result = s.run({"get", slug});
             return result.out + result.err;
         }},
        {"the share URL a reservation answers",
         [&](ServiceSandbox& s) {
             const std::string held = s.service().add_upload("held.txt", "same bytes");
             local::ServiceFaults faults;
             // The faults name the share already held and append a query carrying the full hostile
             // value to the URL the reservation returns. The file written next has held's bytes.
             faults.claim_existing = held;
             faults.reserved_url_suffix = "?" + hostile;
             s.service().set_faults(faults);
             s.write("held.txt", "same bytes");
             const auto result = s.run({"put", "held.txt"});
             // The upload must still succeed, so the returned URL actually reaches the output
             // instead of the run stopping first.
             EXPECT_EQ(result.exit_code, 0) << result.err;
             return result.out + result.err;
         }},
        {"the host of a remembered upload",
         [&](ServiceSandbox& s) {
             const fs::path file = s.write("resumed.txt", "resumed");
             // The hostile bytes sit in the host part of the remembered URL.
             const std::string url = "http://evil" + kEscape + kOverride + ".example/a-b-c";
             std::string escaped_url;
             for (const char c : url) {
                 if (c == '\x1b') {
                     escaped_url += "\\u001b";
                 } else {
                     escaped_url += c;
                 }
             }
             // The record is keyed by the file's canonical path, and its blake3 matches the file's
             // contents, so put treats the run as the same file uploaded before.
             s.write(s.home() / ".kevra" / "uploads.json",
                     "{\"uploads\": {\"" + fs::canonical(file).string() + "\": {\"url\": \"" + escaped_url +
                         "\", \"updated_at\": 1, \"blake3\": \"" + hash_bytes_blake3("resumed") + "\"}}}");
             const auto result = s.run({"put", "resumed.txt"});
             return result.out + result.err;
         }},
        {"the published version",
         [&](ServiceSandbox& s) {
             s.service().set_manifest(manifest("v9" + kEscape + kOverride + "\\nFAKE: kevra never wrote this"));
             const auto result = s.run({"mode"});
             return result.out + result.err;
         }},
        {"entry names when unpacking, and in a failure",
         [&](ServiceSandbox& s) {
             std::string printed;
             // The intact archive extracts and exits 0, and the damaged one fails and exits 1. The
             // hostile entry name is therefore printed both while unpacking and in a failure
             // message, and both outputs are checked together.
             for (const bool damaged : {false, true}) {
                 const std::string slug = s.service().add_upload(
                     damaged ? "damaged.zip" : "names.zip", one_entry_zip("a" + hostile + ".txt", "data", damaged));
                 // A terminal is needed because the extract question is asked only at one.
                 PtySession session(s, {"get", slug});
                 EXPECT_TRUE(session.expect("Extract it now? [y/N]: ")) << session.output();
                 session.send_line("y");
                 EXPECT_EQ(session.wait_exit(), damaged ? 1 : 0) << session.output();
                 printed += session.output();
             }
             return printed;
         }},
    };
    for (const auto& hostile_case : cases) {
        // Every case gets a fresh sandbox, so faults, uploads and state files from one case cannot
        // reach the next.
        ServiceSandbox sandbox;
        expect_shown_not_obeyed(hostile_case.run(sandbox), hostile_case.what);
    }
}

}  // namespace
}  // namespace kevra
