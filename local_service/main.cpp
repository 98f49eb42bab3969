// kevra-local-service: the sharing service stand-in, for the demo and benchmarks.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sharing_service.h"

namespace {
// This is set only while main's service object exists. Before that, the signal handler does
// nothing, so a signal arriving during startup is ignored rather than reaching an absent service.
kevra::local::SharingService* g_service = nullptr;
extern "C" void stop_service(int) {
    if (g_service) g_service->stop();
}
}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string data_dir;
    std::string manifest;
    bool offer_existing = true;
    // Flags that take a value need one after them. An unknown flag, or a value missing at the end,
    // prints the usage text and exits 2. --data is the only required flag.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            // atoi leaves 0 for a missing or non-numeric port, and 0 makes the service bind to any
            // free port.
            port = std::atoi(argv[++i]);
        } else if (arg == "--data" && i + 1 < argc) {
            data_dir = argv[++i];
        } else if (arg == "--no-dedupe") {
            offer_existing = false;
        } else if (arg == "--manifest" && i + 1 < argc) {
            manifest = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: kevra-local-service --data DIR [--port PORT] [--manifest JSON] [--no-dedupe]\n");
            return 2;
        }
    }
    if (data_dir.empty()) {
        std::fprintf(stderr, "usage: kevra-local-service --data DIR [--port PORT] [--manifest JSON] [--no-dedupe]\n");
        return 2;
    }
    try {
        kevra::local::SharingService service(data_dir, port);
        if (!manifest.empty()) service.set_manifest(manifest);
        if (!offer_existing) {
            kevra::local::ServiceFaults faults;
            faults.never_offer_existing = true;
            service.set_faults(faults);
        }
        // The pointer is stored before the handlers are installed, so a signal that arrives right
        // after installation already finds the service.
        g_service = &service;
        std::signal(SIGINT, stop_service);
        std::signal(SIGTERM, stop_service);
        // The URL, which carries the chosen port, is printed and flushed before run blocks. A
        // script reading this pipe can therefore learn the address while the service serves.
        std::printf("%s\n", service.base_url().c_str());
        std::fflush(stdout);
        service.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kevra-local-service: %s\n", error.what());
        return 1;
    }
    return 0;
}
