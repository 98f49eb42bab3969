/*
 * Offers a share URL after an upload as a QR code and a clipboard copy, reporting any problem as a
 * warning. It also backs the qr command, which writes the code to standard output instead.
 */
#include "sharing_aids/share_aids.h"

#include <unistd.h>

#include "cli/console.h"
#include "common/text.h"
#include "service/share_url.h"
#include "service/upload_head.h"
#include "sharing_aids/clipboard.h"
#include "sharing_aids/qr_code.h"

namespace kevra {
namespace {

// Only the first cause is shown, which keeps the warning to one line.
std::string warning_of(const Failure& failure) {
    return "warning: " + printable(failure.message) +
           (failure.causes.empty() ? "" : ": " + printable(failure.causes.front())) + "\n";
}

}  // namespace

void offer_share_aids(const std::string& url, bool qr, bool copy) {
    if (qr) {
        // Colors are used only when standard error is a terminal, so a redirected stream gets bare
        // characters.
        auto code = render_qr_code(url, ::isatty(STDERR_FILENO) == 1);
        write_stderr(code ? *code : warning_of(code.failure()));
    }
    if (copy) {
        auto copied = copy_to_clipboard(url);
        write_stderr(copied ? "copied the URL to the clipboard with " + *copied + "\n" : warning_of(copied.failure()));
    }
}

Status run_qr(const command::Qr& qr) {
    if (auto checked = check_share_target(qr.target); !checked) return checked;
    auto code = render_qr_code(normalize_target(qr.target), ::isatty(STDOUT_FILENO) == 1);
    if (!code) return std::move(code).failure();
    write_stdout(*code);
    return success();
}

}  // namespace kevra
