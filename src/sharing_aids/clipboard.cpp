/*
 * Copies text to the clipboard by trying wl-copy under Wayland, then xclip or else xsel under X11,
 * and finally the OSC 52 escape on a terminal's standard error. Each desktop tool gets the text
 * through run_copier, and each failure met on the way is kept so the final error names what was
 * tried.
 */
#include "sharing_aids/clipboard.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "cli/console.h"
#include "service/tool_runner.h"

namespace kevra {
namespace {

// An empty variable counts as unset.
bool set_in_environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The tool reads the text from its standard input; its own output is not
// ours, and it may stay behind to serve the clipboard, holding whatever
// streams it was given.
Result<bool> run_copier(const std::string& program, std::vector<std::string> args, std::string_view text) {
    ToolInvocation copier;
    copier.program = program;
    copier.args = std::move(args);
    copier.stdin_mode = StreamMode::Feed;
    copier.stdin_bytes = std::string(text);
    copier.stdout_mode = StreamMode::Null;
    copier.stderr_mode = StreamMode::Null;
    copier.service_request = false;
    auto outcome = run_tool(copier);
    // A tool that could not be started and one that exited with failure both give false, so the
    // caller falls through to the next way.
    return outcome && outcome->success();
}

}  // namespace

std::string osc52_sequence(std::string_view text) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        // Each three bytes make a 24-bit group, read as four 6-bit digits. Missing bytes count as
        // zero and their digits become '=', so a 5-byte text gives two groups and eight
        // characters, the last one '='.
        std::uint32_t group = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size()) group |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size()) group |= static_cast<unsigned char>(text[i + 2]);
        encoded += kDigits[(group >> 18) & 63];
        encoded += kDigits[(group >> 12) & 63];
        encoded += i + 1 < text.size() ? kDigits[(group >> 6) & 63] : '=';
        encoded += i + 2 < text.size() ? kDigits[group & 63] : '=';
    }
    return "\x1b]52;c;" + encoded + "\x07";
}

Result<std::string> copy_to_clipboard(std::string_view text) {
    std::vector<std::string> tried;
    if (set_in_environment("WAYLAND_DISPLAY") && command_exists("wl-copy")) {
        if (auto copied = run_copier("wl-copy", {}, text); copied && *copied) return std::string("wl-copy");
        tried.push_back("wl-copy failed");
    }
    if (set_in_environment("DISPLAY")) {
        // xsel is tried only when xclip is not installed, not after xclip fails.
        if (command_exists("xclip")) {
            if (auto copied = run_copier("xclip", {"-selection", "clipboard"}, text); copied && *copied) {
                return std::string("xclip");
            }
            tried.push_back("xclip failed");
        } else if (command_exists("xsel")) {
            if (auto copied = run_copier("xsel", {"--clipboard", "--input"}, text); copied && *copied) {
                return std::string("xsel");
            }
            tried.push_back("xsel failed");
        }
    }
    // The terminal is never asked to confirm, so writing the sequence counts as success.
    if (::isatty(STDERR_FILENO) == 1) {
        write_stderr(osc52_sequence(text));
        return std::string("the terminal");
    }
    std::string why = "no clipboard tool (wl-copy, xclip or xsel) for this session, and no terminal to ask";
    // Prepending puts the latest failure first: after wl-copy and xclip both fail, the reason
    // reads "xclip failed; wl-copy failed; no clipboard tool ...".
    for (const auto& reason : tried) why = reason + "; " + why;
    return Failure("the URL was not copied to the clipboard", why);
}

}  // namespace kevra
