/*
 * Serves shares over HTTP on the loopback address, storing each share's bytes as a slug.bin blob
 * and every record in index.json in the data directory, so shares outlive a restart.
 * SharingService owns a State that holds the server, the map of uploads, the recorded requests and
 * the test faults, and every handler locks State's one mutex. A handler records the request, lets
 * a configured fault answer instead, then acts. A share is reserved by GET /reserve, filled by one
 * or more resumable PUTs, hashed with BLAKE3 once whole, then described by HEAD and fetched by
 * GET; /compare and /attach reuse identical content already held. The constructor binds the
 * socket, start or run begins accepting, and stop ends either; expired shares are deleted only
 * when next looked up.
 */
#include "sharing_service.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "upload/hash_verification.h"

namespace kevra::local {
namespace fs = std::filesystem;

namespace {

// Replaces each protected header value when the request lacks the right password.
constexpr std::string_view kHidden = "hidden as no password provided.";

// Gives two lowercase digits per byte, high nibble first. For example, byte 0xA5 gives "a5", and
// the 32-byte key below gives 64 characters.
std::string hex_of(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 15];
    }
    return hex;
}

// PBKDF2 over the password and its salt: a stolen index gives no password
// away cheaply. The round count keeps tests, which ask for it often, quick.
std::string password_hash(const std::string& password, const std::string& salt) {
    unsigned char key[32];
    // Runs 20000 rounds of HMAC-SHA256. The salt passed here is the hex text StoredPassword::of
    // makes, not the raw random bytes, so checking a password must pass the stored hex salt the
    // same way.
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 20000,
                      EVP_sha256(), sizeof key, key);
    return hex_of(key, sizeof key);
}

// A file only the service's own user may read: shares' bytes and records.
std::ofstream private_file(const fs::path& path, std::ios::openmode mode = std::ios::trunc) {
    // Creating the file with mode 0600 before the stream opens it means the stream never creates
    // it with wider permissions, and fchmod also narrows a file that already existed. If open
    // fails, the stream's own open decides the outcome.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    // The default mode truncates, so private_file(path) with its result discarded, as in reserve,
    // leaves an empty file.
    return std::ofstream(path, std::ios::binary | std::ios::out | mode);
}

// Formats in UTC in the style of HTTP dates; time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::time_t when) {
    char text[64];
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// Takes the text after the last dot, lowercased. "Photo.TAR.GZ" gives "gz", while "README" and
// "name." both give "".
std::string extension_of(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// How long a share lives under each expiry policy (the first-download
// policy keeps the default's two days until then).
std::time_t lifetime_of(int expiry) {
    // Only codes 2, 3, 4, 5 and 7 have their own lifetime; 0, 1, 6 and any other value get 48
    // hours.
    constexpr std::time_t kHour = 3600;
    switch (expiry) {
        case 2: return kHour;
        case 3: return 6 * kHour;
        case 4: return 12 * kHour;
        case 5: return 24 * kHour;
        case 7: return 7 * 24 * kHour;
        default: return 2 * 24 * kHour;
    }
}

// Holds one share's record: the UploadInfo that upload() hands back, plus the fields only the
// index and the headers use. Times are seconds since the epoch, and a last_download of 0 means no
// download yet.
struct Upload {
    UploadInfo info;
    int expiry = 0;
    std::string archive_method;
    std::string archive_level;
    std::string client;
    std::string upload_method;
    std::string unavailable_reason;
    std::time_t created = 0;
    std::time_t unavailable_at = 0;
    std::time_t last_download = 0;

    // The default policy's two days start again with every download.
    std::time_t expires_at() const {
        // Under policy 0, created 1000 and last download 50000 give 50000 + 172800 = 222800. Under
        // policy 2 the download is ignored, giving 1000 + 3600 = 4600.
        return (expiry == 0 ? std::max(created, last_download) : created) + lifetime_of(expiry);
    }
};

}  // namespace

// Holds the state all handlers share. uploads, faults, manifest and requests are touched under
// mutex, except that a PUT works from its own copy of faults and writes its blob while unlocked.
struct SharingService::State {
    fs::path data_dir;
    httplib::Server server;
    int port = 0;
    std::thread thread;
    mutable std::mutex mutex;
    ServiceFaults faults;
    std::string manifest;
    // std::map keeps the records, and so the index file, ordered by slug.
    std::map<std::string, Upload> uploads;
    std::vector<RecordedRequest> requests;
    // Seeded from random_device, so the sequence of slugs differs between runs.
    std::mt19937 random{std::random_device{}()};

    fs::path blob(const std::string& slug) const { return data_dir / (slug + ".bin"); }
    fs::path index() const { return data_dir / "index.json"; }

    // The shares survive a restart: their records sit beside their bytes.
    void save_index() const {
        // Rewrites every share on each change, so the cost of a save grows with the number of
        // shares held.
        nlohmann::json all = nlohmann::json::object();
        for (const auto& [slug, upload] : uploads) {
            const UploadInfo& info = upload.info;
            all[slug] = {{"filename", info.filename},
                         {"password_salt", info.password.salt},
                         {"password_hash", info.password.hash},
                         {"expected_hash", info.expected_hash},
                         {"size", info.size},
                         {"received", info.received},
                         {"checksum", info.checksum},
                         {"downloads", info.downloads},
                         {"unavailable", info.unavailable},
                         {"expiry", upload.expiry},
                         {"archive_method", upload.archive_method},
                         {"archive_level", upload.archive_level},
                         {"client", upload.client},
                         {"upload_method", upload.upload_method},
                         {"unavailable_reason", upload.unavailable_reason},
                         {"created", upload.created},
                         {"unavailable_at", upload.unavailable_at},
                         {"last_download", upload.last_download}};
        }
        // A record that did not reach the disk whole must not replace the last good one.
        const fs::path temporary = index().string() + ".new";
        // dump(1) indents by one space; private_file truncates any leftover temporary from an
        // earlier failed save.
        std::ofstream out = private_file(temporary);
        out << all.dump(1);
        out.close();
        // close flushes the stream, so a full disk shows up here. The in-memory records then run
        // ahead of index.json until the next save succeeds.
        if (!out) {
            std::fprintf(stderr, "kevra-local-service: cannot write %s; the shares' records stay as they were\n",
                         temporary.c_str());
            fs::remove(temporary);
            return;
        }
        // rename replaces index.json in one step, so a reader sees either the old file or the new
        // one, never a mix.
        fs::rename(temporary, index());
    }
    void load_index() {
        std::ifstream in(index());
        // With no index yet, for example on a first start, the service begins with no shares.
        if (!in) return;
        // With exceptions disabled, bad JSON yields a discarded value that is not an object. A
        // corrupt index therefore starts the service empty instead of throwing.
        const nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
        if (!all.is_object()) return;
        for (const auto& [slug, record] : all.items()) {
            Upload upload;
            upload.info.slug = slug;
            // value() returns the default for a missing key. A key present with the wrong type
            // still throws, and that throw leaves the constructor.
            upload.info.filename = record.value("filename", "");
            upload.info.password = {record.value("password_salt", ""), record.value("password_hash", "")};
            upload.info.expected_hash = record.value("expected_hash", "");
            upload.info.size = record.value("size", std::uint64_t{0});
            upload.info.received = record.value("received", std::uint64_t{0});
            upload.info.checksum = record.value("checksum", "");
            upload.info.downloads = record.value("downloads", 0u);
            upload.info.unavailable = record.value("unavailable", false);
            upload.expiry = record.value("expiry", 0);
            upload.archive_method = record.value("archive_method", "");
            upload.archive_level = record.value("archive_level", "");
            upload.client = record.value("client", "");
            upload.upload_method = record.value("upload_method", "");
            upload.unavailable_reason = record.value("unavailable_reason", "");
            upload.created = record.value("created", std::time_t{0});
            upload.unavailable_at = record.value("unavailable_at", std::time_t{0});
            upload.last_download = record.value("last_download", std::time_t{0});
            uploads.emplace(slug, std::move(upload));
        }
    }
    // The host is always the loopback address the constructor binds to.
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Joins three words drawn from 16 with hyphens, such as "quick-owl-lake", giving 4096 possible
    // slugs. Words may repeat, and a slug still held in the map, even one that has expired without
    // being looked up, is redrawn.
    std::string new_slug() {
        static constexpr std::array<const char*, 16> kWords = {"brave", "red",   "fox",   "calm",  "blue",  "owl",
                                                               "quick", "green", "river", "amber", "stone", "swift",
                                                               "quiet", "lake",  "maple", "cloud"};
        for (;;) {
            std::string slug;
            for (int i = 0; i < 3; ++i) {
                if (i) slug += "-";
                slug += kWords[random() % kWords.size()];
            }
            if (!uploads.count(slug)) return slug;
        }
    }

    // Header names are lowercased so tests find them whatever case the client used. body_bytes is
    // the count the caller read, and 0 for requests whose body was not read.
    void record(const httplib::Request& req, std::uint64_t body_bytes) {
        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.path = req.path;
        for (const auto& [name, value] : req.params) recorded.query.emplace(name, value);
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            recorded.headers.emplace(lower, value);
        }
        recorded.body_bytes = body_bytes;
        requests.push_back(std::move(recorded));
    }

    // Checks in this order: a redirect for any method, a redirect for GET only, then a forced
    // status. The first match writes the answer and returns true, and the caller must stop there.
    bool overridden(const httplib::Request& req, httplib::Response& res) {
        // A HEAD request's method is "HEAD", so GET-only redirects do not apply to it. The null
        // second entry is skipped for every method but GET.
        for (const auto* redirects : {&faults.redirect, req.method == "GET" ? &faults.redirect_get : nullptr}) {
            if (!redirects) continue;
            if (const auto to = redirects->find(req.path); to != redirects->end()) {
                res.status = 302;
                res.set_header("Location", to->second);
                return true;
            }
        }
        // Paths are matched exactly against req.path, which excludes the query string.
        const auto found = faults.status_override.find(req.path);
        if (found == faults.status_override.end()) return false;
        res.status = found->second;
        res.set_content("refused by test fault\n", "text/plain");
        return true;
    }

    // The upload the path names, after recording the request; nothing once
    // a test fault or a 404 has been answered.
    Upload* named_upload(const httplib::Request& req, httplib::Response& res) {
        // Recording comes before the fault check, so refused requests also appear in requests().
        record(req, 0);
        if (overridden(req, res)) return nullptr;
        // matches[1] is the slug captured by the route's [a-z-]+ pattern.
        Upload* found = live_upload(req.matches[1]);
        if (!found) res.status = 404;
        return found;
    }

    // The upload named `slug`, unless it has expired (then it is removed).
    Upload* live_upload(const std::string& slug) {
        const auto found = uploads.find(slug);
        if (found == uploads.end()) return nullptr;
        // Expiry is checked lazily, and a share whose expiry time equals now already counts as
        // expired. forget runs while the caller holds the lock.
        if (found->second.expires_at() <= std::time(nullptr)) {
            forget(slug);
            return nullptr;
        }
        return &found->second;
    }

    // A missing blob is ignored through the error_code, and an unknown slug erases nothing, but
    // the index is rewritten either way.
    void forget(const std::string& slug) {
        std::error_code ignored;
        fs::remove(blob(slug), ignored);
        uploads.erase(slug);
        save_index();
    }

    // Only a fully received upload gets a checksum. PUT clears the checksum before writing, so a
    // partial upload holds none.
    void complete_if_whole(Upload& upload) {
        if (upload.info.received != upload.info.size) return;
        // This test fault flips the lowest bit of one stored byte before hashing. The checksum
        // then matches the altered bytes held, not the bytes sent, and an offset at or past the
        // size is ignored.
        if (faults.flip_stored_byte && *faults.flip_stored_byte < upload.info.size) {
            std::fstream blob_file(blob(upload.info.slug), std::ios::binary | std::ios::in | std::ios::out);
            blob_file.seekg(static_cast<std::streamoff>(*faults.flip_stored_byte));
            const char byte = static_cast<char>(blob_file.get() ^ 0x01);
            blob_file.seekp(static_cast<std::streamoff>(*faults.flip_stored_byte));
            blob_file.put(byte);
        }
        auto hash = hash_file_blake3(blob(upload.info.slug));
        // A failed hash leaves the checksum empty, which reserve and attach never accept as a
        // match.
        upload.info.checksum = hash ? *hash : std::string();
    }

    // The metadata headers of HEAD and GET; protected values stay hidden
    // unless the request carries the right password.
    // Whether HEAD calls the upload complete: when it is, or when a test's
    // lying service says so anyway.
    bool seems_complete(const Upload& upload) const {
        // claim_complete makes HEAD and the headers report a share complete while bytes are still
        // missing. GET's own check at serving time ignores it.
        return upload.info.received == upload.info.size || faults.claim_complete;
    }

    // Even without the password, a request learns the status, offset, protection flag, dates,
    // download count and methods. A share without a password is always authorised.
    void describe(const Upload& upload, bool authorised, httplib::Response& res) const {
        const UploadInfo& info = upload.info;
        const bool complete = seems_complete(upload);
        // unavailable takes precedence, so "ready" means both complete and available.
        res.set_header("upload-status", upload.info.unavailable ? "unavailable" : (complete ? "ready" : "pending"));
        res.set_header("upload-complete", complete ? "yes" : "no");
        res.set_header("upload-offset", std::to_string(info.received));
        res.set_header("upload-password-protected", info.password.empty() ? "no" : "yes");
        res.set_header("upload-filename", authorised ? info.filename : std::string(kHidden));
        res.set_header("upload-length", authorised ? std::to_string(info.size) : std::string(kHidden));
        res.set_header("upload-expiry-policy", authorised ? std::to_string(upload.expiry) : std::string(kHidden));
        // Under policy 0 this value moves forward with each GET, because expires_at counts from
        // the last download.
        res.set_header("upload-expires", http_date(upload.expires_at()));
        res.set_header("upload-date", http_date(upload.created));
        if (complete && authorised && !faults.withhold_checksum) {
            // A lying service's checksum is that of what it really holds.
            std::string held = info.checksum;
            // Under claim_complete a partial upload has no stored checksum, so the blob as held is
            // hashed on the spot.
            if (info.received != info.size) {
                auto hash = hash_file_blake3(blob(info.slug));
                held = hash ? *hash : std::string();
            }
            res.set_header("upload-checksum", "blake3:" + held);
        }
        res.set_header("upload-uploader-ip", "127.0.0.1");
        res.set_header("download-number", std::to_string(info.downloads));
        res.set_header("upload-method", upload.upload_method.empty() ? "PUT" : upload.upload_method);
        res.set_header("upload-methods", "PUT");
        if (!upload.archive_method.empty()) res.set_header("upload-archive-method", upload.archive_method);
        if (!upload.archive_level.empty()) res.set_header("upload-archive-level", upload.archive_level);
        if (info.unavailable) {
            if (!upload.unavailable_reason.empty())
                res.set_header("upload-unavailable-reason", upload.unavailable_reason);
            res.set_header("upload-unavailable-at", http_date(upload.unavailable_at));
        }
        // The stored filename goes between the quotes as is.
        if (authorised) res.set_header("Content-Disposition", "attachment; filename=\"" + info.filename + "\"");
        // Test headers are set after all the standard ones.
        for (const auto& [name, value] : faults.extra_headers) res.set_header(name, value);
    }

    // Copies the bytes and size of the first held share, in slug order, whose checksum equals hash
    // onto the target share. A missing target or an empty hash finds no match and answers 404, as
    // does a hash nobody holds.
    void handle_attach(const std::string& slug, const std::string& hash, httplib::Response& res) {
        const auto target = uploads.find(slug);
        for (const auto& [existing_slug, existing] : uploads) {
            if (target != uploads.end() && !hash.empty() && existing.info.checksum == hash) {
                // The target's empty blob already exists from reserve, so it must be overwritten.
                fs::copy_file(blob(existing_slug), blob(slug), fs::copy_options::overwrite_existing);
                target->second.info.received = existing.info.received;
                target->second.info.size = existing.info.size;
                target->second.info.checksum = hash;
                target->second.upload_method = "attach";
                // Marks the share as attached; describe reports this as upload-method.
                save_index();
                res.set_content("attached existing upload\n", "text/plain");
                return;
            }
        }
        res.status = 404;
        res.set_content("nothing to attach\n", "text/plain");
    }

    // Query parameters that are absent read as empty. Size and expiry then become 0, and an empty
    // pass means no password.
    void handle_reserve(const httplib::Request& req, httplib::Response& res) {
        Upload upload;
        upload.info.slug = new_slug();
        upload.info.filename = req.get_param_value("filename");
        // Each share gets a fresh random salt, so two shares with the same password store
        // different hashes.
        upload.info.password = StoredPassword::of(req.get_param_value("pass"));
        upload.info.expected_hash = req.get_param_value("hash");
        upload.info.size = std::strtoull(req.get_param_value("size").c_str(), nullptr, 10);
        upload.expiry = std::atoi(req.get_param_value("expiry").c_str());
        upload.archive_method = req.get_param_value("archive_method");
        upload.archive_level = req.get_param_value("archive_level");
        upload.client = req.get_header_value("X-Upload-Client");
        upload.created = std::time(nullptr);
        // Creating the empty blob now gives a zero-byte share something to serve and gives a later
        // PUT a file to write into.
        private_file(blob(upload.info.slug));

        // Identical content already held: offer the client a comparison and
        // an attach instead of a transfer.
        if (faults.claim_existing) {
            // claim_existing forces the offer whatever is held, pointing compare at the slug the
            // test named.
            res.set_header("upload-existing-hash", "yes");
            res.set_header("upload-compare-url", base_url() + "/compare/" + *faults.claim_existing);
            res.set_header("upload-attach-url", base_url() + "/attach/" + upload.info.slug);
        } else if (!upload.info.expected_hash.empty() && !faults.never_offer_existing) {
            for (const auto& [slug, existing] : uploads) {
                // Only a complete share has a checksum, so only complete, available shares can
                // match; the first in slug order is offered.
                if (existing.info.checksum == upload.info.expected_hash && !existing.info.unavailable) {
                    res.set_header("upload-existing-hash", "yes");
                    res.set_header("upload-compare-url", base_url() + "/compare/" + slug);
                    res.set_header("upload-attach-url", base_url() + "/attach/" + upload.info.slug);
                    break;
                }
            }
        }
        // With size 0 and 0 received, the share is whole, and the empty blob is hashed at once.
        complete_if_whole(upload);  // a reservation of no bytes is whole at once
        // The reply body is the share's URL, followed by any suffix a test configured.
        res.set_content(base_url() + "/" + upload.info.slug + faults.reserved_url_suffix, "text/plain");
        // The share is inserted after the duplicate search, so it never offers itself as the
        // existing copy.
        uploads.emplace(upload.info.slug, std::move(upload));
        save_index();
    }
};

// Loads the saved shares, installs routes that capture State by reference, and binds the socket.
// State lives in state_ for the service's whole lifetime, and accepting starts only with start or
// run.
SharingService::SharingService(fs::path data_dir, int port) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.data_dir = std::move(data_dir);
    // Other users of the machine see neither the shares nor their records.
    fs::create_directories(s.data_dir);
    // owner_all sets the permissions to read, write and execute for the owner alone, also on a
    // directory that already existed.
    fs::permissions(s.data_dir, fs::perms::owner_all);
    s.load_index();
    httplib::Server& server = s.server;

    server.Get("/reserve", [&s](const httplib::Request& req, httplib::Response& res) {
        // Every route locks the same mutex, so requests are handled one at a time, except while a
        // PUT streams its body.
        std::lock_guard lock(s.mutex);
        s.record(req, 0);
        if (!s.overridden(req, res)) s.handle_reserve(req, res);
    });

    server.Get("/downloads/latest.json", [&s](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        s.record(req, 0);
        if (s.overridden(req, res)) return;
        // Without a manifest set, this route answers 404.
        if (s.manifest.empty()) {
            res.status = 404;
            return;
        }
        res.set_content(s.manifest, "application/json");
    });

    server.Get("/compare/([a-z-]+)", [&s](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        const Upload* upload = s.named_upload(req, res);
        if (!upload) return;
        std::ifstream in(s.blob(upload->info.slug), std::ios::binary);
        // Reads the whole blob into memory as the response body; no password is checked on this
        // route.
        res.set_content(std::string(std::istreambuf_iterator<char>(in), {}), "application/octet-stream");
    });

    // "curl -X POST" sends no body and no length, which the library's normal
    // routes refuse; attach needs no body, so it is answered before routing.
    server.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
        // rfind with position 0 tests for a prefix. Any request that is not a POST under /attach/
        // goes on to normal routing.
        if (req.method != "POST" || req.path.rfind("/attach/", 0) != 0)
            return httplib::Server::HandlerResponse::Unhandled;
        std::lock_guard lock(s.mutex);
        s.record(req, 0);
        // substr(8) takes the text after "/attach/" as the target slug, and the hash comes from
        // the query string.
        if (!s.overridden(req, res)) s.handle_attach(req.path.substr(8), req.get_param_value("hash"), res);
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Put("/([a-z-]+)", [&s](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& read_content) {
        std::unique_lock lock(s.mutex);
        // The PUT works from this copy while the lock is released to stream, so a set_faults call
        // during the transfer does not change this upload's behaviour.
        const ServiceFaults faults = s.faults;
        Upload* found = s.live_upload(req.matches[1]);
        // Unlike named_upload, this looks up the share, removing it if expired, before any fault
        // check, and records the request afterwards.
        if (s.overridden(req, res) || !found) {
            if (!found) res.status = 404;
            s.record(req, 0);
            return;
        }
        Upload& upload = *found;
        // Refusals read the body first: a client still sending would otherwise
        // see a reset connection instead of the answer.
        auto drain = [&] {
            // The lock is released while reading, so a slow sender does not hold up other
            // requests.
            lock.unlock();
            read_content([](const char*, std::size_t) { return true; });
            lock.lock();
        };
        // The password is checked on every PUT, resumed ones included, against the Pass header.
        if (!upload.info.password.empty() && !upload.info.password.accepts(req.get_header_value("Pass"))) {
            drain();
            s.record(req, 0);
            res.status = 401;
            res.set_content("password required\n", "text/plain");
            return;
        }
        // The extension comes from the request's X-Upload-Filename header, not the stored
        // filename. A missing header gives "", which is refused only if "" is in the set.
        if (faults.refused_extensions.count(extension_of(req.get_header_value("X-Upload-Filename")))) {
            drain();
            s.record(req, 0);
            res.status = 415;
            res.set_content("file type is not allowed\n", "text/plain");
            return;
        }
        // curl -C sends "Content-Range: bytes START-END/TOTAL".
        // The PUT says how long the upload is: the total of its range, or
        // its own length when it starts at byte 0.
        std::uint64_t offset = 0;
        if (const std::string range = req.get_header_value("Content-Range"); range.rfind("bytes ", 0) == 0) {
            offset = std::strtoull(range.c_str() + 6, nullptr, 10);
            if (const std::size_t slash = range.find('/'); slash != std::string::npos && range[slash + 1] != '*') {
                upload.info.size = std::strtoull(range.c_str() + slash + 1, nullptr, 10);
            }
        } else if (req.has_header("Content-Length")) {
            upload.info.size = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
        }
        // An offset past the bytes held is pulled back to the end of what is held. With 300 bytes
        // held, a PUT claiming offset 400 writes from 300. An earlier offset is accepted and
        // discards everything after it.
        if (offset > upload.info.received) offset = upload.info.received;
        const fs::path blob = s.blob(upload.info.slug);
        if (!fs::exists(blob)) private_file(blob);
        // Truncating to offset drops any bytes past it, left by an earlier interrupted PUT, before
        // new bytes are appended.
        fs::resize_file(blob, offset);
        upload.info.received = offset;
        // Clearing the checksum keeps a stale one from being reported while the upload is
        // rewritten.
        upload.info.checksum.clear();
        // std::map nodes do not move when others are inserted, so upload stays valid across the
        // unlock.
        lock.unlock();

        std::fstream out(blob, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(offset));
        std::uint64_t body = 0, kept = 0;
        bool aborted = false;
        read_content([&](const char* data, std::size_t length) {
            std::uint64_t take = length;
            // With the abort fault at 1000 and 600-byte chunks, the first chunk keeps 600. The
            // second would reach 1200, so it keeps 400 and returns false, ending the read.
            if (faults.abort_put_after_bytes && body + take > *faults.abort_put_after_bytes) {
                take = *faults.abort_put_after_bytes - body;
                aborted = true;
            }
            // keep_put_bytes caps the bytes written across all chunks. With a cap of 500 and
            // chunks of 300 and 300, the PUT keeps 300 then 200, and later chunks are read but
            // write nothing.
            if (faults.keep_put_bytes)
                take = std::min<std::uint64_t>(take, *faults.keep_put_bytes - std::min(*faults.keep_put_bytes, kept));
            out.write(data, static_cast<std::streamsize>(take));
            kept += take;
            body += length;
            return !aborted;
        });
        out.close();

        lock.lock();
        s.record(req, body);
        // received counts the bytes written, not the bytes sent. When keep_put_bytes held bytes
        // back, the share stays incomplete and can be resumed.
        upload.info.received = offset + kept;
        s.complete_if_whole(upload);
        s.save_index();
        // Progress is saved before the 500 is sent, so a client can ask HEAD for upload-offset and
        // resume from there.
        if (aborted) {
            res.status = 500;
            return;
        }
        res.set_content(s.base_url() + "/" + upload.info.slug + "\n", "text/plain");
    });

    // GET downloads; HEAD (answered by the same handler) describes.
    server.Get("/([a-z-]+)", [&s](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(s.mutex);
        Upload* named = s.named_upload(req, res);
        if (!named) return;
        Upload& upload = *named;
        // The password comes from the Pass header.
        const bool authorised = upload.info.password.empty() || upload.info.password.accepts(req.get_header_value("Pass"));
        s.describe(upload, authorised, res);
        // This is the real state, unaffected by claim_complete.
        const bool complete = upload.info.received == upload.info.size;
        if (req.method == "HEAD") {
            // HEAD answers 200 when the share looks complete and 204 otherwise, with describe's
            // headers already set.
            res.status = s.seems_complete(upload) ? 200 : 204;
            return;
        }
        if (!authorised) {
            res.status = 401;
            res.set_content("password required\n", "text/plain");
            return;
        }
        if (!complete || upload.info.unavailable) {
            // 410 means withdrawn; 409 means not yet whole.
            res.status = upload.info.unavailable ? 410 : 409;
            return;
        }
        // A proxy that does not pass ranges on answers every request whole.
        if (s.faults.ignore_range) const_cast<httplib::Request&>(req).ranges.clear();
        // A range that starts at or past the end: the file is already whole
        // on the client's side, which is how "wget -c" learns it is done.
        if (const std::string range = req.get_header_value("Range");
            range.rfind("bytes=", 0) == 0 && !s.faults.ignore_range) {
            if (std::strtoull(range.c_str() + 6, nullptr, 10) >= upload.info.size && range[6] != '-') {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(upload.info.size));
                return;
            }
        }
        // The download is counted and saved before any byte is sent. A dropped transfer still
        // counts and, under policy 0, restarts the two-day clock.
        ++upload.info.downloads;
        upload.last_download = std::time(nullptr);
        s.save_index();
        const fs::path blob = s.blob(upload.info.slug);
        if (upload.info.size == 0) {
            // A provider of nothing would leave the answer without a length.
            res.set_content("", "application/octet-stream");
            return;
        }
        // The fault is copied by value because the provider runs after the handler returns, when
        // the lock is no longer held.
        const std::optional<std::uint64_t> cut = s.faults.abort_get_after_bytes;
        res.set_content_provider(upload.info.size, "application/octet-stream",
                                 [blob, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     std::ifstream in(blob, std::ios::binary);
                                     in.seekg(static_cast<std::streamoff>(offset));
                                     // The buffer holds at most 1 MiB, whatever the range's
                                     // length.
                                     std::vector<char> buffer(std::min<std::size_t>(length, 1 << 20));
                                     std::uint64_t sent = 0;
                                     while (length > 0 && in) {
                                         std::size_t want = std::min(length, buffer.size());
                                         if (cut) {
                                             if (sent >= *cut) return false;  // the connection drops
                                             want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *cut - sent));
                                         }
                                         in.read(buffer.data(), static_cast<std::streamsize>(want));
                                         const auto got = static_cast<std::size_t>(in.gcount());
                                         // A file shorter than its recorded size returns 0 bytes
                                         // here, and the transfer ends with false.
                                         if (got == 0 || !sink.write(buffer.data(), got)) return false;
                                         length -= got;
                                         sent += got;
                                     }
                                     return true;
                                 });
    });

    // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, with
    // which a second service would share a port that is already in use.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Port 0 means any free port chosen by the system.
    if (port == 0) {
        s.port = server.bind_to_any_port("127.0.0.1");
    } else if (server.bind_to_port("127.0.0.1", port)) {
        s.port = port;
    }
    // A failed bind_to_any_port returns a value that is not positive, and a failed bind_to_port
    // leaves s.port at 0, so both failures end here.
    if (s.port <= 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) +
                                 " (is another program using that port?)");
    }
}

// An empty password gives an empty StoredPassword, which accepts any password.
StoredPassword StoredPassword::of(const std::string& password) {
    if (password.empty()) return {};
    unsigned char salt[16];
    // Sixteen random bytes are kept as 32 hex characters and used in that form as the PBKDF2 salt.
    RAND_bytes(salt, sizeof salt);
    StoredPassword stored{hex_of(salt, sizeof salt), ""};
    stored.hash = password_hash(password, stored.salt);
    return stored;
}

bool StoredPassword::accepts(const std::string& password) const {
    if (empty()) return true;
    const std::string hash_of_given = password_hash(password, salt);
    // The hex strings are compared in constant time, so timing does not reveal how many leading
    // characters matched.
    return hash_of_given.size() == hash.size() && CRYPTO_memcmp(hash_of_given.data(), hash.data(), hash.size()) == 0;
}

// Destruction stops the server and joins any thread that start created.
SharingService::~SharingService() { stop(); }

std::string SharingService::base_url() const { return state_->base_url(); }
int SharingService::port() const { return state_->port; }

// Pair start with stop or destruction, which join the thread.
void SharingService::start() {
    // The socket already listens (bound in the constructor), so clients can
    // connect before the accept loop is scheduled.
    state_->thread = std::thread([this] { state_->server.listen_after_bind(); });
}

// run blocks the caller in the accept loop until stop is called from elsewhere, such as a signal
// handler.
void SharingService::run() { state_->server.listen_after_bind(); }

void SharingService::stop() {
    // A service stopped at once after its start must not begin listening
    // after the stop: the accept loop would then run for ever.
    // (The library's stop does nothing to a server not yet running.)
    if (state_->thread.joinable()) {
        while (!state_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

// Replaces the whole set of faults. Requests arriving afterwards see the new set, while a PUT
// already streaming keeps its own copy.
void SharingService::set_faults(const ServiceFaults& faults) {
    std::lock_guard lock(state_->mutex);
    state_->faults = faults;
}

void SharingService::set_manifest(const std::string& json) {
    std::lock_guard lock(state_->mutex);
    state_->manifest = json;
}

// Adds a share without HTTP. The size is the larger of declared_size and the content's length:
// declared 100 with 40 bytes of content gives size 100 and received 40, so the share stays
// incomplete, has no checksum, and a PUT can resume it at 40.
std::string SharingService::add_upload(const std::string& filename, const std::string& content,
                                       const std::string& password, int expiry, std::uint64_t declared_size) {
    std::lock_guard lock(state_->mutex);
    Upload upload;
    upload.info.slug = state_->new_slug();
    upload.info.filename = filename;
    upload.info.password = StoredPassword::of(password);
    upload.info.size = std::max<std::uint64_t>(declared_size, content.size());
    upload.info.received = content.size();
    upload.expiry = expiry;
    upload.created = std::time(nullptr);
    private_file(state_->blob(upload.info.slug)) << content;
    state_->complete_if_whole(upload);
    const std::string slug = upload.info.slug;
    state_->uploads.emplace(slug, std::move(upload));
    state_->save_index();
    return slug;
}

void SharingService::mark_unavailable(const std::string& slug, const std::string& reason) {
    std::lock_guard lock(state_->mutex);
    // at throws std::out_of_range for an unknown slug.
    Upload& upload = state_->uploads.at(slug);
    upload.info.unavailable = true;
    upload.unavailable_reason = reason;
    upload.unavailable_at = std::time(nullptr);
    state_->save_index();
}

// The index is rewritten even when the slug is unknown.
void SharingService::remove_upload(const std::string& slug) {
    std::lock_guard lock(state_->mutex);
    state_->forget(slug);
}

void SharingService::age_upload(const std::string& slug, std::time_t seconds) {
    std::lock_guard lock(state_->mutex);
    Upload& upload = state_->uploads.at(slug);
    upload.created -= seconds;
    // Moves both times back by seconds, but last_download stops at 0, meaning no download. Created
    // 5000, last download 4000, aged 4500 gives created 500 and last download 0.
    upload.last_download = upload.last_download > seconds ? upload.last_download - seconds : 0;
    state_->save_index();
}

// Returns a copy, and expired shares not yet removed are still found.
std::optional<UploadInfo> SharingService::upload(const std::string& slug) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->uploads.find(slug);
    if (found == state_->uploads.end()) return std::nullopt;
    return found->second.info;
}

std::string SharingService::stored_bytes(const std::string& slug) const {
    // Reads without taking the lock; a missing blob gives an empty string.
    std::ifstream in(state_->blob(slug), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path SharingService::stored_path(const std::string& slug) const { return state_->blob(slug); }

// Returns a copy of every recorded request in the order the handlers recorded them.
std::vector<RecordedRequest> SharingService::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

}  // namespace kevra::local
