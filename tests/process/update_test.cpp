// The update notice before commands and the "update" command.
#include <gtest/gtest.h>

#include "support/pty_session.h"
#include "support/service_sandbox.h"

namespace kevra {
namespace {

using testing::Sandbox;
using testing::ServiceSandbox;

// Builds manifest JSON with the given version and installer link. The other links get fixed
// strings. Both values are inserted as they are, with no JSON escaping.
std::string manifest(const std::string& version, const std::string& installer = "https://kevra.invalid/install.sh") {
    return R"({"version": ")" + version + R"(", "links": {"linux_installer": ")" + installer +
           R"(", "linux_binary": "b", "macos_aarch64": "c", "macos_x86_64": "d", "windows_exe": "e",
           "windows_zip": "f"}})";
}

TEST(UpdateNotice, ShownBeforeCommandsOnlyWhenTheVersionDiffers) {
    ServiceSandbox sandbox;
    // The record of the last check. Removing it forces the next run to ask the service again.
    const auto record = sandbox.home() / ".kevra" / "last-update-check";
    // The notice compares the published string with the program's own version, v1.08, as text.
    // 1.8.0 differs, so the notice is shown.
    sandbox.service().set_manifest(manifest("1.8.0"));  // the build version is not the display version
    auto result = sandbox.run({"mode"});
    ASSERT_EQ(result.exit_code, 0);
    // On standard error: what a script captures from standard output stays the result alone.
    EXPECT_EQ(result.err, "Update available: v1.08 -> 1.8.0. Run `kevra update` to update.\n");
    EXPECT_TRUE(result.out.starts_with("get mode: "));

    // Counts manifest requests so far. This separates runs that asked the service from runs that
    // used the record.
    const auto checks = [&] {
        std::size_t count = 0;
        for (const auto& request : sandbox.service().requests()) count += request.path == "/downloads/latest.json";
        return count;
    };
    // The published version changes here. The notice below still names 1.8.0 and the count stays
    // at one, because the record is used.
    sandbox.service().set_manifest(manifest("v1.08"));
    result = sandbox.run({"mode"});
    EXPECT_EQ(result.err, "Update available: v1.08 -> 1.8.0. Run `kevra update` to update.\n")
        << "within a day the answer remembered is used";
    EXPECT_EQ(checks(), 1u);

    // With the record gone the service is asked again. It now answers v1.08, equal to the
    // program's own, so no notice appears.
    std::filesystem::remove(record);
    EXPECT_EQ(sandbox.run({"mode"}).err, "");
    EXPECT_EQ(checks(), 2u);

    // A day later, or with a record from the future, the service is asked again.
    sandbox.service().set_manifest(manifest("v9.99"));
    // A record far in the past, one far in the future and one that cannot be parsed. Each makes
    // the run ask the service again and show v9.99.
    for (const std::string stale : {"1000 v1.08\n", "99999999999 v1.08\n", "garbage"}) {
        sandbox.write(record, stale);
        EXPECT_EQ(sandbox.run({"mode"}).err, "Update available: v1.08 -> v9.99. Run `kevra update` to update.\n")
            << stale;
    }

    // The version is remembered exactly as published, spaces and all: the
    // notice stays the same from the first run to the next.
    std::filesystem::remove(record);
    // "v1.08 " differs from "v1.08" only by the space, so the notice appears. The second run reads
    // the version back from the record, so the stored value must keep the space.
    sandbox.service().set_manifest(manifest("v1.08 "));
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(sandbox.run({"mode"}).err, "Update available: v1.08 -> v1.08 . Run `kevra update` to update.\n")
            << "run " << run;
    }

    // Never for help, and never when the manifest is missing or malformed.
    std::filesystem::remove(record);
    EXPECT_TRUE(sandbox.run({"help"}).out.starts_with("kevra v1.08\n"));
    // An empty body, a manifest without links, and a valid manifest followed by one extra
    // character. Each counts as no answer: no notice, and the command still runs.
    for (const std::string& bad : {std::string(), std::string(R"({"version": "v9.99"})"), manifest("v9.99") + "x"}) {
        sandbox.service().set_manifest(bad);
        std::filesystem::remove(record);
        result = sandbox.run({"mode"});
        EXPECT_EQ(result.err, "") << bad;
        EXPECT_TRUE(result.out.starts_with("get mode: ")) << bad;
    }

    // Turned off, the service is not asked at all.
    sandbox.service().set_manifest(manifest("v9.99"));
    std::filesystem::remove(record);
    const std::size_t before = checks();
    // set_env overwrites the value, so the second run sees only "0". Both values turn the check
    // off.
    for (const char* off : {"off", "0"}) {
        sandbox.set_env("KEVRA_UPDATE_CHECK", off);
        EXPECT_EQ(sandbox.run({"mode"}).err, "");
    }
    // While the check is off, no manifest request is made and no record is written.
    EXPECT_EQ(checks(), before);
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(UpdateNotice, ScriptsCaptureOnlyTheShareUrl) {
    ServiceSandbox sandbox;
    sandbox.service().set_manifest(manifest("v9.99"));
    sandbox.write("f.txt", "hello");
    // $(...) captures standard output only. URL holds just the share link, while the notice,
    // checked last, goes to standard error.
    const auto result = sandbox.shell("URL=$('" + testing::kevra_binary().string() + "' put f.txt) && printf '%s' \"$URL\"");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(sandbox.service().base_url() + "/")) << result.out;
    // printf '%s' adds no newline and $(...) strips trailing ones. Any newline left would mean a
    // second line reached standard output.
    EXPECT_EQ(result.out.find('\n'), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("Update available"), std::string::npos);
}

TEST(UpdateNotice, SilentWithoutAnyTool) {
    Sandbox sandbox;
    // The sandbox bin folder is empty, so neither curl nor wget can be found. The command must
    // still succeed with its usual output.
    sandbox.restrict_path_to_sandbox_bin();
    const auto result = sandbox.run({"mode"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.out.starts_with("get mode: "));
}

TEST(UpdateCommand, AlreadyUpToDateRunsNothing) {
    ServiceSandbox sandbox;
    sandbox.service().set_manifest(manifest("v1.08"));
    // This sudo script leaves a file when it runs. The file's absence shows nothing was installed.
    sandbox.add_tool("sudo", "touch \"$HOME/sudo-ran\"\n");
    // The trailing slashes on the base URL must not reach the request path, which is checked below
    // to be exactly /downloads/latest.json.
    sandbox.set_env("PUBLIC_BASE_URL", sandbox.service().base_url() + "//");
    const auto result = sandbox.run({"update"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "current version: v1.08\nlatest version: v1.08\nalready up to date.\n");
    EXPECT_FALSE(std::filesystem::exists(sandbox.home() / "sudo-ran"));
    const auto requests = sandbox.service().requests();
    ASSERT_EQ(requests.size(), 1u) << "update runs no notice of its own";
    EXPECT_EQ(requests[0].path, "/downloads/latest.json");
}

TEST(UpdateCommand, ManifestFailures) {
    ServiceSandbox sandbox;
    sandbox.add_tool("wget", "echo wget-ran >> \"$HOME/wget-ran\"\n");
    // The wget script leaves a file if it is called. After the failed fetch the file must not
    // exist.
    auto result = sandbox.run({"update"});  // no manifest: 404
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: failed to fetch update manifest\n");
    EXPECT_FALSE(std::filesystem::exists(sandbox.home() / "wget-ran")) << "no fallback from curl to wget";

    // This is valid JSON but lacks linux_installer. The error carries the cause on its own
    // indented line.
    sandbox.service().set_manifest(R"({"version": "v2", "links": {}})");
    result = sandbox.run({"update"});
    EXPECT_EQ(result.err, "Error: parse update manifest\n\nCaused by:\n    missing field `linux_installer`\n");

    // Only the sandbox bin stays on PATH, and removing wget empties it, so no fetching tool is
    // left.
    sandbox.restrict_path_to_sandbox_bin();
    std::filesystem::remove(sandbox.bin() / "wget");
    result = sandbox.run({"update"});
    EXPECT_EQ(result.err, "Error: curl or wget is required to check for updates\n");
}

// Stand-ins: curl serves the manifest, or saves an installer where "-o"
// says; sudo runs what it is given. Each records its arguments.
class Installing : public ::testing::Test {
protected:
    // Only these tools are on PATH: sh, cat, touch and rm from the system, plus a sudo script that
    // writes its arguments one per line to sudo.args and then runs them.
    void SetUp() override {
        sandbox_.set_env("PUBLIC_BASE_URL", "https://kevra.invalid");
        sandbox_.restrict_path_to_sandbox_bin();
        for (const char* tool : {"sh", "cat", "touch", "rm"}) sandbox_.link_system_tool(tool);
        sandbox_.add_tool("sudo", "printf '%s\\n' \"$@\" > \"$HOME/sudo.args\"\n\"$@\"\n");
    }
    // The curl script appends every argument to curl.args, so successive calls add up in order.
    // With -o it copies installer.sh to the path that follows. Otherwise it prints a manifest that
    // offers v1.09.
    void add_curl(const std::string& installer_url, const std::string& installer_script) {
        sandbox_.write(sandbox_.root() / "installer.sh", installer_script);
        sandbox_.write(sandbox_.root() / "manifest.json", manifest("v1.09", installer_url));
        sandbox_.add_tool("curl",
                          "out=''\nprev=''\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$HOME/curl.args\"; "
                          "[ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                          "if [ -n \"$out\" ]; then cat '" +
                              (sandbox_.root() / "installer.sh").string() +
                              "' > \"$out\"; exit 0; fi\n"
                              "cat '" +
                              (sandbox_.root() / "manifest.json").string() + "'\n");
    }
    // A plain Sandbox, not a ServiceSandbox: every network answer comes from the curl script.
    Sandbox sandbox_;
};

TEST_F(Installing, DownloadsWholeOverHttpsThenRunsWithSudo) {
    // The apostrophe would break an argument quoted with single quotes in a shell. The file
    // written to HOME proves the installer ran.
    add_curl("https://kevra.invalid/it's/install.sh", "touch \"$HOME/installed\"\n");
    const auto result = sandbox_.run({"update"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "current version: v1.08\nlatest version: v1.09\n");
    EXPECT_TRUE(std::filesystem::exists(sandbox_.home() / "installed"));

    const std::string curl_args = Sandbox::read(sandbox_.home() / "curl.args");
    // Both over https only, redirects included.
    const std::string limits = "--connect-timeout\n30\n--speed-limit\n1\n--speed-time\n30\n";
    // The whole manifest call with its limits, then the installer call up to -o. The installer's
    // path is the next line.
    const std::string prefix =
        "--globoff\n--proto\n=https\n--proto-redir\n=https\n-fsSL\nhttps://kevra.invalid/downloads/latest.json\n" +
        limits + "--globoff\n--proto\n=https\n--proto-redir\n=https\n-fsSL\n-o\n";
    ASSERT_TRUE(curl_args.starts_with(prefix)) << curl_args;
    const std::string installer_path =
        curl_args.substr(prefix.size(), curl_args.find('\n', prefix.size()) - prefix.size());
    EXPECT_TRUE(installer_path.starts_with(sandbox_.tmp().string() + "/kevra-installer-"));
    // After the path come the URL as a single line and the same limits as the manifest call.
    EXPECT_TRUE(curl_args.ends_with("\nhttps://kevra.invalid/it's/install.sh\n" + limits)) << "the URL is one argument";
    // sudo received exactly two arguments: sh and the downloaded file.
    EXPECT_EQ(Sandbox::read(sandbox_.home() / "sudo.args"), "sh\n" + installer_path + "\n");
    EXPECT_FALSE(std::filesystem::exists(installer_path)) << "the installer is removed afterwards";
}

TEST_F(Installing, FailuresOfTheInstallStep) {
    add_curl("https://kevra.invalid/install.sh", "exit 3\n");
    auto result = sandbox_.run({"update"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: update failed with status exit status: 3\n");
    // tmp is empty, so the downloaded installer is removed after a failed install too.
    EXPECT_TRUE(std::filesystem::is_empty(sandbox_.tmp()));

    add_curl("http://kevra.invalid/install.sh", "touch \"$HOME/installed\"\n");
    result = sandbox_.run({"update"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "Error: refusing to run an update installer that is not served over https: "
              "http://kevra.invalid/install.sh\n");
    // The installer never ran: the earlier exit-3 installer writes nothing, so the file can only
    // come from this run.
    EXPECT_FALSE(std::filesystem::exists(sandbox_.home() / "installed"));

    // Only the service's own host may hand out what runs as root.
    std::filesystem::remove(sandbox_.home() / "sudo.args");
    add_curl("https://elsewhere.invalid/install.sh", "touch \"$HOME/installed\"\n");
    result = sandbox_.run({"update"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "Error: refusing to run an update installer from another host than the service's own "
              "(kevra.invalid): https://elsewhere.invalid/install.sh\n");
    EXPECT_FALSE(std::filesystem::exists(sandbox_.home() / "installed"));
    EXPECT_FALSE(std::filesystem::exists(sandbox_.home() / "sudo.args"));
}

TEST_F(Installing, WithoutSudoTheTerminalIsToldWhy) {
    // Without sudo on PATH, the program cannot start the install step.
    std::filesystem::remove(sandbox_.bin() / "sudo");
    add_curl("https://kevra.invalid/install.sh", "touch \"$HOME/installed\"\n");
    EXPECT_EQ(sandbox_.run({"update"}).err,
              "Error: run updater install command\n\nCaused by:\n    No such file or directory (os error 2)\n");
    // Under a terminal the same failure comes with a plain explanation, and the exit code is 1.
    testing::PtySession session(sandbox_, {"update"});
    EXPECT_EQ(session.wait_exit(), 1);
    EXPECT_NE(session.output().find("sudo is not installed: the update installs through sudo"), std::string::npos)
        << session.output();
}

TEST_F(Installing, TheLocalServiceMayUsePlainHttp) {
    sandbox_.set_env("PUBLIC_BASE_URL", "http://127.0.0.1:9");
    add_curl("http://127.0.0.1:9/install.sh", "touch \"$HOME/installed\"\n");
    const auto result = sandbox_.run({"update"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(std::filesystem::exists(sandbox_.home() / "installed"));
    // With the local service over plain http, curl gets no =https restriction at all.
    EXPECT_EQ(Sandbox::read(sandbox_.home() / "curl.args").find("=https"), std::string::npos);
}

TEST_F(Installing, TheNoticeBeforeACommandGivesUpQuickly) {
    // The installer is empty, and only the notice before mode runs curl here.
    add_curl("https://kevra.invalid/install.sh", "");
    ASSERT_EQ(sandbox_.run({"mode"}).exit_code, 0);
    // The notice's fetch uses --max-time 3 instead of the connect and speed limits that update
    // uses.
    EXPECT_TRUE(Sandbox::read(sandbox_.home() / "curl.args").starts_with(
        "--globoff\n--proto\n=https\n--proto-redir\n=https\n--max-time\n3\n-fsSL\n"));
}

TEST_F(Installing, OnlyWgetFetchesTheManifestButCurlIsStillNeededToInstall) {
    // No curl script here. The wget script records its arguments and prints the manifest.
    sandbox_.write(sandbox_.root() / "manifest.json", manifest("v1.09"));
    sandbox_.add_tool("wget", "printf '%s\\n' \"$@\" > \"$HOME/wget.args\"\ncat '" +
                                  (sandbox_.root() / "manifest.json").string() + "'\n");
    const auto result = sandbox_.run({"update"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(Sandbox::read(sandbox_.home() / "wget.args"),
              "--https-only\n-qO-\nhttps://kevra.invalid/downloads/latest.json\n--connect-timeout=30\n"
              "--read-timeout=30\n--tries=1\n");
    // wget fetched the manifest, but downloading the installer still needs curl, which is not on
    // PATH.
    EXPECT_EQ(result.err,
              "Error: run curl against https://kevra.invalid/install.sh\n\nCaused by:\n"
              "    No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace kevra
