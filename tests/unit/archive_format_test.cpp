/*
 * Checks the archive-format helpers: parsing a format from its name, per-format table lookups,
 * recognising a format from a file name, building a temporary archive path, and deriving the
 * folder an archive is extracted into. Each test walks a table of inputs with their expected
 * results and tags every failed check with the input, so the broken case is named in the output.
 * Name parsing is exact and case-sensitive, while file-name recognition ignores case, as the cases
 * show.
 */
#include "archive_support/archive_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace kevra {
namespace {

TEST(ArchiveFormat, ParseNamesAndAliases) {
    // Aliases map to the same value as canonical names; "gz" and "gzip" both mean the gzipped tar,
    // since no bare gzip format exists.
    const std::pair<const char*, ArchiveFormat::Value> accepted[] = {
        {"zip", ArchiveFormat::Zip},        {"7z", ArchiveFormat::SevenZip},      {"7zip", ArchiveFormat::SevenZip},
        {"tar", ArchiveFormat::Tar},        {"gz", ArchiveFormat::TarGzip},       {"gzip", ArchiveFormat::TarGzip},
        {"tar.gz", ArchiveFormat::TarGzip}, {"tar.gzip", ArchiveFormat::TarGzip}, {"zstd", ArchiveFormat::TarZst},
        {"tar.zst", ArchiveFormat::TarZst}, {"tar.zstd", ArchiveFormat::TarZst},
    };
    for (const auto& [name, value] : accepted) {
        const auto format = ArchiveFormat::parse(name);
        ASSERT_TRUE(format.has_value()) << name;
        EXPECT_EQ(*format, value) << name;
    }
    // Case variants, a leading blank and the empty string are refused; "tgz" is known only as a
    // file suffix (see below), and "zst" is neither a name nor a suffix.
    for (const char* name : {"zst", "tgz", "Zip", " zip", "ZIP", "7-zip", ""}) {
        EXPECT_FALSE(ArchiveFormat::parse(name).has_value()) << name;
    }
}

TEST(ArchiveFormat, TableLookups) {
    EXPECT_EQ(ArchiveFormat(ArchiveFormat::TarGzip).canonical_name(), "tar.gzip");
    EXPECT_EQ(ArchiveFormat(ArchiveFormat::TarGzip).suffix(), ".tar.gz");
    // The range text for zstd starts below zero, so negative levels are part of its valid range.
    EXPECT_EQ(ArchiveFormat(ArchiveFormat::TarZst).level_range_text(), "-7 to 22");
    EXPECT_TRUE(ArchiveFormat(ArchiveFormat::SevenZip).uses_password());
    EXPECT_FALSE(ArchiveFormat(ArchiveFormat::Tar).uses_password());
}

TEST(ArchiveFormat, RecognisedByFileName) {
    // Only the last suffix counts and case is ignored, so a trailing ".part" defeats ".tar.gz";
    // bare ".gz" and ".zst" are not archives here, while a bare ".zip" name is. "/" and "a/.."
    // have no file name to match.
    const std::pair<const char*, std::optional<ArchiveFormat::Value>> cases[] = {
        {"Backup.TAR.GZ", ArchiveFormat::TarGzip},
        {"x.tgz", ArchiveFormat::TarGzip},
        {"a.tar.zstd", ArchiveFormat::TarZst},
        {"dir/a.tar.zst", ArchiveFormat::TarZst},
        {"plain.tar", ArchiveFormat::Tar},
        {"p.7z", ArchiveFormat::SevenZip},
        {".zip", ArchiveFormat::Zip},
        {"b.gz", std::nullopt},
        {"y.zst", std::nullopt},
        {"d.tar.gz.part", std::nullopt},
        {"x.rar", std::nullopt},
        {"/", std::nullopt},
        {"a/..", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        const auto format = archive_format_from_path(path);
        ASSERT_EQ(format.has_value(), expected.has_value()) << path;
        if (expected) {
            EXPECT_EQ(*format, *expected) << path;
        }
    }
}

// TMPDIR is set so the folder part of each expected path is fixed; the three digits after
// "archive" vary from call to call, so the patterns match them with [0-9]{3}.
TEST(ArchiveFormat, TemporaryArchiveName) {
    ::setenv("TMPDIR", "/some/tmp", 1);
    // The source's last component is kept, with blanks and parentheses turned into underscores and
    // dots kept, so "my folder (2)/" gives "my_folder__2_"; "/" has no component and falls back to
    // "upload". A multi-byte character becomes a single underscore, and the file's own extension
    // stays in front of the format suffix.
    const std::pair<const char*, std::string> cases[] = {
        {"/home/ann/My Photos", "/some/tmp/archive[0-9]{3}_My_Photos\\.zip"},
        {"my folder (2)/", "/some/tmp/archive[0-9]{3}_my_folder__2_\\.zip"},
        {"/", "/some/tmp/archive[0-9]{3}_upload\\.zip"},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "/some/tmp/archive[0-9]{3}_r_sum_\\.pdf\\.zip"},
    };
    for (const auto& [source, pattern] : cases) {
        const std::string path = temp_archive_path(source, ArchiveFormat::Zip).string();
        EXPECT_TRUE(std::regex_match(path, std::regex(pattern))) << source << " -> " << path;
    }
    EXPECT_TRUE(temp_archive_path("x", ArchiveFormat::TarZst).string().ends_with("_x.tar.zst"));
    ::unsetenv("TMPDIR");
    // With TMPDIR unset, the path is built under /tmp.
    EXPECT_TRUE(temp_archive_path("x", ArchiveFormat::Tar).string().starts_with("/tmp/archive"));
}

// One recognised archive suffix is removed, case-insensitively, and the folder part is kept:
// "x.zip.zip" loses only its last ".zip". A name with no archive suffix is kept whole, and "/",
// which has no name, gives "./archive".
TEST(ArchiveFormat, DefaultExtractDestination) {
    const std::pair<const char*, const char*> cases[] = {
        {"downloads/photos.tar.gz", "downloads/photos"},
        {"Report.ZIP", "Report"},
        {"data.tar.zstd", "data"},
        {"notes.txt", "notes.txt"},
        {"x.zip.zip", "x.zip"},
        {"/abs/x.tgz", "/abs/x"},
        {"/", "./archive"},
    };
    for (const auto& [archive, expected] : cases) {
        EXPECT_EQ(default_extract_destination(archive).string(), expected) << archive;
    }
}

}  // namespace
}  // namespace kevra
