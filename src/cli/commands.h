// The records the front end's own grammars produce: what "put", "get" and
// "status" were asked to do. The commands that run them take these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kevra {

/// 0 to 7, sent with a reservation; see the expiry tables in expiry.h.
using ExpiryPolicy = std::uint8_t;

namespace command {

struct Put {
    std::string file;  ///< the path, or the name standard input is uploaded under
    std::optional<std::string> password;
    bool force = false;
    bool stdin = false;
    ExpiryPolicy expiry = 0;
    bool verbose = false;  ///< a line for every archived file, also at a terminal
    std::vector<std::string> more{};  ///< further files and folders, packed into one archive with `file`
    bool qr = false;    ///< the URL drawn as a QR code on standard error
    bool copy = false;  ///< the URL put on the clipboard
    bool quiet = false;  ///< -q: only the URL and failures
    bool json = false;   ///< --json: one JSON document on standard output
    bool operator==(const Put&) const = default;
};
struct Get {
    std::vector<std::string> targets;  ///< fetched one after the other
    std::optional<std::string> password;
    bool verbose = false;  ///< a line for every unpacked entry, also at a terminal
    std::optional<std::string> output;     ///< -o: the saved name, or "-" for standard output
    std::optional<std::string> directory;  ///< -C: the folder saved (and unpacked) into
    bool quiet = false;  ///< -q: only the saved path and failures
    bool json = false;   ///< --json: one JSON document on standard output
    bool operator==(const Get&) const = default;
};
struct Status {
    std::string target;
    std::optional<std::string> password;
    bool quiet = false;  ///< -q: the report alone
    bool json = false;   ///< --json: the report as one JSON document
    bool operator==(const Status&) const = default;
};

struct Qr {
    std::string target;
    bool operator==(const Qr&) const = default;
};
struct History {
    std::optional<std::size_t> count;  ///< -n: the newest so many
    bool check = false;                ///< ask the service about each
    std::optional<std::string> forget;  ///< a URL or slug to drop from the record
    bool clear = false;
    bool complete = false;  ///< the recent slugs and URLs, for shell completion
    bool json = false;      ///< the entries as one JSON document
    bool operator==(const History&) const = default;
};

}  // namespace command
}  // namespace kevra
