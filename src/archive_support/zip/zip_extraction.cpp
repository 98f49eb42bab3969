/*
 * Unpacks a zip archive into a folder by handling, in order, the events that
 * ZipEntryEvents::read_all passes to one callback. The variables `file` and `output` carry state
 * from one event to the next. A File event records the entry and closes any open output. Data and
 * Whole events write into an output file that is created when first needed, and FileEnd closes
 * that file and adds one to the count. When a write or decode fails, the partial file is closed
 * and removed, and the failure names its path. The result is the number of FileEnd events handled.
 */
#include "archive_support/zip/zip_extraction.h"

#include "archive_support/pipelines/memory_budget.h"
#include "archive_support/safe_output_tree.h"
#include "archive_support/zip/zip_entry_events.h"
#include "cli/console.h"
#include "common/file_io.h"
#include "common/text.h"

namespace kevra {
namespace fs = std::filesystem;

Result<std::uint64_t> extract_zip_archive(const fs::path& archive_path, const ExtractionFolder& destination,
                                          const std::optional<std::string>& password) {
    SafeOutputTree tree;
    if (auto opened = tree.open(destination); !opened) return std::move(opened).failure();
    ZipEntryEvents entries;
    if (auto opened = entries.open(archive_path, password); !opened) {
        return std::move(opened).failure().wrap("open " + archive_path.string());
    }
    std::uint64_t count = 0;
    ListingBatch listing(ListingBatch::Stream::Stdout);
    ZipEvent file;  // the file entry being written
    UniqueFd output;
    // The output file exists only once the entry's first block was read.
    const auto ensure_output = [&]() -> Status {
        // Later calls for the same entry reuse the open descriptor, so the file is created once
        // per entry.
        if (output) return success();
        auto created = tree.create_file(file.components);
        if (!created) return std::move(created).failure();
        output = std::move(created).value();
        return success();
    };
    // What was written of an entry that failed must not pass for it. Gives
    // the failure's context.
    const auto discard = [&] {
        output.reset();
        tree.remove_file(file.components);
        return "write " + tree.path_of(file.components).string();
    };
    const auto unwritable = [&](Failure failure) -> Status { return std::move(failure).wrap(discard()); };
    const auto damaged = [&](const std::string& reason) -> Status {
        // For `file.name` "a.txt" and reason "bad CRC" the message is "a.txt is damaged: bad CRC";
        // a reason that MemoryBudget::is_refusal accepts reads "a.txt: bad CRC" instead.
        return Failure(discard(),
                       printable(file.name) + (MemoryBudget::is_refusal(reason) ? ": " : " is damaged: ") + reason);
    };
    auto extracted = entries.read_all([&](ZipEvent& event) -> Status {
        switch (event.kind) {
            case ZipEvent::Kind::End: return success();
            case ZipEvent::Kind::ListFailed:
                return std::move(*event.failure).wrap("read entries from " + archive_path.string());
            case ZipEvent::Kind::Folder: return tree.make_folders(event.components);
            case ZipEvent::Kind::File:
                listing.add("  extracting: " + printable(event.name) + "\n");
                file = std::move(event);
                // Closes any output still open, so this entry's data never lands in the previous
                // entry's file.
                output.reset();
                return success();
            case ZipEvent::Kind::ReadFailed:
                // Uses the name from the latest File event; nothing is discarded, as no output
                // file exists unless a Data or Whole event came first.
                return std::move(*event.failure).wrap("read " + file.name + " from " + archive_path.string());
            case ZipEvent::Kind::Data: {
                if (auto created = ensure_output(); !created) return created;
                // Each block is written at its own offset within the entry rather than appended.
                auto written = write_output(output.get(), event.piece, static_cast<std::uint64_t>(event.offset));
                return written ? written : unwritable(std::move(written).failure());
            }
            case ZipEvent::Kind::Whole: {
                if (auto created = ensure_output(); !created) return created;
                auto failed = entries.write_whole(event, output.get());
                if (!failed) return success();
                // A set `output` flag means the file system refused the bytes, and its failure is
                // kept; otherwise the entry is reported as damaged.
                return failed->output ? unwritable(std::move(failed->failure)) : damaged(failed->failure.message);
            }
            case ZipEvent::Kind::DataFailed: return damaged(event.failure->message);
            case ZipEvent::Kind::FileEnd:
                // Ensuring the output here makes an entry with no Data or Whole event still come
                // out as an empty file.
                if (auto created = ensure_output(); !created) return created;
                output.reset();
                ++count;
                return success();
        }
        return success();
    });
    if (!extracted) return std::move(extracted).failure();
    return count;
}

}  // namespace kevra
