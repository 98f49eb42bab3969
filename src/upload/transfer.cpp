#include "upload/transfer.h"

#include <sys/stat.h>

#include "cli/progress.h"
#include "common/decimal.h"
#include "common/file_io.h"
#include "common/interruption.h"
#include "common/text.h"
#include "service/tool_failure.h"
#include "service/tool_runner.h"
#include "settings/environment.h"
#include "upload/preparation.h"

namespace kevra {
namespace {

// The service's refusals arrive in the response body; the tool's exit
// status says only that something went wrong.
Result<std::string> judge(const ToolInvocation& tool, const ToolOutcome& outcome, const std::string& url) {
    if (!outcome.success()) {
        const std::string body = utf8_lossy(outcome.out);
        if (body.find("file type is not allowed") != std::string::npos) {
            return Failure(std::string(kUnsupportedTypeMessage));
        }
        if (body.find("password required") != std::string::npos) return Failure("incorrect password");
        Failure failure = tool_failure("upload failed with status " + describe_exit(outcome), tool.program, outcome, url);
        const std::string_view said = trim_unicode(body);
        if (!said.empty()) {
            failure.causes.push_back("the service said: " + printable(said.substr(0, std::min<std::size_t>(said.find('\n'), 200))));
        }
        return failure;
    }
    if (!is_valid_utf8(outcome.out)) return Failure("upload response was not utf-8", std::string(kNotUtf8Message));
    return outcome.out;
}

Result<std::string> run_upload(ToolInvocation tool, const std::filesystem::path& path, const std::string& url) {
    tool.stdout_mode = StreamMode::Capture;
    auto outcome = run_tool(tool);
    if (!outcome) {
        return std::move(outcome).failure().wrap("start " + tool.program + " upload for " + path.string() + " to " +
                                                 url);
    }
    return judge(tool, *outcome, url);
}

// A file name with a line break would end the header and start one of its
// choosing: control characters become "_" in the header (the reservation
// sends the name URL-encoded, as it is).
std::string header_value_of(std::string_view name) {
    std::string value(name);
    for (char& c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    }
    return value;
}

std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// What a process has read so far, from any file ("rchar" of /proc/PID/io):
// for a tool that sends one file, how far it is (a few bytes of its own
// settings aside, which the total caps).
std::uint64_t bytes_read_by(pid_t pid) {
    if (pid <= 0) return 0;
    std::string io;
    if (read_whole_file("/proc/" + std::to_string(pid) + "/io", io) != 0) return 0;
    const std::size_t at = io.find("rchar: ");
    if (at == std::string::npos) return 0;
    const auto read = parse_decimal<std::uint64_t>(std::string_view(io).substr(at + 7, io.find('\n', at) - at - 7));
    return read ? *read : 0;
}

}  // namespace

Result<std::string> upload_with_curl(const std::filesystem::path& path, const std::string& upload_name,
                                     const std::string& url, std::uint64_t offset,
                                     const std::optional<std::string>& password) {
    ToolInvocation curl;
    curl.program = "curl";
    // --globoff: the path is the file's own name, braces and brackets included.
    curl.args = {"--globoff",
                 "--fail-with-body",
                 "-S",
                 "-H",
                 "X-Upload-Filename: " + header_value_of(upload_name),
                 "-H",
                 "X-Upload-Client: " + helper_upload_client(),
                 "-T",
                 path.string()};
    if (offset > 0) {
        curl.args.push_back("-C");
        curl.args.push_back(std::to_string(offset));
    }
    if (password) curl.secret = SecretOption{curl.args.size(), "-H", "Pass: " + *password};
    curl.args.push_back(url);
    return run_upload(std::move(curl), path, url);
}

Result<std::string> upload_with_wget(const std::filesystem::path& path, const std::string& upload_name,
                                     const std::string& url, const std::optional<std::string>& password) {
    ToolInvocation wget;
    wget.program = "wget";
    // wget draws no meter for what it sends, and tells only where it saves
    // the answer ("Saving to: 'STDOUT'"): at a terminal kevra draws the
    // upload's line itself, from how much of the file wget has read, and
    // keeps wget's words to itself; logs keep them as they always had them.
    const auto size = file_size_of(path);
    ProgressLine progress("uploading", size);
    std::uint64_t shown = 0;
    if (size && ProgressLine::on_terminal()) {
        wget.stderr_mode = StreamMode::Capture;
        wget.while_running = [&] {
            // Also when nothing more was read (the service still taking the
            // last bytes in): the line's speed and time stay current.
            const std::uint64_t read = std::max(shown, std::min(bytes_read_by(interruption::running_tool()), *size));
            progress.advance(read - shown);
            shown = read;
        };
    }
    // --content-on-error keeps the service's refusal text, which wget would
    // otherwise throw away with the error response.
    wget.args = {"--method=PUT",
                 "--body-file",
                 path.string(),
                 "-O",
                 "-",
                 "--content-on-error",
                 "--header",
                 "X-Upload-Filename: " + header_value_of(upload_name),
                 "--header",
                 "X-Upload-Client: " + helper_upload_client()};
    if (password) wget.secret = SecretOption{wget.args.size(), "--header", "Pass: " + *password};
    wget.args.push_back(url);
    auto sent = run_upload(std::move(wget), path, url);
    progress.finish();
    return sent;
}

}  // namespace kevra
