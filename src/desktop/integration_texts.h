// The texts of the generated file-manager integration files.
#pragma once

#include <string>
#include <string_view>

namespace kevra {

/// The launcher script (opens a terminal, asks password and expiry, runs put).
std::string render_linux_launcher_script(std::string_view program_path);

/// The two-line script placed in the Nautilus, Nemo and Caja script folders.
std::string render_linux_script_launcher(std::string_view launcher_path);

/// The Nautilus Python extension.
std::string render_linux_nautilus_extension(std::string_view launcher_path);

/// The KDE Dolphin service menu.
std::string render_linux_dolphin_desktop(std::string_view launcher_path);

/// `text` as the inside of a Python double-quoted string literal.
std::string python_string_escape(std::string_view text);

}  // namespace kevra
