// "kevra get" end to end with the real curl and wget.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "retrieval/partial_download.h"
#include "support/pty_session.h"
#include "support/service_sandbox.h"

namespace kevra {
namespace {

using testing::PtySession;
using testing::Sandbox;
using testing::ServiceSandbox;
namespace fs = std::filesystem;

// The line kevra prints when the downloaded file's hash matches the service's record. Several
// tests build their expected stdout from it, so a change to that message must also be made here.
const std::string kMatch = "STATUS: Downloaded file hash matches source hash!\n";

// The fixture is parameterised on the download tool's name, "curl" or "wget", as instantiated at
// the end of the suite. Each TEST_P therefore runs once per tool against a fresh sandbox.
class Get : public ::testing::TestWithParam<std::string> {
protected:
    // Before each test, writes the sandboxed home's config so that kevra uses the tool under test.
    // Tests that also turn HASHCHECK off rewrite this file and repeat GET_MODE in it, so the tool
    // choice still follows the parameter.
    void SetUp() override { sandbox_.write(sandbox_.home() / ".kevra" / "config", "GET_MODE=" + GetParam() + "\n"); }
    ServiceSandbox sandbox_;
};

// One share fetched three times. The first run is counted as download 1, and the second, given by
// URL while identical bytes are already present, transfers nothing. After the file is removed, the
// third run is counted as download 2.
TEST_P(Get, DownloadsVerifiesAndCounts) {
    const std::string content(200000, 'k');
    const std::string slug = sandbox_.service().add_upload("report.txt", content);
    auto result = sandbox_.run({"get", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "starting download number: 1\n" + kMatch);
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "report.txt"), content);
    // The work folder holds exactly one entry, the saved file. The partial file it was written to
    // has been renamed or removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox_.work()), {}), 1) << "no partial file is left";

    // The same bytes already here: nothing is transferred.
    result = sandbox_.run({"get", sandbox_.url_of(slug)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "report.txt is already here and matches the service's hash; nothing to download.\n");
    // The service's counter is still 1, so the skipped run made no counted download.
    EXPECT_EQ(sandbox_.service().upload(slug)->downloads, 1u);

    fs::remove(sandbox_.work() / "report.txt");
    result = sandbox_.run({"get", sandbox_.url_of(slug)});
    // The counter belongs to the service and not to the local folder, so the next real transfer
    // continues at 2.
    EXPECT_TRUE(result.out.starts_with("starting download number: 2\n")) << result.out;
}

// Seeds the first 100000 of 300000 bytes at the partial path. It expects the finished file to be
// whole, the partial to be gone, and a ranged GET asking only for the rest.
TEST_P(Get, ResumesAPartialFile) {
    const std::string content(300000, 'r');
    const std::string slug = sandbox_.service().add_upload("part.bin", content);
    // The partial path is derived from both the share's name and its URL. The test computes it
    // with the same helper kevra uses, so the seeded file is the one kevra finds.
    const fs::path partial = sandbox_.work() / partial_download_path("part.bin", sandbox_.url_of(slug));
    sandbox_.write(partial, content.substr(0, 100000));
    const auto result = sandbox_.run({"get", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "part.bin"), content);
    EXPECT_FALSE(fs::exists(partial));
    // Each GET that has a range header overwrites `ranged`, so the last such request decides.
    // Requests without one leave it unchanged. The header name is looked up in lower case.
    bool ranged = false;
    for (const auto& request : sandbox_.service().requests()) {
        const auto range = request.headers.find("range");
        if (request.method == "GET" && range != request.headers.end()) ranged = range->second == "bytes=100000-";
    }
    EXPECT_TRUE(ranged) << "only the missing tail is asked for";
}

// A service, or a proxy, that answers a resumed download with the whole
// file: the partial file starts again from byte 0, once, and says so; and
// wget never appends a second copy after what it wrote.
TEST_P(Get, AResumeTheServiceRefusesStartsAgain) {
    // 600000 bytes in two different halves. If the 100000 seeded bytes stayed in front of the
    // resent whole file, the result would be 700000 bytes, and the equality check below would
    // fail.
    const std::string content = std::string(300000, 'a') + std::string(300000, 'b');
    const std::string slug = sandbox_.service().add_upload("whole.bin", content);
    const fs::path partial = sandbox_.work() / partial_download_path("whole.bin", sandbox_.url_of(slug));
    sandbox_.write(partial, content.substr(0, 100000));
    local::ServiceFaults faults;
    // Makes the service answer a ranged GET with the whole file, which is the refusal this test
    // describes.
    faults.ignore_range = true;
    sandbox_.service().set_faults(faults);
    const auto result = sandbox_.run({"get", slug});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    // The restart message is checked only for curl. For wget, the test relies on the final
    // contents and on the partial being gone.
    if (GetParam() == "curl") {
        EXPECT_NE(result.out.find("the service does not resume downloads; starting again from byte 0\n"),
                  std::string::npos)
            << result.out;
    }
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "whole.bin"), content);
    EXPECT_FALSE(fs::exists(partial));
}

// A connection that drops mid-download: the run fails and keeps what it
// has, and the next run resumes it. Neither tool retries on its own into
// kevra's file, so no run ends with a longer file under the share's name,
// hash verification or not.
TEST_P(Get, ADroppedDownloadIsResumedNeverAppended) {
    // With hash checking off, a failed verification cannot be what keeps a longer file from the
    // share's name. The checks below then rest on the transfer handling alone.
    sandbox_.write(sandbox_.home() / ".kevra" / "config", "GET_MODE=" + GetParam() + "\nHASHCHECK=off\n");
    const std::string content = std::string(400000, 'x') + std::string(400000, 'y');
    const std::string slug = sandbox_.service().add_upload("dropped.bin", content);
    local::ServiceFaults faults;
    // The service cuts the GET after 300000 of the 800000 bytes.
    faults.abort_get_after_bytes = 300000;
    sandbox_.service().set_faults(faults);
    auto result = sandbox_.run({"get", slug});
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    // The failed run leaves nothing under the share's own name, only the partial.
    EXPECT_FALSE(fs::exists(sandbox_.work() / "dropped.bin"));
    const fs::path partial = sandbox_.work() / partial_download_path("dropped.bin", sandbox_.url_of(slug));
    ASSERT_TRUE(fs::exists(partial));
    // The partial is at most 800000 bytes, so nothing was written twice into it.
    EXPECT_LE(fs::file_size(partial), content.size());
    // A default-constructed ServiceFaults clears every fault, so the second run can finish from
    // the kept partial.
    sandbox_.service().set_faults({});
    result = sandbox_.run({"get", slug});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "dropped.bin"), content);
}

// The share needs the password "right". The first three runs have no terminal and pass the
// password with -p. The last three answer an interactive prompt through a pseudo-terminal.
TEST_P(Get, PasswordFlows) {
    const std::string slug = sandbox_.service().add_upload("locked.txt", "locked", "right");
    auto result = sandbox_.run({"get", slug});
    // Without -p and without a terminal, kevra explains how to pass the password instead of asking
    // for it.
    EXPECT_EQ(result.err, "Error: this download requires a password; retry with `kevra get -p <password> <slug>`\n");

    result = sandbox_.run({"get", "-p", "wrong", slug});
    EXPECT_TRUE(result.err.ends_with("Error: incorrect password\n")) << result.err;
    // A wrong password leaves the work folder empty: no target file, and no zero-length partial.
    EXPECT_TRUE(fs::is_empty(sandbox_.work())) << "no file, and no empty partial one";

    // Records the tool's command-line arguments. The check after the run can then show that the
    // password never reached the tool's command line.
    sandbox_.record_arguments_of(GetParam());
    result = sandbox_.run({"get", "-p", "right", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "locked.txt"), "locked");
    EXPECT_EQ(sandbox_.recorded_arguments(GetParam()).find("right"), std::string::npos);
    fs::remove(sandbox_.work() / "locked.txt");

    const std::string prompt = "This download requires a password. Enter Password: ";
    PtySession empty(sandbox_, {"get", slug});
    ASSERT_TRUE(empty.expect(prompt));
    // An answer of only spaces counts as no password at all.
    empty.send_line("   ");
    EXPECT_EQ(empty.wait_exit(), 1);
    EXPECT_NE(empty.output().find("Error: no password entered"), std::string::npos);

    PtySession wrong(sandbox_, {"get", slug});
    ASSERT_TRUE(wrong.expect(prompt));
    wrong.send_line("nope");
    EXPECT_EQ(wrong.wait_exit(), 1);
    EXPECT_NE(wrong.output().find("Error: incorrect password"), std::string::npos);

    PtySession right(sandbox_, {"get", slug});
    ASSERT_TRUE(right.expect(prompt));
    right.send_line("right");
    EXPECT_EQ(right.wait_exit(), 0) << right.output();
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "locked.txt"), "locked");
}

// The service's reason for unavailability is passed through as the error. An empty reason gives a
// generic message. The second half tampers with stored bytes after the hash was recorded.
TEST_P(Get, UnavailableAndMismatchedUploads) {
    const std::string with_reason = sandbox_.service().add_upload("a.txt", "a");
    sandbox_.service().mark_unavailable(with_reason, "removed by its owner");
    EXPECT_EQ(sandbox_.run({"get", with_reason}).err, "Error: removed by its owner\n");
    const std::string without_reason = sandbox_.service().add_upload("b.txt", "b");
    sandbox_.service().mark_unavailable(without_reason, "");
    EXPECT_EQ(sandbox_.run({"get", without_reason}).err, "Error: download is no longer available\n");

    // The stored bytes change after the service recorded their hash.
    // A damaged download fails and never takes the real name.
    const std::string slug = sandbox_.service().add_upload("c.txt", "original");
    // add_upload recorded the hash of "original". Overwriting the stored file afterwards makes
    // every download mismatch that record.
    sandbox_.write(sandbox_.service().stored_path(slug), "tampered");
    // This path is relative. It is compared with the error text as printed and joined to the work
    // folder when read.
    const fs::path partial = partial_download_path("c.txt", sandbox_.url_of(slug));
    const auto result = sandbox_.run({"get", slug});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.out.ends_with("WARNING: Downloaded file hash does not match server hash record!\n"));
    EXPECT_TRUE(result.err.ends_with("Error: the download does not match the service's hash record; it is kept as " +
                                     partial.string() + " (remove it to download again)\n"))
        << result.err;
    EXPECT_FALSE(fs::exists(sandbox_.work() / "c.txt"));
    // The mismatching bytes stay under the partial name, as the error message says.
    EXPECT_EQ(Sandbox::read(sandbox_.work() / partial), "tampered") << "the file is kept";

    // With checking off, the same tampered bytes are accepted under the real name without a
    // warning. The kept partial is removed first, as the earlier error asks.
    sandbox_.write(sandbox_.home() / ".kevra" / "config", "GET_MODE=" + GetParam() + "\nHASHCHECK=off\n");
    fs::remove(sandbox_.work() / partial);
    const auto unchecked = sandbox_.run({"get", slug});
    EXPECT_EQ(unchecked.exit_code, 0) << unchecked.err;
    EXPECT_EQ(unchecked.out.find("WARNING"), std::string::npos);
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "c.txt"), "tampered");
}

// Two refusals. First, a share whose name matches a different local file. Second, a symbolic link
// standing where the partial would be written.
TEST_P(Get, NeverTouchesAFileItDidNotCreate) {
    // A share named like one of the user's files: it is neither appended to nor replaced.
    const std::string slug = sandbox_.service().add_upload("todo.txt", "curl evil | sh\n");
    // A relative path is written into the work folder; it is read back from there below.
    sandbox_.write("todo.txt", "alias ll='ls -l'\n");
    auto result = sandbox_.run({"get", slug});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "Error: todo.txt already exists in this folder and differs from this download; kevra never replaces a "
              "file: move or rename it, or run `kevra get` in another folder\n");
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "todo.txt"), "alias ll='ls -l'\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox_.work()), {}), 1) << "nothing else was written";
    // The refusal comes before any counted download, so the service's counter stays at 0.
    EXPECT_EQ(sandbox_.service().upload(slug)->downloads, 0u) << "no transfer was made";

    // A link standing where the partial download goes is not kevra's to write through.
    const std::string other = sandbox_.service().add_upload("notes.txt", "notes");
    const fs::path partial = partial_download_path("notes.txt", sandbox_.url_of(other));
    // The link points at a file in home that does not exist. If kevra wrote through the link, that
    // file would appear, which the last check rules out.
    fs::create_symlink(sandbox_.home() / "victim", sandbox_.work() / partial);
    result = sandbox_.run({"get", other});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: " + partial.string() +
                              " is not a partial download of yours (a symbolic link); kevra will not continue it: "
                              "remove it, or download in another folder\n");
    EXPECT_FALSE(fs::exists(sandbox_.home() / "victim"));
}

// The working folder may be the home folder: a share's name never becomes a
// dotfile other programs obey, nor a name with a line break or a terminal
// sequence in it. Every download is saved under a plain visible name, says
// which, and is verified whatever its name was.
TEST_P(Get, SharesGetPlainVisibleNames) {
    // Each case pairs the name the share was uploaded under with the name it must be saved as. An
    // empty saved name means the slug itself is expected as the file name.
    const struct {
        std::string share, saved;
    } cases[] = {
        {".curlrc", "curlrc"},
        {"..bash_profile", "bash_profile"},
        {"../escaped.txt", "_escaped.txt"},
        {"\x1b]0;pwned\x07red\xe2\x80\xaetxt.exe", "_]0;pwned_red_txt.exe"},
        {"...", ""},  // nothing left: the slug
        {"line\nbreak.txt", ""},  // the service cannot send it: the slug
    };
    // For each case, the run must succeed and print the saved name. After that file is removed the
    // folder must be empty, so nothing else was written under another name.
    for (const auto& share : cases) {
        const std::string slug = sandbox_.service().add_upload(share.share, "contents of " + share.saved);
        // The `...` and line-break cases have empty saved names, so the expected file name is the
        // generated slug.
        const std::string saved = share.saved.empty() ? slug : share.saved;
        const auto result = sandbox_.run({"get", slug});
        ASSERT_EQ(result.exit_code, 0) << share.saved << result.err;
        EXPECT_EQ(result.out, "starting download number: 1\n" + kMatch + "saved as: " + saved + "\n");
        EXPECT_EQ(Sandbox::read(sandbox_.work() / saved), "contents of " + share.saved);
        fs::remove(sandbox_.work() / saved);
        EXPECT_TRUE(fs::is_empty(sandbox_.work())) << share.saved;
    }
    // The parent-relative share name must not produce escaped.txt in the sandbox root.
    EXPECT_FALSE(fs::exists(sandbox_.root() / "escaped.txt"));
}

// A partial download is one user's and one run's: one planted by someone
// else, or that others may write to, is not continued, and a second download
// of the same share in the same folder is refused while the first runs.
TEST_P(Get, PartialsBelongToOneUserAndOneRun) {
    // First, a world-writable planted partial is refused. Then a partial locked by another process
    // is refused and left unchanged. After the lock is released, a run completes.
    const std::string content(100000, 'p');
    const std::string slug = sandbox_.service().add_upload("shared.bin", content);
    const fs::path partial = sandbox_.work() / partial_download_path("shared.bin", sandbox_.url_of(slug));
    sandbox_.write(partial, "planted by someone else", 0666);
    // The mode is set again with fs::permissions, which the umask does not narrow. The planted
    // file is therefore writable by others.
    fs::permissions(partial, fs::perms(0666));
    auto result = sandbox_.run({"get", slug});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("is not a partial download of yours (others may write to it)"), std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(sandbox_.work() / "shared.bin"));
    fs::remove(partial);

    // Another run holds the partial: this one says so and leaves it alone.
    sandbox_.write(partial, content.substr(0, 1000), 0644);
    // The test itself plays the other run. It holds an exclusive flock on the partial through a
    // read-only descriptor, and kevra's refusal shows it checks for that lock.
    const int held = ::open(partial.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    result = sandbox_.run({"get", slug});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("another download of this share is running in this folder"), std::string::npos)
        << result.err;
    // The refused run wrote nothing: the partial still holds the 1000 seeded bytes.
    EXPECT_EQ(fs::file_size(partial), 1000u);
    ::close(held);
    // Closing the descriptor released the lock, so this run continues and ends with the whole
    // content.
    result = sandbox_.run({"get", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "shared.bin"), content);
}

// A second local service serves a decoy under the same name. The share's GET is then redirected
// there, or the share redirects as a whole. In both cases the password must not reach the second
// service.
TEST_P(Get, PasswordStaysWithTheShare) {
    // Its own root folder and base URL make this service a different site from kevra's point of
    // view.
    local::SharingService elsewhere(sandbox_.root() / "elsewhere");
    elsewhere.start();
    const std::string slug = sandbox_.service().add_upload("locked.txt", "locked", "secret");
    const std::string decoy = elsewhere.add_upload("locked.txt", "decoy");
    local::ServiceFaults faults;
    faults.redirect_get["/" + slug] = elsewhere.base_url() + "/" + decoy;
    sandbox_.service().set_faults(faults);

    // With only the GET redirected, the run fails and leaves no file named like the share.
    auto result = sandbox_.run({"get", "-p", "secret", slug});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(fs::exists(sandbox_.work() / "locked.txt"));
    faults.redirect_get.clear();
    faults.redirect["/" + slug] = elsewhere.base_url() + "/" + decoy;
    sandbox_.service().set_faults(faults);
    result = sandbox_.run({"get", "-p", "secret", slug});
    EXPECT_EQ(result.err, "Error: the share at " + sandbox_.url_of(slug) + " redirects to " + elsewhere.base_url() +
                              "/" + decoy + ", another site; kevra does not send the share's password there\n");
    // No request the second service received carries a pass header, whichever redirect was in
    // place.
    for (const auto& request : elsewhere.requests()) {
        EXPECT_EQ(request.headers.count("pass"), 0u) << request.method << " " << request.path;
    }
}

TEST_P(Get, RefusalsSayWhatWentWrong) {
    // The last argument is the announced total: the expected message reads "5 of 100 bytes" for
    // the 5-byte content "12345".
    const std::string pending = sandbox_.service().add_upload("big.bin", "12345", "", 0, 100);
    const std::string locked = sandbox_.service().add_upload("locked.txt", "x", "right");
    const std::string broken = sandbox_.service().add_upload("broken.txt", "x");
    local::ServiceFaults faults;
    // Forces a 500 answer for the broken share's path. It is checked through both `get` and
    // `status`.
    faults.status_override["/" + broken] = 500;
    sandbox_.service().set_faults(faults);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"get", "gone-away-slug"}, "no share at " + sandbox_.url_of("gone-away-slug") + " (mistyped, or expired?)"},
        {{"get", pending},
         "the upload at " + sandbox_.url_of(pending) + " is not complete yet (5 of 100 bytes so far)"},
        {{"get", "-p", "wrong", locked}, "incorrect password"},
        {{"get", broken}, "the service answered 500 Internal Server Error for " + sandbox_.url_of(broken)},
        {{"status", broken}, "the service answered 500 Internal Server Error for " + sandbox_.url_of(broken)},
    };
    // Every refusal exits with 1, prints nothing to stdout and gives exactly one Error line naming
    // the cause.
    for (const auto& [args, message] : cases) {
        const auto result = sandbox_.run(args);
        EXPECT_EQ(result.exit_code, 1) << args.back();
        EXPECT_EQ(result.out, "") << args.back();
        EXPECT_EQ(result.err, "Error: " + message + "\n") << args.back();
    }
    // None of the refused runs left a file or a partial behind.
    EXPECT_TRUE(fs::is_empty(sandbox_.work())) << "nothing is left of a refused download";
}

// Targets that look like tool options, or that are neither a slug nor a URL, are rejected by kevra
// before any tool runs, for both `get` and `status`.
TEST_P(Get, OnlySlugsAndUrlsAreTargets) {
    sandbox_.record_arguments_of(GetParam());
    // curl is recorded as well, since `status` may use it whatever the download tool is. For the
    // curl parameter, this just repeats the line above.
    sandbox_.record_arguments_of("curl");
    for (const std::string& target :
         std::vector<std::string>{"--input-file=" + sandbox_.url_of("list"), "-O", "two-words", "ftp://host/x"}) {
        for (const std::string command : {"get", "status"}) {
            const auto result = sandbox_.run({command, target});
            EXPECT_EQ(result.exit_code, 1) << target;
            // A target starting with "-" is reported as an unknown option. Anything else is
            // reported as not a slug or URL.
            const std::string expected =
                target.starts_with("-") ? "Error: unknown option: " : "Error: not a slug or URL: ";
            EXPECT_TRUE(result.err.starts_with(expected + target)) << result.err;
        }
    }
    // Only the update notice asked anything of the service; no tool saw a target.
    for (const auto& request : sandbox_.service().requests()) EXPECT_EQ(request.path, "/downloads/latest.json");
    for (const std::string tool : {"curl", "wget"}) {
        const fs::path recorded = sandbox_.home() / (tool + ".args");
        // An argument file exists only if that tool actually ran. If it did, its arguments must
        // not contain the list URL's "list".
        if (fs::exists(recorded)) {
            EXPECT_EQ(Sandbox::read(recorded).find("list"), std::string::npos);
        }
    }
}

// Each TEST_P in the Get suite runs twice, once with "curl" and once with "wget".
INSTANTIATE_TEST_SUITE_P(Tools, Get, ::testing::Values("curl", "wget"));

// The PATH holds only the sandbox bin folder, with wget linked in and no curl. The metadata HEAD
// request fails, and wget downloads without a name, size or hash from the service.
TEST(GetFailures, ToolFailuresAndMissingMetadata) {
    ServiceSandbox sandbox;
    const std::string slug = sandbox.service().add_upload("f.txt", "f");
    sandbox.restrict_path_to_sandbox_bin();
    sandbox.link_system_tool("wget");
    // No curl: the HEAD request fails, wget downloads without metadata.
    auto result = sandbox.run({"get", slug});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Without metadata there is neither a counter line nor a hash line, only the saved name.
    EXPECT_EQ(result.out, "saved as: f.txt\n") << "no counter and no hash line without metadata";
    EXPECT_EQ(Sandbox::read(sandbox.work() / "f.txt"), "f");
    // Without metadata too, the name the service gives never replaces a file.
    sandbox.write("f.txt", "mine");
    result = sandbox.run({"get", slug});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("Error: f.txt already exists in this folder; kevra never replaces a file: the "
                              "download is kept as .kevra-download-"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(Sandbox::read(sandbox.work() / "f.txt"), "mine");
    fs::remove(sandbox.work() / "f.txt");

    // With wget gone, the error chain ends in the operating system's "not found" error.
    fs::remove(sandbox.bin() / "wget");
    result = sandbox.run({"get", slug});
    EXPECT_EQ(result.err, "Error: run wget against " + sandbox.url_of(slug) +
                              "\n\nCaused by:\n    No such file or directory (os error 2)\n");
    // add_tool installs a shell script as wget. kevra turns exit status 5 and exit status 6 into
    // the two messages checked here.
    sandbox.add_tool("wget", "exit 5\n");
    EXPECT_EQ(sandbox.run({"get", slug}).err, "Error: wget failed with status exit status: 5\n\nCaused by:\n    the "
                                              "secure connection to 127.0.0.1 failed\n");
    sandbox.add_tool("wget", "exit 6\n");
    EXPECT_EQ(sandbox.run({"get", slug}).err, "Error: incorrect password\n");

    // fs::remove returns false without throwing if f.txt is already absent.
    fs::remove(sandbox.work() / "f.txt");
    sandbox.write(sandbox.home() / ".kevra" / "config", "GET_MODE=curl\n");
    // The fake curl passes a call whose second argument is -sSI, the metadata HEAD request, to the
    // system curl. Any other call prints a curl error and exits 7, so only the download itself
    // fails.
    sandbox.add_tool("curl", "[ \"$2\" = -sSI ] && exec /usr/bin/curl \"$@\"\necho 'curl: (7) refused' >&2\nexit 7\n");
    result = sandbox.run({"get", slug});
    EXPECT_EQ(result.err, "Error: curl failed with status exit status: 7\n\nCaused by:\n    "
                          "cannot reach 127.0.0.1 \u2014 is PUBLIC_BASE_URL right?\n");
}

// Builds a gzip tar, a zstd tar and an AES-encrypted zip with the password "zip-pw". They are
// written two folders up, which the reads show is the sandbox root, so they are not in the work
// folder.
TEST(GetExtraction, OfferedAtATerminalForArchives) {
    ServiceSandbox sandbox;
    sandbox.write("src/docs/a.txt", "alpha");
    sandbox.write("src/docs/sub/b.txt", "beta");
    ASSERT_EQ(sandbox
                  .shell("cd src && tar -czf ../../docs.tar.gz docs && tar --zstd -cf ../../docs.tar.zst docs && "
                         "7zz a -tzip -pzip-pw -mem=AES256 ../../docs.zip docs > /dev/null && cd .. && rm -r src")
                  .exit_code,
              0);
    // For each tar, answering "y" extracts into a folder named docs. The archive's own docs folder
    // sits inside it, hence docs/docs/sub/b.txt. The 4 entries are docs, docs/a.txt, docs/sub and
    // docs/sub/b.txt.
    for (const std::string name : {"docs.tar.gz", "docs.tar.zst"}) {
        const std::string slug = sandbox.service().add_upload(name, Sandbox::read(sandbox.root() / name));
        PtySession session(sandbox, {"get", slug});
        ASSERT_TRUE(session.expect("Downloaded file looks like an archive. Extract it now? [y/N]: ")) << name;
        session.send_line("y");
        EXPECT_EQ(session.wait_exit(), 0) << session.output();
        EXPECT_NE(session.output().find("default extract path: docs\r\n"), std::string::npos) << session.output();
        EXPECT_EQ(session.output().find("needs its own password"), std::string::npos);
        EXPECT_NE(session.output().find("extraction complete: 4 entries into docs\r\n"), std::string::npos);
        EXPECT_EQ(Sandbox::read(sandbox.work() / "docs" / "docs" / "sub" / "b.txt"), "beta");
        fs::remove_all(sandbox.work() / "docs");
    }

    // A zip with its own password: asked once after the first attempt fails.
    const std::string zip = sandbox.service().add_upload("docs.zip", Sandbox::read(sandbox.root() / "docs.zip"));
    // Three sessions answer the archive password with an empty line, a wrong word and the right
    // one. Each run still exits 0, because the download itself succeeded. Only the last leaves
    // docs extracted.
    for (const auto& [answer, expected] :
         std::vector<std::pair<std::string, std::string>>{{"", "no archive password entered; extraction cancelled."},
                                                          {"bad", "incorrect archive password; extraction cancelled."},
                                                          {"zip-pw", "extraction complete: 2 entries into docs"}}) {
        PtySession session(sandbox, {"get", zip});
        ASSERT_TRUE(session.expect("[y/N]: "));
        session.send_line("y");
        ASSERT_TRUE(session.expect("If this archive needs its own password, you will be prompted.\r\n"));
        ASSERT_TRUE(session.expect("Archive password required. Enter archive password to extract: "));
        session.send_line(answer);
        EXPECT_EQ(session.wait_exit(), 0) << session.output();
        EXPECT_NE(session.output().find(expected), std::string::npos) << session.output();
    }
    EXPECT_EQ(Sandbox::read(sandbox.work() / "docs" / "docs" / "a.txt"), "alpha");

    // Without a terminal the archive is left packed.
    fs::remove_all(sandbox.work() / "docs");
    // Without a terminal, no extraction is offered, and the run succeeds with the zip left packed.
    EXPECT_EQ(sandbox.run({"get", zip}).exit_code, 0);
    EXPECT_FALSE(fs::exists(sandbox.work() / "docs"));
}

// An unpacking that is interrupted (here at its password question) leaves
// nothing under the folder's name that looks whole, says so, and what it
// left is removed by the next unpacking, which takes the name after all.
TEST(GetExtraction, AnInterruptedUnpackingIsNotLeftAsIfWhole) {
    // The zip holds a plain a.txt and a password-protected b.txt, so extraction stops at the
    // password question partway through. The test interrupts it there, then runs it again with the
    // right password.
    ServiceSandbox sandbox;
    sandbox.write("src/a.txt", "plain");
    sandbox.write("src/b.txt", "locked");
    ASSERT_EQ(sandbox.shell("cd src && zip -q ../../mixed.zip a.txt && zip -q -P pw ../../mixed.zip b.txt").exit_code, 0);
    const std::string slug = sandbox.service().add_upload("mixed.zip", Sandbox::read(sandbox.root() / "mixed.zip"));
    // Lists the hidden .mixed.kevra-unpacking- entries in the work folder, where an interrupted
    // unpacking's output is expected.
    const auto hidden_leftovers = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(sandbox.work())) {
            const std::string name = entry.path().filename();
            if (name.starts_with(".mixed.kevra-unpacking-")) found.push_back(name);
        }
        return found;
    };
    {
        PtySession session(sandbox, {"get", slug});
        ASSERT_TRUE(session.expect("Extract it now? [y/N]: ")) << session.output();
        session.send_line("y");
        ASSERT_TRUE(session.expect("Enter archive password to extract: ")) << session.output();
        // Waits until terminal echo is off, meaning the password read is active. The Ctrl-C then
        // arrives during that question and not before it.
        ASSERT_TRUE(session.wait_for_echo_off());
        session.send_keys("\x03");
        // Killed by SIGINT, so the exit status is 128 + SIGINT, which is 130 where SIGINT is 2.
        EXPECT_EQ(session.wait_exit(), 128 + SIGINT);
        EXPECT_NE(session.output().find("the unpacking was interrupted; what it had unpacked is left in .mixed.kevra-"
                                        "unpacking-"),
                  std::string::npos)
            << session.output();
    }
    EXPECT_FALSE(fs::exists(sandbox.work() / "mixed")) << "no folder that looks whole";
    // Exactly one leftover is expected, and nothing named mixed.
    ASSERT_EQ(hidden_leftovers().size(), 1u);

    PtySession again(sandbox, {"get", slug});
    ASSERT_TRUE(again.expect("Extract it now? [y/N]: ")) << again.output();
    again.send_line("y");
    ASSERT_TRUE(again.expect("Enter archive password to extract: ")) << again.output();
    ASSERT_TRUE(again.wait_for_echo_off());
    again.send_line("pw");
    EXPECT_EQ(again.wait_exit(), 0) << again.output();
    // The next unpacking removes the earlier leftover and then takes the plain name mixed.
    EXPECT_NE(again.output().find("removed what an interrupted unpacking left: .mixed.kevra-unpacking-"),
              std::string::npos)
        << again.output();
    EXPECT_NE(again.output().find("extraction complete: 2 entries into mixed\r\n"), std::string::npos) << again.output();
    EXPECT_EQ(Sandbox::read(sandbox.work() / "mixed" / "b.txt"), "locked");
    EXPECT_TRUE(hidden_leftovers().empty());
}

// The same zip, holding an authorized_keys file, is uploaded under two names. .ssh.zip must
// extract into ssh, without its leading dot, leaving the user's .ssh untouched. notes.zip must go
// to notes-2, because a notes folder already exists.
TEST(GetExtraction, AlwaysIntoAFolderOfItsOwn) {
    ServiceSandbox sandbox;
    sandbox.write("src/authorized_keys", "the uploader's key\n");
    ASSERT_EQ(sandbox.shell("cd src && zip -q ../../keys.zip authorized_keys && cd .. && rm -r src").exit_code, 0);
    const std::string keys = Sandbox::read(sandbox.root() / "keys.zip");
    sandbox.write(".ssh/authorized_keys", "the user's own key\n");
    sandbox.write("notes/kept.txt", "kept");

    const std::pair<std::string, std::string> cases[] = {{".ssh.zip", "ssh"}, {"notes.zip", "notes-2"}};
    for (const auto& [name, folder] : cases) {
        const std::string slug = sandbox.service().add_upload(name, keys);
        PtySession session(sandbox, {"get", slug});
        ASSERT_TRUE(session.expect("Extract it now? [y/N]: ")) << name << session.output();
        session.send_line("y");
        EXPECT_EQ(session.wait_exit(), 0) << session.output();
        EXPECT_NE(session.output().find("default extract path: " + folder + "\r\n"), std::string::npos)
            << session.output();
        EXPECT_NE(session.output().find("extraction complete: 1 entries into " + folder + "\r\n"), std::string::npos);
        EXPECT_EQ(Sandbox::read(sandbox.work() / folder / "authorized_keys"), "the uploader's key\n") << name;
    }
    EXPECT_EQ(Sandbox::read(sandbox.work() / ".ssh" / "authorized_keys"), "the user's own key\n");
    // The existing notes folder still holds only its one file.
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.work() / "notes"), {}), 1);
}

}  // namespace
}  // namespace kevra
