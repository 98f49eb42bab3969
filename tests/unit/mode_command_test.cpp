/*
 * Checks the `mode` subcommand grammar and the archive-level rules behind it. parse_mode_command
 * turns argument lists into ModeCommand variants, or into failures whose message is either the
 * full usage text or a specific complaint. normalize_level validates a level per archive format;
 * when no level text is given it falls back to the level stored in CliConfig and range-checks that
 * too. archive_level_display renders the configuration as one summary line.
 */
#include "settings/mode_command.h"

#include <gtest/gtest.h>

namespace kevra {
namespace {

using Args = std::vector<std::string>;

// Returns "ok" on success and the failure message otherwise, so one table can list expected
// messages.
std::string failure_of(const Args& args) {
    auto parsed = parse_mode_command(args);
    return parsed ? "ok" : parsed.failure().message;
}

// No arguments means show the mode. "gzip" selects ArchiveFormat::TarGzip, while "tar.zst" selects
// TarZst with its negative level -3 kept. A missing level stays nullopt rather than taking a
// default here.
TEST(ModeGrammar, Variants) {
    EXPECT_EQ(*parse_mode_command({}), ModeCommand{command::ModeShow{}});
    EXPECT_EQ(*parse_mode_command({"put", "wget"}),
              ModeCommand(command::ModeSetBackend{command::Direction::Put, TransferBackend::Wget}));
    EXPECT_EQ(*parse_mode_command({"get", "curl"}),
              ModeCommand(command::ModeSetBackend{command::Direction::Get, TransferBackend::Curl}));
    EXPECT_EQ(*parse_mode_command({"hashcheck", "off"}), ModeCommand(command::ModeHashcheck{false}));
    EXPECT_EQ(*parse_mode_command({"archive", "gzip"}),
              ModeCommand(command::ModeArchive{ArchiveFormat::TarGzip, std::nullopt}));
    EXPECT_EQ(*parse_mode_command({"archive", "tar.zst", "-3"}),
              ModeCommand(command::ModeArchive{ArchiveFormat::TarZst, -3}));
}

// A wrong number of arguments gives the whole usage text. A wrong word gets its own message, and
// words are case-sensitive, so "WGET" fails. An unknown format is reported before a level is
// looked at, and an unreadable level is named in the message.
TEST(ModeGrammar, Failures) {
    const std::string usage =
        "usage:\n  kevra mode\n  kevra mode get <wget|curl>\n  kevra mode put <wget|curl>\n"
        "  kevra mode hashcheck <on|off>\n  kevra mode archive <zip|7z|tar|tar.gzip|tar.zst|gzip|zstd> [level]";
    const std::pair<Args, std::string> cases[] = {
        {{"archive"}, usage},
        {{"archive", "zip", "5", "extra"}, usage},
        {{"get", "curl", "x"}, usage},
        {{"get", "WGET"}, "mode backend must be `wget` or `curl`"},
        {{"download", "curl"}, "mode target must be `get` or `put`"},
        {{"hashcheck", "yes"}, "hashcheck mode must be `on` or `off`"},
        {{"archive", "rar"}, "unknown archive format: rar"},
        {{"archive", "rar", "5"}, "unknown archive format: rar"},
        {{"archive", "zip", "abc"}, "parse archive level abc"},
    };
    for (const auto& [args, message] : cases) EXPECT_EQ(failure_of(args), message);
    // The parse_decimal message becomes the only cause under "parse archive level abc".
    EXPECT_EQ(parse_mode_command({"archive", "zip", "abc"}).failure().causes,
              std::vector<std::string>{"invalid digit found in string"});
}

// Tar accepts any readable level and reports 0, yet "abc" still fails to parse. tar.gzip starts at
// 1 and defaults to 6 when no text is given. tar.zst allows -7 to 22, and "99999999999" fails as a
// parse error, not a range error.
TEST(NormalizeLevel, RangesPerFormat) {
    const CliConfig defaults;
    struct Case {
        ArchiveFormat::Value format;
        std::optional<std::string_view> text;
        std::string expected;
    };
    const Case cases[] = {
        {ArchiveFormat::Tar, "99", "0"},
        {ArchiveFormat::Tar, "abc", "parse archive level abc"},
        {ArchiveFormat::Zip, "+9", "9"},
        {ArchiveFormat::Zip, "10", "zip level must be 0-9"},
        {ArchiveFormat::SevenZip, "-1", "7z level must be 0-9"},
        {ArchiveFormat::TarGzip, "0", "tar.gzip level must be 1-9"},
        {ArchiveFormat::TarGzip, std::nullopt, "6"},
        {ArchiveFormat::TarZst, "-7", "-7"},
        {ArchiveFormat::TarZst, "22", "22"},
        {ArchiveFormat::TarZst, "-8", "tar.zst level must be -7 to 22"},
        {ArchiveFormat::TarZst, "23", "tar.zst level must be -7 to 22"},
        {ArchiveFormat::TarZst, "99999999999", "parse archive level 99999999999"},
    };
    for (const auto& c : cases) {
        auto level = normalize_level(c.format, c.text, defaults);
        EXPECT_EQ(level ? std::to_string(*level) : level.failure().message, c.expected);
    }

    // With no level text, the value comes from the config, and a stored 12 fails the same zip
    // range check as typed text.
    CliConfig edited;
    edited.archive_zip_level = 12;
    auto stored = normalize_level(ArchiveFormat::Zip, std::nullopt, edited);
    ASSERT_FALSE(stored.ok()) << "a stored level out of range is caught too";
    EXPECT_EQ(stored.failure().message, "zip level must be 0-9");
}

// The password appears only as "set" or "not set", never as its value.
TEST(ArchiveLevelDisplay, ShowsLevelsButNeverThePassword) {
    CliConfig config;
    EXPECT_EQ(archive_level_display(config),
              "zip (zip=6, 7z=6, tar.gzip=6, tar.zst=3, delete-after-upload=yes, archive-password=not set)");
    config.archive_format = ArchiveFormat::TarZst;
    config.archive_zstd_level = -2;
    config.archive_delete_after_upload = false;
    config.archive_password = "hunter2";
    EXPECT_EQ(archive_level_display(config),
              "tar.zst (zip=6, 7z=6, tar.gzip=6, tar.zst=-2, delete-after-upload=no, archive-password=set)");
}

}  // namespace
}  // namespace kevra
