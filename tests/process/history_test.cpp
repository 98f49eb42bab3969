// "kevra history": the record every upload adds to, and what the service
// says about the shares in it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "history/share_history.h"
#include "support/service_sandbox.h"

namespace kevra {
namespace {

using testing::Sandbox;
using testing::ServiceSandbox;
using testing::slug_of;
namespace fs = std::filesystem;


// Splits on '\n' and keeps only lines that end with one. Trailing text without a newline is
// dropped. For example, "a\n\nb" gives {"a", ""}, and an empty string gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

// record() is the JSON-lines file in the sandboxed home where each successful upload adds one
// line.
class History : public ::testing::Test {
protected:
    fs::path record() const { return sandbox_.home() / ".kevra" / "history.jsonl"; }
    ServiceSandbox sandbox_;
};

// Two puts: a single file with -e 5, and a password-protected folder. The file keeps them oldest
// first, while `history` lists them newest first, one line per share.
TEST_F(History, EveryShareIsRecordedAndListedNewestFirst) {
    sandbox_.write("report.pdf", std::string(3000, 'r'));
    sandbox_.write("photos/one.jpg", "one");
    const auto first = sandbox_.run({"put", "-e", "5", "report.pdf"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const auto second = sandbox_.run({"put", "-p", "secret", "photos"});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(first.out, sandbox_.url_of(slug_of(first.out)) + "\n") << "the put's own output is unchanged";

    const std::string text = Sandbox::read(record());
    EXPECT_EQ(text.find("secret"), std::string::npos) << "never the password";
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    const auto entry = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(entry["url"], sandbox_.url_of(slug_of(first.out)));
    EXPECT_EQ(entry["name"], "report.pdf");
    EXPECT_EQ(entry["source"], (sandbox_.work() / "report.pdf").string());
    EXPECT_EQ(entry["size"], 3000);
    EXPECT_EQ(entry["blake3"], sandbox_.service().upload(slug_of(first.out))->checksum);
    // A single file has a null archive field; the folder upload is recorded as "zip". The password
    // itself is never stored, only whether the share has one.
    EXPECT_TRUE(entry["archive"].is_null());
    EXPECT_EQ(entry["expiry"], 5);
    EXPECT_EQ(entry["password"], false);
    EXPECT_GT(entry["time"].get<std::int64_t>(), 1700000000);
    const auto archived = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(archived["archive"], "zip");
    EXPECT_EQ(archived["password"], true);
    // The record's mode must be exactly owner read and write, 0600.
    EXPECT_EQ(fs::status(record()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto listed = sandbox_.run({"history"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto shown = lines_of(listed.out);
    ASSERT_EQ(shown.size(), 2u) << listed.out;
    EXPECT_TRUE(shown[0].starts_with("just now")) << shown[0];
    EXPECT_NE(shown[0].find(sandbox_.url_of(slug_of(second.out)) + "  lives 2 days after its last download"),
              std::string::npos)
        << shown[0];
    EXPECT_NE(shown[1].find("report.pdf"), std::string::npos);
    // The size is shown as 3000 / 1024, about 2.93, which is rounded to 2.9 KiB.
    EXPECT_NE(shown[1].find("2.9 KiB"), std::string::npos) << shown[1];
    EXPECT_TRUE(shown[1].ends_with(sandbox_.url_of(slug_of(first.out)) + "  lives 1 day")) << shown[1];
    // -n 1 keeps only the newest line, identical to the first line of the full listing.
    listed = sandbox_.run({"history", "-n", "1"});
    EXPECT_EQ(lines_of(listed.out).size(), 1u);
    EXPECT_EQ(listed.out, shown[0] + "\n");
}

// Three rounds of two puts run at the same time. All six lines must land whole and parse, so
// concurrent appends neither lose nor interleave records.
TEST_F(History, TwoUploadsAtOnceBothLand) {
    for (int round = 0; round < 3; ++round) {
        sandbox_.write("a" + std::to_string(round) + ".txt", "a" + std::to_string(round));
        sandbox_.write("b" + std::to_string(round) + ".txt", "b" + std::to_string(round));
        const std::string kevra = "'" + testing::kevra_binary().string() + "'";
        const auto both = sandbox_.shell(kevra + " put a" + std::to_string(round) + ".txt & " + kevra + " put b" +
                                         std::to_string(round) + ".txt & wait");
        ASSERT_EQ(both.exit_code, 0) << both.err;
    }
    const auto lines = lines_of(Sandbox::read(record()));
    ASSERT_EQ(lines.size(), 6u);
    for (const auto& line : lines) EXPECT_TRUE(parse_share_record(line).has_value()) << line;
}

TEST_F(History, DamagedLinesAreSkippedAndTheRecordIsBounded) {
    ShareRecord old;
    old.url = sandbox_.url_of("old-gone-share");
    old.name = "old.txt";
    old.source = "/old.txt";
    old.time = 1700000000;
    std::string text;
    // kMostShares valid records with sizes 0 up to kMostShares - 1 are written between two damaged
    // lines and a final line cut short without a newline.
    for (std::size_t i = 0; i < kMostShares; ++i) {
        old.size = i;
        text += format_share_record(old) + "\n";
    }
    sandbox_.write(record(), "{\"url\": 3}\nnot json at all\n" + text + "{\"url\":\"https://cut", 0600);
    sandbox_.write("new.txt", "new");
    const auto put = sandbox_.run({"put", "new.txt"});
    ASSERT_EQ(put.exit_code, 0) << put.err;

    const auto lines = lines_of(Sandbox::read(record()));
    // kMostShares old records plus one new one is one too many. The oldest, size 0, is dropped
    // along with the damaged lines, so the first line now has size 1.
    ASSERT_EQ(lines.size(), kMostShares) << "the oldest went, and the damaged lines with them" << put.err;
    EXPECT_EQ(parse_share_record(lines.front())->size, 1u);
    EXPECT_EQ(parse_share_record(lines.back())->name, "new.txt") << "a line cut short spoils only itself";

    // One valid record between two damaged lines: the listing shows one share, and the warning
    // counts the 2 skipped lines.
    sandbox_.write(record(), "{\"url\": 3}\n" + format_share_record(old) + "\n\x01garbage\n", 0600);
    const auto listed = sandbox_.run({"history"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(lines_of(listed.out).size(), 1u);
    EXPECT_EQ(listed.err, "warning: skipped 2 damaged lines in ~/.kevra/history.jsonl\n");
}

// --clear works even before any upload. Three shares end up ready (downloaded once), expired and
// removed, and a fourth record points at a port with no service. --check reports each one, then
// --forget and --clear shrink the record.
TEST_F(History, CheckForgetAndClear) {
    EXPECT_EQ(sandbox_.run({"history", "--clear"}).exit_code, 0) << "also before the first upload";
    sandbox_.write("ready.txt", "ready");
    sandbox_.write("later.txt", "later");
    const std::string ready = slug_of(sandbox_.run({"put", "ready.txt"}).out);
    const std::string expired = slug_of(sandbox_.run({"put", "later.txt"}).out);
    const std::string gone = slug_of(sandbox_.run({"put", "-e", "1", "ready.txt", "-f"}).out);
    ASSERT_EQ(sandbox_.run({"get", "-C", "fetched", ready}).exit_code, 0);
    sandbox_.service().mark_unavailable(expired, "expired");
    sandbox_.service().remove_upload(gone);

    // A share of a service that no longer answers: the others still count.
    ShareRecord dead;
    dead.url = "http://127.0.0.1:9/dead-port-share";
    dead.name = "dead.txt";
    dead.source = "/dead.txt";
    dead.time = 1700000000;
    const std::string recorded = Sandbox::read(record());
    // Prepending makes the unreachable record the oldest, so it is listed last and reported as "no
    // answer".
    sandbox_.write(record(), format_share_record(dead) + "\n" + recorded, 0600);

    const auto checked = sandbox_.run({"history", "--check"});
    ASSERT_EQ(checked.exit_code, 0) << checked.err;
    const auto lines = lines_of(checked.out);
    ASSERT_EQ(lines.size(), 4u) << checked.out;
    EXPECT_TRUE(lines[0].ends_with("  gone")) << lines[0];
    EXPECT_NE(lines[1].find("  expired"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("  ready, 1 download, expires at "), std::string::npos) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("  no answer")) << lines[3];
    // The unreachable record is forgotten, so only the three real shares remain for the checks
    // below.
    ASSERT_EQ(sandbox_.run({"history", "--forget", dead.url}).exit_code, 0);

    auto result = sandbox_.run({"history", "--forget", gone});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "forgot " + sandbox_.url_of(gone) + " (the share itself stays on the service until it expires)\n");
    EXPECT_EQ(sandbox_.run({"history", "--forget", gone}).err,
              "Error: no share at " + sandbox_.url_of(gone) + " in the record\n");
    // With the unreachable and the removed shares forgotten, 2 shares remain listed.
    EXPECT_EQ(lines_of(sandbox_.run({"history"}).out).size(), 2u);
    result = sandbox_.run({"history", "--clear"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(sandbox_.run({"history"}).out, "");

    // Each bad argument exits with 1 and starts its error with the given message.
    for (const auto& [words, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"history", "-n", "0"}, "-n takes a number from 1 up: 0"},
             {{"history", "--clear", "--check"}, "--forget and --clear each stand alone"},
             {{"history", "--chek"}, "unknown option: --chek (did you mean --check?)"}}) {
        result = sandbox_.run(words);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_TRUE(result.err.starts_with("Error: " + message + "\n")) << result.err;
    }
}

}  // namespace
}  // namespace kevra
