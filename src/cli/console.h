// Small terminal and shell services shared by the commands.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace kevra {

/// Writes `text` to standard output and flushes it, so that lines keep
/// their order with what child processes print.
void write_stdout(std::string_view text);

/// From now on write_stdout (and color_text's look at the terminal) goes to
/// standard error: standard output carries a download's bytes.
void send_messages_to_stderr();

/// What a command writes besides its result. Quiet: only the result and
/// failures; JSON: only the command's JSON document (or the failure's) on
/// standard output. Messages (write_stdout, write_stderr), progress lines
/// and the tools' own output are dropped in both.
enum class OutputMode { Normal, Quiet, Json };
void set_output_mode(OutputMode mode);
OutputMode output_mode();

/// A command's result (the share URL, the status report): written to
/// standard output, but for the JSON mode, where the document holds it.
void write_result(std::string_view text);

/// Writes to standard error whatever the mode: a failure's report.
void write_stderr_anyway(std::string_view text);

/// Writes `text` to standard error (unbuffered), or keeps it while a
/// StderrHold holds standard error.
void write_stderr(std::string_view text);

/// Holds what is written to standard error while a step's first line
/// waits for a result another thread is still working out: the held text
/// goes out after that line, in order, or is dropped. Only one at a time.
class StderrHold {
public:
    StderrHold();
    /// Releases what is still held.
    ~StderrHold() { release(); }
    StderrHold(const StderrHold&) = delete;
    StderrHold& operator=(const StderrHold&) = delete;

    /// Writes `first`, then everything held, and holds no more; from any thread.
    void release(std::string_view first = {});
    /// Forgets everything held, and holds no more.
    void drop();
};

/// Whether a StderrHold holds standard error now.
bool stderr_is_held();

/// Taken while the progress line is drawn or erased, while a message takes
/// its place, and while held lines are released: these may come from
/// different threads, and must not mix their bytes on the screen.
std::recursive_mutex& terminal_mutex();

/// Lines for standard output or standard error gathered and written in
/// large pieces, so that the listing of many files costs a few writes
/// rather than one per file. Written out when it has grown, when a fraction
/// of a second has passed since the last write (a person watching still
/// sees it move), and when it ends.
///
/// The lines are one per archived or unpacked entry: at a terminal, where
/// a progress line tells how the step goes, they are left out unless the
/// user asked for them (-v), so that 100,000 files do not scroll 100,000
/// lines past; elsewhere (logs, scripts) they are written as always.
class ListingBatch {
public:
    enum class Stream { Stdout, Stderr };
    explicit ListingBatch(Stream stream);
    ~ListingBatch() { flush(); }
    ListingBatch(const ListingBatch&) = delete;
    ListingBatch& operator=(const ListingBatch&) = delete;

    void add(std::string_view text);
    void flush();

    /// Whether the lines are written at all.
    bool shown() const { return shown_; }

    /// -v: entry lines also at a terminal.
    static void show_at_terminal(bool shown);

private:
    Stream stream_;
    bool shown_;
    std::string text_;
    std::int64_t last_flush_ms_ = 0;
};

/// `text` wrapped in "\x1b[{code}m...\x1b[0m" when standard output is a
/// terminal (also for text bound for standard error).
std::string color_text(std::string_view text, std::string_view code);

/// Reads one line of standard input (without its line ending). End of input
/// gives an empty line; a read error or bytes that are not UTF-8 fail.
Result<std::string> read_stdin_line();

/// Writes `prompt`, reads an answer: empty takes `default_yes`; "y", "Y",
/// "yes", "YES" are yes; anything else is no. Fails with `failure_message`
/// ("read yes/no answer" by default) over the read error.
Result<bool> prompt_yes_no(std::string_view prompt, bool default_yes,
                           std::string_view failure_message = "read yes/no answer");

/// Asks on the controlling terminal with echo off. Fails when there is no
/// terminal; the caller wraps the failure in its own message.
Result<std::string> prompt_password(std::string_view prompt);

/// What standard input offers, looked at without waiting.
enum class PipedInput {
    None,     ///< a terminal, the null device, a socket with nothing in it
    Ready,    ///< piped data waiting to be read, or a redirected file
    Pending,  ///< a pipe with nothing in it yet: its writer may still be at work
};
PipedInput piped_input();

/// Whether descriptor 0 is a terminal; prompts are only asked then.
bool stdin_is_terminal();

/// A single-quoted word a POSIX shell reads back as `bytes` (invalid UTF-8
/// becomes U+FFFD).
std::string shell_escape(std::string_view bytes);

}  // namespace kevra
