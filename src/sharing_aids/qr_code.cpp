/*
 * Encodes text with libqrencode and draws the symbol as half-block characters, packing two module
 * rows into each output line.
 */
#include "sharing_aids/qr_code.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <string>

namespace kevra {

namespace {

constexpr int kQuietZone = 4;

}  // namespace

Result<std::string> render_qr_code(std::string_view text, bool colors) {
    const std::string data(text);
    // c_str would end the data at the first NUL, so such text is refused rather than cut short.
    if (data.find('\0') != std::string::npos) return Failure("make a QR code of the URL", "it holds a NUL byte");
    // errno is cleared here so that a failure which leaves it at 0 is reported as EINVAL instead
    // of as an earlier error.
    errno = 0;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code) return Failure::system("make a QR code of the URL", errno != 0 ? errno : EINVAL);

    const int width = code->width;
    // A symbol 25 modules wide becomes 33 with the quiet zone and is drawn as 17 lines. The last
    // line holds a single module row, and its lower half stays blank.
    const int size = width + 2 * kQuietZone;
    // Outside the symbol every module is light.
    const auto dark = [&](int row, int column) {
        row -= kQuietZone;
        column -= kQuietZone;
        if (row < 0 || column < 0 || row >= width || column >= width) return false;
        return (code->data[row * width + column] & 1) != 0;
    };
    std::string out;
    for (int row = 0; row < size; row += 2) {
        if (colors) out += "\x1b[38;5;16;48;5;231m";
        for (int column = 0; column < size; ++column) {
            const bool top = dark(row, column), bottom = row + 1 < size && dark(row + 1, column);
            out += top ? (bottom ? "█" : "▀") : (bottom ? "▄" : " ");
        }
        if (colors) out += "\x1b[0m";
        out += "\n";
    }
    return out;
}

}  // namespace kevra
