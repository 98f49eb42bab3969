/*
 * Serialises --json outcomes: each call writes one indented document to standard output and
 * flushes it; failures become error and causes objects.
 */
#include "json_output/json_document.h"

#include <cstdio>

namespace kevra {

void write_json_document(const nlohmann::json& document) {
    const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

nlohmann::json failure_document(const Failure& failure) {
    return {{"error", failure.message}, {"causes", failure.causes}};
}

}  // namespace kevra
