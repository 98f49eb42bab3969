// Running curl or wget for a download, and what their exit says.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "settings/cli_config.h"

namespace kevra {

/// Where the tool puts the bytes: into the open file `fd` from byte
/// `offset` of the share on, or, when no name is known, as a new file in
/// `folder` under the name the service gives.
struct DownloadTarget {
    int fd = -1;
    std::uint64_t offset = 0;
    std::filesystem::path folder;
    std::filesystem::path written;  ///< named when writing fails (a full disk)
    std::optional<std::uint64_t> length;  ///< the share's, for the progress line
    /// Where `fd` is a pipe: the bytes that have come through it so far.
    const std::atomic<std::uint64_t>* passed = nullptr;
};

/// The failure of a resumed download that the service answered with the
/// whole file instead of the part asked for.
inline constexpr std::string_view kResumeRefused = "the service does not resume downloads";

/// Prints the line of the download's hash check (the match, or the
/// warning); true when `actual` is `expected`.
bool announce_hash_check(const std::string& actual, const std::string& expected);

/// Downloads `url` with `backend`. With a password no redirect is followed,
/// so the password never leaves the share's own address. Fails with "run
/// {tool} against {url}", "incorrect password", "{tool} failed with status
/// {status}", the refused redirect, or kResumeRefused.
Status run_download_tool(TransferBackend backend, const std::string& url, const DownloadTarget& target,
                         const std::optional<std::string>& password);

}  // namespace kevra
