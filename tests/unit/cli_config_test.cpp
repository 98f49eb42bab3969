/*
 * Tests the settings file: parse_cli_config turns KEY=value text into a CliConfig and can collect
 * warnings, format_cli_config writes the record back, and load/save read and write it under
 * $HOME/.kevra/config. Parsing applies lines in order, so a later valid line overrides an earlier
 * one. The SettingsFile fixture points HOME at a sandbox for each test and restores the old value
 * afterwards, because HOME is process-wide. Environment lookups for the base URL and the upload
 * client are checked at the end.
 */
#include "settings/cli_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "settings/environment.h"
#include "support/sandbox.h"

namespace kevra {
namespace {

TEST(CliConfig, DefaultsWhenEmpty) {
    // Empty text gives the default record, and formatting writes every key in a fixed order,
    // including an empty password.
    const CliConfig config = parse_cli_config("");
    EXPECT_EQ(config, CliConfig{});
    EXPECT_EQ(format_cli_config(config),
              "GET_MODE=wget\nPUT_MODE=curl\nHASHCHECK=on\nARCHIVE_MODE=zip\nARCHIVE_ZIP_LEVEL=6\n"
              "ARCHIVE_7Z_LEVEL=6\nARCHIVE_GZIP_LEVEL=6\nARCHIVE_ZSTD_LEVEL=3\nARCHIVE_DELETE_AFTER_UPLOAD=yes\n"
              "ARCHIVE_PASSWORD=\n");
}

// A hand-edited file: every loading rule at once, with the record it gives.
TEST(CliConfig, HandEditedFile) {
    const std::string text =
        "# comment line\n"
        "[section]\n"
        "\n"
        "put_mode=wget\n"             // lower-case keys are ignored
        "  PUT_MODE \t=  wget  \r\n"  // blanks and CR LF
        "GET_MODE=CURL\n"             // case-sensitive: falls back to wget
        "HASHCHECK=yes\n"             // yes is not on for hashcheck
        "ARCHIVE_MODE=gzip\n"         // alias
        "ARCHIVE_MODE=rar\n"          // unknown: keeps tar.gzip
        "ARCHIVE_ZIP_LEVEL=+9\n"
        "ARCHIVE_ZIP_LEVEL=-1\n"  // keeps 9
        "ARCHIVE_7Z_LEVEL=42\n"   // loading does not range-check
        "ARCHIVE_GZIP_LEVEL=abc\n"
        "ARCHIVE_ZSTD_LEVEL=-5\n"
        "ARCHIVE_DELETE_AFTER_UPLOAD=1\n"
        "ARCHIVE_PASSWORD=\xC2\xA0 a=b \xE2\x80\x83\n"  // Unicode blanks trimmed
        "ARCHIVE_PASSWORD=\n"                           // empty keeps the password
        "no equals sign here";
    // Lines are applied top to bottom, and a value that does not parse leaves the earlier value in
    // place, which is how 9 and tar.gzip survive the lines after them.
    const CliConfig config = parse_cli_config(text);
    EXPECT_EQ(config.put_mode, TransferBackend::Wget);
    EXPECT_EQ(config.get_mode, TransferBackend::Wget);
    EXPECT_FALSE(config.hashcheck);
    EXPECT_EQ(config.archive_format, ArchiveFormat::TarGzip);
    EXPECT_EQ(config.archive_zip_level, 9u);
    // Out-of-range levels are kept as written and only limited when used (see archive_level_in_use
    // below).
    EXPECT_EQ(config.archive_7z_level, 42u);
    EXPECT_EQ(config.archive_gzip_level, 6u);
    EXPECT_EQ(config.archive_zstd_level, -5);
    EXPECT_TRUE(config.archive_delete_after_upload);
    EXPECT_EQ(config.archive_password, "a=b");

    // Formatting writes the canonical name, not the alias that was read.
    const std::string saved = format_cli_config(config);
    EXPECT_NE(saved.find("ARCHIVE_MODE=tar.gzip\n"), std::string::npos);
    EXPECT_NE(saved.find("ARCHIVE_ZSTD_LEVEL=-5\n"), std::string::npos);
}

TEST(CliConfig, BackendFallbackIgnoresEarlierLines) {
    // Unlike levels and ARCHIVE_MODE, an unknown backend value resets to the default instead of
    // keeping the earlier line's value.
    EXPECT_EQ(parse_cli_config("PUT_MODE=wget\nPUT_MODE=ftp").put_mode, TransferBackend::Curl);
    EXPECT_EQ(parse_cli_config("GET_MODE=curl\nGET_MODE=").get_mode, TransferBackend::Wget);
}

TEST(CliConfig, BooleanWords) {
    // HASHCHECK accepts only lower-case "1", "true" and "on"; anything else, including "yes",
    // means off.
    const std::pair<const char*, bool> hashcheck[] = {{"1", true},    {"true", true}, {"on", true},  {"ON", false},
                                                      {"off", false}, {"", false},    {"yes", false}};
    for (const auto& [value, on] : hashcheck) {
        EXPECT_EQ(parse_cli_config(std::string("HASHCHECK=") + value).hashcheck, on) << value;
    }
    // The delete setting accepts "yes" as well, but is just as case-sensitive.
    const std::pair<const char*, bool> deletion[] = {{"yes", true},  {"1", true},   {"on", true},
                                                     {"true", true}, {"no", false}, {"True", false}};
    for (const auto& [value, yes] : deletion) {
        EXPECT_EQ(parse_cli_config(std::string("ARCHIVE_DELETE_AFTER_UPLOAD=") + value).archive_delete_after_upload,
                  yes)
            << value;
    }
}

// Values that are read, but not as their writer meant them, are named.
TEST(CliConfig, WarningsForValuesNotRecognised) {
    // The first case gives no warnings: valid values and unknown keys pass silently. Each warning
    // quotes the raw key and value, lists the accepted words, and says what is done instead; an
    // out-of-range level names the bound that will be used, and control characters are shown
    // escaped.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"HASHCHECK=on\nHASHCHECK=off\nHASHCHECK=1\nARCHIVE_DELETE_AFTER_UPLOAD=no\nGET_MODE=curl\n"
         "ARCHIVE_MODE=gz\nARCHIVE_ZIP_LEVEL=+9\nARCHIVE_ZSTD_LEVEL=-7\nARCHIVE_PASSWORD=anything\nOTHER=x\n",
         {}},
        {"HASHCHECK=ON", {"HASHCHECK=ON is not recognised (on or off); hash verification is off"}},
        {"HASHCHECK=yes", {"HASHCHECK=yes is not recognised (on or off); hash verification is off"}},
        {"PUT_MODE=Curl", {"PUT_MODE=Curl is not recognised (wget or curl); using curl"}},
        {"GET_MODE=", {"GET_MODE= is not recognised (wget or curl); using wget"}},
        {"ARCHIVE_MODE=rar", {"ARCHIVE_MODE=rar is not recognised (zip, 7z, tar, tar.gzip or tar.zst); keeping zip"}},
        {"ARCHIVE_DELETE_AFTER_UPLOAD=True",
         {"ARCHIVE_DELETE_AFTER_UPLOAD=True is not recognised (yes or no); the archive is kept"}},
        {"ARCHIVE_ZIP_LEVEL=abc", {"ARCHIVE_ZIP_LEVEL=abc is not a level (0-9); keeping 6"}},
        {"ARCHIVE_ZIP_LEVEL=99", {"ARCHIVE_ZIP_LEVEL=99 is outside 0-9; level 9 is used"}},
        {"ARCHIVE_GZIP_LEVEL=0\nARCHIVE_ZSTD_LEVEL=-9",
         {"ARCHIVE_GZIP_LEVEL=0 is outside 1-9; level 1 is used", "ARCHIVE_ZSTD_LEVEL=-9 is outside -7 to 22; level -7 is used"}},
        {"HASHCHECK=\x1b[2J", {"HASHCHECK=\\x1b[2J is not recognised (on or off); hash verification is off"}},
    };
    for (const auto& [text, expected] : cases) {
        std::vector<std::string> warnings;
        parse_cli_config(text, &warnings);
        EXPECT_EQ(warnings, expected) << text;
    }
    // The level in use is limited to the format's range, so 99 becomes 9; a plain tar has no level
    // and gives 0.
    CliConfig far;
    far.archive_zip_level = 99;
    EXPECT_EQ(archive_level_in_use(far, ArchiveFormat::Zip), 9);
    EXPECT_EQ(archive_level_in_use(far, ArchiveFormat::Tar), 0);
}

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME is saved only if it was set, so TearDown can restore it or unset it.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        ::setenv("HOME", sandbox_.home().c_str(), 1);
    }
    void TearDown() override {
        if (saved_home_) {
            ::setenv("HOME", saved_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    std::filesystem::path config_path() const { return sandbox_.home() / ".kevra" / "config"; }

    testing::Sandbox sandbox_;
    std::optional<std::string> saved_home_;
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndIsNotCreated) {
    // Loading a missing file gives the defaults without creating the folder.
    auto config = load_cli_config();
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(*config, CliConfig{});
    EXPECT_FALSE(std::filesystem::exists(sandbox_.home() / ".kevra"));
}

TEST_F(SettingsFile, SaveCreatesFolderWritesPrivatelyAndRoundTrips) {
    CliConfig config;
    config.archive_password = "secret";
    config.archive_zstd_level = -7;
    // Saving creates the folder and writes the file with owner-only permissions, and loading it
    // back gives the same record.
    ASSERT_TRUE(save_cli_config(config).ok());
    struct stat st {};
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*load_cli_config(), config);

    // A file the user made readable to others is private again after a save.
    std::filesystem::permissions(config_path(), std::filesystem::perms(0644));
    ASSERT_TRUE(save_cli_config(config).ok());
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_path().parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(SettingsFile, ReadFailures) {
    // A byte that is not valid UTF-8 makes the whole load fail, even with valid lines before it;
    // the failure names the path, and the decoder's wording is its cause.
    sandbox_.write(config_path(), "GET_MODE=curl\n\xFF\n");
    auto config = load_cli_config();
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.failure().message, "read " + config_path().string());
    EXPECT_EQ(config.failure().causes, std::vector<std::string>{"stream did not contain valid UTF-8"});

    std::filesystem::remove(config_path());
    // With a folder where the file should be, loading fails with the OS error as its cause, and
    // saving fails with a message naming the path.
    std::filesystem::create_directory(config_path());
    config = load_cli_config();
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.failure().causes, std::vector<std::string>{"Is a directory (os error 21)"});
    auto saved = save_cli_config(CliConfig{});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.failure().message, "write " + config_path().string());
}

TEST_F(SettingsFile, HomeLookup) {
    ::setenv("HOME", "", 1);
    EXPECT_EQ(cli_config_path()->string(), ".kevra/config");
    ::unsetenv("HOME");
    auto path = cli_config_path();
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.failure().message, "HOME is not set");
    EXPECT_EQ(path.failure().causes.size(), 1u);
    ::setenv("HOME", "/x\xFF", 1);
    EXPECT_FALSE(linux_home_path("a").ok());
}

TEST(Environment, BaseUrlAndUploadClient) {
    ::setenv("PUBLIC_BASE_URL", "", 1);
    EXPECT_EQ(public_base_url(), "");
    ::setenv("PUBLIC_BASE_URL", "http://127.0.0.1:8080//", 1);
    EXPECT_EQ(public_base_url(), "http://127.0.0.1:8080//");
    EXPECT_EQ(strip_trailing_slashes(public_base_url()), "http://127.0.0.1:8080");
    ::unsetenv("PUBLIC_BASE_URL");
    EXPECT_TRUE(public_base_url().starts_with("https://"));

    ::setenv("KEVRA_UPLOAD_CLIENT", " \t ", 1);
    EXPECT_EQ(helper_upload_client(), "helper_util_linux");
    ::setenv("KEVRA_UPLOAD_CLIENT", "  linux_context ", 1);
    EXPECT_EQ(helper_upload_client(), "linux_context");
    ::unsetenv("KEVRA_UPLOAD_CLIENT");
    EXPECT_EQ(helper_upload_client(), "helper_util_linux");
}

}  // namespace
}  // namespace kevra
