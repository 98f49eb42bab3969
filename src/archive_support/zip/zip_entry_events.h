// Reads a zip archive's entries and hands them to the caller as events, one
// after another in central-directory order. With more than one core the
// entries are read on a thread of its own, a bounded amount ahead of the
// caller, so that decompressing and checking entries overlaps with writing
// them out. On one core they are read on the caller's thread, each piece
// handed over straight from the decoder while it is still in the cache.
#pragma once

#include <archive.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive_support/pipelines/libarchive_handles.h"
#include "archive_support/pipelines/memory_budget.h"
#include "archive_support/zip/zip_directory.h"
#include "archive_support/zip/zip_whole_inflate.h"
#include "common/failure.h"
#include "common/file_io.h"

namespace kevra {

struct ZipEvent {
    enum class Kind {
        Folder,      // a folder entry: `components`
        File,        // a file entry begins: `name`, `components`
        Data,        // the next bytes of the current file, `piece` (the first one comes even when empty)
        Whole,       // the current file's whole content, for `write_whole` to write (in place of Data)
        FileEnd,     // the current file is complete
        ReadFailed,  // the current file could not be opened (password, method): `failure`
        DataFailed,  // the current file's content could not be read or is damaged: `failure`
        ListFailed,  // the entry list could not be read: `failure`
        End,         // no more entries
    };
    Kind kind = Kind::End;
    std::string name;
    std::vector<std::string> components;
    std::string_view piece;  // valid while the event is being handled
    std::int64_t offset = 0;
    std::string bytes;                         // what `piece` views when it travels between threads
    const ZipDirectoryEntry* whole = nullptr;  // Whole: the entry
    std::optional<Failure> failure;
};

class ZipEntryEvents {
public:
    using Handler = std::function<Status(ZipEvent& event)>;

    ZipEntryEvents() = default;
    ~ZipEntryEvents();
    ZipEntryEvents(const ZipEntryEvents&) = delete;
    ZipEntryEvents& operator=(const ZipEntryEvents&) = delete;

    /// Opens the archive. Failure: the reader's message, for the caller's
    /// "open {}".
    Status open(const std::filesystem::path& archive_path, const std::optional<std::string>& password);
    /// Hands every event to `handle` in order, up to the End or a failure
    /// event; stops at the first failure `handle` returns, and returns it.
    Status read_all(const Handler& handle);
    /// Writes the content of a Whole event into the new, empty file open at
    /// `output`, checked as Data events are; on the caller's thread, while
    /// the reading goes on ahead with the next entries.
    std::optional<WholeEntryFailure> write_whole(const ZipEvent& event, int output) const;

private:
    ZipEvent next();  // blocks while the reading thread is behind
    void run();
    bool push(ZipEvent event);  // false once the caller has gone
    // The content of the current file entry; false once the caller has gone
    // or a failure was pushed.
    bool read_library_entry(archive_entry* entry);
    bool read_own_entry(const ZipDirectoryEntry& entry);
    // The entry kevra decodes itself that the library names `name`, if any.
    const ZipDirectoryEntry* take_own_entry(const std::string& name);
    void run_library();
    void run_own();
    // Pushes the folder or file event for an entry: File when its content
    // is to follow, Skipped when nothing more is to be done for it (a
    // folder, a ".." name), Stopped when the caller has gone.
    enum class Announced { File, Skipped, Stopped };
    Announced announce(const std::string& name, bool folder);

    UniqueFd file_;
    std::optional<std::string> password_;
    std::optional<MemoryBudget> budget_;  // what the entries kevra decodes itself may take
    // The directory as kevra reads it, and the entries of it kevra decodes
    // itself, under every name the library might give them, in order.
    std::vector<ZipDirectoryEntry> directory_;
    std::multimap<std::string, std::size_t> own_entries_;
    std::vector<bool> own_taken_;
    // The library cannot read the archive at all (a local header it finds
    // malformed that other tools read): kevra reads every entry itself.
    bool own_only_ = false;
    ArchiveReader reader_;
    int first_result_ = ARCHIVE_OK;  // the first entry, read while opening
    archive_entry* first_entry_ = nullptr;
    // On one core: the caller's handler, and what it returned.
    const Handler* handle_here_ = nullptr;
    Status handled_ = success();
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ZipEvent> events_;
    std::deque<ZipEvent> taken_;  // the caller's own, taken from events_ in batches
    std::size_t queued_bytes_ = 0;
    bool stopping_ = false;
};

}  // namespace kevra
