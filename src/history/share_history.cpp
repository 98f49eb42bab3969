/*
 * Keeps the share record as a file of JSON lines. Reading loads the whole file under a size cap
 * and parses it line by line into ShareRecord values, counting lines that fail to parse. Every
 * change first creates the folder and then takes KevraLock. record_share appends one formatted
 * line and trims only once the file has grown large. forget_share and clear_share_history go
 * through rewrite_history, which reads, edits the parsed vector and replaces the file atomically.
 * Any rewrite writes back only parsed records, so damaged lines vanish with it.
 */
#include "history/share_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "cli/console.h"
#include "common/file_io.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "settings/environment.h"
#include "settings/kevra_lock.h"

namespace kevra {
namespace fs = std::filesystem;

namespace {

// Far above what kMostShares entries take; a file beyond it is not ours.
constexpr std::size_t kMostBytes = 64u << 20;
// A line longer than 64 KiB is rejected by parse_share_record before any JSON parsing and counts
// as damaged.
constexpr std::size_t kLongestLine = 64u << 10;

Result<fs::path> history_path() { return linux_home_path(fs::path(".kevra") / "history.jsonl"); }

Result<std::string> read_history_text(const fs::path& path) {
    // With O_NOFOLLOW the open fails when the path is a symbolic link, so the history is never
    // read through one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        // A missing file reads as empty text, which parses to an empty history; every other open
        // error is a failure.
        if (errno == ENOENT) return std::string();
        return Failure::system("open " + path.string(), errno);
    }
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Failure::system("read " + path.string(), errno);
        if (got == 0) break;
        // The cap is checked before appending, so text never passes 64 MiB; an oversized file
        // fails the whole read rather than being cut short.
        if (text.size() + static_cast<std::size_t>(got) > kMostBytes) {
            return Failure("read " + path.string(), "larger than " + std::to_string(kMostBytes >> 20) + " MiB");
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

ShareHistory parse_history(std::string_view text) {
    ShareHistory history;
    for (std::string_view rest = text; !rest.empty();) {
        const std::string_view line = take_line(rest);
        if (trim_ascii(line).empty()) continue;
        if (auto record = parse_share_record(line)) {
            history.shares.push_back(std::move(*record));
        } else {
            ++history.damaged;
        }
    }
    return history;
}

std::string format_history(const std::vector<ShareRecord>& shares) {
    std::string text;
    for (const auto& share : shares) text += format_share_record(share) + "\n";
    return text;
}

// Runs `edit` on the record under the lock and writes it back whole.
Status rewrite_history(const std::function<void(std::vector<ShareRecord>&)>& edit) {
    auto path = history_path();
    if (!path) return std::move(path).failure();
    std::error_code ignored;
    fs::create_directories(path->parent_path(), ignored);
    KevraLock lock;
    // The file is read only once the lock is held, so an append by another command cannot fall
    // between this read and the replace and be lost.
    if (auto locked = lock.acquire(); !locked) return locked;
    auto text = read_history_text(*path);
    if (!text) return std::move(text).failure();
    ShareHistory history = parse_history(*text);
    edit(history.shares);
    // Written with mode 0600; records that failed to parse are not written back.
    return replace_file_atomically(*path, format_history(history.shares), 0600);
}

}  // namespace

std::string format_share_record(const ShareRecord& record) {
    // Every key is always written, archive as null when there is none, because parse_share_record
    // rejects a line that lacks any of them.
    nlohmann::json line = {{"url", record.url},       {"name", record.name},       {"source", record.source},
                           {"size", record.size},     {"blake3", record.blake3},   {"archive", nullptr},
                           {"expiry", record.expiry}, {"password", record.password}, {"time", record.time}};
    if (record.archive) line["archive"] = *record.archive;
    // Names that are not UTF-8 are kept readable rather than failing the dump.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ShareRecord> parse_share_record(std::string_view line) {
    if (line.size() > kLongestLine) return std::nullopt;
    auto parsed = parse_json_strict(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& object = *parsed;
    // Both lookups give null for a missing key and for a wrong JSON type alike, so the single
    // check below rejects either case.
    const auto text = [&](const char* key) -> const std::string* {
        const auto found = object.find(key);
        return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
    };
    const auto number = [&](const char* key) -> const nlohmann::json* {
        const auto found = object.find(key);
        return found != object.end() && found->is_number_integer() ? &*found : nullptr;
    };
    const auto* url = text("url");
    const auto* name = text("name");
    const auto* source = text("source");
    const auto* blake3 = text("blake3");
    const auto* size = number("size");
    const auto* expiry = number("expiry");
    const auto* time = number("time");
    const auto password = object.find("password");
    const auto archive = object.find("archive");
    if (!url || !name || !source || !blake3 || !size || !expiry || !time || password == object.end() ||
        !password->is_boolean() || archive == object.end() || !(archive->is_null() || archive->is_string())) {
        return std::nullopt;
    }
    // Only http and https URLs count; a line with any other scheme is treated as damaged.
    if (!url->starts_with("https://") && !url->starts_with("http://")) return std::nullopt;
    // The JSON library stores a negative size as a signed integer, so this rejects it before the
    // unsigned conversion below.
    if (!size->is_number_unsigned()) return std::nullopt;
    const std::int64_t policy = expiry->get<std::int64_t>();
    if (policy < 0 || policy > 7) return std::nullopt;
    ShareRecord record;
    record.url = *url;
    record.name = *name;
    record.source = *source;
    record.size = size->get<std::uint64_t>();
    record.blake3 = *blake3;
    if (archive->is_string()) record.archive = archive->get<std::string>();
    record.expiry = static_cast<ExpiryPolicy>(policy);
    record.password = password->get<bool>();
    record.time = time->get<std::int64_t>();
    return record;
}

Result<ShareHistory> load_share_history() {
    auto path = history_path();
    if (!path) return std::move(path).failure();
    auto text = read_history_text(*path);
    if (!text) return std::move(text).failure();
    return parse_history(*text);
}

void record_share(const ShareRecord& record) {
    // Every failure ends here as one warning, and the function still returns normally; only the
    // first cause is shown.
    const auto failed = [](const Failure& failure) {
        write_stderr("warning: the share was not recorded in ~/.kevra/history.jsonl: " + printable(failure.message) +
                     (failure.causes.empty() ? "" : ": " + printable(failure.causes.front())) + "\n");
    };
    auto path = history_path();
    if (!path) return failed(path.failure());
    std::error_code ignored;
    fs::create_directories(path->parent_path(), ignored);
    KevraLock lock;
    if (auto locked = lock.acquire(); !locked) return failed(locked.failure());
    // One write of the whole line onto the end: a reader never sees half
    // an entry, and appends of two commands never mix.
    UniqueFd fd(::open(path->c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return failed(Failure::system("open " + path->string(), errno));
    struct stat st {};
    // If fstat fails the owner check is skipped and st stays zero-filled, so st_size counts as 0
    // below.
    if (::fstat(fd.get(), &st) == 0 && st.st_uid != ::geteuid()) {
        return failed(Failure(path->string() + " belongs to another user"));
    }
    // A line that did not end (a full disk, a kill) is closed first, so
    // that it spoils only itself.
    std::string line = format_share_record(record) + "\n";
    if (st.st_size > 0) {
        char last = '\n';
        // pread takes the last byte without moving the file offset. For example, a file ending in
        // } with no newline gets a newline put before the new entry.
        if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
    }
    if (const int error = write_fully(fd.get(), line); error != 0) {
        return failed(Failure::system("write " + path->string(), error));
    }
    // Closed before the trim, which reads the file again and may replace it.
    fd.reset();
    // Bounded: past the limit the oldest go, rewritten whole.
    if (static_cast<std::uint64_t>(st.st_size) + line.size() < kMostShares * 128) return;
    auto text = read_history_text(*path);
    if (!text) return failed(text.failure());
    ShareHistory history = parse_history(*text);
    if (history.shares.size() <= kMostShares) return;
    // Keeps the newest kMostShares, so 10003 parsed entries lose the first 3. The lock is still
    // held here.
    history.shares.erase(history.shares.begin(), history.shares.end() - static_cast<std::ptrdiff_t>(kMostShares));
    if (auto written = replace_file_atomically(*path, format_history(history.shares), 0600); !written) {
        failed(written.failure());
    }
}

Result<std::size_t> forget_share(const std::string& url) {
    std::size_t forgotten = 0;
    auto done = rewrite_history([&](std::vector<ShareRecord>& shares) {
        // std::erase_if returns how many entries it removed, so a URL that is absent gives 0.
        forgotten = static_cast<std::size_t>(std::erase_if(shares, [&](const ShareRecord& share) { return share.url == url; }));
    });
    if (!done) return std::move(done).failure();
    return forgotten;
}

Status clear_share_history() {
    // Leaves an empty file rather than removing it.
    return rewrite_history([](std::vector<ShareRecord>& shares) { shares.clear(); });
}

}  // namespace kevra
