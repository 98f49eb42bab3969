// Putting a share's URL on the clipboard, wherever the user sits: a Wayland
// or X11 desktop, or a terminal (also one reached over ssh) that takes the
// OSC 52 sequence.
#pragma once

#include <string>
#include <string_view>

#include "common/failure.h"

namespace kevra {

/// Copies `text`: with wl-copy under Wayland (WAYLAND_DISPLAY), xclip or
/// xsel under X11 (DISPLAY), else with OSC 52 on standard error when it is
/// a terminal. Gives what was used ("wl-copy", "xclip", "xsel", "the
/// terminal"); fails with why none could.
Result<std::string> copy_to_clipboard(std::string_view text);

/// "\x1b]52;c;{base64 of text}\x07": the terminal's own clipboard request.
std::string osc52_sequence(std::string_view text);

}  // namespace kevra
