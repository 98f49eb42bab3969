// The release manifest the service publishes at /downloads/latest.json.
#pragma once

#include <string>
#include <string_view>

#include "common/failure.h"

namespace kevra {

struct UpdateLinks {
    std::string linux_installer;  ///< the only link the program uses
    std::string linux_binary;
    std::string macos_aarch64;
    std::string macos_x86_64;
    std::string windows_exe;
    std::string windows_zip;
};

struct UpdateManifest {
    std::string version;  ///< a display version such as "v1.08"
    UpdateLinks links;
};

/// Strict reading: every key required and a string (links an object), no key
/// twice, nothing but white space after the object; unknown keys ignored.
/// The failure's message is the parser's reason.
Result<UpdateManifest> parse_update_manifest(std::string_view json_text);

/// Fetches and parses the manifest with curl, or wget when curl is missing,
/// over https only (plain http is allowed for a service on this machine).
/// `quick` gives up after a few seconds, for the notice before a command.
/// Fails with "curl or wget is required to check for updates", "run curl
/// against {url}", "failed to fetch update manifest" or "parse update manifest".
Result<UpdateManifest> fetch_update_manifest(bool quick = false);

/// Whether `url` is a service on this machine (http://127.0.0.1,
/// http://localhost, http://[::1], any port), where plain http is fine.
bool is_local_service(std::string_view url);

}  // namespace kevra
