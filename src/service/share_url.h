// What may count as a share's address, and where a redirect leads: the
// checks that keep a password and a download on the site the user named.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/url_origin.h"

namespace kevra {

/// Succeeds when `target` names a share: a three-word slug, or a URL that
/// begins with http:// or https:// (any letter case). Anything else fails
/// naming the value, before it can reach a tool as an option.
Status check_share_target(std::string_view target);

/// The absolute URL a "Location" value names, read against `base`.
std::string resolve_location(std::string_view base, std::string_view location);

}  // namespace kevra
