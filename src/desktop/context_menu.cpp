/*
 * Writes and removes the files that put a "kevrashare Upload" entry in the right-click menus of
 * Nautilus, Nemo, Caja and Dolphin, all below the home directory. A launcher script holding this
 * program's own path is written first; the Nautilus extension, the file-manager scripts and the
 * service menus all run that launcher. Installing stops at the first failure and leaves the files
 * already written in place. Removing resolves every path before it unlinks any.
 */
#include "desktop/context_menu.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>

#include "common/file_io.h"
#include "common/text.h"
#include "desktop/integration_texts.h"
#include "settings/environment.h"

namespace kevra {
namespace fs = std::filesystem;

namespace {

// Below the home directory, in the order they are written and removed.
constexpr std::string_view kLauncher = ".local/share/kevra/context-upload.sh";
constexpr std::string_view kNautilusExtension = ".local/share/nautilus-python/extensions/kevra_upload.py";
constexpr std::array<std::string_view, 3> kScriptLaunchers = {
    ".local/share/nautilus/scripts/kevrashare Upload",
    ".local/share/nemo/scripts/kevrashare Upload",
    ".config/caja/scripts/kevrashare Upload",
};
constexpr std::array<std::string_view, 2> kServiceMenus = {
    ".local/share/kio/servicemenus/kevra-upload.desktop",
    ".local/share/kservices5/ServiceMenus/kevra-upload.desktop",
};

Status create_parent(const fs::path& file) {
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error) return Failure::system("create " + file.parent_path().string(), error.value());
    return success();
}

Status write_text(const fs::path& path, std::string_view text) {
    if (const int error = write_whole_file(path, text); error != 0)
        return Failure::system("write " + path.string(), error);
    return success();
}

// The running executable's path, read from the /proc/self/exe link. readlink adds no terminator,
// so the returned length bounds the string.
Result<std::string> program_path() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length < 0) return Failure::system("locate kevra helper path", errno);
    return std::string(buffer, static_cast<std::size_t>(length));
}

// Creates the parent directories, then writes the text, then sets mode 0755 for scripts. The
// status of the first step that fails is returned.
Status write_file_in_place(const fs::path& path, std::string_view text, bool executable) {
    if (auto created = create_parent(path); !created) return created;
    if (auto written = write_text(path, text); !written) return written;
    return executable ? set_executable(path) : success();
}

}  // namespace

// A path that cannot be stat'ed fails with "stat ..." before any chmod is tried. chmod then sets
// 0755 whatever the earlier bits were.
Status set_executable(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Failure::system("stat " + path.string(), errno);
    if (::chmod(path.c_str(), 0755) != 0) return Failure::system("chmod " + path.string(), errno);
    return success();
}

// Every path is resolved and checked before the first file is written, so a bad home directory or
// program path leaves nothing half-installed.
Status install_context_menu() {
    auto launcher = linux_home_path(kLauncher);
    if (!launcher) return std::move(launcher).failure();
    auto extension = linux_home_path(kNautilusExtension);
    if (!extension) return std::move(extension).failure();
    auto program = program_path();
    if (!program) return std::move(program).failure();
    // The paths go into a Python string, a desktop entry's Exec line and
    // shell scripts; a line break would end a line of each in the middle,
    // and neither the desktop entry format nor a file manager's reading of
    // it has a way to carry one.
    for (const std::string& path : {launcher->string(), *program}) {
        // Bytes below 0x20 and DEL count as control characters; bytes of 0x80 and up, as in UTF-8,
        // pass.
        const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
        if (std::any_of(path.begin(), path.end(), control)) {
            return Failure("the right-click entry cannot be installed: the path " + printable(path) +
                           " holds a line break or another control character, which the file managers' entries "
                           "cannot carry");
        }
    }
    if (auto created = create_parent(*launcher); !created) return created;

    // The texts that call the launcher name it by this UTF-8 form of its path, with any ill-formed
    // bytes turned into U+FFFD.
    const std::string launcher_text = utf8_lossy(launcher->string());

    // The launcher goes first, and executable, because every later file runs it.
    if (auto written = write_file_in_place(*launcher, render_linux_launcher_script(utf8_lossy(*program)), true);
        !written) {
        return written;
    }
    if (auto written = write_file_in_place(*extension, render_linux_nautilus_extension(launcher_text), false);
        !written) {
        return written;
    }
    // Each script folder gets an executable script that execs the launcher with the selected files
    // as its arguments.
    for (const auto relative : kScriptLaunchers) {
        auto path = linux_home_path(relative);
        if (!path) return std::move(path).failure();
        if (auto written = write_file_in_place(*path, render_linux_script_launcher(launcher_text), true); !written) {
            return written;
        }
    }
    // Dolphin's entry goes to both service-menu folders with the same text.
    for (const auto relative : kServiceMenus) {
        auto path = linux_home_path(relative);
        if (!path) return std::move(path).failure();
        if (auto written = write_file_in_place(*path, render_linux_dolphin_desktop(launcher_text), false); !written) {
            return written;
        }
    }
    std::fputs("installed Linux context menu integration\n", stdout);
    return success();
}

// Every path is resolved before the first unlink, so a home-path failure removes nothing. A file
// that is already gone (ENOENT) is skipped, and any other unlink error stops the removal with the
// remaining files left in place.
Status remove_context_menu() {
    std::vector<fs::path> paths;
    std::vector<std::string_view> relatives{kLauncher, kNautilusExtension};
    relatives.insert(relatives.end(), kScriptLaunchers.begin(), kScriptLaunchers.end());
    relatives.insert(relatives.end(), kServiceMenus.begin(), kServiceMenus.end());
    for (const auto relative : relatives) {
        auto path = linux_home_path(relative);
        if (!path) return std::move(path).failure();
        paths.push_back(std::move(path).value());
    }
    for (const auto& path : paths) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Failure::system("remove " + path.string(), errno);
    }
    std::fputs("removed Linux context menu integration\n", stdout);
    return success();
}

}  // namespace kevra
