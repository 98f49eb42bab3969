// Unpacks one archive with kevra's extraction code: kevra-extract ARCHIVE DESTINATION
#include <cstdio>

#include "archive_support/archive_extraction.h"
#include "cli/failure_report.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kevra-extract ARCHIVE DESTINATION\n");
        return 2;
    }
    // Only a failure produces output, a rendered report on standard error with status 1; success
    // exits 0 silently.
    auto extracted = kevra::extract_archive_to(argv[1], argv[2], std::nullopt);
    if (!extracted) {
        std::fputs(kevra::render_failure_report(extracted.failure()).c_str(), stderr);
        return 1;
    }
    return 0;
}
