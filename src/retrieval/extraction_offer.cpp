/*
 * After a download at a terminal, offers to unpack a file whose name marks an archive into a fresh
 * UnpackingFolder. It first clears what interrupted unpackings left, then tries without a
 * password. For Zip or 7z, it asks once for a password when that first attempt fails for want of
 * one. finish completes the folder before reporting the entry count.
 */
#include "retrieval/extraction_offer.h"

#include "archive_support/archive_extraction.h"
#include "archive_support/archive_format.h"
#include "archive_support/unpacking_folder.h"
#include "cli/console.h"
#include "common/text.h"

namespace kevra {
namespace fs = std::filesystem;

namespace {

Status finish(UnpackingFolder& folder, const ExtractedArchive& done) {
    // The success line is written only after the folder has been completed; a failure there
    // returns before it.
    if (auto completed = folder.complete(); !completed) return completed;
    write_stdout("extraction complete: " + std::to_string(done.entries) + " entries into " +
                 printable(done.destination.string()) + "\n");
    return success();
}

}  // namespace

Status offer_extraction(const fs::path& downloaded) {
    const auto format = archive_format_from_path(downloaded);
    // Without a terminal there is no one to ask, so nothing is unpacked and the download still
    // succeeds.
    if (!stdin_is_terminal() || !format) return success();
    auto wanted = prompt_yes_no("Downloaded file looks like an archive. Extract it now? [y/N]: ", false);
    if (!wanted) return std::move(wanted).failure();
    if (!*wanted) return success();

    for (const auto& left : UnpackingFolder::remove_leftovers(downloaded.parent_path())) {
        write_stdout("removed what an interrupted unpacking left: " + printable(left) + "\n");
    }
    // Whatever ends the unpacking without completing it (a failure, a
    // cancel, a wrong password) removes what it wrote with the folder.
    auto folder = UnpackingFolder::create(downloaded);
    if (!folder) return std::move(folder).failure();
    write_stdout("default extract path: " + printable(folder->path().string()) + "\n");
    const bool may_need_password = *format == ArchiveFormat::Zip || *format == ArchiveFormat::SevenZip;
    if (may_need_password) write_stdout("If this archive needs its own password, you will be prompted.\n");

    auto extracted = extract_archive_to(downloaded, folder->destination(), std::nullopt);
    if (extracted) return finish(*folder, *extracted);
    // Any other failure, or a password error from another format, is returned as it stands.
    if (!may_need_password || !is_archive_password_error(extracted.failure())) return std::move(extracted).failure();

    auto typed = prompt_password("Archive password required. Enter archive password to extract: ");
    if (!typed) return std::move(typed).failure().wrap("read archive password");
    // An empty or all-space answer cancels without failing the command.
    if (trim_unicode(*typed).empty()) {
        write_stdout("no archive password entered; extraction cancelled.\n");
        return success();
    }
    // What the first attempt wrote is cleared, so the retry starts from an empty destination.
    if (auto emptied = folder->empty_again(); !emptied) return emptied;
    extracted = extract_archive_to(downloaded, folder->destination(), *typed);
    if (extracted) return finish(*folder, *extracted);
    if (is_archive_password_error(extracted.failure())) {
        write_stdout("incorrect archive password; extraction cancelled.\n");
        return success();
    }
    return std::move(extracted).failure();
}

}  // namespace kevra
