/*
 * Keeps, in fixed arrays and atomics, what a fatal signal must undo, together with the handler
 * that undoes it. Callers register and unregister temporary files, private folders, the running
 * tool, a terminal's saved settings and a note. end_on_signal kills and reaps the tool, removes
 * files and then folders, restores the terminal, writes the note and exits. The handler only makes
 * system calls and reads these records, and never allocates.
 */
#include "common/interruption.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace kevra::interruption {
namespace {

// Fixed records: a signal handler may read them, never allocate for them.
constexpr int kFiles = 32;
struct FileRecord {
    std::atomic<bool> used{false};
    char path[PATH_MAX];
};
// There are 32 file slots and 8 folder slots, each holding a path of at most PATH_MAX - 1 bytes.
FileRecord g_files[kFiles];
constexpr int kFolders = 8;
FileRecord g_folders[kFolders];
std::atomic<pid_t> g_tool{0};
std::atomic<int> g_terminal{-1};
std::atomic<const char*> g_note{nullptr};
std::atomic<bool> g_progress_drawn{false};
termios g_terminal_settings;

// The records getdents64 fills in.
struct FolderEntry {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    // The layout of linux_dirent64; name runs past its declared single byte.
    char name[1];
};

// Empties a folder of plain files and removes it, with system calls alone
// (opendir and readdir may allocate, which a signal handler must not).
void remove_flat_folder(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char entries[4096];
        // getdents64 is called directly and fills entries with up to 4 KiB of records per call
        // until it returns 0.
        for (long read; (read = ::syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0;) {
            for (long at = 0; at < read;) {
                const auto* entry = reinterpret_cast<const FolderEntry*>(entries + at);
                const char* name = entry->name;
                if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ::unlinkat(fd, name, 0);
                // length is the record's full size including padding, so adding it steps to the
                // next record.
                at += entry->length;
            }
        }
        ::close(fd);
    }
    ::rmdir(path);
}

extern "C" void end_on_signal(int signal_number) {
    if (const pid_t tool = g_tool.load(); tool > 0) {
        // Dead before the program is: a command run next never meets it.
        ::kill(tool, SIGKILL);
        ::waitpid(tool, nullptr, 0);
    }
    // Files are removed first, then the folders, whose remaining entries remove_flat_folder
    // unlinks before its rmdir.
    for (auto& file : g_files) {
        if (file.used.load()) ::unlink(file.path);
    }
    for (auto& folder : g_folders) {
        if (folder.used.load()) remove_flat_folder(folder.path);
    }
    if (const int terminal = g_terminal.load(); terminal >= 0) ::tcsetattr(terminal, TCSANOW, &g_terminal_settings);
    // A half-drawn progress line would run into the note: erase it.
    if (g_progress_drawn.load()) (void)!::write(2, "\r\x1b[K", 4);
    // The exit status is 128 plus the signal number, so SIGINT (2) ends with 130.
    if (const char* note = g_note.load()) (void)!::write(2, note, std::strlen(note));
    ::_exit(128 + signal_number);
}

}  // namespace

void install_handlers() {
    struct sigaction action {};
    action.sa_handler = end_on_signal;
    sigemptyset(&action.sa_mask);
    // Masking all four signals while the handler runs keeps a second signal from restarting the
    // clean-up halfway through.
    for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) sigaddset(&action.sa_mask, signal_number);
    for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) ::sigaction(signal_number, &action, nullptr);
}

namespace {

template <std::size_t N>
void remember(FileRecord (&records)[N], const std::filesystem::path& path) {
    const std::string& text = path.native();
    // A path too long for a slot, or a table that is full, is silently not recorded.
    if (text.size() >= PATH_MAX) return;
    for (auto& record : records) {
        if (record.used.load()) continue;
        // The path and its terminator are copied before used is set, so a handler that sees the
        // slot in use reads a whole path.
        std::memcpy(record.path, text.c_str(), text.size() + 1);
        record.used.store(true);
        return;
    }
}

template <std::size_t N>
void forget(FileRecord (&records)[N], const std::filesystem::path& path) {
    for (auto& record : records) {
        // Only the first slot holding the same path is cleared.
        if (record.used.load() && path.native() == record.path) {
            record.used.store(false);
            return;
        }
    }
}

}  // namespace

void remember_file(const std::filesystem::path& path) { remember(g_files, path); }
void forget_file(const std::filesystem::path& path) { forget(g_files, path); }
void remember_folder(const std::filesystem::path& path) { remember(g_folders, path); }
void forget_folder(const std::filesystem::path& path) { forget(g_folders, path); }

void set_running_tool(pid_t pid) { g_tool.store(pid); }

pid_t running_tool() { return g_tool.load(); }

void set_note(const char* note) { g_note.store(note); }

void set_progress_drawn(bool drawn) { g_progress_drawn.store(drawn); }

bool progress_drawn() { return g_progress_drawn.load(); }

void set_hidden_terminal(int fd, const termios& saved) {
    // The settings are stored before the descriptor, so a handler that sees a descriptor of 0 or
    // more finds them already written.
    g_terminal_settings = saved;
    g_terminal.store(fd);
}

void clear_hidden_terminal() { g_terminal.store(-1); }

}  // namespace kevra::interruption
