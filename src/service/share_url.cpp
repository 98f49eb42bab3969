#include "service/share_url.h"

#include "cli/arguments.h"
#include "common/text.h"

namespace kevra {

Status check_share_target(std::string_view target) {
    const std::string lowered = ascii_lower(target);
    if (is_slug(target) || lowered.starts_with("http://") || lowered.starts_with("https://")) return success();
    return Failure("not a slug or URL: " + printable(target) +
                   " (a share is named by a three-word slug such as brave-red-fox, or by an http:// or https:// URL)");
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    UrlOrigin origin;
    origin.scheme = ascii_lower(url.substr(0, separator));
    if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
    std::string_view authority = url.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {  // an IPv6 literal
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        if (authority.size() > close + 1 && authority[close + 1] == ':') port = authority.substr(close + 2);
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    origin.host = ascii_lower(host);
    origin.port = port.empty() ? (origin.scheme == "https" ? "443" : "80") : std::string(port);
    return origin;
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
