// What a put does with its URL on request: a QR code a real decoder reads
// back, and the clipboard in each kind of session.
#include <gtest/gtest.h>

#include "sharing_aids/clipboard.h"
#include "support/pty_session.h"
#include "support/service_sandbox.h"

namespace kevra {
namespace {

using testing::PtySession;
using testing::Sandbox;
using testing::ServiceSandbox;
namespace fs = std::filesystem;

// Reads a code drawn with half blocks back into modules, writes it as a
// scaled bitmap, and lets zbarimg decode it as a phone camera would.
std::string decoded(const Sandbox& sandbox, const std::string& drawing) {
    // Each drawn line yields two module rows, a top half and a bottom half.
    std::vector<std::vector<bool>> rows;
    std::size_t at = 0;
    for (std::size_t end; (end = drawing.find('\n', at)) != std::string::npos; at = end + 1) {
        std::vector<bool> top, bottom;
        const std::string line = drawing.substr(at, end - at);
        for (std::size_t i = 0; i < line.size();) {
            // A space is one byte and lights neither half.
            if (line[i] == ' ') {
                top.push_back(false), bottom.push_back(false), ++i;
                continue;
            }
            // Any other glyph is taken as three bytes, the UTF-8 length of the block characters. A
            // full block darkens both halves, an upper half block only the top, a lower half block
            // only the bottom, and anything else neither.
            const std::string glyph = line.substr(i, 3);
            top.push_back(glyph == "█" || glyph == "▀");
            bottom.push_back(glyph == "█" || glyph == "▄");
            i += 3;
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    // No complete line means no code. An empty result never equals a URL plus newline, so the
    // check fails.
    if (rows.empty()) return "";
    constexpr std::size_t kScale = 6;
    // Plain PBM: P1, then the width and height in pixels. Each module becomes a 6 by 6 square, and
    // the width uses the first row's module count.
    std::string pbm = "P1\n" + std::to_string(rows[0].size() * kScale) + " " + std::to_string(rows.size() * kScale) + "\n";
    for (const auto& row : rows) {
        std::string line;
        // In P1, 1 is black, so dark modules print as 1.
        for (const bool dark : row) {
            for (std::size_t i = 0; i < kScale; ++i) line += dark ? "1 " : "0 ";
        }
        for (std::size_t i = 0; i < kScale; ++i) pbm += line + "\n";
    }
    const fs::path image = sandbox.write(sandbox.root() / "code.pbm", pbm);
    // --raw prints only the decoded text followed by a newline, and zbarimg's messages are
    // discarded.
    return sandbox.shell("zbarimg --raw -q '" + image.string() + "' 2>/dev/null").out;
}

// --qr draws the code on standard error, so standard output stays the URL alone, and the drawing
// must decode to that URL.
TEST(ShareAids, TheQrCodeDecodesToTheUrl) {
    ServiceSandbox sandbox;
    sandbox.write("report.pdf", "report");
    const auto put = sandbox.run({"put", "--qr", "report.pdf"});
    ASSERT_EQ(put.exit_code, 0) << put.err;
    const std::string url = put.out.substr(0, put.out.find('\n'));
    EXPECT_EQ(put.out, url + "\n") << "standard output still holds the URL alone";
    const std::size_t code = put.err.find("█");
    ASSERT_NE(code, std::string::npos) << put.err;
    // The drawing runs from the start of the line holding the first full block to the end of
    // standard error.
    const std::string drawing = put.err.substr(put.err.rfind('\n', code) + 1);
    EXPECT_EQ(decoded(sandbox, drawing), url + "\n");
    std::size_t widest = 0;
    // Estimates each line's width from its byte count, at three bytes per glyph.
    for (std::size_t at = 0, end; (end = drawing.find('\n', at)) != std::string::npos; at = end + 1) {
        widest = std::max(widest, (end - at) / 3 + 1);
    }
    EXPECT_LE(widest, 80u) << "fits an 80-column terminal";

    // Slugs and URLs alike, also long ones of another service.
    for (const std::string& target :
         {std::string("brave-red-fox"), "https://share.example.org/" + std::string(200, 'x') + "/brave-red-fox"}) {
        // qr accepts a bare slug, which expands to this service's URL, and a full URL of another
        // host, which is kept as given. The 200-character path makes a long code.
        const auto drawn = sandbox.run({"qr", target});
        ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
        EXPECT_EQ(decoded(sandbox, drawn.out),
                  (target.find("://") == std::string::npos ? sandbox.url_of(target) : target) + "\n");
    }
    // Text that is neither a slug nor a URL is rejected.
    EXPECT_EQ(sandbox.run({"qr", "not a share"}).exit_code, 1);
}

// Each fake clipboard tool records its arguments and its standard input under $HOME. The session
// variables decide which tool is chosen.
TEST(ShareAids, TheClipboardOfEachSession) {
    ServiceSandbox sandbox;
    sandbox.write("a.txt", "a");
    for (const std::string tool : {"wl-copy", "xclip", "xsel"}) {
        sandbox.add_tool(tool, "printf '%s\\n' \"$*\" > \"$HOME/" + tool + ".args\"; cat > \"$HOME/" + tool + ".in\"\n");
    }
    sandbox.set_env("WAYLAND_DISPLAY", "wayland-0");
    auto put = sandbox.run({"put", "--copy", "a.txt"});
    ASSERT_EQ(put.exit_code, 0) << put.err;
    const std::string url = put.out.substr(0, put.out.find('\n'));
    EXPECT_TRUE(put.err.ends_with("copied the URL to the clipboard with wl-copy\n")) << put.err;
    // wl-copy receives the URL without a newline.
    EXPECT_EQ(Sandbox::read(sandbox.home() / "wl-copy.in"), url);

    sandbox.unset_env("WAYLAND_DISPLAY");
    sandbox.set_env("DISPLAY", ":0");
    put = sandbox.run({"put", "--copy", "-f", "a.txt"});
    EXPECT_TRUE(put.err.ends_with("copied the URL to the clipboard with xclip\n")) << put.err;
    // xclip is chosen when DISPLAY is set, and it must target the clipboard selection.
    EXPECT_EQ(Sandbox::read(sandbox.home() / "xclip.args"), "-selection clipboard\n");
    // With xclip gone, xsel is used next.
    fs::remove(sandbox.bin() / "xclip");
    put = sandbox.run({"put", "--copy", "-f", "a.txt"});
    EXPECT_TRUE(put.err.ends_with("copied the URL to the clipboard with xsel\n")) << put.err;
    EXPECT_EQ(Sandbox::read(sandbox.home() / "xsel.args"), "--clipboard --input\n");

    // Nothing to copy with: a warning, and the upload still succeeds.
    sandbox.unset_env("DISPLAY");
    // With no display variable and no terminal, the copy fails with a warning, yet the upload
    // still exits 0.
    put = sandbox.run({"put", "--copy", "-f", "a.txt"});
    EXPECT_EQ(put.exit_code, 0);
    EXPECT_TRUE(put.err.ends_with("warning: the URL was not copied to the clipboard: no clipboard tool (wl-copy, "
                                  "xclip or xsel) for this session, and no terminal to ask\n"))
        << put.err;

    // A terminal, also one over ssh, takes the request itself.
    PtySession session(sandbox, {"put", "--copy", "-f", "a.txt"});
    // Under a pseudo-terminal, the tool writes the OSC 52 sequence for the URL just before its
    // message.
    EXPECT_EQ(session.wait_exit(), 0) << session.output();
    const std::string& shown = session.output();
    const std::size_t start = shown.find(sandbox.service().base_url() + "/");
    ASSERT_NE(start, std::string::npos) << shown;
    // The terminal turns newlines into a carriage return plus newline, so the URL ends at '\r'.
    const std::string this_url = shown.substr(start, shown.find('\r', start) - start);
    EXPECT_NE(shown.find(osc52_sequence(this_url) + "copied the URL to the clipboard with the terminal"),
              std::string::npos)
        << shown;
}

TEST(ShareAids, Osc52Encoding) {
    // The sequence is ESC ]52;c; then the base64 text, then BEL. Empty text leaves an empty
    // payload, and the short inputs show the = padding.
    EXPECT_EQ(osc52_sequence(""), "\x1b]52;c;\x07");
    EXPECT_EQ(osc52_sequence("f"), "\x1b]52;c;Zg==\x07");
    EXPECT_EQ(osc52_sequence("fo"), "\x1b]52;c;Zm8=\x07");
    EXPECT_EQ(osc52_sequence("https://a/b-c-d"), "\x1b]52;c;aHR0cHM6Ly9hL2ItYy1k\x07");
}

}  // namespace
}  // namespace kevra
