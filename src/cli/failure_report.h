// How the entry shows a failure to the user.
#pragma once

#include <string>

#include "common/failure.h"

namespace kevra {

/// "Error: {message}\n", then, when there are causes, a blank line,
/// "Caused by:" and the causes (indented four spaces when alone, else
/// numbered from 0 in a five-wide column). `at_terminal` adds the
/// failure's explanation as the last cause.
std::string render_failure_report(const Failure& failure, bool at_terminal = false);

/// Writes the report to standard error (after what standard output holds),
/// with the explanation when standard error is a terminal.
void write_failure_report(const Failure& failure);

}  // namespace kevra
