// The name a download is saved under in the working folder. The service
// names the file, and the working folder may be the home folder: a name
// that starts with a dot would become a dotfile other programs obey
// (".curlrc", ".bash_profile"), and one with a slash or a control character
// would go elsewhere or could not be shown.
#pragma once

#include <string>
#include <string_view>

namespace kevra {

/// A plain, visible file name for the service's `name`: leading dots
/// dropped; "/", control characters, bidirectional controls and bytes that
/// are not UTF-8 each become "_"; cut to fit a file name. When nothing
/// usable is left, the share's slug (the last part of `url`), else
/// "download". Never empty, ".", "..", "-", hidden, or with a "/".
std::string saved_name_for(std::string_view name, std::string_view url);

}  // namespace kevra
