// What must not outlive the program when a signal ends it: the tool it is
// running, the temporary files it made, a terminal left without echo. The
// handlers only do what is safe in a signal handler, from records kept
// here in fixed storage.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <filesystem>

namespace kevra::interruption {

/// Installs the handlers for SIGTERM, SIGHUP, SIGQUIT and SIGINT: each
/// stops the running tool, removes the temporary files, restores the
/// terminal and ends the program with status 128 + the signal's number.
/// Ctrl-C while a tool runs is the tool's (see run_tool).
void install_handlers();

/// A file to remove should a signal end the program; forget_file when it
/// is removed or kept. Paths past the room the records have are not kept.
void remember_file(const std::filesystem::path& path);
void forget_file(const std::filesystem::path& path);

/// A folder of kevra's own (a private temporary or download folder) to
/// empty and remove should a signal end the program, after the files;
/// forget_folder when it is removed or kept. Only its files are removed:
/// it holds no folders.
void remember_folder(const std::filesystem::path& path);
void forget_folder(const std::filesystem::path& path);

/// The tool being waited for (0: none); a signal stops it first.
void set_running_tool(pid_t pid);
pid_t running_tool();

/// What to tell the user when a signal ends the run (a fixed text, kept).
void set_note(const char* note);

/// Whether a progress line stands unfinished on standard error now.
void set_progress_drawn(bool drawn);
bool progress_drawn();

/// A terminal whose settings `saved` must be put back (hidden prompts).
void set_hidden_terminal(int fd, const termios& saved);
void clear_hidden_terminal();

}  // namespace kevra::interruption
