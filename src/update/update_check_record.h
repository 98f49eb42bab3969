// ~/.kevra/last-update-check: when the service was last asked for the
// published version, and what it answered, as "{UNIX seconds} {version}\n".
// A check that failed is remembered too (an empty version), so that a
// service that does not answer costs a command its few seconds once a day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kevra {

struct UpdateCheckRecord {
    std::uint64_t checked_at = 0;  ///< UNIX seconds
    std::string version;           ///< exactly as published, spaces included; empty after a failed check
    bool operator==(const UpdateCheckRecord&) const = default;
};

std::string format_update_check_record(const UpdateCheckRecord& record);

/// The record in `text`, or nothing when it is not one (the file is then
/// written anew at the next check).
std::optional<UpdateCheckRecord> parse_update_check_record(std::string_view text);

}  // namespace kevra
