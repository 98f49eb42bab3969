// How the entry shows a failure to the user.
#pragma once

#include <string>

#include "common/failure.h"

namespace kevra {

/// "Error: {message}\n", then, when there are causes, a blank line,
/// "Caused by:" and the causes (indented four spaces when alone, else
/// numbered from 0 in a five-wide column).
std::string render_failure_report(const Failure& failure);

}  // namespace kevra
