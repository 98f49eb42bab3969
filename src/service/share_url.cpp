/*
 * Checks a command-line target before any use, and resolves redirect locations against the URL
 * they came from. resolve_location works by plain string searches, not by parsing the URL.
 */
#include "service/share_url.h"

#include "cli/arguments.h"
#include "common/text.h"

namespace kevra {

Status check_share_target(std::string_view target) {
    const std::string lowered = ascii_lower(target);
    // The scheme test ignores letter case through ascii_lower; the slug test sees the target as
    // given.
    if (is_slug(target) || lowered.starts_with("http://") || lowered.starts_with("https://")) return success();
    return Failure("not a slug or URL: " + printable(target) +
                   " (a share is named by a three-word slug such as brave-red-fox, or by an http:// or https:// URL)");
}

std::string resolve_location(std::string_view base, std::string_view location) {
    if (location.find("://") != std::string_view::npos) return std::string(location);
    const std::size_t separator = base.find("://");
    if (separator == std::string_view::npos) return std::string(location);
    if (location.starts_with("//")) return std::string(base.substr(0, separator + 1)) + std::string(location);
    const std::size_t path_start = base.find('/', separator + 3);
    const std::string_view root = base.substr(0, path_start);
    if (location.starts_with('/')) return std::string(root) + std::string(location);
    // Relative to the folder of the base path.
    std::string_view path = path_start == std::string_view::npos ? "/" : base.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    return std::string(root) + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

}  // namespace kevra
