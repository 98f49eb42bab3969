#include "update/self_update.h"

#include "cli/console.h"
#include "cli/version.h"
#include "common/file_io.h"
#include "common/text.h"
#include "service/share_url.h"
#include "service/tool_runner.h"
#include "settings/environment.h"
#include "update/update_manifest.h"

namespace kevra {
namespace {

// The installer is run as root, so it is only taken over https from the
// service's own host, and only once it has arrived whole: a pipe into
// "sudo sh" would run whatever part arrived before a dropped connection.
Status install_release(const std::string& installer_url) {
    const std::string base = strip_trailing_slashes(public_base_url());
    const bool local = is_local_service(base);
    if (!local && !ascii_lower(installer_url).starts_with("https://")) {
        return Failure("refusing to run an update installer that is not served over https: " +
                       printable(installer_url));
    }
    const auto from = url_origin(installer_url), service = url_origin(base);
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
    download.args = {"--globoff", "-fsSL", "-o", installer.path().string(), installer_url};
    if (!local) download.args.insert(download.args.begin() + 1, {"--proto", "=https", "--proto-redir", "=https"});
    auto fetched = run_tool(download);
    if (!fetched) return std::move(fetched).failure().wrap("run curl against " + installer_url);
    if (!fetched->success()) return Failure("download update installer failed with status " + describe_exit(*fetched));

    ToolInvocation install;
    install.program = "sudo";
    install.args = {"sh", installer.path().string()};
    auto ran = run_tool(install);
    if (!ran) return std::move(ran).failure().wrap("run updater install command");
    if (!ran->success()) return Failure("update failed with status " + describe_exit(*ran));
    return success();
}

}  // namespace

void print_update_notice() {
    auto manifest = fetch_update_manifest(true);
    if (!manifest) return;
    const std::string current = current_version_display();
    if (manifest->version != current) {
        write_stdout("Update available: " + current + " -> " + printable(manifest->version) +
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
