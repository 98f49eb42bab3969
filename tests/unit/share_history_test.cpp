/*
 * Checks the share history record format and the listing line built from a record.
 * format_share_record and parse_share_record must round-trip a full record, with or without an
 * archive. parse_share_record must return nothing for any altered or malformed line. history_line
 * takes the record plus a current time and lays out age, name, size, URL and lifetime in fixed
 * columns.
 */
#include <gtest/gtest.h>

#include "history/history_command.h"
#include "history/share_history.h"

namespace kevra {
namespace {

ShareRecord sample() {
    ShareRecord record;
    record.url = "https://share.example.org/brave-red-fox";
    record.name = "holiday photos.zip";
    record.source = "/home/me/holiday photos";
    // 5 × 1048576 + 300 × 1024 = 5550080. That number is the one the damage cases search for, and
    // the listing shows it as 5.3 MiB.
    record.size = 5 * 1024 * 1024 + 300 * 1024;
    record.blake3 = std::string(64, 'a');
    record.archive = "zip";
    record.expiry = 7;
    record.password = true;
    record.time = 1765900000;
    return record;
}

TEST(ShareHistory, RecordsReadBackAndDamagedOnesAreNone) {
    const ShareRecord record = sample();
    EXPECT_EQ(parse_share_record(format_share_record(record)), record);
    ShareRecord plain = record;
    plain.archive.reset();
    EXPECT_EQ(parse_share_record(format_share_record(plain)), plain);

    const std::string line = format_share_record(record);
    // Replaces the first occurrence of a fragment in the formatted line. EXPECT_NE fails the test
    // if the format no longer contains that fragment.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string changed = line;
        const std::size_t at = changed.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return changed.replace(at, from.size(), to);
    };
    // Each variant must parse to nothing: an expiry changed from 7 to 8, a negative or exponent
    // size, wrong value types, a non-https URL, a missing time, a repeated url key, a line missing
    // its last character, and a bare array.
    for (const std::string& damaged : {
             with("\"expiry\":7", "\"expiry\":8"),
             with("\"size\":5550080", "\"size\":-1"),
             with("\"size\":5550080", "\"size\":1e3"),
             with("\"password\":true", "\"password\":\"yes\""),
             with("\"archive\":\"zip\"", "\"archive\":1"),
             with("\"url\":\"https://", "\"url\":\"file://"),
             with(",\"time\":1765900000", ""),
             with("{", "{\"url\":\"https://a/b\","),
             line.substr(0, line.size() - 1),
             std::string("[]"),
         }) {
        EXPECT_FALSE(parse_share_record(damaged).has_value()) << damaged;
    }
}

TEST(ShareHistory, ListingLine) {
    ShareRecord record = sample();
    // Three hours after the record's time shows as "3 h ago", and the name is padded to its
    // column.
    EXPECT_EQ(history_line(record, record.time + 3 * 3600),
              "3 h ago       holiday photos.zip                5.3 MiB    https://share.example.org/brave-red-fox  "
              "lives 7 days");
    // The over-long name is cut with an ellipsis before its escape sequence is reached. Expiry 0
    // reads as two days after the last download, and 2 days plus 5 seconds shows as "2 days ago".
    record.name = "a name that goes on and on past the width of its column\x1b[2J";
    record.size = 17;
    record.expiry = 0;
    EXPECT_EQ(history_line(record, record.time + 2 * 86400 + 5),
              "2 days ago    a name that goes on and on past…  17 B       https://share.example.org/brave-red-fox  "
              "lives 2 days after its last download");
}

}  // namespace
}  // namespace kevra
