#include "cli/failure_report.h"
#include "cli/console.h"
#include "common/text.h"

#include <unistd.h>

#include <cstdio>

namespace kevra {
namespace {

// Every line after the first is indented to sit under the message's text.
// Messages carry text from outside (names, URLs, the service's reasons):
// whatever a terminal would obey in it is shown escaped instead, line breaks
// included, but for the program's own lines of a laid-out message.
void append_indented(std::string& out, const std::string& text, const std::string& continuation_indent) {
    std::size_t pos = 0;
    for (std::size_t newline; (newline = text.find('\n', pos)) != std::string::npos; pos = newline + 1) {
        out += printable(std::string_view(text).substr(pos, newline - pos));
        out += "\n";
        out += continuation_indent;
    }
    out += printable(std::string_view(text).substr(pos));
}

}  // namespace

std::string render_failure_report(const Failure& shown, bool at_terminal) {
    Failure failure = shown;
    if (at_terminal && !failure.explanation.empty()) failure.causes.push_back(failure.explanation);
    std::string out = "Error: ";
    if (failure.laid_out) {
        append_indented(out, failure.message, "");
    } else {
        out += printable(failure.message);
    }
    if (!failure.causes.empty()) {
        out += "\n\nCaused by:";
        const bool numbered = failure.causes.size() > 1;
        for (std::size_t i = 0; i < failure.causes.size(); ++i) {
            out += "\n";
            if (numbered) {
                char index[32];
                std::snprintf(index, sizeof index, "%5zu: ", i);
                out += index;
            } else {
                out += "    ";
            }
            out += printable(failure.causes[i]);
        }
    }
    out += "\n";
    return out;
}

void write_failure_report(const Failure& failure) {
    std::fflush(stdout);
    write_stderr_anyway(render_failure_report(failure, ::isatty(STDERR_FILENO) == 1));
}

}  // namespace kevra
