#include "retrieval/download.h"

#include <cstdio>

#include "archive_support/archive_extraction.h"
#include "archive_support/archive_format.h"
#include "cli/console.h"
#include "common/decimal.h"
#include "common/text.h"
#include "retrieval/password_retry.h"
#include "service/tool_runner.h"
#include "service/upload_head.h"
#include "settings/cli_config.h"
#include "upload/hash_verification.h"

namespace kevra {
namespace {

Status transfer(TransferBackend backend, const std::string& url, const std::optional<std::string>& saved_name,
                const std::optional<std::string>& password) {
    ToolInvocation tool;
    tool.stdin_mode = StreamMode::Null;
    if (backend == TransferBackend::Curl) {
        tool.program = "curl";
        // curl cannot resume (-C -) into a name it takes from the answer
        // (-J), so a known name is given with -o; only without one does
        // curl pick the name, and then nothing can be resumed.
        if (saved_name) {
            tool.args = {"--fail", "-L", "-C", "-", "-o", *saved_name};
        } else {
            tool.args = {"--fail", "-L", "-OJ"};
        }
        tool.stderr_mode = StreamMode::Capture;
    } else {
        tool.program = "wget";
        tool.args = {"-c", "--content-disposition"};
    }
    if (password) {
        tool.secret =
            SecretOption{tool.args.size(), backend == TransferBackend::Curl ? "-H" : "--header", "Pass: " + *password};
    }
    tool.args.push_back(url);

    auto outcome = run_tool(tool);
    if (!outcome) return std::move(outcome).failure().wrap("run " + tool.program + " against " + url);
    if (backend == TransferBackend::Curl) std::fputs(outcome->err.c_str(), stderr);
    if (outcome->success()) return success();
    if (backend == TransferBackend::Curl) {
        if (utf8_lossy(outcome->err).find("401") != std::string::npos) return Failure("incorrect password");
        return Failure("curl failed with status " + describe_exit(*outcome));
    }
    if (outcome->exited && (outcome->exit_code == 6 || outcome->exit_code == 8)) return Failure("incorrect password");
    return Failure("wget failed with status " + describe_exit(*outcome));
}

Status offer_extraction(const std::string& saved_name) {
    const auto format = archive_format_from_path(saved_name);
    if (!stdin_is_terminal() || !format) return success();
    auto wanted = prompt_yes_no("Downloaded file looks like an archive. Extract it now? [y/N]: ", false);
    if (!wanted) return std::move(wanted).failure();
    if (!*wanted) return success();

    const auto destination = default_extract_destination(saved_name);
    write_stdout("default extract path: " + destination.string() + "\n");
    const bool may_need_password = *format == ArchiveFormat::Zip || *format == ArchiveFormat::SevenZip;
    if (may_need_password) write_stdout("If this archive needs its own password, you will be prompted.\n");
    auto report = [](const ExtractedArchive& done) {
        write_stdout("extraction complete: " + std::to_string(done.entries) + " entries into " +
                     done.destination.string() + "\n");
        return success();
    };

    auto extracted = extract_archive_to(saved_name, destination, std::nullopt);
    if (extracted) return report(*extracted);
    if (!may_need_password || !is_archive_password_error(extracted.failure())) return std::move(extracted).failure();

    auto typed = prompt_password("Archive password required. Enter archive password to extract: ");
    if (!typed) return std::move(typed).failure().wrap("read archive password");
    if (trim_unicode(*typed).empty()) {
        write_stdout("no archive password entered; extraction cancelled.\n");
        return success();
    }
    extracted = extract_archive_to(saved_name, destination, *typed);
    if (extracted) return report(*extracted);
    if (is_archive_password_error(extracted.failure())) {
        write_stdout("incorrect archive password; extraction cancelled.\n");
        return success();
    }
    return std::move(extracted).failure();
}

}  // namespace

std::optional<std::string> safe_saved_name(std::string_view value) {
    // The service names a file that is then written, hashed and unpacked
    // here: only a plain name in the working folder is accepted.
    if (value.empty() || value == "." || value == ".." || value == "-" ||
        value.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(value);
}

Status run_get(const command::Get& get) {
    const std::string url = normalize_target(get.target);
    auto config = load_cli_config();
    if (!config) return std::move(config).failure();

    // Without metadata (the HEAD request failed) the transfer goes ahead plain.
    std::optional<std::string> password = get.password;
    std::optional<UploadHead> head;
    if (auto first = fetch_upload_head(url, password)) {
        auto asked = ask_password_if_protected(url, {std::move(first).value(), password}, true);
        if (!asked) return std::move(asked).failure();
        head = std::move(asked->head);
        password = std::move(asked->password);
    }

    std::optional<std::string> expected_hash, saved_name;
    if (head) {
        if (upload_status_value(*head) == "unavailable") {
            return Failure(
                header_value(*head, "upload-unavailable-reason").value_or("download is no longer available"));
        }
        if (const auto number = header_value(*head, "download-number")) {
            if (auto parsed = parse_decimal<std::int64_t>(*number); parsed && *parsed < INT64_MAX) {
                write_stdout("starting download number: " + std::to_string(*parsed + 1) + "\n");
            }
        }
        if (config->hashcheck) expected_hash = checksum_from_head(*head);
        if (const auto name = header_value(*head, "upload-filename")) saved_name = safe_saved_name(*name);
    }

    if (auto sent = transfer(config->get_mode, url, saved_name, password); !sent) return sent;
    if (!saved_name) return success();

    if (config->hashcheck && expected_hash) {
        auto actual = hash_file_blake3(*saved_name);
        if (!actual) return std::move(actual).failure();
        write_stdout(*actual == *expected_hash
                         ? color_text("STATUS: Downloaded file hash matches source hash!", "32") + "\n"
                         : color_text("WARNING", "31") + ": Downloaded file hash does not match server hash record!\n");
    }
    return offer_extraction(*saved_name);
}

}  // namespace kevra
