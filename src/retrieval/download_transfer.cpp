#include "retrieval/download_transfer.h"

#include <sys/stat.h>

#include "cli/console.h"
#include "cli/progress.h"
#include "common/text.h"
#include "service/share_answer.h"
#include "service/tool_failure.h"
#include "service/tool_runner.h"
#include "service/upload_head.h"

namespace kevra {

namespace {

ToolInvocation curl_download(const std::string& url, const DownloadTarget& target,
                             const std::optional<std::string>& password) {
    ToolInvocation curl;
    curl.program = "curl";
    curl.stdin_mode = StreamMode::Null;
    // kevra's own progress line shows the download into its file; the words
    // of a failure are kept. Without a file of kevra's, curl's meter shows it.
    curl.stderr_mode = target.fd < 0 && ProgressLine::on_terminal() ? StreamMode::CaptureAndShow : StreamMode::Capture;
    curl.args = {"--globoff", "--fail", "-L"};
    // A custom header goes with every redirect, to any host: with a
    // password, a redirect is an error rather than a leak.
    if (password) curl.args.insert(curl.args.end(), {"--max-redirs", "0"});
    if (target.fd >= 0) {
        curl.args.insert(curl.args.end(), {"-C", std::to_string(target.offset)});
        curl.stdout_mode = StreamMode::File;
        curl.stdout_file = target.fd;
    } else {
        curl.args.insert(curl.args.end(), {"-OJ", "--output-dir", target.folder.string()});
    }
    if (password) curl.secret = SecretOption{curl.args.size(), "-H", "Pass: " + *password};
    curl.args.push_back(url);
    return curl;
}

ToolInvocation wget_download(const std::string& url, const DownloadTarget& target,
                             const std::optional<std::string>& password) {
    ToolInvocation wget;
    wget.program = "wget";
    wget.stdin_mode = StreamMode::Null;
    if (target.fd >= 0) {
        // wget skips what the file already holds, also when the server
        // answers a range request with the whole file. It may not retry a
        // dropped connection itself (its limits say --tries=1 unless
        // KEVRA_TIMEOUT is 0, and this one says it always): it would start
        // again from the same position while the file has grown, appending
        // the share after what it wrote. kevra resumes instead.
        // Its messages but not its chatter ("Saving to"), nor its progress
        // dots, which cost it more time than the transfer (kevra draws one
        // line instead).
        wget.args = {"-nv", "-O", "-", "--start-pos=" + std::to_string(target.offset), "--tries=1"};
        wget.stdout_mode = StreamMode::File;
        wget.stdout_file = target.fd;
    } else {
        wget.args = {"--content-disposition", "-P", target.folder.string()};
    }
    if (password) {
        wget.args.push_back("--max-redirect=0");
        wget.secret = SecretOption{wget.args.size(), "--header", "Pass: " + *password};
    }
    wget.args.push_back(url);
    return wget;
}

}  // namespace

bool announce_hash_check(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        write_stdout(color_text("STATUS: Downloaded file hash matches source hash!", "32") + "\n");
        return true;
    }
    write_stdout(color_text("WARNING", "31") + ": Downloaded file hash does not match server hash record!\n");
    return false;
}

Status run_download_tool(TransferBackend backend, const std::string& url, const DownloadTarget& target,
                         const std::optional<std::string>& password) {
    const bool is_curl = backend == TransferBackend::Curl;
    ToolInvocation tool = is_curl ? curl_download(url, target, password) : wget_download(url, target, password);
    // The download's own line: what has arrived in kevra's file so far.
    ProgressLine progress("downloading", target.length);
    std::uint64_t shown = target.offset;
    if (target.fd >= 0 && ProgressLine::on_terminal()) {
        tool.while_running = [&] {
            // Also when nothing more arrived: the line's speed and time
            // stay current while the service is slow to send.
            struct stat st {};
            std::uint64_t now = shown;
            if (target.passed) {
                now = target.passed->load();
            } else if (::fstat(target.fd, &st) == 0) {
                now = std::max(shown, static_cast<std::uint64_t>(st.st_size));
            }
            progress.advance(now - shown);
            shown = now;
        };
    }

    auto outcome = run_tool(tool);
    progress.finish();
    if (!outcome) return std::move(outcome).failure().wrap("run " + tool.program + " against " + url);
    if (outcome->success()) return success();
    const int code = outcome->exited ? outcome->exit_code : -1;
    const Failure redirected(
        "the share's address redirects elsewhere; kevra does not follow a redirect with the share's password");
    if (is_curl && utf8_lossy(outcome->err).find("401") != std::string::npos) return Failure("incorrect password");
    if (is_curl && password && code == 47) return redirected;
    if (is_curl && code == 33 && target.offset > 0) return Failure(std::string(kResumeRefused));
    if (!is_curl && code == 6) return Failure("incorrect password");  // wget's own: authentication failed
    // An error status: what the service says about the share now tells
    // which (wget says only that the server answered with an error).
    if ((is_curl && code == 22) || (!is_curl && code == 8)) {
        if (auto head = fetch_upload_head(url, password)) {
            if (password && head->status_code >= 300 && head->status_code < 400) return redirected;
            if (auto refused = refusal_in(url, *head, password.has_value())) return *refused;
        }
    }
    return tool_failure(tool.program + " failed with status " + describe_exit(*outcome), tool.program, *outcome, url,
                        target.written.string());
}

}  // namespace kevra
