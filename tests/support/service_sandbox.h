// A sandbox whose PUBLIC_BASE_URL points at a local sharing service running
// inside the test process, so tests can both drive the real curl and wget
// and look at what the service received.
#pragma once

#include <string>
#include <vector>

#include "sharing_service.h"
#include "support/sandbox.h"

namespace kevra::testing {

/// The slug at the end of the first line of a put's output (its URL).
inline std::string slug_of(const std::string& url_line) {
    const std::string url = url_line.substr(0, url_line.find('\n'));
    return url.substr(url.rfind('/') + 1);
}

class ServiceSandbox : public Sandbox {
public:
    ServiceSandbox() : service_(root() / "service-data") {
        service_.start();
        set_env("PUBLIC_BASE_URL", service_.base_url());
    }
    local::SharingService& service() { return service_; }
    std::string url_of(const std::string& slug) const { return service_.base_url() + "/" + slug; }

    /// Puts a wrapper named `tool` first on PATH that appends its arguments,
    /// one per line and followed by "--", to $HOME/{tool}.args, then runs
    /// the real program with the same input.
    void record_arguments_of(const std::string& tool) const {
        add_tool(tool, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$HOME/" + tool +
                           ".args\"\necho -- >> \"$HOME/" + tool + ".args\"\nexec /usr/bin/" + tool + " \"$@\"\n");
    }
    std::string recorded_arguments(const std::string& tool) const { return read(home() / (tool + ".args")); }

private:
    local::SharingService service_;
};

}  // namespace kevra::testing
