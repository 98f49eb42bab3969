/*
 * Builds error text from a libarchive handle and adds the system's reason for its errno when the
 * message lacks it.
 */
#include "archive_support/pipelines/libarchive_handles.h"

#include <cstring>

#include "common/failure.h"

namespace kevra {

std::string library_error_with_cause(archive* handle) {
    std::string text = library_error(handle);
    const int error = archive_errno(handle);
    if (error > 0 && text.find(std::strerror(error)) == std::string::npos) text += ": " + os_error_text(error);
    return text;
}

}  // namespace kevra
