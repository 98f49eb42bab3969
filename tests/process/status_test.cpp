// "kevra status" and the bare slug or URL, against the local service with
// the real curl, and against stand-in tools where a failure must be shown.
#include <gtest/gtest.h>

#include "support/pty_session.h"
#include "support/service_sandbox.h"

namespace kevra {
namespace {

using testing::PtySession;
using testing::ServiceSandbox;

// Shown in place of each value that a protected upload withholds without its password.
const std::string kHidden = "hidden as no password provided.";

// The lines whose values depend on the clock are checked by prefix only.
std::vector<std::string> lines_of(const std::string& text) {
    // Splits on newlines. Text after the last newline still forms a line, while a trailing newline
    // adds no empty one.
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        // The clock-dependent lines are cut to their prefix, so the rest of the report compares
        // exactly.
        for (const char* timed : {"Expires at: ", "Uploaded at: "}) {
            if (line.starts_with(timed)) line = timed;
        }
        lines.push_back(line);
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// A finished upload with no password gives the full report in this order, and standard error stays
// empty.
TEST(StatusCommand, CompleteUpload) {
    ServiceSandbox sandbox;
    // The fourth argument, 7, is what the report shows as removed 7 days after upload.
    const std::string slug = sandbox.service().add_upload("notes.txt", "helloworld", "", 7);
    const auto result = sandbox.run({"status", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> expected = {
        "URL: " + sandbox.url_of(slug),
        "State: upload complete and ready to download",
        "HTTP status: 200 (complete)",
        "Filename: notes.txt",
        "File size: 10 bytes",
        "Password protection: not enabled",
        "Expiry policy: removed 7 days after upload",
        "Expires at: ",
        "Uploaded at: ",
        "Checksum: blake3:" + sandbox.service().upload(slug)->checksum,
        "Uploader IP: 127.0.0.1",
        "Download number: 0",
        "Upload method: PUT",
        "Supported methods: PUT",
    };
    EXPECT_EQ(lines_of(result.out), expected);
    EXPECT_EQ(result.err, "");
    // The bare slug and the bare URL give the same report.
    EXPECT_EQ(sandbox.run({slug}).out, result.out);
    EXPECT_EQ(sandbox.run({sandbox.url_of(slug)}).out, result.out);
}

TEST(StatusCommand, PendingAndMissingUploads) {
    ServiceSandbox sandbox;
    // 5 bytes held of a declared 100 leave the upload pending. The report shows 204 and an
    // Uploaded so far line.
    const std::string slug = sandbox.service().add_upload("big.bin", "12345", "", 0, 100);
    auto result = sandbox.run({"status", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto lines = lines_of(result.out);
    // The indexes below rely on the report order: URL, state, HTTP status, filename, size, then
    // the bytes so far.
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[1], "State: upload is still in progress");
    EXPECT_EQ(lines[2], "HTTP status: 204 (not complete)");
    EXPECT_EQ(lines[4], "File size: 100 bytes");
    EXPECT_EQ(lines[5], "Uploaded so far: 5 bytes");

    // What is not there is a failure that says so, in both tools' modes.
    for (const char* mode : {"curl", "wget"}) {
        sandbox.write(sandbox.home() / ".kevra" / "config", std::string("GET_MODE=") + mode + "\n");
        result = sandbox.run({"status", "gone-away-slug"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: no share at " + sandbox.url_of("gone-away-slug") + " (mistyped, or expired?)\n");
        result = sandbox.run({"gone-away-slug"});
        EXPECT_EQ(result.exit_code, 1) << "the bare form fails alike";
    }
}

TEST(StatusCommand, ProtectedUploadFromAScriptShowsHiddenValues) {
    ServiceSandbox sandbox;
    // Without a password and with no terminal to ask, the protected values are replaced by kHidden
    // instead of failing.
    const std::string slug = sandbox.service().add_upload("secret.txt", "data", "pw");
    auto result = sandbox.run({"status", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("Filename: " + kHidden + "\nFile size: " + kHidden + "\n"), std::string::npos);
    EXPECT_NE(result.out.find("Password protection: enabled\nExpiry policy: " + kHidden + "\n"), std::string::npos);

    // From here on, curl's argument list is recorded one argument per line.
    sandbox.record_arguments_of("curl");
    result = sandbox.run({"status", "-p", "pw", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("Filename: secret.txt\nFile size: 4 bytes\n"), std::string::npos);
    EXPECT_EQ(sandbox.recorded_arguments("curl").find("pw\n"), std::string::npos)
        << "the password never reaches curl's argument list";
    // The HEAD request takes further settings through -K -, a curl config read from standard
    // input.
    EXPECT_NE(sandbox.recorded_arguments("curl").find("-sSI\n" + sandbox.url_of(slug) + "\n-K\n-\n"),
              std::string::npos);

    // A wrong password from the command line is not retried, and is not a report.
    result = sandbox.run({slug, "--password=nope"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: incorrect password\n");
}

// At a terminal the tool asks for the password. A right answer shows everything, an empty one the
// hidden report, and a wrong one fails.
TEST(StatusCommand, PasswordQuestionAtATerminal) {
    ServiceSandbox sandbox;
    const std::string slug = sandbox.service().add_upload("secret.txt", "data", "right");
    const std::string prompt = "This download requires a password. Enter Password: ";

    PtySession right(sandbox, {"status", slug});
    ASSERT_TRUE(right.expect(prompt));
    right.send_line("right");
    EXPECT_EQ(right.wait_exit(), 0);
    EXPECT_NE(right.output().find("Filename: secret.txt"), std::string::npos);
    // Echo is off, so the typed password never comes back as a line.
    EXPECT_EQ(right.output().find("right\r\n"), std::string::npos) << "typing is not echoed";

    PtySession empty(sandbox, {"status", slug});
    ASSERT_TRUE(empty.expect(prompt));
    empty.send_line("");
    EXPECT_EQ(empty.wait_exit(), 0);
    EXPECT_NE(empty.output().find("Filename: " + kHidden), std::string::npos);

    PtySession wrong(sandbox, {"status", slug});
    ASSERT_TRUE(wrong.expect(prompt));
    wrong.send_line("wrong");
    EXPECT_EQ(wrong.wait_exit(), 1);
    EXPECT_NE(wrong.output().find("Error: incorrect password"), std::string::npos);
    EXPECT_EQ(wrong.output().find("URL: "), std::string::npos) << "nothing is printed after a refusal";
}

TEST(StatusCommand, ToolFailures) {
    ServiceSandbox sandbox;
    const std::string url = sandbox.url_of("brave-red-fox");
    // With only the sandbox bin on PATH, curl cannot be found.
    sandbox.restrict_path_to_sandbox_bin();
    auto result = sandbox.run({"status", "brave-red-fox"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error: run curl -I against " + url + "\n\nCaused by:\n    No such file or directory (os error 2)\n");

    sandbox.add_tool("curl", "exit 6\n");
    result = sandbox.run({"status", "brave-red-fox"});
    EXPECT_EQ(result.err, "Error: head request failed with status exit status: 6\n\nCaused by:\n    cannot reach "
                          "127.0.0.1 \u2014 is PUBLIC_BASE_URL right?\n");

    sandbox.add_tool("curl", "kill -KILL $$\n");
    result = sandbox.run({"status", "brave-red-fox"});
    EXPECT_EQ(result.err, "Error: head request failed with status signal: 9 (SIGKILL)\n");

    // A header value that holds the byte 0xFF.
    sandbox.add_tool("curl", "printf 'HTTP/1.1 200 OK\\r\\nx: \\377\\r\\n'\n");
    result = sandbox.run({"status", "brave-red-fox"});
    EXPECT_EQ(result.err, "Error: head response was not utf-8\n\nCaused by:\n    stream did not contain valid UTF-8\n");
}

// Control characters from the service, in a filename and in a header, are printed as escaped text,
// so none reaches the terminal raw.
TEST(StatusCommand, TextFromTheServiceIsShownNeverObeyed) {
    ServiceSandbox sandbox;
    const std::string slug = sandbox.service().add_upload("notes\x1b[2J.txt", "x");
    local::ServiceFaults faults;
    // The reason holds an escape sequence, and the upload-status header marks the upload
    // unavailable, so the reason is shown.
    faults.extra_headers["upload-unavailable-reason"] = "gone\x1b]52;c;ZXZpbA==\x07";
    faults.extra_headers["upload-status"] = "unavailable";
    sandbox.service().set_faults(faults);
    const auto status = sandbox.run({"status", slug});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find("Filename: notes\\x1b[2J.txt\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Unavailable reason: gone\\x1b]52;c;ZXZpbA==\\x07\n"), std::string::npos);
    // No raw ESC byte appears anywhere in the report.
    EXPECT_EQ(status.out.find('\x1b'), std::string::npos);

    const auto get = sandbox.run({"get", slug});
    // get fails with the same escaped reason.
    EXPECT_EQ(get.err, "Error: gone\\x1b]52;c;ZXZpbA==\\x07\n");
}

}  // namespace
}  // namespace kevra
