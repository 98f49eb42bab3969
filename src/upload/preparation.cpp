/*
 * Turns the command's inputs into one file to send. prepare_upload dispatches on what the name is:
 * standard input and FIFOs are copied by capture_stream into a temporary file, and devices and
 * sockets are refused. Folders, and refused extensions once the user agrees, go through
 * prepare_archived_upload; any other file is sent as it is from its canonical path.
 * prepare_several_upload checks and resolves each input and then archives them all together.
 * cleanup_path and private_folder tell cleanup_prepared_upload what to delete, and the same paths
 * are handed to interruption::remember_file and remember_folder.
 */
#include "upload/preparation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "archive_support/archive_creation.h"
#include "archive_support/archive_format.h"
#include "cli/console.h"
#include "cli/progress.h"
#include "common/file_io.h"
#include "common/interruption.h"
#include "common/text.h"
#include "upload/upload_state.h"

namespace kevra {
namespace fs = std::filesystem;

namespace {

// Only the lower-cased last extension is compared, so "a.tar.sh" and "RUN.SH" are refused while
// "a.sh.txt" is not.
constexpr std::array<std::string_view, 27> kBlockedExtensions = {
    "js",  "pl",  "py",  "rb",  "sh",  "htm", "mjs", "php", "cgi",  "jsp",  "asp",  "svg",  "exe",  "dll",
    "msi", "apk", "bat", "cmd", "ps1", "jar", "scr", "com", "html", "phar", "aspx", "bash", "phtml"};

// Falls back when the name is empty, as for a path ending in a slash, or is not valid UTF-8, so
// the name reported to the service is always text.
std::string final_name_or(const fs::path& path, const char* fallback) {
    const std::string name = path.filename().string();
    return !name.empty() && is_valid_utf8(name) ? name : fallback;
}

Failure unsupported_type() { return Failure(std::string(kUnsupportedTypeMessage)); }

// Copies piped data (standard input, or a FIFO opened as `fd`) into a
// private temporary file, the one the transfer then sends.
Result<PreparedUpload> capture_stream(int fd, const std::string& file) {
    std::string name = final_name_or(fs::path(file), "stdin.bin");
    // A process substitution is named by a number under /dev/fd: no name.
    if (name.find_first_not_of("0123456789") == std::string::npos) name = "stdin.bin";
    // This is checked before any byte is read, so a refused name fails without draining the pipe.
    if (is_blocked_upload_type(name)) return unsupported_type();

    // Until the copy is complete, nothing of the user's data stays behind.
    TemporaryFile copy;
    auto created = copy.create_named(system_temp_dir(), "kevra-stdin-" + std::to_string(now_ts()) + "-" + name);
    if (!created) return std::move(created).failure();
    const fs::path capture = copy.path();
    const int out = created->get();
    // A single 1 MiB buffer (1 << 20 bytes) is reused for every read.
    std::vector<char> buffer(1 << 20);
    bool first_read = true;
    ProgressLine progress("reading piped data");
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal is retried instead of failing the capture.
            if (errno == EINTR) continue;
            return Failure::system("read stdin stream", errno);
        }
        // End of stream: on the first read it means the pipe gave nothing at all, which is refused
        // rather than sending an empty file.
        if (n == 0) {
            if (first_read) {
                // Where the name is no file either, say what was looked for.
                if (fd == 0 && ::access(file.c_str(), F_OK) != 0) {
                    return Failure("no stdin data received", "standard input was empty, and there is no file named " +
                                                                 printable(file) + " either");
                }
                return Failure("no stdin data received");
            }
            break;
        }
        first_read = false;
        // write_fully reports an errno value, zero meaning every byte was written.
        if (const int error = write_fully(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            error != 0) {
            return Failure::system("write " + capture.string(), error);
        }
        progress.advance(static_cast<std::uint64_t>(n));
    }
    // The capture is both what is sent and what is deleted afterwards: path and cleanup_path name
    // the same file.
    PreparedUpload prepared;
    prepared.path = capture;
    prepared.upload_name = name;
    prepared.cleanup_path = capture;
    prepared.private_folder = copy.private_folder();
    // keep() hands the file over: from here on, cleanup_prepared_upload deletes it.
    copy.keep();
    interruption::remember_file(capture);
    if (prepared.private_folder) interruption::remember_folder(*prepared.private_folder);
    return prepared;
}

}  // namespace

bool is_blocked_upload_type(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // No dot, or only a leading one as in ".sh", means no extension, so such hidden names are
    // never refused.
    if (dot == std::string::npos || dot == 0) return false;
    const std::string extension = name.substr(dot + 1);
    // An extension that is not UTF-8 cannot equal any listed one, so it passes before lowering.
    if (!is_valid_utf8(extension)) return false;
    const std::string lowered = ascii_lower(extension);
    for (const auto blocked : kBlockedExtensions) {
        if (lowered == blocked) return true;
    }
    return false;
}

Result<bool> prompt_archive_fallback() {
    return prompt_yes_no(
        "This filetype is not supported as it is. Archive it first and upload the archive instead? [y/N]: ", false,
        "read archive fallback answer");
}

Result<PreparedUpload> prepare_archived_upload(const fs::path& source, const CliConfig& config) {
    return prepare_archived_upload(std::vector<fs::path>{source}, source, config);
}

Result<PreparedUpload> prepare_archived_upload(const std::vector<fs::path>& sources, const fs::path& named_after,
                                               const CliConfig& config) {
    const ArchiveFormat format = config.archive_format;
    fs::path destination = temp_archive_path(named_after, format);
    // Another run, or another user of the temporary folder, may hold the
    // name: the archive then gets the same name in a folder of its own.
    std::optional<fs::path> private_folder;
    // Keeps the file name but moves the destination into a fresh private folder under the same
    // parent. It runs at most once per call, because the retry below requires that no private
    // folder exists yet.
    const auto move_to_private_folder = [&]() -> Status {
        auto own = make_private_folder(destination.parent_path(), "kevra-");
        if (!own) return std::move(own).failure();
        private_folder = *own;
        destination = *own / destination.filename();
        return success();
    };
    struct stat taken {};
    // lstat, so a dangling symbolic link at the name also counts as taken.
    if (::lstat(destination.c_str(), &taken) == 0) {
        if (auto moved = move_to_private_folder(); !moved) return moved.failure();
    }
    auto created = create_archive_from_paths(sources, destination, config);
    // Taken between the look and the creation.
    if (!created && !private_folder && created.failure().message == "create " + destination.string() &&
        created.failure().causes == std::vector<std::string>{os_error_text(EEXIST)}) {
        if (auto moved = move_to_private_folder(); !moved) return moved.failure();
        created = create_archive_from_paths(sources, destination, config);
    }
    if (!created) {
        // On failure, the private folder made for this archive is removed as well.
        if (private_folder) remove_private_folder(*private_folder);
        return std::move(created).failure();
    }

    PreparedUpload prepared;
    prepared.path = created->path;
    prepared.upload_name = final_name_or(created->path, "archive");
    prepared.archive_method = std::string(format.canonical_name());
    // Only formats that have a level record one; tar leaves archive_level empty.
    if (format.has_level()) prepared.archive_level = std::to_string(archive_level_in_use(config, format));
    // Only an archive meant to be deleted becomes cleanup. A kept archive stays, and its private
    // folder is taken off the interruption list so that an interrupt does not remove it.
    if (config.archive_delete_after_upload) {
        prepared.cleanup_path = created->path;
        prepared.private_folder = private_folder;
        interruption::remember_file(created->path);
    } else if (private_folder) {
        interruption::forget_folder(*private_folder);  // it holds the archive that stays
    }
    // A configured password counts only when the format actually uses one.
    prepared.archived_with_password = format.uses_password() && config.archive_password.has_value();
    // The hash worked out while writing the archive; the caller uses it instead of reading the
    // archive again.
    prepared.blake3 = created->blake3;
    return prepared;
}

Result<PreparedSource> prepare_upload(const std::string& file, bool from_stdin, const CliConfig& config) {
    if (from_stdin) {
        // Standard input is captured whatever `file` names; streamed stays false here, since the
        // command's stdin flag marks it already.
        auto captured = capture_stream(0, file);
        if (!captured) return std::move(captured).failure();
        return PreparedSource{std::move(captured).value(), file, {}, false};
    }

    // A FIFO or a process substitution is piped data like standard input;
    // a device is no file at all (reading /dev/zero never ends).
    struct stat typed {};
    // When stat fails, the path falls through to realpath, which reports the error as "resolve".
    if (::stat(file.c_str(), &typed) == 0) {
        if (S_ISFIFO(typed.st_mode)) {
            // Opening a FIFO without O_NONBLOCK waits until a writer opens it.
            const UniqueFd pipe(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            if (!pipe) return Failure::system("open " + file, errno);
            auto captured = capture_stream(pipe.get(), file);
            if (!captured) return std::move(captured).failure();
            return PreparedSource{std::move(captured).value(), file, {}, true};
        }
        if (S_ISCHR(typed.st_mode) || S_ISBLK(typed.st_mode) || S_ISSOCK(typed.st_mode)) {
            return Failure(printable(file) + " is a " + (S_ISSOCK(typed.st_mode) ? "socket" : "device") +
                           ", not a file; kevra uploads files, folders and piped data");
        }
    }

    // realpath follows symbolic links, so both the source key and the path sent belong to the
    // link's target.
    char* resolved = ::realpath(file.c_str(), nullptr);
    if (!resolved) {
        return Failure::system("resolve " + file, errno);
    }
    const fs::path canonical = resolved;
    std::free(resolved);
    // The lossy text serves for display and as the key of the upload state; canonical keeps the
    // exact bytes for opening.
    const std::string source = utf8_lossy(canonical.string());

    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0) return Failure("not found: " + canonical.string());
    if (S_ISDIR(st.st_mode)) {
        auto archived = prepare_archived_upload(canonical, config);
        if (!archived) return std::move(archived).failure();
        return PreparedSource{std::move(archived).value(), source, canonical, false};
    }
    if (is_blocked_upload_type(canonical)) {
        // Without a terminal there is nobody to ask, so a refused type fails at once.
        if (!stdin_is_terminal()) return unsupported_type();
        auto accepted = prompt_archive_fallback();
        if (!accepted) return std::move(accepted).failure();
        if (!*accepted) return unsupported_type();
        auto archived = prepare_archived_upload(canonical, config);
        if (!archived) return std::move(archived).failure();
        return PreparedSource{std::move(archived).value(), source, canonical, false};
    }
    PreparedUpload prepared;
    prepared.path = canonical;
    prepared.upload_name = final_name_or(canonical, "file");
    return PreparedSource{std::move(prepared), source, canonical, false};
}

Result<PreparedSource> prepare_several_upload(const std::vector<std::string>& files, const CliConfig& config) {
    std::vector<fs::path> sources;
    std::vector<std::pair<std::string, std::string>> names;  // name in the archive, as typed
    std::string shown;
    for (const auto& file : files) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return Failure::system("open " + file, errno);
        // stat follows links, so a link to a file or folder is accepted here and realpath then
        // resolves it.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            return Failure(printable(file) + " is no file or folder; several inputs are packed from files and folders");
        }
        char* resolved = ::realpath(file.c_str(), nullptr);
        if (!resolved) return Failure::system("resolve " + file, errno);
        sources.emplace_back(resolved);
        std::free(resolved);
        const std::string name = final_name_or(sources.back(), S_ISDIR(st.st_mode) ? "folder" : "file");
        // Names are compared exactly: "x/notes" and "y/notes" both become "notes" and are refused
        // before anything is packed.
        for (const auto& [other, typed] : names) {
            if (other == name) {
                return Failure("two inputs would both be " + printable(name) + " in the archive: " + printable(typed) +
                               " and " + printable(file) + "; rename one, or upload them one at a time");
            }
        }
        names.emplace_back(name, file);
        shown += (shown.empty() ? "" : ", ") + utf8_lossy(sources.back().string());
    }
    // The first input's name, its suffix left off, and how many come with it.
    std::string base = names.front().first;
    // A folder keeps its whole name, dots included, so "v1.2" stays as it is; a file "report.pdf"
    // gives "report", and with two more inputs the base becomes "report-and-2-more".
    if (!fs::is_directory(sources.front())) {
        if (const std::size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
    }
    base += "-and-" + std::to_string(files.size() - 1) + "-more";
    auto archived = prepare_archived_upload(sources, base, config);
    if (!archived) return std::move(archived).failure();
    // source_path stays empty, which keeps the transfer from offering the archive fallback for a
    // several-input upload.
    return PreparedSource{std::move(archived).value(), shown, {}, false};
}

// Only an upload with a cleanup_path owns anything: a file sent as it is stays untouched. The file
// is unlinked and taken off the interruption list before its private folder is removed.
void cleanup_prepared_upload(const PreparedUpload& prepared) {
    if (!prepared.cleanup_path) return;
    ::unlink(prepared.cleanup_path->c_str());
    interruption::forget_file(*prepared.cleanup_path);
    if (prepared.private_folder) remove_private_folder(*prepared.private_folder);
}

}  // namespace kevra
