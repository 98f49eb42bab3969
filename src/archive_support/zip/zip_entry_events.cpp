#include "archive_support/zip/zip_entry_events.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "archive_support/safe_output_tree.h"
#include "archive_support/zip/zip_entry_reader.h"
#include "common/cores.h"

namespace kevra {
namespace {

// How far the reader may run ahead of the writes: in decoded bytes, and in
// events for archives of many small or empty entries.
constexpr std::size_t kMaxQueuedBytes = 16 << 20;
constexpr std::size_t kMaxQueuedEvents = 4096;
// How much decoded data the writes take from the reader at a time.
constexpr std::size_t kBatchBytes = 256 << 10;

ZipEvent failed(ZipEvent::Kind kind, std::string reason) {
    ZipEvent event;
    event.kind = kind;
    event.failure = Failure(std::move(reason));
    return event;
}

ZipEvent data(std::string_view piece, std::int64_t offset) {
    ZipEvent event;
    event.kind = ZipEvent::Kind::Data;
    event.piece = piece;
    event.offset = offset;
    return event;
}

// After these no event follows.
bool is_last(ZipEvent::Kind kind) {
    return kind == ZipEvent::Kind::End || kind == ZipEvent::Kind::ListFailed || kind == ZipEvent::Kind::ReadFailed ||
           kind == ZipEvent::Kind::DataFailed;
}

// The library's words for a password problem say "passphrase"; the
// download's password question listens for "password".
std::string reading_failure(archive* reader) {
    std::string reason = library_error(reader);
    if (reason.find("assphrase required") != std::string::npos) {
        return "a password is required for this encrypted entry";
    }
    if (reason.find("ncorrect passphrase") != std::string::npos) return "wrong password for this encrypted entry";
    return reason;
}

}  // namespace

ZipEntryEvents::~ZipEntryEvents() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Status ZipEntryEvents::open(const std::filesystem::path& archive_path, const std::optional<std::string>& password) {
    // The library turns every entry's DOS time into a calendar time, and
    // without TZ the C library looks at /etc/localtime again for each one:
    // naming that same zone keeps the answer and saves a system call per
    // entry. Set before the reading thread starts, so nothing reads the
    // environment meanwhile.
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
    file_.reset(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_) return Failure(os_error_text(errno));
    struct stat st {};
    if (::fstat(file_.get(), &st) != 0) return Failure(os_error_text(errno));
    budget_.emplace(static_cast<std::uint64_t>(st.st_size));
    password_ = password;
    // The directory as kevra reads it picks out the entries the library
    // cannot decode, and those kevra decodes faster; an archive the library
    // reads but kevra does not is simply read by the library.
    auto directory = read_zip_directory(file_.get());
    if (directory) {
        directory_ = std::move(directory).value();
        own_taken_.assign(directory_.size(), false);
        for (std::size_t i = 0; i < directory_.size(); ++i) {
            const ZipDirectoryEntry& entry = directory_[i];
            if (!needs_own_zip_reader(entry) && !inflates_whole(entry)) continue;
            // The library may name it by its Unicode path field, its stored
            // bytes or their code page 437 reading.
            std::set<std::string> names{entry.name, entry.stored_name, zip_name_text(entry.stored_name)};
            for (const auto& name : names) own_entries_.emplace(name, i);
        }
    }
    const Utf8NamesInThisThread utf8;
    const auto open_reader = [&](bool seekable) -> Status {
        reader_.reset(archive_read_new());
        if (seekable) {
            archive_read_support_format_zip_seekable(reader_.get());
        } else {
            archive_read_support_format_zip_streamable(reader_.get());
        }
        if (password) archive_read_add_passphrase(reader_.get(), password->c_str());
        if (archive_read_open_filename(reader_.get(), archive_path.c_str(), 1 << 20) != ARCHIVE_OK) {
            return Failure(library_error(reader_.get()));
        }
        first_result_ = archive_read_next_header(reader_.get(), &first_entry_);
        return success();
    };
    if (auto opened = open_reader(true); !opened) return opened;
    // The directory-based reader refuses a whole archive over one malformed
    // extra field in the directory (padding some tools leave there); the
    // reader that walks the local headers still reads such an archive.
    if (first_result_ != ARCHIVE_OK && first_result_ != ARCHIVE_WARN && first_result_ != ARCHIVE_EOF) {
        const std::string seekable_failure = library_error(reader_.get());
        if (auto reopened = open_reader(false);
            !reopened || (first_result_ != ARCHIVE_OK && first_result_ != ARCHIVE_WARN && first_result_ != ARCHIVE_EOF)) {
            // Neither reader of the library takes it; kevra's own directory
            // reader skips a malformed extra field by its length.
            if (!directory) return Failure(seekable_failure);
            reader_.reset();
            own_only_ = true;
        }
    }
    return success();
}

Status ZipEntryEvents::read_all(const Handler& handle) {
    if (available_cores() == 1) {
        handle_here_ = &handle;
        run();
        return handled_;
    }
    thread_ = std::thread([this] { run(); });
    for (;;) {
        ZipEvent event = next();
        if (auto handled = handle(event); !handled) return handled;
        if (is_last(event.kind)) return success();
    }
}

std::optional<WholeEntryFailure> ZipEntryEvents::write_whole(const ZipEvent& event, int output) const {
    return inflate_whole_entry(file_.get(), *event.whole, output, *budget_);
}

// The caller takes the events that are ready in batches, and each side
// wakes the other only when it may be waiting: an archive of many small
// files then costs a hand-off per batch of entries rather than three per
// entry. A batch holds little data, so that the writes stay close behind
// the reading and write bytes that are still in the cache.
ZipEvent ZipEntryEvents::next() {
    if (taken_.empty()) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !events_.empty(); });
        std::size_t taken_bytes = 0;
        while (!events_.empty() && taken_bytes < kBatchBytes) {
            taken_bytes += events_.front().bytes.size();
            taken_.push_back(std::move(events_.front()));
            events_.pop_front();
        }
        queued_bytes_ -= taken_bytes;
        changed_.notify_all();
    }
    ZipEvent event = std::move(taken_.front());
    taken_.pop_front();
    event.piece = event.bytes;
    return event;
}

bool ZipEntryEvents::push(ZipEvent event) {
    if (handle_here_ != nullptr) {
        if (!handled_) return false;
        handled_ = (*handle_here_)(event);
        return static_cast<bool>(handled_);
    }
    // The piece is the decoder's until the next one: the queue keeps a copy.
    if (event.kind == ZipEvent::Kind::Data) {
        event.bytes.assign(event.piece);
        event.piece = {};
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [&] { return stopping_ || (queued_bytes_ < kMaxQueuedBytes && events_.size() < kMaxQueuedEvents); });
    if (stopping_) return false;
    queued_bytes_ += event.bytes.size();
    const bool was_empty = events_.empty();
    events_.push_back(std::move(event));
    if (was_empty) changed_.notify_all();
    return true;
}

bool ZipEntryEvents::read_library_entry(archive_entry* entry) {
    // A link's content is its target, which the library hands over as the
    // link rather than as data.
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* target = archive_entry_symlink_utf8(entry);
        if (!target) target = archive_entry_symlink(entry);
        return push(data(target ? target : "", 0));
    }
    // An empty entry has nothing to decode; some decoders fail on the
    // nothing that an empty entry's stream holds. An encrypted one is still
    // read, so that its password is checked.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) == 0 && !archive_entry_is_encrypted(entry)) {
        return push(data("", 0));
    }
    // The first block makes the reader check an encrypted entry's password,
    // so a wrong one is reported before an output file exists.
    bool first = true;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader_.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) return !first || push(data("", 0));
        // A warning here is a CRC or authentication code that does not
        // match: the bytes already handed over are damaged.
        if (read != ARCHIVE_OK) {
            push(failed(first ? ZipEvent::Kind::ReadFailed : ZipEvent::Kind::DataFailed, reading_failure(reader_.get())));
            return false;
        }
        first = false;
        if (!push(data(std::string_view(static_cast<const char*>(block), size), offset))) return false;
    }
}

bool ZipEntryEvents::read_own_entry(const ZipDirectoryEntry& entry) {
    if (inflates_whole(entry)) {
        ZipEvent event;
        event.kind = ZipEvent::Kind::Whole;
        event.whole = &entry;
        return push(std::move(event));
    }
    bool first = true;
    std::int64_t offset = 0;
    auto read = read_zip_entry(file_.get(), entry, password_, *budget_, [&](std::string_view piece) -> Status {
        first = false;
        const auto at = offset;
        offset += static_cast<std::int64_t>(piece.size());
        if (!push(data(piece, at))) return Failure("stopped");
        return success();
    });
    if (!read) {
        push(failed(first ? ZipEvent::Kind::ReadFailed : ZipEvent::Kind::DataFailed, read.failure().message));
        return false;
    }
    return !first || push(data("", 0));
}

const ZipDirectoryEntry* ZipEntryEvents::take_own_entry(const std::string& name) {
    for (auto [at, end] = own_entries_.equal_range(name); at != end; ++at) {
        if (own_taken_[at->second]) continue;
        own_taken_[at->second] = true;
        return &directory_[at->second];
    }
    return nullptr;
}

void ZipEntryEvents::run() {
    const Utf8NamesInThisThread utf8;
    own_only_ ? run_own() : run_library();
}

ZipEntryEvents::Announced ZipEntryEvents::announce(const std::string& name, bool folder) {
    auto components = safe_entry_components(name);
    if (!components) return Announced::Skipped;  // ".." entries: nothing is written, nothing is said
    ZipEvent event;
    event.kind = folder ? ZipEvent::Kind::Folder : ZipEvent::Kind::File;
    if (!folder) event.name = name;
    event.components = std::move(*components);
    if (!push(std::move(event))) return Announced::Stopped;
    return folder ? Announced::Skipped : Announced::File;
}

void ZipEntryEvents::run_library() {
    for (std::uint64_t number = 1;; ++number) {
        archive_entry* entry = first_entry_;
        const int result = number == 1 ? first_result_ : archive_read_next_header(reader_.get(), &entry);
        if (result == ARCHIVE_EOF) {
            push(ZipEvent{});
            return;
        }
        if (result != ARCHIVE_OK && result != ARCHIVE_WARN) {
            push(failed(ZipEvent::Kind::ListFailed, library_error(reader_.get())));
            return;
        }
        const std::string name = zip_name_text(entry_name(entry));
        if (name.empty()) {
            push(failed(ZipEvent::Kind::ListFailed,
                        "the name of entry " + std::to_string(number) + " cannot be read: " +
                            (result == ARCHIVE_WARN ? library_error(reader_.get()) : "it is empty")));
            return;
        }
        const bool folder = name.ends_with('/') || archive_entry_filetype(entry) == AE_IFDIR;
        const Announced announced = announce(name, folder);
        if (announced == Announced::Stopped) return;
        if (announced == Announced::Skipped) continue;
        const ZipDirectoryEntry* own = take_own_entry(name);
        // A link's target comes from the library, however it is stored.
        if (own && !needs_own_zip_reader(*own) && archive_entry_filetype(entry) != AE_IFREG) own = nullptr;
        if (!(own ? read_own_entry(*own) : read_library_entry(entry))) return;
        ZipEvent end;
        end.kind = ZipEvent::Kind::FileEnd;
        if (!push(std::move(end))) return;
    }
}

void ZipEntryEvents::run_own() {
    for (std::size_t number = 0; number < directory_.size(); ++number) {
        const ZipDirectoryEntry& entry = directory_[number];
        if (entry.name.empty()) {
            push(failed(ZipEvent::Kind::ListFailed,
                        "the name of entry " + std::to_string(number + 1) + " cannot be read: it is empty"));
            return;
        }
        const Announced announced = announce(entry.name, entry.name.ends_with('/'));
        if (announced == Announced::Stopped) return;
        if (announced == Announced::Skipped) continue;
        if (!read_own_entry(entry)) return;
        ZipEvent end;
        end.kind = ZipEvent::Kind::FileEnd;
        if (!push(std::move(end))) return;
    }
    push(ZipEvent{});
}
}  // namespace kevra
