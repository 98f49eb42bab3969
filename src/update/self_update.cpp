/*
 * Checks for a newer published version and installs it. print_update_notice asks the service at
 * most once a day and keeps the answer in $HOME/.kevra/last-update-check in the
 * update_check_record format. run_update always fetches the manifest and hands its Linux installer
 * link to install_release. That function checks the link's scheme and host, downloads the
 * installer with curl into a temporary file and only then runs it with sudo sh.
 */
#include "update/self_update.h"

#include <cstdlib>
#include <optional>

#include "cli/console.h"
#include "cli/version.h"
#include "common/clock.h"
#include "common/decimal.h"
#include "common/file_io.h"
#include "common/text.h"
#include "service/share_url.h"
#include "service/tool_failure.h"
#include "service/tool_runner.h"
#include "settings/environment.h"
#include "update/update_check_record.h"
#include "update/update_manifest.h"

namespace kevra {
namespace {

// The installer is run as root, so it is only taken over https from the
// service's own host, and only once it has arrived whole: a pipe into
// "sudo sh" would run whatever part arrived before a dropped connection.
Status install_release(const std::string& installer_url) {
    const std::string base = strip_trailing_slashes(public_base_url());
    // When the service is local, both the https requirement below and curl's protocol limits are
    // dropped.
    const bool local = is_local_service(base);
    if (!local && !ascii_lower(installer_url).starts_with("https://")) {
        return Failure("refusing to run an update installer that is not served over https: " +
                       printable(installer_url));
    }
    const auto from = url_origin(installer_url), service = url_origin(base);
    // Hosts are compared as url_origin gives them, and an address that cannot be parsed on either
    // side is refused.
    if (!from || !service || from->host != service->host) {
        return Failure("refusing to run an update installer from another host than the service's own (" +
                       (service ? service->host : printable(base)) + "): " + printable(installer_url));
    }
    TemporaryFile installer;
    if (auto created = installer.create_unique(system_temp_dir(), "kevra-installer-"); !created) {
        return std::move(created).failure();
    }

    ToolInvocation download;
    download.program = "curl";
    // -f turns an HTTP error into a failed exit instead of saving the error page as the installer.
    // -L follows redirects, and --globoff keeps brackets in the URL from being read as curl
    // patterns.
    download.args = {"--globoff", "-fsSL", "-o", installer.path().string(), installer_url};
    // These are inserted after --globoff and keep both the first request and every redirect on
    // https.
    if (!local) download.args.insert(download.args.begin() + 1, {"--proto", "=https", "--proto-redir", "=https"});
    auto fetched = run_tool(download);
    if (!fetched) return std::move(fetched).failure().wrap("run curl against " + installer_url);
    if (!fetched->success()) {
        return tool_failure("download update installer failed with status " + describe_exit(*fetched), "curl", *fetched,
                            installer_url, installer.path().string());
    }

    ToolInvocation install;
    install.program = "sudo";
    // The installer is run from its file only after curl has finished writing it.
    install.args = {"sh", installer.path().string()};
    auto ran = run_tool(install);
    if (!ran) return std::move(ran).failure().wrap("run updater install command");
    if (!ran->success()) return Failure("update failed with status " + describe_exit(*ran));
    return success();
}

}  // namespace

namespace {

constexpr std::uint64_t kCheckEvery = 24 * 3600;

// The version published when the service was asked within the last day.
std::optional<std::string> remembered_version(const std::filesystem::path& path, std::uint64_t now) {
    std::string text;
    if (read_whole_file(path, text) != 0) return std::nullopt;
    const auto record = parse_update_check_record(text);
    // A record dated in the future, or one a day old or more, is stale. With now at 100000,
    // checked_at 20000 is still fresh (80000 < 86400), but checked_at 10000 is not.
    if (!record || record->checked_at > now || now - record->checked_at >= kCheckEvery) return std::nullopt;
    return record->version;
}

bool update_check_disabled() {
    const char* setting = std::getenv("KEVRA_UPDATE_CHECK");
    // Only the exact values "off" and "0" turn the check off.
    return setting != nullptr && (std::string_view(setting) == "off" || std::string_view(setting) == "0");
}

}  // namespace

void print_update_notice() {
    if (update_check_disabled()) return;
    auto record = linux_home_path(std::filesystem::path(".kevra") / "last-update-check");
    const std::uint64_t now = unix_seconds();
    std::optional<std::string> published = record ? remembered_version(*record, now) : std::nullopt;
    if (!published) {
        auto manifest = fetch_update_manifest(true);
        // A failed fetch is remembered as an empty version, so the service is not asked again for
        // a day and no notice is printed in the meantime.
        published = manifest ? manifest->version : std::string();
        if (record) {
            std::error_code error;
            // Errors here are ignored: at worst the record is not written and the next command
            // asks again.
            std::filesystem::create_directories(record->parent_path(), error);
            (void)replace_file_atomically(*record, format_update_check_record({now, *published}), 0600, Flush::Later);
        }
    }
    const std::string current = current_version_display();
    // On standard error: standard output carries a command's results alone.
    if (!published->empty() && *published != current) {
        write_stderr("Update available: " + current + " -> " + printable(*published) +
                     ". Run `kevra update` to update.\n");
    }
}

Status run_update() {
    auto manifest = fetch_update_manifest();
    if (!manifest) return std::move(manifest).failure();
    const std::string current = current_version_display();
    write_stdout("current version: " + current + "\n");
    write_stdout("latest version: " + printable(manifest->version) + "\n");
    if (manifest->version == current) {
        write_stdout("already up to date.\n");
        return success();
    }
    return install_release(manifest->links.linux_installer);
}

}  // namespace kevra
