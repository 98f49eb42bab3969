/*
 * Reads the release manifest and fetches it from the configured service. fetch_update_manifest
 * builds a curl or wget command line for {base}/downloads/latest.json and runs it through
 * run_tool. It hands the collected standard output to parse_update_manifest, which turns the JSON
 * into an UpdateManifest or a failure. is_local_service decides whether the fetch is held to
 * https.
 */
#include "update/update_manifest.h"

#include "cli/console.h"
#include "common/strict_json.h"
#include "service/share_url.h"
#include "service/tool_runner.h"
#include "settings/environment.h"

namespace kevra {

Result<UpdateManifest> parse_update_manifest(std::string_view json_text) {
    auto parsed = parse_json_strict(json_text);
    if (!parsed) return std::move(parsed).failure();
    const nlohmann::json& document = *parsed;
    // A top-level array, string or number is refused here, so the field lookups below only ever
    // run on an object.
    if (!document.is_object()) return Failure(json_type_error(document, "a manifest object"));

    UpdateManifest manifest;
    auto version = json_string_field(document, "version");
    if (!version) return std::move(version).failure();
    manifest.version = std::move(version).value();

    const auto links = document.find("links");
    if (links == document.end()) return Failure("missing field `links`");
    if (!links->is_object()) return Failure(json_type_error(*links, "a links object"));
    // Each links key is paired with the member it fills, so one loop reads all six; the first key
    // that is absent or not a string ends the parse with that field's failure, and later keys are
    // not read.
    const std::pair<const char*, std::string*> fields[] = {
        {"linux_installer", &manifest.links.linux_installer}, {"linux_binary", &manifest.links.linux_binary},
        {"macos_aarch64", &manifest.links.macos_aarch64},     {"macos_x86_64", &manifest.links.macos_x86_64},
        {"windows_exe", &manifest.links.windows_exe},         {"windows_zip", &manifest.links.windows_zip},
    };
    for (const auto& [key, field] : fields) {
        auto text = json_string_field(*links, key);
        if (!text) return std::move(text).failure();
        *field = std::move(text).value();
    }
    return manifest;
}

bool is_local_service(std::string_view url) {
    const auto origin = url_origin(url);
    return origin && origin->scheme == "http" &&
           (origin->host == "127.0.0.1" || origin->host == "localhost" || origin->host == "[::1]");
}

Result<UpdateManifest> fetch_update_manifest(bool quick) {
    const std::string base = strip_trailing_slashes(public_base_url());
    const std::string url = base + "/downloads/latest.json";
    // The manifest names an installer that runs as root: it comes over
    // https, redirects included, from anything but this machine.
    const bool https_only = !is_local_service(base);
    ToolInvocation fetch;
    if (command_exists("curl")) {
        fetch = collecting_tool("curl", {"--globoff"});
        // --proto limits the first request and --proto-redir every redirect to https.
        if (https_only) fetch.args.insert(fetch.args.end(), {"--proto", "=https", "--proto-redir", "=https"});
        // With `quick` the whole transfer is capped at three seconds; wget below gets a
        // three-second timeout and a single try instead.
        if (quick) fetch.args.insert(fetch.args.end(), {"--max-time", "3"});
        // -f turns an HTTP error status into a failed exit, so an error page is never parsed as a
        // manifest; -sS stays quiet except for errors, -L follows redirects, and --globoff keeps
        // brackets in the URL from being read as patterns.
        fetch.args.insert(fetch.args.end(), {"-fsSL", url});
    } else if (command_exists("wget")) {
        fetch = collecting_tool("wget", {});
        if (https_only) fetch.args.push_back("--https-only");
        if (quick) fetch.args.insert(fetch.args.end(), {"--timeout=3", "--tries=1"});
        fetch.args.insert(fetch.args.end(), {"-qO-", url});
    } else {
        return Failure("curl or wget is required to check for updates");
    }

    auto outcome = run_tool(fetch);
    if (!outcome) return std::move(outcome).failure().wrap("run " + fetch.program + " against " + url);
    // The tool ran but exited with a failure, such as an HTTP error or a timeout.
    if (!outcome->success()) return Failure("failed to fetch update manifest");
    auto manifest = parse_update_manifest(outcome->out);
    if (!manifest) return std::move(manifest).failure().wrap("parse update manifest");
    return manifest;
}

}  // namespace kevra
