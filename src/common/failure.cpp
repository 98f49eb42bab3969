/*
 * Builds Failure values: system errors shown with strerror and the error number, messages of
 * several lines, and wrapping that moves the old message under a new context.
 */
#include "common/failure.h"

#include <cstring>

namespace kevra {

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

Failure Failure::system(std::string context, int error_number) {
    return Failure(std::move(context), os_error_text(error_number));
}

Failure Failure::with_lines(std::string text) {
    Failure failure(std::move(text));
    failure.laid_out = true;
    return failure;
}

// Copies the Failure, then takes the move path, so both overloads build the same chain.
Failure Failure::wrap(std::string context) const& {
    Failure copy = *this;
    return std::move(copy).wrap(std::move(context));
}

Failure Failure::wrap(std::string context) && {
    Failure outer(std::move(context));
    outer.causes.reserve(causes.size() + 1);
    // Keeps the chain outermost first. Wrapping "a" with causes ["b"] in "c" gives "c" with causes
    // ["a","b"].
    outer.causes.push_back(std::move(message));
    for (auto& cause : causes) outer.causes.push_back(std::move(cause));
    // Only the explanation is carried over. `laid_out` and `reported` start false in the new
    // Failure.
    outer.explanation = std::move(explanation);
    return outer;
}

Failure Failure::explained(std::string text) && {
    if (explanation.empty()) explanation = std::move(text);
    return std::move(*this);
}

}  // namespace kevra
