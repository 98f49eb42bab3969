// The bundled sharing service, which the demo and every transfer test lean
// on: it must answer like the real one, and keep answering.
#include <gtest/gtest.h>

#include "support/service_sandbox.h"

namespace kevra {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using testing::ServiceSandbox;

TEST(LocalService, EmptySharesDownloadAndTheServiceKeepsAnswering) {
    ServiceSandbox sandbox;
    const std::string slug = sandbox.service().add_upload("empty.txt", "");
    // Each backend downloads the empty share four times before the service's answers are checked
    // again.
    for (const char* mode : {"curl", "wget"}) {
        // Writing the whole config leaves GET_MODE as its only line.
        sandbox.write(sandbox.home() / ".kevra" / "config", std::string("GET_MODE=") + mode + "\n");
        for (int round = 0; round < 4; ++round) {
            const auto result = sandbox.run({"get", slug});
            ASSERT_EQ(result.exit_code, 0) << mode << ": " << result.err;
            EXPECT_TRUE(fs::exists(sandbox.work() / "empty.txt"));
            EXPECT_EQ(fs::file_size(sandbox.work() / "empty.txt"), 0u);
            // Removing the file lets every round create it anew instead of meeting the previous
            // download.
            fs::remove(sandbox.work() / "empty.txt");
        }
    }
    // -D - sends the headers to stdout and the body to /dev/null. --max-time 5 makes a stuck
    // service fail the check instead of hanging it.
    const auto answer = sandbox.shell("curl -sS --max-time 5 -D - -o /dev/null '" + sandbox.url_of(slug) + "'");
    EXPECT_EQ(answer.exit_code, 0) << answer.err;
    EXPECT_NE(answer.out.find("Content-Length: 0\r\n"), std::string::npos) << answer.out;
    EXPECT_EQ(sandbox.run({"status", slug}).exit_code, 0) << "still answering after many empty downloads";
}

// Other users of the machine read neither the shares nor their records, and
// the records hold no password in clear.
TEST(LocalService, SharesAndRecordsArePrivate) {
    ServiceSandbox sandbox;
    const std::string slug = sandbox.service().add_upload("locked.txt", "locked", "correct horse");
    sandbox.write("open.txt", "open");
    ASSERT_EQ(sandbox.run({"put", "open.txt"}).exit_code, 0);
    const fs::path data = sandbox.root() / "service-data";
    // The perms bits are cast to a plain number so they compare with octal literals. 0600 is owner
    // read and write only.
    const auto mode = [](const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()); };
    EXPECT_EQ(mode(data), 0700u);
    // Every entry in the data directory is checked, including the index and the stored bytes of
    // both shares.
    for (const auto& entry : fs::directory_iterator(data)) EXPECT_EQ(mode(entry.path()), 0600u) << entry.path();
    EXPECT_EQ(Sandbox::read(data / "index.json").find("correct horse"), std::string::npos);
    EXPECT_TRUE(sandbox.service().upload(slug)->password.accepts("correct horse"));
    // A single changed letter is refused, so the check is an exact match.
    EXPECT_FALSE(sandbox.service().upload(slug)->password.accepts("correct horsE"));
    EXPECT_EQ(sandbox.run({"get", "-p", "correct horse", slug}).exit_code, 0);
}

TEST(LocalService, ABusyPortIsRefused) {
    ServiceSandbox sandbox;
    const int port = sandbox.service().port();
    // The second service gets its own data directory but the first one's port, so only the port
    // can clash.
    EXPECT_THROW(local::SharingService(sandbox.root() / "second", port), std::runtime_error);
    // The data path "second" is relative to the directory the shell runs in.
    const auto second = sandbox.shell("'" KEVRA_BUILD_DIR "/kevra-local-service' --data second --port " +
                                      std::to_string(port));
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "");
}

TEST(LocalService, SharesOutliveARestart) {
    Sandbox sandbox;
    const fs::path data = sandbox.root() / "service-data";
    std::string slug;
    {
        local::SharingService first(data);
        first.start();
        slug = first.add_upload("kept.txt", "still here", "pw", 7);
    }
    local::SharingService second(data);
    second.start();
    sandbox.set_env("PUBLIC_BASE_URL", second.base_url());
    const auto result = sandbox.run({"get", "-p", "pw", second.base_url() + "/" + slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(Sandbox::read(sandbox.work() / "kept.txt"), "still here");
    // The count of 1 shows the share's record came back from disk and is still being updated.
    EXPECT_EQ(second.upload(slug)->downloads, 1u);
}

TEST(LocalService, SharesLiveAsLongAsTheirPolicySays) {
    ServiceSandbox sandbox;
    const std::string hour = sandbox.service().add_upload("hour.txt", "x", "", 2);
    const std::string standard = sandbox.service().add_upload("standard.txt", "x", "", 0);
    const auto head = sandbox.shell("curl -sSI '" + sandbox.url_of(hour) + "'");
    ASSERT_EQ(head.exit_code, 0);
    const auto header = [&](const std::string& name) {
        const std::size_t at = head.out.find(name + ": ");
        // The value runs from after "name: " up to the header's carriage return.
        return head.out.substr(at + name.size() + 2, head.out.find('\r', at) - at - name.size() - 2);
    };
    struct tm parsed {};
    ASSERT_NE(::strptime(header("upload-expires").c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr);
    const std::time_t expires = ::timegm(&parsed);
    ASSERT_NE(::strptime(header("upload-date").c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr);
    // Both headers are parsed as UTC with timegm. A one-hour share must differ by exactly 3600
    // seconds.
    EXPECT_EQ(expires - ::timegm(&parsed), 3600) << "a one-hour share expires one hour after its upload";

    // Both shares are aged one second past an hour. Only the one-hour share is gone, while policy
    // 0 keeps the standard share answering.
    sandbox.service().age_upload(hour, 3601);
    sandbox.service().age_upload(standard, 3601);
    const auto gone = sandbox.run({"status", hour});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.err, "Error: no share at " + sandbox.url_of(hour) + " (mistyped, or expired?)\n");
    EXPECT_FALSE(fs::exists(sandbox.service().stored_path(hour))) << "its bytes go with it";
    EXPECT_EQ(sandbox.run({"status", standard}).exit_code, 0);
}

}  // namespace
}  // namespace kevra
