/*
 * Builds the texts of the generated integration files by splicing an escaped path between fixed
 * heads and bodies. The launcher script takes this program's path. The Nautilus extension, the
 * folder scripts and the Dolphin service menu each take the launcher's path, so every menu entry
 * ends up running the launcher, which opens a terminal and runs "put".
 */
#include "desktop/integration_texts.h"

#include "cli/console.h"
#include "common/text.h"

namespace kevra {
namespace {

// Ends at "BIN=" so that the escaped program path appended after it completes the assignment; the
// body then starts on a new line.
constexpr std::string_view kLauncherHead = "#!/bin/sh\nset -eu\nBIN=";

// Run without "--run", the script re-executes itself inside the first terminal it finds, or runs
// in place when none is found. With "--run" it asks for a password with echo off and an expiry
// number from 0 to 7. It passes the password through KEVRA_PASSWORD only when one was given, and
// waits for Enter so the window stays open after put ends.
constexpr std::string_view kLauncherBody = R"(
SELF="$0"
UPLOAD_PASSWORD=""
UPLOAD_EXPIRY="0"
prompt_options() {
  printf 'Password for upload (press Enter for no password): '
  stty -echo 2>/dev/null || true
  read -r UPLOAD_PASSWORD || UPLOAD_PASSWORD=""
  stty echo 2>/dev/null || true
  printf '\n'
  printf '%s\n' 'Expiry policy: 0=default, 1=removed on first download, 2=1hr, 3=6hrs, 4=12hr, 5=1d, 6=2d, 7=7d'
  printf 'Expiry policy number (press Enter for 0): '
  read -r UPLOAD_EXPIRY || UPLOAD_EXPIRY="0"
  [ -n "$UPLOAD_EXPIRY" ] || UPLOAD_EXPIRY="0"
  case "$UPLOAD_EXPIRY" in
    0|1|2|3|4|5|6|7) ;;
    *)
      echo 'Invalid expiry policy, using default 0.'
      UPLOAD_EXPIRY='0'
      ;;
  esac
}
run_upload() {
  export KEVRA_UPLOAD_CLIENT='linux_context'
  if [ -n "$UPLOAD_PASSWORD" ]; then
    KEVRA_PASSWORD="$UPLOAD_PASSWORD" "$BIN" put -f -e "$UPLOAD_EXPIRY" "$@"
  else
    "$BIN" put -f -e "$UPLOAD_EXPIRY" "$@"
  fi
}
run_now() {
  prompt_options
  status=0
  run_upload "$@" || status=$?
  printf '\nPress Enter to close... '
  read _ || true
  exit "$status"
}
open_term() {
  if command -v x-terminal-emulator >/dev/null 2>&1; then exec x-terminal-emulator -e "$SELF" --run "$@"; fi
  if command -v gnome-terminal >/dev/null 2>&1; then exec gnome-terminal -- "$SELF" --run "$@"; fi
  if command -v konsole >/dev/null 2>&1; then exec konsole -e "$SELF" --run "$@"; fi
  if command -v xfce4-terminal >/dev/null 2>&1; then exec xfce4-terminal -x "$SELF" --run "$@"; fi
  if command -v mate-terminal >/dev/null 2>&1; then exec mate-terminal -- "$SELF" --run "$@"; fi
  if command -v xterm >/dev/null 2>&1; then exec xterm -e "$SELF" --run "$@"; fi
  run_now "$@"
}
case "${1:-}" in
  --run)
    shift
    run_now "$@"
    ;;
  *)
    open_term "$@"
    ;;
esac
)";

// Ends with WRAPPER = and an opening quote; the escaped launcher path follows, and the first
// character of the body closes the literal.
constexpr std::string_view kNautilusHead = R"(from gi.repository import GObject, Nautilus
import subprocess
from urllib.parse import urlparse, unquote

WRAPPER = ")";

// The menu item appears only when every selected item has a file: URI. start_new_session puts the
// launcher in a session of its own.
constexpr std::string_view kNautilusBody = R"("


def uri_to_path(uri):
    parsed = urlparse(uri)
    if parsed.scheme != 'file':
        return None
    return unquote(parsed.path)


class KevraUploadExtension(GObject.GObject, Nautilus.MenuProvider):
    def get_file_items(self, *args):
        files = args[-1] if args else []
        if not files:
            return ()
        paths = [uri_to_path(file_info.get_uri()) for file_info in files]
        if not all(paths):
            return ()
        item = Nautilus.MenuItem(
            name='KevraUploadExtension::Upload',
            label='kevrashare Upload',
            tip='Upload to kevrashare in a terminal window'
        )
        item.connect('activate', self.on_activate, paths)
        return (item,)

    def on_activate(self, menu, paths):
        subprocess.Popen([WRAPPER] + paths, start_new_session=True)
)";

constexpr std::string_view kDolphinHead = R"([Desktop Entry]
Type=Service
X-KDE-ServiceTypes=KonqPopupMenu/Plugin
MimeType=application/octet-stream;inode/directory;all/allfiles;
Actions=kevraUpload;

[Desktop Action kevraUpload]
Name=kevrashare Upload
Icon=folder-upload
Exec=)";

}  // namespace

std::string render_linux_launcher_script(std::string_view program_path) {
    return std::string(kLauncherHead) + shell_escape(program_path) + std::string(kLauncherBody);
}

std::string render_linux_script_launcher(std::string_view launcher_path) {
    // "$@" passes every argument on unchanged.
    return "#!/bin/sh\nexec " + shell_escape(launcher_path) + " \"$@\"\n";
}

std::string render_linux_nautilus_extension(std::string_view launcher_path) {
    return std::string(kNautilusHead) + python_string_escape(utf8_lossy(launcher_path)) + std::string(kNautilusBody);
}

std::string render_linux_dolphin_desktop(std::string_view launcher_path) {
    // %F makes the file manager append the selected files as separate arguments.
    return std::string(kDolphinHead) + shell_escape(launcher_path) + " %F\n";
}

// Escapes only backslash and double quote, so a\b"c becomes a\\b\"c; all other bytes pass as they
// are.
std::string python_string_escape(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\' || c == '"') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

}  // namespace kevra
