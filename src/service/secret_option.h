// Moving a password option out of an argument list and into the tool's own
// configuration input.
#pragma once

#include <filesystem>
#include <string>

#include "common/failure.h"
#include "service/tool_runner.h"

namespace kevra {

/// `text` as a double-quoted string of curl's configuration syntax.
std::string curl_config_quote(std::string_view text);

/// A wget startup file that exists while this object lives.
class TemporaryStartupFile {
public:
    TemporaryStartupFile() = default;
    ~TemporaryStartupFile();
    TemporaryStartupFile(const TemporaryStartupFile&) = delete;
    TemporaryStartupFile& operator=(const TemporaryStartupFile&) = delete;

    /// Creates a new 0600 file in the temporary folder holding `content`.
    Status create(std::string_view content);
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Rewrites `invocation` so that its secret travels outside the argument
/// list. For wget, `startup_file` holds the option until the run is over.
Status route_secret(ToolInvocation& invocation, TemporaryStartupFile& startup_file);

}  // namespace kevra
