// --json: a command's outcome as one JSON document on standard output, for
// scripts; a failure becomes a document too.
#pragma once

#include <nlohmann/json.hpp>

#include "common/failure.h"

namespace kevra {

/// Writes `document` (indented, then a line break) to standard output. Text
/// that is not UTF-8 is written with U+FFFD in its place.
void write_json_document(const nlohmann::json& document);

/// {"error": message, "causes": [cause, ...]}.
nlohmann::json failure_document(const Failure& failure);

}  // namespace kevra
