/*
 * Handles the program's terminal output and input. An output mode and a stderr switch, both
 * atomics read from any thread, decide whether and where messages go. Screen writes take
 * terminal_mutex and erase the progress line first, so bytes from different threads do not
 * interleave. While a StderrHold exists, write_stderr appends to a held buffer; release writes it
 * out after a first line, and drop discards it. ListingBatch collects entry lines and passes them
 * to write_stdout or write_stderr in large pieces.
 */
#include "cli/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "cli/progress.h"
#include "common/file_io.h"
#include "common/interruption.h"
#include "common/text.h"

namespace kevra {
namespace {

// Reads one line from `fd` a byte at a time, so that nothing beyond the line
// is consumed from a descriptor that later code may still read.
Result<std::string> read_line_from(int fd) {
    std::string line;
    char c;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            // A signal interrupting the read retries it rather than failing.
            if (errno == EINTR) continue;
            return Failure(os_error_text(errno));
        }
        // End of input returns whatever was read so far, possibly nothing, as the line.
        if (n == 0) break;
        line.push_back(c);
        if (c == '\n') break;
    }
    // The UTF-8 check covers the line ending as well.
    if (!is_valid_utf8(line)) return Failure(std::string(kNotUtf8Message));
    return line;
}

// Strips "\n" and then "\r", so both "\n" and "\r\n" endings go.
std::string without_line_ending(std::string line) {
    if (line.ends_with('\n')) line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

std::atomic<bool> g_messages_to_stderr{false};
std::atomic<OutputMode> g_output_mode{OutputMode::Normal};

}  // namespace

void set_output_mode(OutputMode mode) { g_output_mode = mode; }
OutputMode output_mode() { return g_output_mode; }

void write_result(std::string_view text) {
    // Only JSON mode suppresses the result; Quiet still writes it.
    if (g_output_mode == OutputMode::Json) return;
    std::lock_guard screen(terminal_mutex());
    ProgressLine::clear_for_message();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Ignores both the output mode and any StderrHold.
void write_stderr_anyway(std::string_view text) {
    std::lock_guard screen(terminal_mutex());
    ProgressLine::clear_for_message();
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void write_stdout(std::string_view text) {
    if (g_output_mode != OutputMode::Normal) return;
    // A line kept current by another thread must not be drawn between its
    // erasing and the message.
    std::lock_guard screen(terminal_mutex());
    ProgressLine::clear_for_message();
    // The redirect goes through write_stderr, so a StderrHold also catches these messages.
    // terminal_mutex is recursive, so write_stderr taking it again does not block.
    if (g_messages_to_stderr) {
        write_stderr(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void send_messages_to_stderr() { g_messages_to_stderr = true; }

namespace {

struct HeldStderr {
    std::mutex mutex;
    std::atomic<bool> holding{false};
    std::string text;
};
HeldStderr& held_stderr() {
    static HeldStderr held;
    return held;
}

}  // namespace

void write_stderr(std::string_view text) {
    if (g_output_mode != OutputMode::Normal) return;
    HeldStderr& held = held_stderr();
    // The unlocked read spares the mutex when nothing is held. The second read under the lock
    // catches a release made in between; the text is then written directly below.
    if (held.holding) {
        std::lock_guard lock(held.mutex);
        if (held.holding) {
            held.text.append(text);
            return;
        }
    }
    std::lock_guard screen(terminal_mutex());
    ProgressLine::clear_for_message();
    std::fwrite(text.data(), 1, text.size(), stderr);
}

StderrHold::StderrHold() {
    HeldStderr& held = held_stderr();
    std::lock_guard lock(held.mutex);
    // Clears text left over from an earlier hold before holding again.
    held.text.clear();
    held.holding = true;
}

std::recursive_mutex& terminal_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

void StderrHold::release(std::string_view first) {
    HeldStderr& held = held_stderr();
    std::lock_guard lock(held.mutex);
    if (!held.holding) return;
    // Outside Normal mode the held text is discarded, just as write_stderr would have dropped it.
    if (g_output_mode != OutputMode::Normal) {
        held.text.clear();
        held.holding = false;
        return;
    }
    // A progress line drawn while the lines were held gives way to them,
    // and comes back with its next advance.
    std::lock_guard screen(terminal_mutex());
    // "\r\x1b[K" returns to the line's start and erases it, so released lines do not run into a
    // half-drawn progress line.
    if (interruption::progress_drawn()) std::fputs("\r\x1b[K", stderr);
    std::fwrite(first.data(), 1, first.size(), stderr);
    std::fwrite(held.text.data(), 1, held.text.size(), stderr);
    held.text.clear();
    held.holding = false;
}

void StderrHold::drop() {
    HeldStderr& held = held_stderr();
    std::lock_guard lock(held.mutex);
    held.text.clear();
    held.holding = false;
}

bool stderr_is_held() { return held_stderr().holding; }

namespace {
std::atomic<bool> g_entry_lines_at_terminal{false};
}  // namespace

void ListingBatch::show_at_terminal(bool shown) { g_entry_lines_at_terminal = shown; }

// Lines are kept when -v asked for them, or when the stream is not a terminal (isatty returns 1
// only for one).
ListingBatch::ListingBatch(Stream stream)
    : stream_(stream),
      shown_(g_entry_lines_at_terminal || ::isatty(stream == Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO) != 1) {}

void ListingBatch::add(std::string_view text) {
    if (!shown_) return;
    text_.append(text);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // Flushes once 32 KiB has gathered or 200 ms have passed since the last flush. last_flush_ms_
    // starts at 0, so the first add flushes once the steady clock reads 200 ms or more.
    if (text_.size() >= 32 * 1024 || now_ms - last_flush_ms_ >= 200) {
        flush();
        last_flush_ms_ = now_ms;
    }
}

void ListingBatch::flush() {
    if (text_.empty()) return;
    if (stream_ == Stream::Stdout) {
        // Writing through these functions makes the output mode and any hold apply to the batch.
        write_stdout(text_);
    } else {
        write_stderr(text_);
    }
    text_.clear();
}

std::string color_text(std::string_view text, std::string_view code) {
    // Looks at the descriptor messages go to: standard error after send_messages_to_stderr,
    // otherwise standard output.
    if (::isatty(g_messages_to_stderr ? 2 : 1) == 1) return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
    return std::string(text);
}

Result<std::string> read_stdin_line() { return read_line_from(0); }

Result<bool> prompt_yes_no(std::string_view prompt, bool default_yes, std::string_view failure_message) {
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
    auto line = read_stdin_line();
    if (!line) return std::move(line).failure().wrap(std::string(failure_message));
    const std::string_view answer = trim_unicode(*line);
    // A blank answer, end of input included, takes the default; "Yes" and "n" both count as no.
    if (answer.empty()) return default_yes;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

Result<std::string> prompt_password(std::string_view prompt) {
    // The terminal is opened directly, so a password can be asked even when standard input is a
    // pipe. O_NOCTTY keeps the open from making it the controlling terminal.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Failure(os_error_text(errno));
    const UniqueFd owned(fd);

    termios original{};
    if (::tcgetattr(fd, &original) != 0) return Failure(os_error_text(errno));

    // Echo goes off before the prompt appears: whatever the user types after
    // seeing it stays hidden, and nothing typed is thrown away.
    termios hidden = original;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;  // the Enter key still moves the cursor on
    // Ctrl-C, Ctrl-\ or a closed terminal during the prompt still leave the
    // user's shell with its echo.
    interruption::set_hidden_terminal(fd, original);
    // Every return after echo goes off passes through put_back, which restores the terminal and
    // clears the saved state.
    auto put_back = [&] {
        ::tcsetattr(fd, TCSANOW, &original);
        interruption::clear_hidden_terminal();
    };
    if (::tcsetattr(fd, TCSANOW, &hidden) != 0) {
        const int error = errno;
        put_back();
        return Failure(os_error_text(error));
    }

    // Flushed first so buffered standard output appears before the prompt written straight to the
    // terminal.
    std::fflush(stdout);
    if (const int error = write_fully(fd, prompt); error != 0) {
        put_back();
        return Failure(os_error_text(error));
    }

    auto line = read_line_from(fd);
    put_back();
    if (!line) return std::move(line).failure();
    return without_line_ending(std::move(line).value());
}

bool stdin_is_terminal() { return ::isatty(0) == 1; }

PipedInput piped_input() {
    if (stdin_is_terminal()) return PipedInput::None;
    struct stat st {};
    if (::fstat(0, &st) != 0) return PipedInput::None;
    // A redirected regular file counts as Ready even when it is empty.
    if (S_ISREG(st.st_mode)) return PipedInput::Ready;
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return PipedInput::None;
    int available = 0;
    // FIONREAD reports the bytes already waiting in a pipe or socket.
    if (::ioctl(0, FIONREAD, &available) == 0 && available > 0) return PipedInput::Ready;
    // Only a shell's pipe is waited for: a socket left open by whatever
    // started the program (a remote session) may never send a byte.
    return S_ISFIFO(st.st_mode) ? PipedInput::Pending : PipedInput::None;
}

std::string shell_escape(std::string_view bytes) {
    std::string escaped = "'";
    for (char c : utf8_lossy(bytes)) {
        // Example: it's becomes 'it'"'"'s'. The quote closes, a double-quoted ' follows, and the
        // quote reopens.
        if (c == '\'') {
            escaped += "'\"'\"'";
        } else {
            escaped.push_back(c);
        }
    }
    escaped += "'";
    return escaped;
}

}  // namespace kevra
