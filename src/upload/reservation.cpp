/*
 * Reserves an upload URL by running curl against the service's reserve endpoint, sending the
 * upload's description as URL-encoded query fields. It then splits curl's header dump from the
 * body, and the trimmed body becomes the reserved URL. The parsed headers stay in the response for
 * later steps. check_service_url checks each URL the service hands back, and reserve_upload
 * applies it to the reserved URL before returning it.
 */
#include "upload/reservation.h"

#include <sys/stat.h>

#include "common/text.h"
#include "service/tool_failure.h"
#include "service/tool_runner.h"
#include "service/upload_head.h"
#include "settings/environment.h"

namespace kevra {

Status check_service_url(std::string_view url, std::string_view what) {
    const std::string lowered = ascii_lower(url);
    if (!lowered.starts_with("http://") && !lowered.starts_with("https://")) {
        return Failure("refusing " + std::string(what) + " that is not an http or https URL: " + std::string(url));
    }
    // The file and its password go wherever this URL says: never in the
    // clear when the service itself is reached over https.
    if (lowered.starts_with("http://") && ascii_lower(public_base_url()).starts_with("https://")) {
        // A plain-http URL is refused only when the configured base URL is https; with an http
        // base, both schemes are accepted.
        return Failure("refusing " + std::string(what) + " over plain http while the service is reached over https: " +
                       std::string(url));
    }
    return success();
}

Result<ReserveResponse> parse_reserve_response(std::string_view output) {
    if (!is_valid_utf8(output)) return Failure("reserve response was not utf-8", std::string(kNotUtf8Message));
    std::string text;
    text.reserve(output.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
        text.push_back(output[i]);
    }
    const std::size_t blank = text.find("\n\n");
    if (blank == std::string::npos) return Failure("unexpected reserve response");

    ReserveResponse response;
    response.headers = parse_header_dump(std::string_view(text).substr(0, blank)).headers;
    response.url = std::string(trim_unicode(std::string_view(text).substr(blank + 2)));
    if (response.url.empty()) return Failure("reserve returned an empty url");
    return response;
}

Result<ReserveResponse> reserve_upload(const PreparedUpload& prepared, const std::optional<std::string>& local_hash,
                                       ExpiryPolicy expiry, const std::optional<std::string>& password) {
    const std::string endpoint = strip_trailing_slashes(public_base_url()) + "/reserve";
    ToolInvocation curl = collecting_tool(
        "curl",
        {"--globoff", "-fsS", "-D", "-", "--get", endpoint, "-H", "X-Upload-Client: " + helper_upload_client()});
    auto field = [&](const std::string& pair) {
        curl.args.push_back("--data-urlencode");
        curl.args.push_back(pair);
    };
    field("expiry=" + std::to_string(expiry));
    // The password is not pushed into args like the other fields. It is recorded as a SecretOption
    // tagged with the argument count at this point.
    if (password) curl.secret = SecretOption{curl.args.size(), "--data-urlencode", "pass=" + *password};
    if (local_hash) field("hash=" + *local_hash);
    field("filename=" + prepared.upload_name);
    struct stat st {};
    // The size field is sent only when stat succeeds; a failed stat silently omits it.
    if (::stat(prepared.path.c_str(), &st) == 0) field("size=" + std::to_string(st.st_size));
    if (!prepared.archive_method.empty()) field("archive_method=" + prepared.archive_method);
    if (!prepared.archive_level.empty()) field("archive_level=" + prepared.archive_level);

    // A curl that could not be run is wrapped with the endpoint, while a curl that ran and failed
    // (-f turns HTTP error statuses into a failing exit) is reported through tool_failure.
    auto outcome = run_tool(curl);
    if (!outcome) return std::move(outcome).failure().wrap("run curl against " + endpoint);
    if (!outcome->success()) {
        return tool_failure("reserve failed with status " + describe_exit(*outcome), "curl", *outcome, endpoint);
    }
    auto response = parse_reserve_response(outcome->out);
    if (!response) return response;
    // The reserved URL is later handed to curl or wget as an argument, so it is checked before it
    // is returned.
    if (auto safe = check_service_url(response->url, "the reserved upload URL"); !safe)
        return std::move(safe).failure();
    return response;
}

}  // namespace kevra
