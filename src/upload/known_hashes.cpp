/*
 * Keeps a record of BLAKE3 hashes in ~/.kevra/hashes, so that a file unchanged since it was hashed
 * is not read again. hash_file_once opens the file and asks known_hash for an entry matching its
 * fstat. Otherwise it hashes the file and passes the result to remember_hash, which rewrites the
 * whole record under KevraLock. Both sides read the record through load and parse_known_hashes;
 * format_known_hashes writes it back as seven space-separated fields per line.
 */
#include "upload/known_hashes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>

#include "common/decimal.h"
#include "common/file_io.h"
#include "common/text.h"
#include "settings/environment.h"
#include "settings/kevra_lock.h"
#include "upload/hash_verification.h"

namespace kevra {
namespace {

// When an insert would grow the record past this many entries, it is cut back to the newest ones.
constexpr std::size_t kMostEntries = 1000;
// Two seconds in nanoseconds: the least gap between a file's change time and the moment its hash
// was recorded.
constexpr std::int64_t kTrustAfterNs = 2'000'000'000;

// Folds seconds and nanoseconds into one count, so times compare with a single ==; for example {12
// s, 5 ns} gives 12000000005.
std::int64_t ns_of(const timespec& time) { return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

// All five of device, inode, size, mtime and ctime must match; any write or metadata change moves
// ctime, and then the entry no longer describes the file.
bool describes(const KnownHash& entry, const struct stat& st) {
    return entry.device == static_cast<std::uint64_t>(st.st_dev) && entry.inode == static_cast<std::uint64_t>(st.st_ino) &&
           entry.size == static_cast<std::uint64_t>(st.st_size) && entry.mtime_ns == ns_of(st.st_mtim) &&
           entry.ctime_ns == ns_of(st.st_ctim);
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<KnownHash> load(const std::filesystem::path& path) {
    std::string text;
    // A missing or unreadable record reads as empty, so the first remember_hash creates it.
    if (read_whole_file(path, text) != 0) return {};
    return parse_known_hashes(text);
}

}  // namespace

std::vector<KnownHash> parse_known_hashes(std::string_view text) {
    std::vector<KnownHash> entries;
    for (std::string_view rest = text; !rest.empty();) {
        const std::string_view line = take_line(rest);
        std::vector<std::string_view> fields;
        // Splits on single spaces: two spaces in a row yield an empty field, which makes more than
        // seven fields, so the line is skipped.
        for (std::string_view words = line; !words.empty();) {
            const std::size_t space = words.find(' ');
            fields.push_back(words.substr(0, space));
            words.remove_prefix(space == std::string_view::npos ? words.size() : space + 1);
        }
        // Needs seven fields and a hash of 64 lower-case hex digits; any other line, upper-case
        // hex included, is skipped instead of failing the whole record.
        if (fields.size() != 7 || fields[6].size() != 64 ||
            fields[6].find_first_not_of("0123456789abcdef") != std::string_view::npos) {
            continue;
        }
        const auto device = parse_decimal<std::uint64_t>(fields[0]), inode = parse_decimal<std::uint64_t>(fields[1]),
                   size = parse_decimal<std::uint64_t>(fields[2]);
        const auto mtime = parse_decimal<std::int64_t>(fields[3]), ctime = parse_decimal<std::int64_t>(fields[4]),
                   recorded = parse_decimal<std::int64_t>(fields[5]);
        // A field that is not a number drops only its own line.
        if (!device || !inode || !size || !mtime || !ctime || !recorded) continue;
        entries.push_back({*device, *inode, *size, *mtime, *ctime, *recorded, std::string(fields[6])});
    }
    return entries;
}

std::string format_known_hashes(const std::vector<KnownHash>& entries) {
    std::string text;
    for (const auto& e : entries) {
        text += std::to_string(e.device) + " " + std::to_string(e.inode) + " " + std::to_string(e.size) + " " +
                std::to_string(e.mtime_ns) + " " + std::to_string(e.ctime_ns) + " " + std::to_string(e.recorded_ns) +
                " " + e.blake3 + "\n";
    }
    return text;
}

std::optional<std::string> known_hash(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // Without a home path there is no record, and the file is hashed on every run.
    auto path = linux_home_path(std::filesystem::path(".kevra") / "hashes");
    if (!path) return std::nullopt;
    for (const auto& entry : load(*path)) {
        // Example: a ctime of 100.5 s and a recorded time of 102.0 s are 1.5 s apart, less than
        // two seconds, so that entry is passed over.
        if (describes(entry, st) && entry.recorded_ns - entry.ctime_ns >= kTrustAfterNs) return entry.blake3;
    }
    return std::nullopt;
}

void remember_hash(const struct stat& st, const std::string& blake3) {
    if (!S_ISREG(st.st_mode)) return;
    auto path = linux_home_path(std::filesystem::path(".kevra") / "hashes");
    if (!path) return;
    // An entry that could never be trusted is not worth a write.
    const std::int64_t recorded = now_ns();
    if (recorded - ns_of(st.st_ctim) < kTrustAfterNs) return;
    KevraLock lock;
    // If the lock cannot be taken, the hash is simply not recorded.
    if (!lock.acquire()) return;
    // The record is reloaded under the lock, so entries another process wrote in the meantime are
    // kept.
    std::vector<KnownHash> entries = load(*path);
    // Any older entry for the same device and inode is dropped whatever its times, so a file has
    // at most one entry.
    std::erase_if(entries, [&](const KnownHash& entry) {
        return entry.device == static_cast<std::uint64_t>(st.st_dev) && entry.inode == static_cast<std::uint64_t>(st.st_ino);
    });
    entries.push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim), recorded, blake3});
    if (entries.size() > kMostEntries) {
        // Sorts newest first by recorded time, so the resize drops the oldest entries.
        std::sort(entries.begin(), entries.end(),
                  [](const KnownHash& a, const KnownHash& b) { return a.recorded_ns > b.recorded_ns; });
        entries.resize(kMostEntries);
    }
    (void)replace_file_atomically(*path, format_known_hashes(entries), 0600, Flush::Later);
}

Result<std::string> hash_file_once(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return Failure::system("open " + path.string(), errno);
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) return Failure::system("stat " + path.string(), errno);
    // The stat comes from the open descriptor, not the path, so the entry looked up describes the
    // very file that would be read.
    if (auto known = known_hash(before)) return *known;
    auto hash = hash_open_file_blake3(fd.get(), path);
    if (!hash) return hash;
    // Recorded only when nothing changed the file while it was read.
    struct stat after {};
    // A write during the read moves ctime, so a hash of bytes that changed mid-read is still
    // returned but not recorded.
    if (::fstat(fd.get(), &after) == 0 && ns_of(after.st_ctim) == ns_of(before.st_ctim) &&
        after.st_size == before.st_size) {
        remember_hash(before, *hash);
    }
    return hash;
}

}  // namespace kevra
