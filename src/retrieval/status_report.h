// The "status" command: what the service reports about one upload, in plain English.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "common/failure.h"
#include "service/upload_head.h"

namespace kevra {

/// The report's lines for `head`, fetched from `url`.
std::string render_status_report(const std::string& url, const UploadHead& head);

/// The report as one JSON object: every field under a key of its own, null
/// when the service did not give it.
nlohmann::json status_document(const std::string& url, const UploadHead& head);

/// Fetches the head (asking for a password at a terminal when the upload is
/// protected and none was given) and prints the report.
Status run_status(const command::Status& status);

}  // namespace kevra
