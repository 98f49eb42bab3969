// -q and --json: a script gets the result alone, or one JSON document, and
// a failure the same way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/service_sandbox.h"

namespace kevra {
namespace {

using testing::Sandbox;
using testing::ServiceSandbox;
using nlohmann::json;

// The one document standard output holds; anything else fails the test.
json document_of(const testing::RunResult& result) {
    // The parse is called so that it does not throw on bad input and returns a discarded value
    // instead. The check records a failure and still returns that value, so the test goes on and
    // reports the raw output.
    json parsed = json::parse(result.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << result.out;
    return parsed;
}

// Compares the document's key set with the expected one after sorting both, so key order plays no
// part and an extra or missing key fails. ASSERT_TRUE in this void helper leaves only the helper,
// not the calling test.
void expect_keys(const json& document, const std::vector<std::string>& keys) {
    ASSERT_TRUE(document.is_object()) << document;
    std::vector<std::string> found;
    for (const auto& [key, value] : document.items()) found.push_back(key);
    std::vector<std::string> expected = keys;
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected) << document;
}

// Parameterised on the transfer tool's name, so each TEST_P below runs once for curl and once for
// wget.
class OutputModes : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Writes a fresh config before each run that selects the same tool for both downloads and
        // uploads.
        sandbox_.write(sandbox_.home() / ".kevra" / "config",
                       "GET_MODE=" + GetParam() + "\nPUT_MODE=" + GetParam() + "\n");
    }
    ServiceSandbox sandbox_;
};

TEST_P(OutputModes, PutGivesTheUrlAloneOrItsDocument) {
    sandbox_.write("report.pdf", std::string(100000, 'r'));
    auto result = sandbox_.run({"put", "-q", "report.pdf"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "") << "no steps, no progress, no tool meters";
    // Drops the last character. The next check holds only if that character was a newline, so
    // standard output is exactly the URL plus one newline.
    const std::string url = result.out.substr(0, result.out.size() - 1);
    EXPECT_EQ(result.out, url + "\n");
    EXPECT_TRUE(url.starts_with(sandbox_.service().base_url() + "/")) << url;

    // A folder is archived before upload; with no ARCHIVE_MODE in the config, zip is the expected
    // format.
    sandbox_.write("photos/a.jpg", "a");
    result = sandbox_.run({"put", "--json", "photos"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const json put = document_of(result);
    expect_keys(put, {"url", "name", "size", "blake3", "archived", "archive_format", "expires_at"});
    // The slug is everything after the URL's last slash; the service's records are looked up by
    // it.
    const std::string slug = put["url"].get<std::string>().substr(put["url"].get<std::string>().rfind('/') + 1);
    EXPECT_EQ(put["blake3"], sandbox_.service().upload(slug)->checksum);
    EXPECT_EQ(put["archived"], true);
    EXPECT_EQ(put["archive_format"], "zip");
    // Size is compared with what the service stores, which is the archive, not the one small file
    // inside it.
    EXPECT_EQ(put["size"], sandbox_.service().stored_bytes(slug).size());
    EXPECT_TRUE(put["expires_at"].is_string()) << put;

    // In JSON mode a failure still goes to standard output as a document, leaving standard error
    // empty, with exit code 1.
    result = sandbox_.run({"put", "--json", "missing.txt"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "");
    const json failed = document_of(result);
    expect_keys(failed, {"error", "causes"});
    EXPECT_EQ(failed["error"], "resolve missing.txt");
    EXPECT_EQ(failed["causes"], json::array({"No such file or directory (os error 2)"}));
}

TEST_P(OutputModes, GetGivesThePathAloneOrItsDocument) {
    const std::string slug = sandbox_.service().add_upload("notes.txt", std::string(50000, 'n'));
    // -C sets the folder to save into, and the quiet output is the saved path relative to the
    // working folder.
    auto result = sandbox_.run({"get", "-q", "-C", "quiet", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "quiet/notes.txt\n");
    EXPECT_EQ(result.err, "");

    result = sandbox_.run({"get", "--json", "-o", "named.txt", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // A plain file is not unpacked, so extracted is null.
    EXPECT_EQ(document_of(result),
              (json{{"saved", "named.txt"}, {"size", 50000}, {"verified", true}, {"extracted", nullptr}}));

    // Several: one document for all, failures in their places.
    result = sandbox_.run({"get", "--json", "-C", "all", slug, "no-such-share"});
    // One bad target out of two makes the whole run exit 1, while the document keeps one entry per
    // target in argument order.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "");
    const json all = document_of(result);
    expect_keys(all, {"downloads", "error", "causes"});
    EXPECT_EQ(all["error"], "1 of 2 downloads failed");
    ASSERT_EQ(all["downloads"].size(), 2u);
    EXPECT_EQ(all["downloads"][0]["saved"], "all/notes.txt");
    EXPECT_EQ(all["downloads"][0]["target"], slug);
    EXPECT_EQ(all["downloads"][1]["target"], "no-such-share");
    EXPECT_TRUE(all["downloads"][1]["error"].get<std::string>().starts_with("no share at ")) << all;
}

INSTANTIATE_TEST_SUITE_P(Tools, OutputModes, ::testing::Values("curl", "wget"));

TEST(OutputModesOfReports, StatusAndHistory) {
    ServiceSandbox sandbox;
    // The empty third argument leaves the share without a password, and the 3 comes back as its
    // expiry_policy.
    const std::string slug = sandbox.service().add_upload("a.txt", "alpha", "", 3);
    const auto plain = sandbox.run({"status", slug});
    const auto quiet = sandbox.run({"status", "--quiet", slug});
    // --quiet leaves the status report unchanged, since the report is the result itself.
    EXPECT_EQ(quiet.out, plain.out);
    EXPECT_EQ(quiet.err, "");

    const auto result = sandbox.run({"status", "--json", slug});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const json status = document_of(result);
    expect_keys(status, {"url", "state", "http_status", "complete", "filename", "size", "uploaded_so_far",
                         "password_protected", "expiry_policy", "expires_at", "uploaded_at", "checksum",
                         "uploader_ip", "download_number", "upload_method", "supported_methods",
                         "unavailable_reason", "unavailable_at", "archive_method", "archive_level"});
    EXPECT_EQ(status["url"], sandbox.url_of(slug));
    EXPECT_EQ(status["state"], "ready");
    EXPECT_EQ(status["complete"], true);
    EXPECT_EQ(status["filename"], "a.txt");
    EXPECT_EQ(status["size"], 5);
    EXPECT_EQ(status["password_protected"], false);
    EXPECT_EQ(status["expiry_policy"], 3);
    // Status passes on the checksum with its algorithm prefix, unlike put's bare blake3 value.
    EXPECT_EQ(status["checksum"], "blake3:" + sandbox.service().upload(slug)->checksum) << "as the service gives it";

    const auto missing = sandbox.run({"status", "--json", "no-such-share"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(document_of(missing)["error"].get<std::string>().starts_with("no share at "));

    sandbox.write("one.txt", "1");
    sandbox.write("two.txt", "2");
    ASSERT_EQ(sandbox.run({"put", "one.txt"}).exit_code, 0);
    ASSERT_EQ(sandbox.run({"put", "-e", "7", "two.txt"}).exit_code, 0);
    // A limit of 5 is above the two shares made here, so both are listed.
    const json history = document_of(sandbox.run({"history", "--json", "-n", "5"}));
    expect_keys(history, {"shares"});
    ASSERT_EQ(history["shares"].size(), 2u);
    EXPECT_EQ(history["shares"][0]["name"], "two.txt") << "newest first";
    EXPECT_EQ(history["shares"][0]["expiry"], 7);
    expect_keys(history["shares"][1],
                {"url", "name", "source", "size", "blake3", "archive", "expiry", "password", "time"});
}

}  // namespace
}  // namespace kevra
