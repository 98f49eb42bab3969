/*
 * Writes a tar stream into a chain of sinks that ends in the ArchiveOutput file: straight into it,
 * through a GzipSink, or through a BackgroundSink feeding a ZstdSink. Inputs are appended in
 * order, and each one is announced on stderr. Finishing runs from the head of the chain down: the
 * tar writer, the background thread, the compressor, then the file. Only after that is the file's
 * BLAKE3 hash read.
 */
#include "archive_support/tar/tar_creation.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "archive_support/pipelines/archive_output.h"
#include "archive_support/pipelines/background_sink.h"
#include "archive_support/pipelines/compressed_sinks.h"
#include "archive_support/tar/tar_writer.h"
#include "cli/console.h"
#include "common/text.h"

namespace kevra {
namespace fs = std::filesystem;

Result<std::string> write_tar_archive(const std::vector<ArchiveInput>& inputs, const fs::path& destination,
                                      StreamCompression compression, int level) {
    ArchiveOutput out;
    if (auto created = out.create(destination); !created) return std::move(created).failure();
    std::unique_ptr<GzipSink> gzip;
    std::unique_ptr<ZstdSink> zstd;
    std::unique_ptr<BackgroundSink> background;
    // sink is the head of the chain. The unique_ptrs that own the stages are declared before tar,
    // so they are destroyed after it.
    ByteSink* sink = &out;
    if (compression == StreamCompression::Gzip) {
        gzip = std::make_unique<GzipSink>(out, level);
        sink = gzip.get();
    } else if (compression == StreamCompression::Zstd) {
        zstd = std::make_unique<ZstdSink>(out);
        // A failed start returns before any byte reaches the file.
        if (auto started = zstd->start(level); !started) {
            return std::move(started).failure().wrap("create zstd encoder for " + destination.string());
        }
        // The compressor is fed on a thread of its own: while it waits for
        // its workers, the folder walk goes on.
        background = std::make_unique<BackgroundSink>(*zstd);
        sink = background.get();
    }

    TarWriter tar(*sink, [](const std::string& skipped) {
        write_stderr("  skipping: " + printable(skipped) + " (a link that leads nowhere)\n");
    });
    for (const auto& [source, name, is_folder] : inputs) {
        if (is_folder) {
            write_stderr("  adding directory tree: " + printable(name) + "\n");
        } else {
            struct stat st {};
            // stat follows links, and it is used here only for the size shown.
            if (::stat(source.c_str(), &st) != 0) return Failure::system("stat " + source.string(), errno);
            write_stderr("  adding: " + printable(name) + " (" + std::to_string(st.st_size) + " bytes)\n");
        }
        if (auto appended = tar.append(source, name); !appended) {
            return std::move(appended).failure().wrap("append " + source.string());
        }
    }

    if (compression == StreamCompression::None) {
        auto finished = tar.finish();
        if (finished) finished = out.close();
        if (!finished) return std::move(finished).failure().wrap("finish tar archive");
        return out.blake3();
    }
    auto built = tar.finish();
    // The background thread is drained before the compressor finishes, so every queued byte is
    // compressed ahead of the stream's end.
    if (built && background) built = background->finish();
    if (!built) return std::move(built).failure().wrap("finish tar builder");
    // Here one of gzip and zstd is set, matching compression.
    auto finished = gzip ? gzip->finish() : zstd->finish();
    if (finished) finished = out.close();
    if (!finished) return std::move(finished).failure().wrap(gzip ? "finish gzip stream" : "finish zstd stream");
    return out.blake3();
}

}  // namespace kevra
