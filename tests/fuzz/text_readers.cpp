// The readers of text that comes from outside: the service's header dumps
// and reservation answers, JSON, the state and settings files, the update
// manifest and check record, the record of known hashes; and what turns outside text into what kevra
// shows or names: the status report and refusals, the escaping of printed
// text, the name a download is saved under. Each is built as a target of
// its own (KEVRA_FUZZ_READER names it).
//
// Beyond crashes, a finding is: a reader that does not read back what its
// writer wrote, and shown text or a saved name that breaks its promise.
#include <limits.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/strict_json.h"
#include "common/text.h"
#include "retrieval/saved_name.h"
#include "service/share_answer.h"
#include "retrieval/status_report.h"
#include "service/upload_head.h"
#include "settings/cli_config.h"
#include "update/update_check_record.h"
#include "update/update_manifest.h"
#include "history/history_command.h"
#include "history/share_history.h"
#include "upload/known_hashes.h"
#include "upload/reservation.h"
#include "upload/upload_state.h"

namespace {

[[noreturn]] [[maybe_unused]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

// Nothing a terminal would obey: no control character but the line ends
// the caller allows, no bidirectional control, and valid UTF-8.
[[maybe_unused]] void expect_shown_safely(std::string_view text, bool lines_allowed) {
    if (!kevra::is_valid_utf8(text)) finding("shown text is not UTF-8");
    for (const char32_t cp : kevra::utf8_code_points(text)) {
        if (cp == '\n' && lines_allowed) continue;
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || (cp >= 0x202A && cp <= 0x202E) ||
            (cp >= 0x2066 && cp <= 0x2069)) {
            finding("shown text holds a character a terminal would obey");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kevra;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
#if KEVRA_FUZZ_READER == 1
    const UploadHead head = parse_header_dump(text);
    (void)upload_status_value(head);
    (void)checksum_from_head(head);
    (void)upload_is_complete(head);
#elif KEVRA_FUZZ_READER == 2
    (void)parse_reserve_response(text);
#elif KEVRA_FUZZ_READER == 3
    (void)parse_json_strict(text);
#elif KEVRA_FUZZ_READER == 4
    if (auto state = parse_upload_state(text)) {
        const std::string written = format_upload_state(*state);
        auto again = parse_upload_state(written);
        if (!again || format_upload_state(*again) != written) finding("the state file does not read back");
    }
#elif KEVRA_FUZZ_READER == 5
    const std::string written = format_cli_config(parse_cli_config(text));
    if (format_cli_config(parse_cli_config(written)) != written) finding("the settings file does not read back");
#elif KEVRA_FUZZ_READER == 6
    (void)parse_update_manifest(text);
#elif KEVRA_FUZZ_READER == 7
    // The status report and the refusals, from any header dump.
    const std::string url = "http://127.0.0.1:9/brave-red-fox";
    const UploadHead head = parse_header_dump(text);
    expect_shown_safely(render_status_report(url, head), true);
    for (const bool with_password : {false, true}) {
        if (auto refused = refusal_in(url, head, with_password)) expect_shown_safely(refused->message, false);
    }
#elif KEVRA_FUZZ_READER == 8
    const std::string shown = printable(text);
    expect_shown_safely(shown, false);
    if (printable(shown) != shown) finding("escaping shown text changes it again");
#elif KEVRA_FUZZ_READER == 9
    const std::string name = saved_name_for(text, text);
    if (name.empty() || name.size() > NAME_MAX || name.front() == '.' || name == "-" ||
        name.find('/') != std::string::npos) {
        finding("a saved name that is empty, hidden, too long or a path");
    }
    expect_shown_safely(name, false);
#elif KEVRA_FUZZ_READER == 11
    const auto entries = parse_known_hashes(text);
    if (parse_known_hashes(format_known_hashes(entries)) != entries) finding("the hash record does not read back");
#elif KEVRA_FUZZ_READER == 12
    for (std::string_view rest = text; !rest.empty();) {
        const std::string_view line = take_line(rest);
        const auto record = parse_share_record(line);
        if (!record) continue;
        if (parse_share_record(format_share_record(*record)) != record) finding("a share record does not read back");
        expect_shown_safely(history_line(*record, 1765900000), false);
    }
#elif KEVRA_FUZZ_READER == 10
    if (auto record = parse_update_check_record(text)) {
        if (parse_update_check_record(format_update_check_record(*record)) != record) {
            finding("the update check record does not read back");
        }
    }
    const UpdateCheckRecord published{1765900000, std::string(text)};
    if (parse_update_check_record(format_update_check_record(published)) != published) {
        finding("a published version is not remembered exactly");
    }
#endif
    return 0;
}
