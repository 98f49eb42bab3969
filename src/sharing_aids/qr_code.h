// A share's URL as a QR code drawn with text, for a phone's camera to read
// off the terminal.
#pragma once

#include <string>
#include <string_view>

#include "common/failure.h"

namespace kevra {

/// `text` as a QR code (byte mode, error correction level M, a quiet zone
/// of 4 modules), two module rows a line with the half blocks "▀", "▄", "█"
/// and " " (a dark module is drawn, a light one left blank). With `colors`,
/// every line is painted black on white, so that the code reads the same on
/// a dark terminal as on a light one. Fails with "make a QR code of the URL".
Result<std::string> render_qr_code(std::string_view text, bool colors);

}  // namespace kevra
