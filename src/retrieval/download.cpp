#include "retrieval/download.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cli/console.h"
#include "cli/failure_report.h"
#include "cli/progress.h"
#include "common/decimal.h"
#include "common/file_io.h"
#include "common/interruption.h"
#include "common/text.h"
#include "json_output/json_document.h"
#include "retrieval/download_to_stdout.h"
#include "retrieval/download_transfer.h"
#include "retrieval/extraction_offer.h"
#include "retrieval/growing_file_hash.h"
#include "retrieval/partial_download.h"
#include "retrieval/password_retry.h"
#include "retrieval/saved_name.h"
#include "service/share_answer.h"
#include "service/share_url.h"
#include "service/upload_head.h"
#include "settings/cli_config.h"
#include "upload/hash_verification.h"
#include "upload/known_hashes.h"

namespace kevra {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxRedirects = 5;

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct ShareHead {
    std::string url;  ///< where the share answered, after redirects within its own site
    UploadHead head;
};

// The metadata request, following a redirect only within the share's own
// site. Nothing when the request fails (the download then goes ahead
// without metadata); a failure when the share redirects to another site
// while a password is in use, since the password would follow.
Result<std::optional<ShareHead>> fetch_share_head(std::string url, const std::optional<std::string>& password) {
    for (int hop = 0;; ++hop) {
        auto head = fetch_upload_head(url, password);
        if (!head) return std::optional<ShareHead>();
        const auto location = header_value(*head, "location");
        if (!is_redirect(head->status_code) || !location || hop == kMaxRedirects) {
            return std::optional<ShareHead>(ShareHead{url, std::move(head).value()});
        }
        const std::string next = resolve_location(url, *location);
        const auto here = url_origin(url), there = url_origin(next);
        if (here && there && *here == *there) {
            url = next;
            continue;
        }
        if (password) {
            return Failure("the share at " + printable(url) + " redirects to " + printable(next) +
                           ", another site; kevra does not send the share's password there");
        }
        return std::optional<ShareHead>();  // what the other site says is for the tool to follow
    }
}

// Compares a file that already has the download's name with the service's
// hash: the same bytes need no download; anything else stays untouched.
Result<bool> already_downloaded(const fs::path& saved, const std::optional<std::string>& expected_hash) {
    struct stat st {};
    if (::lstat(saved.c_str(), &st) != 0) return false;
    const std::string shown = printable(saved.string());
    if (S_ISREG(st.st_mode) && expected_hash) {
        auto actual = hash_file_once(saved);
        if (!actual) return std::move(actual).failure();
        if (*actual == *expected_hash) {
            write_stdout(shown + " is already here and matches the service's hash; nothing to download.\n");
            return true;
        }
    }
    return Failure(shown + " already exists in this folder" +
                   (expected_hash && S_ISREG(st.st_mode) ? " and differs from this download" : "") +
                   "; kevra never replaces a file: move or rename it, or run `kevra get` in another folder");
}

// `behind` has hashed the download as it arrived: what is left is its end.
Status verify_download(const PartialDownload& partial, const std::optional<std::string>& expected_hash,
                       GrowingFileHash* behind) {
    if (!expected_hash || !behind) return success();
    ProgressLine progress("verifying the download");
    auto actual = behind->finish(partial.path());
    progress.finish();
    if (!actual) return std::move(actual).failure();
    if (announce_hash_check(*actual, *expected_hash)) return success();
    return Failure("the download does not match the service's hash record; it is kept as " +
                   printable(partial.path().string()) + " (remove it to download again)");
}

// Downloads into kevra's own partial file and gives it the saved name once
// it is whole and verified.
Status download_named(const CliConfig& config, const std::string& url, const fs::path& saved,
                      const std::optional<std::uint64_t>& length, const std::optional<std::string>& expected_hash,
                      const std::optional<std::string>& password) {
    PartialDownload partial;
    if (auto opened = partial.open(partial_download_path(saved.string(), url)); !opened) return opened;
    std::uint64_t offset = partial.size();
    if (length && offset > *length) {
        // Longer than the share: not a beginning of it.
        if (auto restarted = partial.restart(); !restarted) return restarted;
        offset = 0;
    }
    // The hash is worked out while the bytes arrive.
    std::unique_ptr<GrowingFileHash> behind;
    if (expected_hash) behind = std::make_unique<GrowingFileHash>(partial.fd());
    if (!length || offset < *length || offset == 0) {
        auto sent = run_download_tool(config.get_mode, url, {partial.fd(), offset, {}, partial.path(), length}, password);
        // Answered with the whole file: the partial one starts again, once.
        if (!sent && sent.failure().message == kResumeRefused) {
            write_stdout(std::string(kResumeRefused) + "; starting again from byte 0\n");
            behind.reset();
            if (auto restarted = partial.restart(); !restarted) return restarted;
            if (expected_hash) behind = std::make_unique<GrowingFileHash>(partial.fd());
            sent = run_download_tool(config.get_mode, url, {partial.fd(), 0, {}, partial.path(), length}, password);
        }
        if (!sent) {
            partial.discard_if_empty();
            return sent;
        }
    }
    // Whatever the hash check says, a file of another length is not the share.
    if (const std::uint64_t size = partial.size(); length && size != *length) {
        return Failure("the download ended at " + std::to_string(size) + " bytes, but the share holds " +
                       std::to_string(*length) + "; it is kept as " + printable(partial.path().string()) +
                       (size < *length ? " (run the same command again to resume it)" : " (remove it to download again)"));
    }
    if (auto verified = verify_download(partial, expected_hash, behind.get()); !verified) return verified;
    return partial.finish(saved);
}

// Without metadata the service's own name is taken: the tool writes into a
// folder of kevra's, and the file moves out only where nothing stands.
Result<fs::path> download_unnamed(const CliConfig& config, const std::string& url,
                                  const std::optional<std::string>& password, const fs::path& into) {
    // Made private, and removed by a signal's clean-up like every temporary file.
    auto made = make_private_folder(into, ".kevra-download-");
    if (!made) return std::move(made).failure();
    const fs::path folder = *made;
    struct Cleanup {
        const fs::path& folder;
        bool keep = false;
        ~Cleanup() {
            if (keep) {
                interruption::forget_folder(folder);
            } else {
                remove_private_folder(folder);
            }
        }
    } cleanup{folder};

    if (auto sent = run_download_tool(config.get_mode, url, DownloadTarget{-1, 0, folder, folder, std::nullopt}, password);
        !sent) {
        return std::move(sent).failure();
    }
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(dir);
    }
    if (names.size() != 1) return Failure("the download tool left no single file in " + folder.string());
    // The tool's name comes from the service too: it gets the same rule.
    const fs::path saved = into / saved_name_for(names[0], url);
    if (const int error = rename_without_replacing(folder / names[0], saved); error != 0) {
        cleanup.keep = true;
        if (error == EEXIST) {
            return Failure(printable(saved.string()) +
                           " already exists in this folder; kevra never replaces a file: the download is kept as " +
                           printable((folder / names[0]).string()));
        }
        return Failure::system("keep " + saved.string(), error);
    }
    write_stdout("saved as: " + printable(saved.string()) + "\n");
    return saved;
}

// Where the user wants a download: the folder of -C, -o's name, or
// standard output.
struct Place {
    fs::path folder;              ///< empty: the working folder
    std::optional<fs::path> name;  ///< -o NAME, within `folder`
    bool to_stdout = false;        ///< -o -
};

Result<Place> place_of(const command::Get& get) {
    Place place;
    if (get.output == "-") {
        if (auto checked = check_stdout_takes_bytes(); !checked) return std::move(checked).failure();
        place.to_stdout = true;
    } else if (get.output) {
        place.name = fs::path(*get.output);
    }
    if (get.directory) {
        place.folder = *get.directory;
        std::error_code error;
        if (fs::exists(place.folder, error) && !fs::is_directory(place.folder, error)) {
            return Failure(printable(*get.directory) + " is not a folder");
        }
        fs::create_directories(place.folder, error);
        if (error) return Failure("create " + printable(*get.directory), error.message());
    }
    return place;
}

// What one share's download left, for -q and --json.
struct Fetched {
    std::string saved;  ///< the file, or "-" for standard output
    std::uint64_t size = 0;
    bool verified = false;  ///< its hash matched the service's
};

std::uint64_t size_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The extraction offer asks at a terminal; a JSON document on standard
// output leaves no room for its questions.
Status offer_extraction_unless_json(const fs::path& downloaded) {
    if (output_mode() == OutputMode::Json) return success();
    return offer_extraction(downloaded);
}

Result<Fetched> get_one(const CliConfig& config, const std::string& target, std::optional<std::string> password,
                        const Place& place) {
    if (auto checked = check_share_target(target); !checked) return std::move(checked).failure();
    std::string url = normalize_target(target);

    // Without metadata (the HEAD request failed) the transfer goes ahead plain.
    std::optional<UploadHead> head;
    auto first = fetch_share_head(url, password);
    if (!first) return std::move(first).failure();
    if (*first) {
        url = (*first)->url;
        auto asked = ask_password_if_protected(url, {std::move((*first)->head), password}, true);
        if (!asked) return std::move(asked).failure();
        head = std::move(asked->head);
        password = std::move(asked->password);
    }

    std::optional<std::string> expected_hash, saved_name, service_name;
    std::optional<std::uint64_t> length;
    if (head) {
        if (upload_status_value(*head) == "unavailable") {
            return Failure(printable(
                header_value(*head, "upload-unavailable-reason").value_or("download is no longer available")));
        }
        if (auto refused = refusal_in(url, *head, password.has_value())) return *refused;
        const auto complete = header_value(*head, "upload-complete");
        if (complete == "no" || (!complete && head->status_code == 204)) {
            std::string progress;
            const auto offset = header_value(*head, "upload-offset"), length = header_value(*head, "upload-length");
            if (offset && length) progress = " (" + printable(*offset) + " of " + printable(*length) + " bytes so far)";
            return Failure("the upload at " + printable(url) + " is not complete yet" + progress);
        }
        if (config.hashcheck) expected_hash = checksum_from_head(*head);
        // A name the service hides is no name: the password was not accepted.
        // Any other gets a plain, visible form, so every download the service
        // holds a checksum for is verified, whatever it is called.
        if (const auto name = header_value(*head, "upload-filename");
            name && name->find(kHiddenWithoutPassword) == std::string::npos) {
            service_name = *name;
        }
        saved_name = saved_name_for(service_name.value_or(""), url);
        if (const auto declared = header_value(*head, "upload-length")) {
            if (auto parsed = parse_decimal<std::uint64_t>(*declared)) length = *parsed;
        }
    }
    if (place.name) saved_name = place.name->string();
    std::optional<fs::path> saved;
    if (saved_name) saved = place.folder / *saved_name;
    if (saved && !place.to_stdout) {
        auto present = already_downloaded(*saved, expected_hash);
        if (!present) return std::move(present).failure();
        if (*present) {
            if (auto offered = offer_extraction_unless_json(*saved); !offered) return std::move(offered).failure();
            return Fetched{saved->string(), size_of(*saved), true};
        }
    }
    if (head) {
        if (const auto number = header_value(*head, "download-number")) {
            if (auto parsed = parse_decimal<std::int64_t>(*number); parsed && *parsed < INT64_MAX) {
                write_stdout("starting download number: " + std::to_string(*parsed + 1) + "\n");
            }
        }
    }

    if (place.to_stdout) {
        auto sent = download_to_stdout(config.get_mode, url, length, expected_hash, password);
        if (!sent) return std::move(sent).failure();
        return Fetched{"-", *sent, expected_hash.has_value()};
    }
    if (!saved) {
        auto kept = download_unnamed(config, url, password, place.folder);
        if (!kept) return std::move(kept).failure();
        return Fetched{kept->string(), size_of(*kept), false};
    }
    interruption::set_note("\ninterrupted; run the same command again to resume the download\n");
    if (auto done = download_named(config, url, *saved, length, expected_hash, password); !done) {
        return std::move(done).failure();
    }
    interruption::set_note(nullptr);
    if (saved->string() != service_name) write_stdout("saved as: " + printable(saved->string()) + "\n");
    if (auto offered = offer_extraction_unless_json(*saved); !offered) return std::move(offered).failure();
    return Fetched{saved->string(), size_of(*saved), expected_hash.has_value()};
}

nlohmann::json fetched_document(const Fetched& fetched) {
    return {{"saved", fetched.saved}, {"size", fetched.size}, {"verified", fetched.verified}, {"extracted", nullptr}};
}

}  // namespace

Status run_get(const command::Get& get) {
    auto config = load_cli_config();
    if (!config) return std::move(config).failure();
    auto place = place_of(get);
    if (!place) return std::move(place).failure();
    if (place->to_stdout) {
        if (get.json) return Failure("--json and -o - both want standard output: choose one");
        send_messages_to_stderr();
    }
    const bool json = output_mode() == OutputMode::Json;
    // -q: the saved file's path is the result.
    const auto show = [&](const Fetched& fetched) {
        if (output_mode() == OutputMode::Quiet && fetched.saved != "-") write_result(printable(fetched.saved) + "\n");
    };
    if (get.targets.size() == 1) {
        auto fetched = get_one(*config, get.targets[0], get.password, *place);
        if (!fetched) return std::move(fetched).failure();
        show(*fetched);
        if (json) write_json_document(fetched_document(*fetched));
        return success();
    }

    // One after the other: a failed one is reported and the rest still come.
    std::vector<std::string> failed;
    nlohmann::json documents = nlohmann::json::array();
    for (std::size_t i = 0; i < get.targets.size(); ++i) {
        const std::string& target = get.targets[i];
        write_stdout("share " + std::to_string(i + 1) + " of " + std::to_string(get.targets.size()) + ": " +
                     printable(target) + "\n");
        auto fetched = get_one(*config, target, get.password, *place);
        nlohmann::json document = fetched ? fetched_document(*fetched) : failure_document(fetched.failure());
        document["target"] = target;
        documents.push_back(std::move(document));
        if (fetched) {
            show(*fetched);
            continue;
        }
        if (!json) write_failure_report(fetched.failure());
        failed.push_back(printable(target));
    }
    const std::size_t count = get.targets.size();
    std::string summary = "downloaded " + std::to_string(count - failed.size()) + " of " + std::to_string(count) +
                          " shares";
    std::string names;
    for (const auto& name : failed) names += (names.empty() ? "" : ", ") + name;
    write_stdout(summary + (failed.empty() ? "" : "; failed: " + names) + "\n");
    Failure failure(std::to_string(failed.size()) + " of " + std::to_string(count) + " downloads failed");
    if (json) {
        // One document for the whole command, the failure included.
        nlohmann::json whole = {{"downloads", documents}};
        if (!failed.empty()) whole.update(failure_document(failure));
        write_json_document(whole);
        failure.reported = true;
    }
    if (failed.empty()) return success();
    return failure;
}

}  // namespace kevra
