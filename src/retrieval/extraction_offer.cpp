#include "retrieval/extraction_offer.h"

#include <unistd.h>

#include "archive_support/archive_extraction.h"
#include "archive_support/archive_format.h"
#include "cli/console.h"
#include "common/file_io.h"
#include "common/text.h"

namespace kevra {
namespace fs = std::filesystem;

namespace {

Status report(const ExtractedArchive& done) {
    write_stdout("extraction complete: " + std::to_string(done.entries) + " entries into " +
                 printable(done.destination.string()) + "\n");
    return success();
}

// The folder was made for this extraction alone; what an attempt without
// the right password left in it is of no use.
void discard_folder(const fs::path& folder) {
    (void)remove_folder_contents(folder);
    ::rmdir(folder.c_str());
}

Status cancel(const fs::path& folder, std::string_view line) {
    discard_folder(folder);
    write_stdout(line);
    return success();
}

}  // namespace

Status offer_extraction(const fs::path& downloaded) {
    const auto format = archive_format_from_path(downloaded);
    if (!stdin_is_terminal() || !format) return success();
    auto wanted = prompt_yes_no("Downloaded file looks like an archive. Extract it now? [y/N]: ", false);
    if (!wanted) return std::move(wanted).failure();
    if (!*wanted) return success();

    auto created = create_extraction_folder(downloaded);
    if (!created) return std::move(created).failure();
    const ExtractionFolder destination = created->destination();
    write_stdout("default extract path: " + printable(destination.path.string()) + "\n");
    const bool may_need_password = *format == ArchiveFormat::Zip || *format == ArchiveFormat::SevenZip;
    if (may_need_password) write_stdout("If this archive needs its own password, you will be prompted.\n");

    auto extracted = extract_archive_to(downloaded, destination, std::nullopt);
    if (extracted) return report(*extracted);
    if (!may_need_password || !is_archive_password_error(extracted.failure())) return std::move(extracted).failure();

    auto typed = prompt_password("Archive password required. Enter archive password to extract: ");
    if (!typed) {
        discard_folder(destination.path);
        return std::move(typed).failure().wrap("read archive password");
    }
    if (trim_unicode(*typed).empty()) return cancel(destination.path, "no archive password entered; extraction cancelled.\n");
    if (auto emptied = remove_folder_contents(destination.path); !emptied) return emptied;
    extracted = extract_archive_to(downloaded, destination, *typed);
    if (extracted) return report(*extracted);
    if (is_archive_password_error(extracted.failure())) {
        return cancel(destination.path, "incorrect archive password; extraction cancelled.\n");
    }
    return std::move(extracted).failure();
}

}  // namespace kevra
