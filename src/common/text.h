// Text helpers for UTF-8 strings held in std::string.
#pragma once

#include <string>
#include <string_view>

namespace kevra {

/// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

/// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// The code points of `bytes`, each ill-formed sequence read as U+FFFD.
std::u32string utf8_code_points(std::string_view bytes);

/// Appends the UTF-8 bytes of one code point (below 0x110000).
void append_utf8(std::string& out, char32_t cp);

/// Removes leading and trailing Unicode white space (the White_Space
/// property: ASCII blanks, NEL, NBSP, the U+2000 block, ideographic space...).
/// Text that is not valid UTF-8 is trimmed of ASCII white space only.
std::string_view trim_unicode(std::string_view text);

/// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view text);

/// Takes the next line off the front of `rest`: the text before the next
/// "\n" (the "\n" itself is dropped), or all of `rest` when there is none.
std::string_view take_line(std::string_view& rest);

/// ASCII letters A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

/// `text` safe to show on a terminal: C0 and C1 control characters, DEL,
/// the bidirectional controls (U+202A-U+202E, U+2066-U+2069) and bytes that
/// are not UTF-8 become visible escapes ("\x1b", "\n", "\u009b", "\u202e");
/// everything else, UTF-8 included, is kept as it is. Text from outside
/// (the service, archives, file names) goes through this before printing.
std::string printable(std::string_view text);

/// Message used when a stream or file holds bytes that are not UTF-8.
inline constexpr std::string_view kNotUtf8Message = "stream did not contain valid UTF-8";

}  // namespace kevra
