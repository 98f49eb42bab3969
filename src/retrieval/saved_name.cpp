/*
 * Turns the service's file name, or failing that the URL's last segment, into a plain name,
 * falling back to "download".
 */
#include "retrieval/saved_name.h"

#include <limits.h>

#include "common/text.h"

namespace kevra {
namespace {

bool is_bidi_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

std::string plain_name(std::string_view name) {
    std::string out;
    for (const char32_t cp : utf8_code_points(name)) {
        const bool unsafe = cp == '/' || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0xFFFD ||
                            is_bidi_control(cp);
        const std::size_t before = out.size();
        append_utf8(out, unsafe ? U'_' : cp);
        // Cut on a character's edge, where the name still fits.
        if (out.size() > NAME_MAX) {
            out.resize(before);
            break;
        }
    }
    const std::size_t visible = out.find_first_not_of('.');
    // Leading dots go: "..bashrc" becomes "bashrc", and "..." becomes empty.
    out.erase(0, visible == std::string::npos ? out.size() : visible);
    if (out == "-") out.clear();
    return out;
}

}  // namespace

std::string saved_name_for(std::string_view name, std::string_view url) {
    std::string saved = plain_name(name);
    if (!saved.empty()) return saved;
    std::string_view slug = url.substr(0, url.find_first_of("?#"));
    while (slug.ends_with('/')) slug.remove_suffix(1);
    saved = plain_name(slug.substr(slug.rfind('/') + 1));
    return saved.empty() ? "download" : saved;
}

}  // namespace kevra
