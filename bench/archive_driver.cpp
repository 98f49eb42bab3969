// Drives kevra's archive creation alone, so benchmarks measure packing and
// not the upload: kevra-archive FORMAT LEVEL SOURCE DESTINATION [PASSWORD]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive_support/archive_creation.h"
#include "cli/failure_report.h"

// Exit status 2 marks a usage error or an unknown format, 1 a failed archive, 0 success; the
// optional sixth argument is the password.
int main(int argc, char** argv) {
    using namespace kevra;
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: kevra-archive FORMAT LEVEL SOURCE DESTINATION [PASSWORD]\n");
        return 2;
    }
    CliConfig config;
    const auto format = ArchiveFormat::parse(argv[1]);
    if (!format) {
        std::fprintf(stderr, "unknown format %s\n", argv[1]);
        return 2;
    }
    config.archive_format = *format;
    // atoi gives 0 for text that is not a number. One level fills every format's setting, so a
    // single command line serves whichever format is chosen. The zstd setting alone stays signed:
    // a level of -1 stays -1 there but wraps to a large unsigned value for zip, 7z and gzip.
    const int level = std::atoi(argv[2]);
    config.archive_zip_level = config.archive_7z_level = config.archive_gzip_level = static_cast<unsigned>(level);
    config.archive_zstd_level = level;
    if (argc == 6) config.archive_password = argv[5];
    auto created = create_archive_from_path(argv[3], argv[4], config);
    if (!created) {
        std::fputs(render_failure_report(created.failure()).c_str(), stderr);
        return 1;
    }
    return 0;
}
