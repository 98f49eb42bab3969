// ~/.kevra/history.jsonl: every share an upload ended with, one JSON object
// a line, oldest first. Appended under ~/.kevra's lock with one write, so
// two commands at once both land; a damaged line is skipped, never fatal;
// past kMostShares the oldest go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "common/failure.h"

namespace kevra {

inline constexpr std::size_t kMostShares = 10000;

struct ShareRecord {
    std::string url;
    std::string name;    ///< the name the service was given
    std::string source;  ///< what was uploaded: a path, or the name of piped data
    std::uint64_t size = 0;
    std::string blake3;
    std::optional<std::string> archive;  ///< the archive format, when one was made
    ExpiryPolicy expiry = 0;
    bool password = false;  ///< whether a share password was set (never the password)
    std::int64_t time = 0;  ///< seconds since 1970, when it was shared
    bool operator==(const ShareRecord&) const = default;
};

/// One line of the record (without its line break), and back; nothing for
/// a line that is not a whole, well-typed entry.
std::string format_share_record(const ShareRecord& record);
std::optional<ShareRecord> parse_share_record(std::string_view line);

struct ShareHistory {
    std::vector<ShareRecord> shares;  ///< oldest first
    std::size_t damaged = 0;          ///< lines skipped
};
/// The record as it stands; a missing file is an empty record.
Result<ShareHistory> load_share_history();

/// Appends `record`. Never fails the upload: a share that cannot be
/// recorded is named in one warning on standard error.
void record_share(const ShareRecord& record);

/// Drops every entry whose URL is `url`; gives how many went.
Result<std::size_t> forget_share(const std::string& url);
/// Empties the record.
Status clear_share_history();

}  // namespace kevra
