// "kevra put" end to end: the real curl and wget against the local service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/pty_session.h"
#include "support/service_sandbox.h"
#include "upload/hash_verification.h"

namespace kevra {
namespace {

using testing::PtySession;
using testing::Sandbox;
using testing::ServiceSandbox;
using testing::slug_of;
using testing::StdinSource;
namespace fs = std::filesystem;

// The expected refusal text. It is compared as the whole error both when the tool refuses a file
// type itself and when the service refuses it during the transfer.
const std::string kUnsupported =
    "this filetype is not supported as it is, if you wish to share it, archive the file first.";
// The state file's contents once no upload is remembered. Tests compare against it after every run
// that should leave nothing to resume.
const std::string kEmptyState = "{\n  \"uploads\": {}\n}";

// Makes deterministic test bytes: each byte steps a 32-bit linear congruential generator, which
// wraps on overflow, and keeps the top eight bits of the new seed. With the default seed 7 the
// first step gives 7 * 1664525 + 1013904223 = 1025555898, whose top byte is 61. The same size and
// seed always give the same string, so a test can build the content again instead of storing it.
// Different seeds give different files of equal size.
std::string pseudo_random(std::size_t size, std::uint32_t seed = 7) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1664525 + 1013904223;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}


// Fixture for each put test: a sandbox with its own home, work directory and local service, whose
// recorded requests the helpers below filter.
class Put : public ::testing::Test {
protected:
    // Copies out the service's recorded requests with the given method, in the order the service
    // recorded them.
    std::vector<local::RecordedRequest> requests(const std::string& method) const {
        std::vector<local::RecordedRequest> found;
        for (auto& request : sandbox_.service().requests()) {
            if (request.method == method) found.push_back(request);
        }
        return found;
    }
    // The reservation calls, which are GET requests to /reserve. Tests count them to tell a fresh
    // upload, which reserves, from a resume or a forced resend, which reuses the remembered URL.
    std::vector<local::RecordedRequest> reservations() const {
        std::vector<local::RecordedRequest> found;
        for (auto& request : requests("GET")) {
            if (request.path == "/reserve") found.push_back(request);
        }
        return found;
    }
    std::string state() const { return Sandbox::read(sandbox_.home() / ".kevra" / "uploads.json"); }
    // Writes the config file the tool reads from the sandbox home, one KEY=value per line as these
    // tests use it.
    void settings(const std::string& text) { sandbox_.write(sandbox_.home() / ".kevra" / "config", text); }

    // Mutable so that the const helpers above can reach the sandbox and its service.
    mutable ServiceSandbox sandbox_;
};

// A fresh upload in the default curl mode. Standard output must carry only the URL, while the
// progress report goes to standard error.
TEST_F(Put, FreshUploadWithCurl) {
    const std::string content = pseudo_random(300000);
    const fs::path file = sandbox_.write("data.bin", content);
    // -e 3 shows up below as expiry=3 in the reservation query.
    const auto result = sandbox_.run({"put", "-e", "3", "data.bin"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string slug = slug_of(result.out);
    EXPECT_EQ(result.out, sandbox_.url_of(slug) + "\n") << "standard output holds exactly the share URL";
    // The service must hold exactly the 300000 bytes, so the whole file went through.
    EXPECT_EQ(sandbox_.service().stored_bytes(slug), content);
    // The report opens with the file, the URL, the mode, a pending status and an expiry line whose
    // clock-dependent value is not checked.
    EXPECT_TRUE(result.err.starts_with("file: " + file.string() + "\nurl: " + sandbox_.url_of(slug) +
                                       "\nput mode: curl\nstatus: pending\nexpires: "))
        << result.err;
    EXPECT_NE(result.err.find("starting upload\n"), std::string::npos);
    EXPECT_TRUE(result.err.ends_with("STATUS: Uploaded file hash matches source file!\n")) << result.err;
    // A completed upload drops its entry, leaving no URL to resume.
    EXPECT_EQ(state(), kEmptyState);

    const auto reserve = reservations().front();
    EXPECT_EQ(reserve.path, "/reserve");
    // Comparing whole multimaps requires exactly these four parameters and no others. The hash is
    // the BLAKE3 of the local file.
    const std::multimap<std::string, std::string> query{
        {"expiry", "3"}, {"hash", *hash_file_blake3(file)}, {"filename", "data.bin"}, {"size", "300000"}};
    EXPECT_EQ(reserve.query, query);
    // Header names are looked up in lower case.
    EXPECT_EQ(reserve.headers.find("x-upload-client")->second, "helper_util_linux");
    const auto put = requests("PUT").front();
    EXPECT_EQ(put.headers.find("x-upload-filename")->second, "data.bin");
}

// wget mode with a password. Both tools' argument lists are recorded, and the password must reach
// the service as the pass header without appearing in either list.
TEST_F(Put, WgetWithAPasswordThatNeverReachesAnArgumentList) {
    settings("PUT_MODE=wget\n");
    sandbox_.record_arguments_of("curl");
    sandbox_.record_arguments_of("wget");
    sandbox_.write("doc.txt", "secret document\n");
    const auto result = sandbox_.run({"put", "-p", "hunter2", "doc.txt"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string slug = slug_of(result.out);
    // The service kept the password, so it accepts hunter2 on later access.
    EXPECT_TRUE(sandbox_.service().upload(slug)->password.accepts("hunter2"));
    EXPECT_EQ(sandbox_.service().stored_bytes(slug), "secret document\n");
    EXPECT_EQ(requests("PUT").front().headers.find("pass")->second, "hunter2");
    const std::string wget_args = sandbox_.recorded_arguments("wget");
    EXPECT_EQ(wget_args.find("hunter2"), std::string::npos);
    EXPECT_EQ(sandbox_.recorded_arguments("curl").find("hunter2"), std::string::npos);
    // The recorded list holds one argument per line. The check stops at --config and leaves its
    // value open. The body file is the absolute path in the work directory. -O - with
    // --content-on-error sends the response, even an error body, to standard output.
    EXPECT_TRUE(wget_args.starts_with("--method=PUT\n--body-file\n" + (sandbox_.work() / "doc.txt").string() +
                                      "\n-O\n-\n--content-on-error\n--header\nX-Upload-Filename: doc.txt\n--header\n"
                                      "X-Upload-Client: helper_util_linux\n--config\n"))
        << wget_args;
    // tmp must be empty after the run, so whatever gave wget its startup settings left no file
    // there.
    EXPECT_TRUE(fs::is_empty(sandbox_.tmp())) << "the wget startup file never touched the disk";
}

// An upload cut off partway. The first run fails but remembers the URL, and the second run resumes
// where the service stopped.
TEST_F(Put, InterruptedUploadResumesWithTheTailOnly) {
    const std::string content = pseudo_random(2'000'000);
    const fs::path file = sandbox_.write("big.bin", content);
    settings("PUT_MODE=wget\n");  // a resume uses curl whatever the put mode
    local::ServiceFaults faults;
    // The service drops the PUT after 700000 bytes. The resume must then send the remaining
    // 2000000 - 700000 = 1300000 bytes, as checked below.
    faults.abort_put_after_bytes = 700'000;
    sandbox_.service().set_faults(faults);
    // The bare file name, with no command, works as put.
    auto first = sandbox_.run({"big.bin"});
    EXPECT_EQ(first.exit_code, 1);
    EXPECT_NE(first.err.find("Error: upload failed with status exit status: "), std::string::npos) << first.err;
    // The state entry is keyed by the file's absolute path.
    EXPECT_NE(state().find("\"" + file.string() + "\": {"), std::string::npos) << "the URL is remembered";

    // Clearing the faults lets the second run finish.
    sandbox_.service().set_faults({});
    auto second = sandbox_.run({"big.bin"});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.err.find("resuming at byte 700000\n"), std::string::npos) << second.err;
    const std::string slug = slug_of(second.out);
    EXPECT_EQ(sandbox_.service().stored_bytes(slug), content);
    // The joined pieces must hash to the local file's BLAKE3, so the tail landed at the right
    // offset.
    EXPECT_EQ(sandbox_.service().upload(slug)->checksum, *hash_file_blake3(file));
    EXPECT_EQ(requests("PUT").back().body_bytes, 1'300'000u) << "only the tail is sent";
    EXPECT_EQ(reservations().size(), 1u) << "one reservation for both runs";
    EXPECT_EQ(state(), kEmptyState);
}

// keep_put_bytes makes each attempt advance 1000 bytes, as the retry messages show: 0 to 1000,
// then 1000 to 2000, then 2000 to 3000. After the third attempt on the 100000-byte file the tool
// stops and keeps the URL.
TEST_F(Put, GivesUpAfterThreeAttemptsAndKeepsTheUrl) {
    sandbox_.write("f.bin", pseudo_random(100000));
    local::ServiceFaults faults;
    faults.keep_put_bytes = 1000;
    sandbox_.service().set_faults(faults);
    const auto result = sandbox_.run({"put", "f.bin"});
    EXPECT_EQ(result.exit_code, 1);
    // The first retry message is followed by a fresh status line.
    EXPECT_NE(result.err.find("upload interrupted, retrying from byte 1000\nstatus: pending\n"), std::string::npos);
    EXPECT_NE(result.err.find("upload interrupted, retrying from byte 2000\n"), std::string::npos);
    EXPECT_TRUE(result.err.ends_with("Error: upload did not complete after 3 attempts\n")) << result.err;
    EXPECT_EQ(requests("PUT").size(), 3u);
    // The remembered URL stays in the state for a later run.
    EXPECT_NE(state().find("\"url\": \"" + sandbox_.service().base_url()), std::string::npos);
}

// -f after a failed upload resends all 50000 bytes to the remembered URL instead of resuming at
// 10000, and it makes no new reservation.
TEST_F(Put, ForceSendsTheWholeFileToTheRememberedUrl) {
    sandbox_.write("f.bin", pseudo_random(50000));
    local::ServiceFaults faults;
    // An abort after 10000 bytes leaves a remembered partial upload for the -f run to find.
    faults.abort_put_after_bytes = 10000;
    sandbox_.service().set_faults(faults);
    ASSERT_EQ(sandbox_.run({"put", "f.bin"}).exit_code, 1);
    sandbox_.service().set_faults({});
    const auto result = sandbox_.run({"put", "-f", "f.bin"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // With -f the report opens with a force line before the file line.
    EXPECT_TRUE(result.err.starts_with("force: yes\nfile: ")) << result.err;
    EXPECT_NE(result.err.find("starting upload\n"), std::string::npos);
    EXPECT_EQ(reservations().size(), 1u) << "no new reservation";
    EXPECT_EQ(requests("PUT").back().body_bytes, 50000u);
}

// The source is replaced after a failed run. Resuming would join old and new bytes, so the tool
// must start over with a second reservation.
TEST_F(Put, EditedSourceGetsANewUploadInsteadOfACorruptResume) {
    const fs::path file = sandbox_.write("f.bin", pseudo_random(50000, 1));
    local::ServiceFaults faults;
    faults.abort_put_after_bytes = 10000;
    sandbox_.service().set_faults(faults);
    const auto first = sandbox_.run({"put", "f.bin"});
    ASSERT_EQ(first.exit_code, 1);
    sandbox_.service().set_faults({});

    // Seed 2 gives different bytes of the same 50000 length, so the size alone cannot reveal the
    // change.
    const std::string edited = pseudo_random(50000, 2);
    sandbox_.write("f.bin", edited);
    // UTIME_OMIT leaves the access time alone. The modification time is set five seconds ahead, so
    // it differs from the first run's even if both writes fall within the same second.
    const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    const auto second = sandbox_.run({"put", "f.bin"});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(second.err.starts_with(
        file.string() + " changed since its upload started; starting a new upload instead of resuming\n"))
        << second.err;
    EXPECT_EQ(reservations().size(), 2u) << "a second reservation";
    EXPECT_EQ(sandbox_.service().stored_bytes(slug_of(second.out)), edited);
}

// Standard input as the source. With no arguments the upload is named stdin.bin, and a name that
// is not a file on disk names the piped data instead.
TEST_F(Put, PipedInput) {
    settings("PUT_MODE=wget\n");
    // An empty argument list with piped input uploads the stream.
    auto result = sandbox_.run({}, StdinSource::pipe("piped bytes"));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(sandbox_.service().upload(slug_of(result.out))->filename, "stdin.bin");
    EXPECT_NE(result.err.find("file: stdin.bin\n"), std::string::npos);
    EXPECT_NE(result.err.find("put mode: wget\nUploading stdin stream, resume not supported.\n"), std::string::npos);

    // 3 << 20 is 3145728 bytes. Calling pseudo_random again with the same size below reproduces
    // the same content for the comparison.
    result = sandbox_.run({"put", "dir/report.pdf"}, StdinSource::pipe(pseudo_random(3 << 20)));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(sandbox_.service().stored_bytes(slug_of(result.out)), pseudo_random(3 << 20));
    // The service gets only the last path component, while the report shows the name as given.
    EXPECT_EQ(sandbox_.service().upload(slug_of(result.out))->filename, "report.pdf");
    EXPECT_NE(result.err.find("file: dir/report.pdf\n"), std::string::npos);
    // A stream cannot be resumed, so no state file is created.
    EXPECT_FALSE(fs::exists(sandbox_.home() / ".kevra" / "uploads.json")) << "piped uploads never touch the state";
    // Each entry left in the sandbox's tmp directory is a failure of its own, naming the leftover.
    for (const auto& left : fs::directory_iterator(sandbox_.tmp())) ADD_FAILURE() << "left behind: " << left.path();

    // The type check uses the given name even for piped data, and it refuses before leaving
    // anything in tmp.
    result = sandbox_.run({"put", "tool.py"}, StdinSource::pipe("print(1)"));
    EXPECT_EQ(result.err, "Error: " + kUnsupported + "\n");
    EXPECT_TRUE(fs::is_empty(sandbox_.tmp()));

    // An empty standard input combined with no file named x.bin gives this two-part error.
    result = sandbox_.run({"put", "x.bin"}, StdinSource::file(""));
    EXPECT_EQ(result.err, "Error: no stdin data received\n\nCaused by:\n    standard input was empty, and there is no "
                          "file named x.bin either\n");
    EXPECT_TRUE(fs::is_empty(sandbox_.tmp()));
}

// Piped data is for names that are not files: a loop that reads a list of
// names from standard input uploads each file named, not the rest of the list.
TEST_F(Put, AFileNamedIsUploadedWhateverStandardInputHolds) {
    sandbox_.write("one.txt", "first file");
    sandbox_.write("two.txt", "second file");
    sandbox_.write("list", "one.txt\ntwo.txt\n");
    // Each kevra call inherits the loop's standard input, which still holds the rest of the list.
    // The run must upload one.txt and two.txt instead of reading the remaining names as data. ||
    // exit 1 stops the loop at the first failure.
    const auto result = sandbox_.shell(
        "while read f; do '" + testing::kevra_binary().string() + "' put \"$f\" || exit 1; done < list");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> stored;
    // Splits the output into URLs, one per line; the slug is the text after the last slash.
    // std::min keeps remove_prefix in range when the last line has no newline.
    for (std::string_view rest = result.out; !rest.empty();) {
        const std::string url(rest.substr(0, rest.find('\n')));
        rest.remove_prefix(std::min(rest.size(), url.size() + 1));
        stored.push_back(sandbox_.service().stored_bytes(url.substr(url.rfind('/') + 1)));
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"first file", "second file"}));
    // The bare form, and a password before the share it is for.
    EXPECT_EQ(sandbox_.run({"one.txt"}, StdinSource::pipe("other bytes")).exit_code, 0);
    // A protected upload is added directly to the service with password pw, and the returned slug
    // serves as the share argument.
    const std::string locked = sandbox_.service().add_upload("locked.txt", "x", "pw");
    // Both password spellings, given before the slug, show the status report with the real
    // filename.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-p", "pw", locked},
                                                 std::vector<std::string>{"--password=pw", locked}}) {
        const auto shown = sandbox_.run(args);
        EXPECT_EQ(shown.exit_code, 0) << shown.err;
        EXPECT_NE(shown.out.find("Filename: locked.txt\n"), std::string::npos) << shown.out;
    }
    // Help after a command is the command's help, and nothing else happens.
    const std::size_t requests = sandbox_.service().requests().size();
    const auto help = sandbox_.run({"update", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("usage: kevra update\n")) << help.out;
    EXPECT_EQ(sandbox_.service().requests().size(), requests) << "the service was not asked anything";
}

// Refused file types. The check ignores case, a run without a terminal fails outright, and a
// terminal session offers to archive the file first.
TEST_F(Put, RefusedTypes) {
    sandbox_.write("page.HTML", "<p>hi</p>");
    auto result = sandbox_.run({"page.HTML"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: " + kUnsupported + "\n");

    // PtySession runs the tool behind a pseudo-terminal, so the prompt appears and the answer is
    // typed in.
    PtySession accept(sandbox_, {"put", "page.HTML"});
    ASSERT_TRUE(accept.expect("Archive it first and upload the archive instead? [y/N]: "));
    accept.send_line("y");
    EXPECT_EQ(accept.wait_exit(), 0) << accept.output();
    const auto reserve = reservations().back();
    // The archive name ends with the original name plus .zip, after some prefix. zip at level 6 is
    // what this test gets with no ARCHIVE_MODE setting.
    EXPECT_TRUE(reserve.query.find("filename")->second.ends_with("_page.HTML.zip"));
    EXPECT_EQ(reserve.query.find("archive_method")->second, "zip");
    EXPECT_EQ(reserve.query.find("archive_level")->second, "6");
    EXPECT_TRUE(fs::is_empty(sandbox_.tmp())) << "the archive is deleted after upload";

    // The service refuses the type itself, late, during the transfer.
    local::ServiceFaults faults;
    // The service itself rejects .txt once the transfer is under way, and the tool shows the same
    // refusal text.
    faults.refused_extensions = {"txt"};
    sandbox_.service().set_faults(faults);
    sandbox_.write("notes.txt", "notes");
    result = sandbox_.run({"put", "notes.txt"});
    EXPECT_TRUE(result.err.ends_with("Error: " + kUnsupported + "\n")) << result.err;

    PtySession late(sandbox_, {"put", "notes.txt"});
    ASSERT_TRUE(late.expect("[y/N]: "));
    // yes counts as agreement, as y does.
    late.send_line("yes");
    EXPECT_EQ(late.wait_exit(), 0) << late.output();
    const auto puts = requests("PUT");
    EXPECT_TRUE(puts.back().headers.find("x-upload-filename")->second.ends_with("_notes.txt.zip"));
    // The zip goes to the same URL that the refused PUT used.
    EXPECT_EQ(puts.back().path, puts[puts.size() - 2].path) << "the archive goes to the same URL";
}

// When the service already holds identical bytes, the tool compares the service's copy byte for
// byte and attaches to that upload instead of transferring.
TEST_F(Put, ShortCircuitWhenTheServiceHoldsTheBytes) {
    const std::string content = pseudo_random(80000);
    sandbox_.write("same.bin", content);
    // add_upload places the same content on the service under the same name.
    const std::string held = sandbox_.service().add_upload("same.bin", content);
    auto result = sandbox_.run({"put", "same.bin"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(
        result.err,
        "there is no need to upload this file, it already exists on the server.\nattached existing upload\n"
        "STATUS: Uploaded file hash matches source file!\nfile already exists on the server, no upload needed.\n");
    // No PUT at all, because the short circuit saved the transfer.
    EXPECT_TRUE(requests("PUT").empty());
    EXPECT_EQ(sandbox_.service().stored_bytes(slug_of(result.out)), content);
    EXPECT_EQ(state(), kEmptyState);
    EXPECT_TRUE(fs::is_empty(sandbox_.tmp())) << "the compare file is removed";

    // A copy that differs in one byte is not trusted: warning, then a normal upload.
    std::string different = content;
    // Flips the lowest bit of one byte in the middle, so the copy differs by a single bit.
    different[40000] ^= 1;
    const std::string other = sandbox_.service().add_upload("other.bin", different);
    local::ServiceFaults faults;
    // claim_existing makes the service offer the given upload as the existing copy, here one that
    // differs from the file.
    faults.claim_existing = other;
    sandbox_.service().set_faults(faults);
    result = sandbox_.run({"put", "same.bin"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(
        result.err.starts_with("WARNING: existing server blob did not byte-match the local source file; "
                               "uploading normally.\n"))
        << result.err;
    EXPECT_EQ(sandbox_.service().stored_bytes(slug_of(result.out)), content);

    // The comparison only saves a transfer: a copy that cannot be fetched,
    // or one far larger than the file, means a normal upload.
    const std::string huge = sandbox_.service().add_upload("huge.bin", pseudo_random(3'000'000));
    // For other, the 500 status on its compare path makes the fetch fail with exit 22. For huge,
    // the fetch fails with exit 23 instead. The override stays set in faults on the second pass
    // too. Either way the tool falls back to a normal upload and leaves tmp empty.
    for (const auto& [claimed, status] : {std::pair<std::string, std::string>{other, "exit status: 22"},
                                          {huge, "exit status: 23"}}) {
        faults.claim_existing = claimed;
        faults.status_override["/compare/" + other] = 500;
        sandbox_.service().set_faults(faults);
        result = sandbox_.run({"put", "same.bin"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(result.err.find("could not fetch the service's copy to compare (" + status +
                                  "); uploading normally.\n"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(sandbox_.service().stored_bytes(slug_of(result.out)), content);
        EXPECT_TRUE(fs::is_empty(sandbox_.tmp()));
    }
}

// HASHCHECK=off drops the hash from the reservation and the hash report from standard error.
TEST_F(Put, HashcheckOff) {
    settings("HASHCHECK=off\n");
    sandbox_.write("f.txt", "abc");
    const auto result = sandbox_.run({"put", "f.txt"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(reservations().front().query.count("hash"), 0u);
    EXPECT_EQ(result.err.find("STATUS"), std::string::npos);
}

// A folder named like an HTML file is not refused as a type. It is archived as tar, with no
// archive_level parameter.
TEST_F(Put, FoldersAreArchivedFirst) {
    settings("ARCHIVE_MODE=tar\n");
    sandbox_.write("site.html/index.txt", "hello");
    const auto result = sandbox_.run({"site.html"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto reserve = reservations().front();
    EXPECT_EQ(reserve.query.find("archive_method")->second, "tar");
    EXPECT_EQ(reserve.query.count("archive_level"), 0u);
    // A tar archive begins with its first member's path, which here starts with the folder name.
    EXPECT_EQ(sandbox_.service().stored_bytes(slug_of(result.out)).substr(0, 9), "site.html");
}

// Error paths of the transfer, run one after another in the same sandbox. Each case changes only
// the settings or tools the next one needs.
TEST_F(Put, FailuresOfTheTransfer) {
    sandbox_.write("f.txt", "abc");
    // A protected upload resumed without its password.
    local::ServiceFaults faults;
    // Aborting after one byte leaves a remembered protected upload.
    faults.abort_put_after_bytes = 1;
    sandbox_.service().set_faults(faults);
    ASSERT_EQ(sandbox_.run({"put", "-p", "pw", "f.txt"}).exit_code, 1);
    sandbox_.service().set_faults({});
    // -f resends to the remembered URL, but without -p the service refuses it.
    auto result = sandbox_.run({"put", "-f", "f.txt"});
    EXPECT_TRUE(result.err.ends_with("Error: incorrect password\n")) << result.err;
    // Removing the state makes the later runs fresh uploads.
    fs::remove(sandbox_.home() / ".kevra" / "uploads.json");

    // wget missing from PATH.
    settings("PUT_MODE=wget\n");
    // Only the sandbox bin stays on PATH, and curl is linked back into it, so wget alone is
    // missing.
    sandbox_.restrict_path_to_sandbox_bin();
    sandbox_.link_system_tool("curl");
    result = sandbox_.run({"put", "f.txt"});
    const std::string file = (sandbox_.work() / "f.txt").string();
    EXPECT_NE(result.err.find("Error: start wget upload for " + file + " to " + sandbox_.service().base_url()),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(result.err.ends_with("\n\nCaused by:\n    No such file or directory (os error 2)\n"));

    // wget exits 5 (certificate refused).
    sandbox_.add_tool("wget", "exit 5\n");
    result = sandbox_.run({"put", "f.txt"});
    EXPECT_TRUE(result.err.ends_with("Error: upload failed with status exit status: 5\n\nCaused by:\n    the secure "
                                     "connection to 127.0.0.1 failed\n"))
        << result.err;

    // The HEAD request fails; a response that is not UTF-8.
    settings("PUT_MODE=curl\n");
    fs::remove(sandbox_.bin() / "curl");
    sandbox_.add_tool("curl", "[ \"$2\" = -sSI ] && exit 7\nexec /usr/bin/curl \"$@\"\n");
    result = sandbox_.run({"put", "f.txt"});
    EXPECT_TRUE(result.err.ends_with("Error: head request failed with status exit status: 7\n\nCaused by:\n    cannot "
                                     "reach 127.0.0.1 \u2014 is PUBLIC_BASE_URL right?\n"))
        << result.err;
    sandbox_.add_tool("curl", "[ \"$2\" = --fail-with-body ] && printf '\\377' && exit 0\nexec /usr/bin/curl \"$@\"\n");
    result = sandbox_.run({"put", "f.txt"});
    EXPECT_NE(result.err.find("Error: upload response was not utf-8"), std::string::npos) << result.err;
}

// A state file without the uploads field is an error that names the file. A blank one counts as
// empty and is rewritten.
TEST_F(Put, DamagedAndBlankStateFiles) {
    sandbox_.write("f.txt", "abc");
    sandbox_.write(sandbox_.home() / ".kevra" / "uploads.json", "{\"nope\": 1}");
    auto result = sandbox_.run({"put", "f.txt"});
    EXPECT_EQ(result.err, "Error: parse " + (sandbox_.home() / ".kevra" / "uploads.json").string() +
                              "\n\nCaused by:\n    missing field `uploads`\n");

    sandbox_.write(sandbox_.home() / ".kevra" / "uploads.json", "\n");
    result = sandbox_.run({"put", "f.txt"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(state(), kEmptyState);
    struct stat st {};
    ASSERT_EQ(::stat((sandbox_.home() / ".kevra" / "uploads.json").c_str(), &st), 0);
    // The rewritten state can be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kevra
