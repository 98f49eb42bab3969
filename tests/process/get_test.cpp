// "kevra get" end to end with the real curl and wget.
#include <gtest/gtest.h>

#include "support/pty_session.h"
#include "support/service_sandbox.h"

namespace kevra {
namespace {

using testing::PtySession;
using testing::Sandbox;
using testing::ServiceSandbox;
namespace fs = std::filesystem;

const std::string kMatch = "STATUS: Downloaded file hash matches source hash!\n";

class Get : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { sandbox_.write(sandbox_.home() / ".kevra" / "config", "GET_MODE=" + GetParam() + "\n"); }
    ServiceSandbox sandbox_;
};

TEST_P(Get, DownloadsVerifiesAndCounts) {
    const std::string content(200000, 'k');
    const std::string slug = sandbox_.service().add_upload("report.txt", content);
    auto result = sandbox_.run({"get", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "starting download number: 1\n" + kMatch);
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "report.txt"), content);
    result = sandbox_.run({"get", sandbox_.url_of(slug)});
    EXPECT_TRUE(result.out.starts_with("starting download number: 2\n")) << result.out;
}

TEST_P(Get, ResumesAPartialFile) {
    const std::string content(300000, 'r');
    const std::string slug = sandbox_.service().add_upload("part.bin", content);
    sandbox_.write("part.bin", content.substr(0, 100000));
    const auto result = sandbox_.run({"get", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "part.bin"), content);
    bool ranged = false;
    for (const auto& request : sandbox_.service().requests()) {
        const auto range = request.headers.find("range");
        if (request.method == "GET" && range != request.headers.end()) ranged = range->second == "bytes=100000-";
    }
    EXPECT_TRUE(ranged) << "only the missing tail is asked for";
}

TEST_P(Get, PasswordFlows) {
    const std::string slug = sandbox_.service().add_upload("locked.txt", "locked", "right");
    auto result = sandbox_.run({"get", slug});
    EXPECT_EQ(result.err, "Error: this download requires a password; retry with `kevra get -p <password> <slug>`\n");

    result = sandbox_.run({"get", "-p", "wrong", slug});
    EXPECT_TRUE(result.err.ends_with("Error: incorrect password\n")) << result.err;
    EXPECT_FALSE(fs::exists(sandbox_.work() / "locked.txt"));

    sandbox_.record_arguments_of(GetParam());
    result = sandbox_.run({"get", "-p", "right", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "locked.txt"), "locked");
    EXPECT_EQ(sandbox_.recorded_arguments(GetParam()).find("right"), std::string::npos);
    fs::remove(sandbox_.work() / "locked.txt");

    const std::string prompt = "This download requires a password. Enter Password: ";
    PtySession empty(sandbox_, {"get", slug});
    ASSERT_TRUE(empty.expect(prompt));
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

TEST_P(Get, UnavailableAndMismatchedUploads) {
    const std::string with_reason = sandbox_.service().add_upload("a.txt", "a");
    sandbox_.service().mark_unavailable(with_reason, "removed by its owner");
    EXPECT_EQ(sandbox_.run({"get", with_reason}).err, "Error: removed by its owner\n");
    const std::string without_reason = sandbox_.service().add_upload("b.txt", "b");
    sandbox_.service().mark_unavailable(without_reason, "");
    EXPECT_EQ(sandbox_.run({"get", without_reason}).err, "Error: download is no longer available\n");

    // The stored bytes change after the service recorded their hash.
    const std::string slug = sandbox_.service().add_upload("c.txt", "original");
    sandbox_.write(sandbox_.service().stored_path(slug), "tampered");
    const auto result = sandbox_.run({"get", slug});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.out.ends_with("WARNING: Downloaded file hash does not match server hash record!\n"));
    EXPECT_EQ(Sandbox::read(sandbox_.work() / "c.txt"), "tampered") << "the file is kept";

    sandbox_.write(sandbox_.home() / ".kevra" / "config", "GET_MODE=" + GetParam() + "\nHASHCHECK=off\n");
    fs::remove(sandbox_.work() / "c.txt");
    EXPECT_EQ(sandbox_.run({"get", slug}).out.find("WARNING"), std::string::npos);
}

TEST_P(Get, ServiceCannotNameAFileOutsideTheWorkingFolder) {
    const std::string slug = sandbox_.service().add_upload("../escaped.txt", "x");
    const auto result = sandbox_.run({"get", slug});
    EXPECT_FALSE(fs::exists(sandbox_.root() / "escaped.txt"));
    EXPECT_EQ(result.out.find("STATUS"), std::string::npos) << "no saved name: no hash check";
}

INSTANTIATE_TEST_SUITE_P(Tools, Get, ::testing::Values("curl", "wget"));

TEST(GetFailures, ToolFailuresAndMissingMetadata) {
    ServiceSandbox sandbox;
    const std::string slug = sandbox.service().add_upload("f.txt", "f");
    sandbox.restrict_path_to_sandbox_bin();
    sandbox.link_system_tool("wget");
    // No curl: the HEAD request fails, wget downloads without metadata.
    auto result = sandbox.run({"get", slug});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "") << "no counter and no hash line without metadata";
    EXPECT_EQ(Sandbox::read(sandbox.work() / "f.txt"), "f");

    fs::remove(sandbox.bin() / "wget");
    result = sandbox.run({"get", slug});
    EXPECT_EQ(result.err, "Error: run wget against " + sandbox.url_of(slug) +
                              "\n\nCaused by:\n    No such file or directory (os error 2)\n");
    sandbox.add_tool("wget", "exit 5\n");
    EXPECT_EQ(sandbox.run({"get", slug}).err, "Error: wget failed with status exit status: 5\n");
    sandbox.add_tool("wget", "exit 6\n");
    EXPECT_EQ(sandbox.run({"get", slug}).err, "Error: incorrect password\n");

    sandbox.write(sandbox.home() / ".kevra" / "config", "GET_MODE=curl\n");
    sandbox.add_tool("curl", "[ \"$1\" = -sSI ] && exec /usr/bin/curl \"$@\"\necho 'curl: (7) refused' >&2\nexit 7\n");
    result = sandbox.run({"get", slug});
    EXPECT_EQ(result.err, "curl: (7) refused\nError: curl failed with status exit status: 7\n");
}

TEST(GetExtraction, OfferedAtATerminalForArchives) {
    ServiceSandbox sandbox;
    sandbox.write("src/docs/a.txt", "alpha");
    sandbox.write("src/docs/sub/b.txt", "beta");
    ASSERT_EQ(sandbox
                  .shell("cd src && tar -czf ../../docs.tar.gz docs && tar --zstd -cf ../../docs.tar.zst docs && "
                         "7zz a -tzip -pzip-pw -mem=AES256 ../../docs.zip docs > /dev/null && cd .. && rm -r src")
                  .exit_code,
              0);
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
    EXPECT_EQ(sandbox.run({"get", zip}).exit_code, 0);
    EXPECT_FALSE(fs::exists(sandbox.work() / "docs"));
}

}  // namespace
}  // namespace kevra
