#include "update/update_check_record.h"

#include "common/decimal.h"

namespace kevra {

std::string format_update_check_record(const UpdateCheckRecord& record) {
    return std::to_string(record.checked_at) + " " + record.version + "\n";
}

std::optional<UpdateCheckRecord> parse_update_check_record(std::string_view text) {
    // The version runs from after the first space to the line end the
    // writer always adds: whatever the service published, spaces included.
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos || !text.ends_with('\n')) return std::nullopt;
    auto checked_at = parse_decimal<std::uint64_t>(text.substr(0, space));
    if (!checked_at) return std::nullopt;
    return UpdateCheckRecord{*checked_at, std::string(text.substr(space + 1, text.size() - space - 2))};
}

}  // namespace kevra
