// The readers of text that comes from outside: the service's header dumps
// and reservation answers, JSON, the state and settings files, the update
// manifest. Each is built as a target of its own (KEVRA_FUZZ_READER names
// it); any input must give a value or a failure, never a crash.
#include <cstdint>
#include <string_view>

#include "common/strict_json.h"
#include "service/upload_head.h"
#include "settings/cli_config.h"
#include "update/update_manifest.h"
#include "upload/reservation.h"
#include "upload/upload_state.h"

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
    if (auto state = parse_upload_state(text)) (void)format_upload_state(*state);
#elif KEVRA_FUZZ_READER == 5
    (void)format_cli_config(parse_cli_config(text));
#elif KEVRA_FUZZ_READER == 6
    (void)parse_update_manifest(text);
#endif
    return 0;
}
