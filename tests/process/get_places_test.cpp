// "kevra get" into a name or folder of the user's choosing, into standard
// output, and of several shares in one command.
#include <gtest/gtest.h>

#include "support/pty_session.h"
#include "support/service_sandbox.h"

namespace kevra {
namespace {

using testing::PtySession;
using testing::Sandbox;
using testing::ServiceSandbox;
namespace fs = std::filesystem;

// The final line of a verified download; it goes to standard output for files and to standard
// error when the bytes themselves go to standard output.
const std::string kMatch = "STATUS: Downloaded file hash matches source hash!\n";

// Counts a folder's entries, so the tests can show that no partial or temporary file is left
// behind.
std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

class GetPlaces : public ::testing::TestWithParam<std::string> {
protected:
    // Each test runs with GET_MODE set to the parameter, curl or wget, written to the config
    // before the test body starts.
    void SetUp() override { sandbox_.write(sandbox_.home() / ".kevra" / "config", "GET_MODE=" + GetParam() + "\n"); }
    ServiceSandbox sandbox_;
};

TEST_P(GetPlaces, UnderAChosenNameAndInAChosenFolder) {
    const std::string content(200000, 'n');
    const std::string slug = sandbox_.service().add_upload("report.txt", content);
    auto result = sandbox_.run({"get", "-o", "mine.bin", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "starting download number: 1\n" + kMatch + "saved as: mine.bin\n");
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "mine.bin"), content);
    EXPECT_EQ(entries_in(sandbox_.work()), 1u) << "no partial file is left";

    // The long spelling of -o; because the file matches the service's hash nothing is fetched, as
    // the final count of 3 shows (this get, -C in/deeper and --directory in).
    result = sandbox_.run({"get", "--output=mine.bin", slug});
    EXPECT_EQ(result.out, "mine.bin is already here and matches the service's hash; nothing to download.\n");
    sandbox_.write("other.txt", "the user's own");
    // A different existing file is never overwritten, and its content stays as it was.
    result = sandbox_.run({"get", "-o", "other.txt", slug});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("other.txt already exists in this folder and differs"), std::string::npos) << result.err;
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "other.txt"), "the user's own");

    // A folder, made when missing, and a name within it.
    result = sandbox_.run({"get", "-C", "in/deeper", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.ends_with(kMatch + "saved as: in/deeper/report.txt\n")) << result.out;
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "in" / "deeper" / "report.txt"), content);
    EXPECT_EQ(entries_in(sandbox_.work() / "in" / "deeper"), 1u);
    result = sandbox_.run({"get", "--directory", "in", "-o", "named.txt", sandbox_.url_of(slug)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "in" / "named.txt"), content);

    // An existing file given as the folder is refused without downloading.
    result = sandbox_.run({"get", "-C", "other.txt", slug});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: other.txt is not a folder\n");
    EXPECT_EQ(sandbox_.service().upload(slug)->downloads, 3u);
}

TEST_P(GetPlaces, ToStandardOutputVerified) {
    std::string content;
    // The numbers 0 to 39999, one per line, make any lost or reordered bytes show.
    for (int i = 0; i < 40000; ++i) content += std::to_string(i) + '\n';
    const std::string slug = sandbox_.service().add_upload("numbers.txt", content);
    // "-o -" sends only the bytes to standard output, so the progress and hash lines move to
    // standard error.
    auto result = sandbox_.run({"get", "-o", "-", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, content) << "standard output holds the bytes and nothing else";
    EXPECT_TRUE(result.err.starts_with("starting download number: 1\n")) << result.err;
    EXPECT_TRUE(result.err.ends_with(kMatch)) << result.err;
    EXPECT_EQ(entries_in(sandbox_.work()), 0u);

    // A reader that stops early ends the download rather than leaving it
    // waiting on a full pipe.
    const auto head = sandbox_.shell("'" + testing::kevra_binary().string() + "' get -o - " + slug +
                                     " | head -c 6; echo \" done\"");
    EXPECT_EQ(head.out, "0\n1\n2\n done\n");

    // Bytes that are not what the service recorded: the pipeline learns it.
    std::string tampered = content;
    // Bytes already written to standard output cannot be taken back, so the altered content
    // arrives whole and the mismatch is shown by exit 1 and the error lines.
    tampered[100000] = 'x';
    sandbox_.write(sandbox_.service().stored_path(slug), tampered);
    result = sandbox_.run({"get", "-o", "-", slug});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, tampered);
    EXPECT_TRUE(result.err.ends_with(
        "WARNING: Downloaded file hash does not match server hash record!\n"
        "Error: the bytes written to standard output do not match the service's hash record\n"))
        << result.err;
    EXPECT_EQ(entries_in(sandbox_.work()), 0u);
}

TEST_P(GetPlaces, SeveralSharesOneAfterTheOther) {
    const std::string alpha = sandbox_.service().add_upload("a.txt", "alpha");
    const std::string beta = sandbox_.service().add_upload("b.txt", "beta");
    // The middle target has no share; each target is labelled "share N of 3", the failure is
    // reported when it happens, the later share still downloads, and the summary and exit 1 come
    // at the end.
    auto result = sandbox_.run({"get", "-C", "all", alpha, "no-such-share", beta});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "all" / "a.txt"), "alpha");
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "all" / "b.txt"), "beta") << "a failure does not stop the rest";
    EXPECT_TRUE(result.out.starts_with("share 1 of 3: " + alpha + "\n")) << result.out;
    EXPECT_NE(result.out.find("share 2 of 3: no-such-share\nshare 3 of 3: " + beta + "\n"), std::string::npos)
        << result.out;
    EXPECT_TRUE(result.out.ends_with("downloaded 2 of 3 shares; failed: no-such-share\n")) << result.out;
    EXPECT_NE(result.err.find("Error: no share at " + sandbox_.url_of("no-such-share")), std::string::npos)
        << "the failure is reported when it happens: " << result.err;
    EXPECT_TRUE(result.err.ends_with("Error: 1 of 3 downloads failed\n")) << result.err;

    fs::remove_all(sandbox_.work() / "all");
    // Without -C the files land in the working folder, and with both shares found the exit is 0.
    result = sandbox_.run({"get", alpha, beta});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.ends_with("downloaded 2 of 2 shares\n")) << result.out;
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "b.txt"), "beta");
}

// Every GetPlaces test runs once with curl and once with wget.
INSTANTIATE_TEST_SUITE_P(Tools, GetPlaces, ::testing::Values("curl", "wget"));

TEST(GetPlacesAtATerminal, UnpacksInTheChosenFolderAndKeepsBytesOffTheScreen) {
    ServiceSandbox sandbox;
    sandbox.write("src/docs/a.txt", "alpha");
    // Packs src/docs into docs.tar.gz in the sandbox root, outside the working folder, then
    // deletes src so the only copy of the archive is at the service.
    ASSERT_EQ(sandbox.shell("cd src && tar -czf ../../docs.tar.gz docs && cd .. && rm -r src").exit_code, 0);
    const std::string slug = sandbox.service().add_upload("docs.tar.gz", Sandbox::read(sandbox.root() / "docs.tar.gz"));

    // To a terminal, "-o -" is refused before anything is fetched, so the download count stays at
    // 0.
    PtySession refused(sandbox, {"get", "-o", "-", slug});
    EXPECT_EQ(refused.wait_exit(), 1);
    EXPECT_NE(refused.output().find("standard output, which is a terminal here"), std::string::npos)
        << refused.output();
    EXPECT_EQ(sandbox.service().upload(slug)->downloads, 0u) << "refused before anything is fetched";

    PtySession session(sandbox, {"get", "-C", "out", slug});
    ASSERT_TRUE(session.expect("Extract it now? [y/N]: ")) << session.output();
    session.send_line("y");
    EXPECT_EQ(session.wait_exit(), 0) << session.output();
    // The archive holds its own docs folder, so extracting into out/docs gives
    // out/docs/docs/a.txt; the two entries are that folder and the file, and the terminal ends the
    // line with \r\n.
    EXPECT_NE(session.output().find("extraction complete: 2 entries into out/docs\r\n"), std::string::npos)
        << session.output();
    EXPECT_EQ(Sandbox::read(sandbox.work() / "out" / "docs" / "docs" / "a.txt"), "alpha");
}

}  // namespace
}  // namespace kevra
