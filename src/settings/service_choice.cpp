/*
 * Works out which service address kevra uses, and stores the user's own choice in
 * $HOME/.kevra/service. service_in_use takes PUBLIC_BASE_URL first, then the file through
 * chosen_service_url, then the build's KEVRA_DEFAULT_BASE_URL. save_service_choice writes the file
 * that chosen_service_url later reads back, and check_service_url decides whether the file's
 * content is used at all.
 */
#include "settings/service_choice.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/file_io.h"
#include "common/text.h"
#include "common/url_origin.h"
#include "settings/environment.h"

#ifndef KEVRA_DEFAULT_BASE_URL
#error "KEVRA_DEFAULT_BASE_URL must be set by the build"
#endif

namespace kevra {

Result<std::filesystem::path> service_file_path() {
    return linux_home_path(std::filesystem::path(".kevra") / "service");
}

Status check_service_url(std::string_view url) {
    const auto origin = url_origin(url);
    // Only these loopback hosts, as url_origin gives them and including the bracketed IPv6 form,
    // may use plain http.
    const bool local = origin && (origin->host == "127.0.0.1" || origin->host == "localhost" || origin->host == "[::1]");
    const bool clean = !url.empty() && trim_ascii(url) == url && url.find_first_of(" \t\r\n") == std::string_view::npos;
    if (clean && origin && (origin->scheme == "https" || local)) return success();
    return Failure("not a service address kevra will use: " + printable(url) +
                   " (https://HOST, or http:// for 127.0.0.1 or localhost only)");
}

std::optional<std::string> chosen_service_url() {
    const auto path = service_file_path();
    if (!path) return std::nullopt;
    std::string text;
    // A file that cannot be read, or one over 4096 bytes, counts as no choice.
    if (read_whole_file(*path, text) != 0 || text.size() > 4096) return std::nullopt;
    // Trimming drops the newline that save_service_choice appends.
    const std::string url(trim_ascii(text));
    if (!is_valid_utf8(url) || !check_service_url(url)) return std::nullopt;
    return url;
}

ServiceChoice service_in_use() {
    const char* set = std::getenv("PUBLIC_BASE_URL");
    // The environment wins even over a saved choice, and its value is taken as given once it is
    // valid UTF-8.
    if (set != nullptr && is_valid_utf8(set)) return {set, ServiceChoice::Source::Environment};
    if (auto chosen = chosen_service_url()) return {std::move(*chosen), ServiceChoice::Source::File};
    return {KEVRA_DEFAULT_BASE_URL, ServiceChoice::Source::Default};
}

std::string describe_source(const ServiceChoice& choice) {
    switch (choice.source) {
        case ServiceChoice::Source::Environment: return "from PUBLIC_BASE_URL";
        case ServiceChoice::Source::File: {
            const auto path = service_file_path();
            return "from " + (path ? printable(path->string()) : std::string("~/.kevra/service"));
        }
        case ServiceChoice::Source::Default: break;
    }
    return "the default";
}

Status save_service_choice(std::string_view url) {
    auto path = service_file_path();
    if (!path) return std::move(path).failure();
    if (url.empty()) {
        // A file that is already gone counts as forgotten, so forgetting the choice twice still
        // succeeds.
        if (std::remove(path->c_str()) != 0 && errno != ENOENT) return Failure::system("remove " + path->string(), errno);
        return success();
    }
    std::error_code error;
    // The file's directory may not exist yet when a choice is first saved.
    std::filesystem::create_directories(path->parent_path(), error);
    if (error) return Failure::system("create " + path->parent_path().string(), error.value());
    return replace_file_atomically(*path, std::string(url) + "\n", 0600);
}

}  // namespace kevra
