#include "cli/failure_report.h"

#include <cstdio>

namespace kevra {
namespace {

// Every line after the first is indented to sit under the cause's text.
void append_indented(std::string& out, const std::string& text, const std::string& continuation_indent) {
    std::size_t pos = 0;
    for (std::size_t newline; (newline = text.find('\n', pos)) != std::string::npos; pos = newline + 1) {
        out.append(text, pos, newline + 1 - pos);
        out += continuation_indent;
    }
    out.append(text, pos);
}

}  // namespace

std::string render_failure_report(const Failure& failure) {
    std::string out = "Error: " + failure.message;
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
