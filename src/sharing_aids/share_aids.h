// What a put may do with its URL besides printing it (--qr, --copy), and
// the "qr" command.
#pragma once

#include <string>

#include "cli/commands.h"
#include "common/failure.h"

namespace kevra {

/// After the URL is printed: its QR code on standard error, and the
/// clipboard. Neither fails the upload: a code or copy that cannot be made
/// is one warning.
void offer_share_aids(const std::string& url, bool qr, bool copy);

/// "kevra qr SLUG-OR-URL": the share's URL as a QR code on standard output.
Status run_qr(const command::Qr& qr);

}  // namespace kevra
