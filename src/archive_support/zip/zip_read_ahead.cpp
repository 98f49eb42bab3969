/*
 * Reads a zip archive with libarchive on its own thread and hands each entry to the consumer as
 * events, through a bounded queue guarded by `mutex_` and `changed_`. run() produces a Folder
 * event for a directory entry, or File, then one Data event per decoded block, then FileEnd. A
 * failure event, or a default event at the end of the archive, ends the thread. next() blocks
 * until an event is queued and push() blocks while the queue is full, so the reader stays close
 * behind the writes. open() must succeed before next() is called, since only it starts the thread;
 * the destructor sets `stopping_`, wakes a blocked push() and joins.
 */
#include "archive_support/zip/zip_read_ahead.h"

#include "archive_support/safe_output_tree.h"

namespace kevra {
namespace {

// How far the reader may run ahead of the writes: in decoded bytes, and in
// events for archives of many small or empty entries.
constexpr std::size_t kMaxQueuedBytes = 16 << 20;
constexpr std::size_t kMaxQueuedEvents = 4096;

ZipEvent failed(ZipEvent::Kind kind, std::string reason) {
    ZipEvent event;
    event.kind = kind;
    event.failure = Failure(std::move(reason));
    return event;
}

}  // namespace

ZipReadAhead::~ZipReadAhead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Status ZipReadAhead::open(const std::filesystem::path& archive_path, const std::optional<std::string>& password) {
    reader_.reset(archive_read_new());
    archive_read_support_format_zip_seekable(reader_.get());
    if (password) archive_read_add_passphrase(reader_.get(), password->c_str());
    // The reader uses a 1 MiB block size; on failure no thread is started, so the destructor has
    // nothing to join.
    if (archive_read_open_filename(reader_.get(), archive_path.c_str(), 1 << 20) != ARCHIVE_OK) {
        return Failure(library_error(reader_.get()));
    }
    thread_ = std::thread([this] { run(); });
    return success();
}

ZipEvent ZipReadAhead::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !events_.empty(); });
    ZipEvent event = std::move(events_.front());
    events_.pop_front();
    // Freeing room may unblock a push() waiting in run().
    queued_bytes_ -= event.bytes.size();
    changed_.notify_all();
    return event;
}

bool ZipReadAhead::push(ZipEvent event) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [&] { return stopping_ || (queued_bytes_ < kMaxQueuedBytes && events_.size() < kMaxQueuedEvents); });
    // Once stopping, the event is dropped and false tells run() to return.
    if (stopping_) return false;
    queued_bytes_ += event.bytes.size();
    events_.push_back(std::move(event));
    changed_.notify_all();
    return true;
}

void ZipReadAhead::run() {
    for (;;) {
        archive_entry* entry = nullptr;
        const int result = archive_read_next_header(reader_.get(), &entry);
        if (result == ARCHIVE_EOF) {
            push(ZipEvent{});
            return;
        }
        // Headers that come back with ARCHIVE_WARN still go on; only worse codes end the listing.
        if (result < ARCHIVE_WARN) {
            push(failed(ZipEvent::Kind::ListFailed, library_error(reader_.get())));
            return;
        }
        const std::string name = entry_name(entry);
        auto components = safe_entry_components(name);
        if (!components) continue;  // ".." entries: nothing is written, nothing is said
        if (name.ends_with('/') || archive_entry_filetype(entry) == AE_IFDIR) {
            ZipEvent folder;
            folder.kind = ZipEvent::Kind::Folder;
            folder.components = std::move(*components);
            if (!push(std::move(folder))) return;
            continue;
        }
        ZipEvent file;
        file.kind = ZipEvent::Kind::File;
        file.name = name;
        file.components = std::move(*components);
        if (!push(std::move(file))) return;

        // The first block makes the reader check an encrypted entry's
        // password, so a wrong one is reported before an output file exists.
        bool first = true;
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int read = archive_read_data_block(reader_.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF) break;
            if (read < ARCHIVE_WARN) {
                std::string reason = library_error(reader_.get());
                if (first && archive_entry_is_encrypted(entry)) {
                    reason = "missing or wrong password for an encrypted entry: " + reason;
                }
                // A failure before any block becomes ReadFailed and a later one DataFailed; either
                // way the thread ends after pushing it.
                push(failed(first ? ZipEvent::Kind::ReadFailed : ZipEvent::Kind::DataFailed, std::move(reason)));
                return;
            }
            first = false;
            ZipEvent data;
            data.kind = ZipEvent::Kind::Data;
            // Copied because libarchive's block stays valid only until the next read.
            data.bytes.assign(static_cast<const char*>(block), size);
            data.offset = offset;
            if (!push(std::move(data))) return;
        }
        ZipEvent end;
        end.kind = ZipEvent::Kind::FileEnd;
        if (!push(std::move(end))) return;
    }
}

}  // namespace kevra
