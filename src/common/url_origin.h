// Where an http(s) URL leads: the part of it that decides which site a
// password, a download or an upload goes to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kevra {

/// The scheme, host and port of an http(s) URL, lower-cased, with the
/// scheme's default port filled in; nothing for anything else.
struct UrlOrigin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(std::string_view url);

}  // namespace kevra
