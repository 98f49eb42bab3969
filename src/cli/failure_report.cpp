#include "cli/failure_report.h"
#include "common/text.h"

#include <cstdio>

namespace kevra {
namespace {

// Every line after the first is indented to sit under the cause's text.
// Messages carry text from outside (names, URLs, the service's reasons):
// whatever a terminal would obey in it is shown escaped instead.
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

std::string render_failure_report(const Failure& failure) {
    std::string out = "Error: ";
    append_indented(out, failure.message, "");
    if (!failure.causes.empty()) {
        out += "\n\nCaused by:";
        const bool numbered = failure.causes.size() > 1;
        for (std::size_t i = 0; i < failure.causes.size(); ++i) {
            out += "\n";
            if (numbered) {
                char index[32];
                std::snprintf(index, sizeof index, "%5zu: ", i);
                out += index;
                append_indented(out, failure.causes[i], std::string(7, ' '));
            } else {
                out += "    ";
                append_indented(out, failure.causes[i], std::string(4, ' '));
            }
        }
    }
    out += "\n";
    return out;
}

}  // namespace kevra
