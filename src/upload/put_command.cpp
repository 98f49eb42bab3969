#include "upload/put_command.h"

#include <sys/stat.h>

#include <cstdio>

#include "cli/console.h"
#include "common/decimal.h"
#include "common/interruption.h"
#include "common/text.h"
#include "history/share_history.h"
#include "json_output/json_document.h"
#include "service/share_answer.h"
#include "service/share_url.h"
#include "service/upload_head.h"
#include "settings/environment.h"
#include "sharing_aids/share_aids.h"
#include "upload/hash_verification.h"
#include "upload/known_hashes.h"
#include "upload/preparation.h"
#include "upload/reservation.h"
#include "upload/short_circuit.h"
#include "upload/transfer.h"
#include "upload/upload_state.h"

namespace kevra {
namespace {

std::uint64_t head_offset(const UploadHead& head) {
    const auto offset = header_value(head, "upload-offset");
    if (!offset) return 0;
    auto parsed = parse_decimal<std::uint64_t>(*offset);
    return parsed ? *parsed : 0;
}

// Everything one upload command works with.
struct PutRun {
    const command::Put& put;
    CliConfig config;
    PreparedSource prepared;
    UploadStateFile state;
    std::optional<std::string> local_hash;
    std::string url;
    unsigned attempts = 0;
    bool sent_this_run = false;
    std::optional<std::string> fingerprint_;  // computed when hash verification is off
    std::optional<std::string> expires_at{};  // as the service last said

    // Piped data, from standard input or a FIFO, is sent once: nothing of it
    // is remembered, and nothing can be resumed.
    bool streamed() const { return put.stdin || prepared.streamed; }

    // The state file changes under its lock, and only by this command's
    // own entry: another upload running at the same time keeps its own.
    // Forgetting need not wait for the disk: an entry that comes back after
    // a power cut only costs the next run one look at a finished upload.
    Status forget() {
        if (streamed()) return success();
        return update_upload_state([&](UploadStateFile& file) { file.uploads.erase(prepared.source); }, nullptr,
                                   Flush::Later);
    }
    Status remember(const KevraLock* held = nullptr) {
        if (streamed()) return success();
        auto print = fingerprint();
        if (!print) return std::move(print).failure();
        const UploadStateEntry entry{url, now_ts(), *print};
        return update_upload_state([&](UploadStateFile& file) { file.uploads[prepared.source] = entry; }, held);
    }
    Status rehash() {
        fingerprint_.reset();
        local_hash.reset();
        if (!config.hashcheck) return success();
        // An archive's hash was worked out while it was written.
        if (prepared.upload.blake3) {
            local_hash = prepared.upload.blake3;
            return success();
        }
        auto hash = hash_file_once(prepared.upload.path);
        if (!hash) return std::move(hash).failure();
        local_hash = std::move(hash).value();
        return success();
    }
    // The BLAKE3 of the bytes being sent, which a remembered upload must
    // share to be resumed: the hash verification's own when it runs.
    Result<std::string> fingerprint() {
        if (local_hash) return *local_hash;
        if (prepared.upload.blake3) return *prepared.upload.blake3;
        if (!fingerprint_) {
            auto hash = hash_file_once(prepared.upload.path);
            if (!hash) return std::move(hash).failure();
            fingerprint_ = std::move(hash).value();
        }
        return *fingerprint_;
    }
    // The URL is the command's result: printed, and kept in the record of shares.
    void announce_share() {
        ShareRecord record;
        record.url = url;
        record.name = prepared.upload.upload_name;
        record.source = prepared.source;
        struct stat st {};
        if (::stat(prepared.upload.path.c_str(), &st) == 0) record.size = static_cast<std::uint64_t>(st.st_size);
        if (auto print = fingerprint()) record.blake3 = *print;
        if (!prepared.upload.archive_method.empty()) record.archive = prepared.upload.archive_method;
        record.expiry = put.expiry;
        record.password = put.password.has_value();
        record.time = now_ts();
        record_share(record);
        write_result(printable(url) + "\n");
        if (output_mode() == OutputMode::Json) {
            write_json_document({{"url", record.url},
                                 {"name", record.name},
                                 {"size", record.size},
                                 {"blake3", record.blake3},
                                 {"archived", record.archive.has_value()},
                                 {"archive_format", record.archive ? nlohmann::json(*record.archive) : nullptr},
                                 {"expires_at", expires_at ? nlohmann::json(*expires_at) : nullptr}});
        }
        offer_share_aids(url, put.qr, put.copy);
    }

    // The service calls the upload complete: its word is checked against
    // the file before the URL is handed out. Its size must be the file's,
    // its hash (either header) the file's; and where no byte went out in
    // this run (a fresh reservation already complete, or a resumed one the
    // service says it finished), a hash it does not give leaves its word
    // unchecked, which hash verification does not accept.
    Status finish_complete(const UploadHead& head, bool sent_this_run) {
        if (const auto expires = header_value(head, "upload-expires")) expires_at = *expires;
        const std::optional<std::string> server_hash = checksum_from_head(head);
        const auto claim = [&](std::string_view name) -> std::optional<std::uint64_t> {
            const auto value = header_value(head, name);
            if (!value) return std::nullopt;
            auto parsed = parse_decimal<std::uint64_t>(*value);
            return parsed ? std::optional<std::uint64_t>(*parsed) : std::nullopt;
        };
        std::optional<std::string> wrong;
        struct stat st {};
        if (::stat(prepared.upload.path.c_str(), &st) == 0) {
            const auto size = static_cast<std::uint64_t>(st.st_size);
            for (const char* name : {"upload-length", "upload-offset"}) {
                if (const auto held = claim(name); held && *held != size) {
                    wrong = "the service says it holds " + std::to_string(*held) + " bytes (" + name +
                            "), but the file has " + std::to_string(size);
                }
            }
        }
        const bool verified = report_hashcheck_upload(local_hash, server_hash);
        if (!wrong && config.hashcheck && !server_hash && !sent_this_run) {
            wrong = "the service calls the upload complete before this run sent anything, and gives no checksum to "
                    "show that it holds these bytes";
        }
        if (auto forgotten = forget(); !forgotten) return forgotten;
        if (!verified || wrong) {
            Failure failure(
                "the service's copy differs from what was sent, so it was not shared whole; run the command again "
                "to upload it anew");
            if (wrong) failure.causes.push_back(*wrong);
            return failure;
        }
        announce_share();
        return success();
    }

    // A remembered URL is only resumed while the bytes it would continue are
    // the very bytes the upload started with.
    Result<bool> may_resume(const UploadStateEntry& entry) {
        if (auto safe = check_service_url(entry.url, "the upload URL remembered for " + prepared.source); !safe) {
            return std::move(safe).failure();
        }
        const auto remembered = url_origin(entry.url), service = url_origin(public_base_url());
        if (remembered && service && (remembered->host != service->host || remembered->port != service->port)) {
            write_stderr("the upload of " + printable(prepared.source) + " was started on " + printable(remembered->host) +
                         ", not on the service in use now; starting a new upload\n");
            return false;
        }
        if (prepared.upload.archived_with_password) {
            write_stderr(
                "an archive made with a password differs on every run; starting a new upload instead of resuming\n");
            return false;
        }
        auto print = fingerprint();
        if (!print) return std::move(print).failure();
        if (entry.blake3 != *print) {
            write_stderr(printable(prepared.source) +
                         " changed since its upload started; starting a new upload instead of resuming\n");
            return false;
        }
        return true;
    }

    // Reserves a URL, or finishes at once when the service holds the bytes.
    // The lock on the state comes first: a URL is never reserved that the
    // state could then not remember. The URL is remembered at once, and
    // forgotten again should the service hold the bytes already.
    Result<bool> reserve() {
        KevraLock lock;
        if (!streamed()) {
            if (auto locked = lock.acquire(); !locked) return std::move(locked).failure();
        }
        auto reservation = reserve_upload(prepared.upload, local_hash, put.expiry, put.password);
        if (!reservation) return std::move(reservation).failure();
        url = reservation->url;
        if (auto saved = remember(&lock); !saved) return std::move(saved).failure();
        lock = KevraLock();
        const auto existing = reservation->headers.find("upload-existing-hash");
        if (config.hashcheck && existing != reservation->headers.end() && existing->second == "yes") {
            auto attached = try_short_circuit_existing_upload(*reservation, prepared.upload.path, local_hash);
            if (!attached) return std::move(attached).failure();
            if (*attached) {
                write_stderr("file already exists on the server, no upload needed.\n");
                if (auto forgotten = forget(); !forgotten) return std::move(forgotten).failure();
                announce_share();
                return true;
            }
        }
        return false;
    }

    Result<std::string> transfer(std::uint64_t offset) {
        const PreparedUpload& upload = prepared.upload;
        if (offset > 0 || streamed() || config.put_mode == TransferBackend::Curl) {
            return upload_with_curl(upload.path, upload.upload_name, url, offset, put.password);
        }
        return upload_with_wget(upload.path, upload.upload_name, url, put.password);
    }

    // `known` is a HEAD answer already fetched for the first round.
    Status loop(std::optional<UploadHead> known) {
        for (;;) {
            ++attempts;
            auto head = known ? Result<UploadHead>(std::move(*known)) : fetch_upload_head(url, put.password);
            known.reset();
            if (!head) return std::move(head).failure();
            // An error status is no answer about the upload: nothing is sent on it.
            if (head->status_code >= 400) {
                if (auto refused = refusal_in(url, *head, put.password.has_value())) return *refused;
            }
            if (upload_is_complete(*head)) {
                write_stderr("status: ready\n");
                const auto digest = header_value(*head, "x-blake3");
                if (digest) write_stderr("blake3: " + printable(*digest) + "\n");
                return finish_complete(*head, sent_this_run);
            }
            if (const std::string status = upload_status_value(*head); !status.empty())
                write_stderr("status: " + printable(status) + "\n");
            if (const auto expires = header_value(*head, "upload-expires")) {
                expires_at = *expires;
                write_stderr("expires: " + printable(*expires) + "\n");
            }

            const std::uint64_t offset = head_offset(*head);
            Result<std::string> sent = std::string();
            if (!put.force && !streamed() && offset > 0) {
                write_stderr("resuming at byte " + std::to_string(offset) + "\n");
                sent = transfer(offset);
            } else {
                write_stderr("starting upload\n");
                sent = transfer(0);
            }

            if (!sent) {
                const bool refused_type = sent.failure().message.find(kUnsupportedTypeMessage) != std::string::npos;
                if (streamed() || !refused_type || prepared.upload.cleanup_path || prepared.source_path.empty() ||
                    !stdin_is_terminal()) {
                    return std::move(sent).failure();
                }
                auto accepted = prompt_archive_fallback();
                if (!accepted) return std::move(accepted).failure();
                if (!*accepted) return std::move(sent).failure();
                auto archived = prepare_archived_upload(prepared.source_path, config);
                if (!archived) return std::move(archived).failure();
                prepared.upload = std::move(archived).value();
                if (auto hashed = rehash(); !hashed) return hashed;
                continue;
            }

            sent_this_run = true;
            auto after = fetch_upload_head(url, put.password);
            if (!after) return std::move(after).failure();
            if (after->status_code >= 400) {
                if (auto refused = refusal_in(url, *after, put.password.has_value())) return *refused;
            }
            if (upload_is_complete(*after)) return finish_complete(*after, true);
            if (streamed()) return Failure("upload did not complete; stdin resume is not supported");
            if (auto saved = remember(); !saved) return saved;
            if (attempts > 2) return Failure("upload did not complete after " + std::to_string(attempts) + " attempts");
            write_stderr("upload interrupted, retrying from byte " + std::to_string(head_offset(*after)) + "\n");
        }
    }
};

}  // namespace

Status run_cli_put(const command::Put& put) {
    auto config = load_cli_config();
    if (!config) return std::move(config).failure();
    std::vector<std::string> several;
    if (!put.more.empty()) {
        several.push_back(put.file);
        several.insert(several.end(), put.more.begin(), put.more.end());
    }
    auto prepared = several.empty() ? prepare_upload(put.file, put.stdin, *config) : prepare_several_upload(several, *config);
    if (!prepared) return std::move(prepared).failure();

    PutRun run{put, std::move(config).value(), std::move(prepared).value(), {}, std::nullopt, {}, 0, false, std::nullopt};
    interruption::set_note(run.streamed() ? "\ninterrupted (piped data cannot be resumed: send it again)\n"
                                          : "\ninterrupted; run the same command again to resume the upload\n");
    // The capture of piped data and a delete-after-upload archive never
    // outlive the command, whether it succeeds or fails.
    struct Cleanup {
        PutRun& run;
        ~Cleanup() { cleanup_prepared_upload(run.prepared.upload); }
    } cleanup{run};

    auto state = load_upload_state();
    if (!state) return std::move(state).failure();
    run.state = std::move(state).value();
    if (auto hashed = run.rehash(); !hashed) return hashed;

    bool resumed = false;
    std::optional<UploadHead> first_head;
    if (!run.streamed()) {
        if (const auto entry = run.state.uploads.find(run.prepared.source); entry != run.state.uploads.end()) {
            auto resumable = run.may_resume(entry->second);
            if (!resumable) return std::move(resumable).failure();
            if (*resumable) {
                run.url = entry->second.url;
                resumed = true;
                // A share the service has forgotten (expired, or the service
                // restarted) is reserved anew rather than failing forever.
                auto head = fetch_upload_head(run.url, put.password);
                if (!head) return std::move(head).failure();
                if (head->status_code == 404 || head->status_code == 410) {
                    write_stderr("the upload of " + printable(run.prepared.source) +
                                 " is no longer on the service; starting a new upload\n");
                    resumed = false;
                } else {
                    first_head = std::move(head).value();
                }
            }
        }
    }
    if (!resumed) {
        auto finished = run.reserve();
        if (!finished) return std::move(finished).failure();
        if (*finished) return success();
    }

    if (put.force) write_stderr("force: yes\n");
    write_stderr("file: " + printable(run.prepared.source) + "\n");
    write_stderr("url: " + printable(run.url) + "\n");
    write_stderr("put mode: " + std::string(backend_name(run.config.put_mode)) + "\n");
    if (run.streamed()) write_stderr("Uploading stdin stream, resume not supported.\n");
    return run.loop(std::move(first_head));
}

}  // namespace kevra
