// Which sharing service kevra talks to, and where that choice came from:
// PUBLIC_BASE_URL in the environment, else the address chosen once with
// "kevra mode service URL" (a small file of its own beside the settings,
// so that a desktop launcher, whose environment nobody sets, reaches it),
// else the build's default.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace kevra {

struct ServiceChoice {
    enum class Source { Environment, File, Default };
    std::string url;
    Source source = Source::Default;
};

/// $HOME/.kevra/service.
Result<std::filesystem::path> service_file_path();

/// Refuses what must not be a service address: anything but https://, and
/// http:// to a host other than 127.0.0.1 or localhost (where passwords
/// and files would cross the network in the clear).
Status check_service_url(std::string_view url);

/// The address in the service file, when there is one that passes
/// check_service_url (a file that does not is ignored, as if absent).
std::optional<std::string> chosen_service_url();

/// The service in use now.
ServiceChoice service_in_use();

/// "from PUBLIC_BASE_URL", "from {file}", "the default".
std::string describe_source(const ServiceChoice& choice);

/// Stores `url` in the service file (0600, replaced whole), or removes the
/// file when `url` is empty. Fails with "write {path}" / "remove {path}".
Status save_service_choice(std::string_view url);

}  // namespace kevra
