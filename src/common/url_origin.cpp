/*
 * Reduces an http or https URL to its lower-cased scheme, host and port so that two URLs can be
 * compared by site. Any other scheme, a missing "://" or an empty host gives nothing.
 */
#include "common/url_origin.h"

#include "common/text.h"

namespace kevra {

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
        // The brackets stay in the host and colons inside them are not port separators, so
        // "[::1]:8080" gives host "[::1]" and port "8080".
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

}  // namespace kevra
