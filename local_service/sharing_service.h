// A small, real stand-in for the remote sharing service, serving on
// 127.0.0.1 only. Tests run it in-process (to switch faults on and see what
// the client sent); the demo and benchmarks run it as kevra-local-service.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kevra::local {

/// Misbehaviour a test can switch on.
struct ServiceFaults {
    std::optional<std::uint64_t> abort_put_after_bytes;  ///< store that many, then drop the connection
    std::optional<std::uint64_t> keep_put_bytes;         ///< store that many, then answer success anyway
    std::set<std::string> refused_extensions;            ///< PUT answers "file type is not allowed"
    std::map<std::string, int> status_override;          ///< path -> status answered instead of the real one
    std::optional<std::string> claim_existing;           ///< every reservation claims this upload holds its bytes
    bool never_offer_existing = false;                   ///< benchmarks: always take the transfer
    std::map<std::string, std::string> redirect;         ///< path -> Location answered with 302 to HEAD and GET
    std::map<std::string, std::string> redirect_get;     ///< path -> Location answered with 302 to GET only
    std::map<std::string, std::string> extra_headers;    ///< added to every HEAD and GET answer about an upload
    std::optional<std::uint64_t> flip_stored_byte;       ///< a whole upload is damaged at this offset before it is hashed
    std::string reserved_url_suffix;                     ///< appended to the URL a reservation answers
    bool claim_complete = false;                         ///< HEAD calls every upload complete, whatever it holds
    bool withhold_checksum = false;                      ///< HEAD gives no checksum
    bool ignore_range = false;                           ///< GET answers the whole file to a range request
    std::optional<std::uint64_t> abort_get_after_bytes;  ///< a download's connection drops after that many bytes
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> query;
    std::multimap<std::string, std::string> headers;  ///< names in lower case
    std::uint64_t body_bytes = 0;
};

/// A share password as the service keeps it: never the password itself,
/// but a salted, slow hash of it.
struct StoredPassword {
    std::string salt;  ///< hex; empty: no password
    std::string hash;  ///< hex
    static StoredPassword of(const std::string& password);
    bool empty() const { return salt.empty(); }
    bool accepts(const std::string& password) const;
};

struct UploadInfo {
    std::string slug;
    std::string filename;
    StoredPassword password;
    std::string expected_hash;
    std::uint64_t size = 0;      ///< declared at reservation
    std::uint64_t received = 0;  ///< bytes held
    std::string checksum;        ///< BLAKE3 hex once complete
    unsigned downloads = 0;
    bool unavailable = false;
};

class SharingService {
public:
    /// Serves from `data_dir` (created if needed) on 127.0.0.1:`port`; 0 picks a free port.
    SharingService(std::filesystem::path data_dir, int port = 0);
    ~SharingService();
    SharingService(const SharingService&) = delete;
    SharingService& operator=(const SharingService&) = delete;

    /// "http://127.0.0.1:PORT".
    std::string base_url() const;
    int port() const;
    /// Serves on a background thread until stop() or destruction.
    void start();
    /// Blocks serving until stop() (for the stand-alone program).
    void run();
    void stop();

    void set_faults(const ServiceFaults& faults);
    /// The manifest served at /downloads/latest.json; empty answers 404.
    void set_manifest(const std::string& json);
    /// Adds an upload directly (for status and download tests). With a
    /// `declared_size` above the content's size the upload is still pending.
    std::string add_upload(const std::string& filename, const std::string& content, const std::string& password = "",
                           int expiry = 0, std::uint64_t declared_size = 0);
    void mark_unavailable(const std::string& slug, const std::string& reason);
    /// Forgets an upload and its bytes, as its expiry would.
    void remove_upload(const std::string& slug);
    /// Moves the upload's times `seconds` into the past.
    void age_upload(const std::string& slug, std::time_t seconds);

    std::optional<UploadInfo> upload(const std::string& slug) const;
    std::string stored_bytes(const std::string& slug) const;
    /// Where the upload's bytes are kept (tests may damage them).
    std::filesystem::path stored_path(const std::string& slug) const;
    std::vector<RecordedRequest> requests() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kevra::local
