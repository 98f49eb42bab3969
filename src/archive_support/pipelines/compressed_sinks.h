// Compressors in front of an archive file: gzip (one member, deflated on
// every core) and zstd (one frame, the library's workers on every core).
#pragma once

#include <zstd.h>

#include <memory>

#include "archive_support/pipelines/byte_sink.h"
#include "archive_support/pipelines/ordered_pool.h"
#include "archive_support/pipelines/parallel_deflate.h"

namespace kevra {

/// The ten gzip header bytes: no name, mtime 0, XFL by level, OS 255.
std::string gzip_header(int level);

class GzipSink : public ByteSink {
public:
    GzipSink(ByteSink& out, int level);
    Status write(std::string_view data) override;
    /// Ends the deflate stream and writes the CRC-32 and size trailer.
    Status finish();

private:
    ByteSink& out_;
    int level_;
    bool started_ = false;
    OrderedPool pool_;
    ParallelDeflateStream stream_;
};

class ZstdSink : public ByteSink {
public:
    explicit ZstdSink(ByteSink& out) : out_(out) {}
    ~ZstdSink() override;
    /// Sets up the compressor: no checksum, no content size, worker threads
    /// on every online processor (still one frame).
    Status start(int level);
    Status write(std::string_view data) override;
    Status finish();

private:
    Status pump(ZSTD_inBuffer& input, ZSTD_EndDirective mode);

    ByteSink& out_;
    ZSTD_CCtx* context_ = nullptr;
    std::string buffer_;
};

}  // namespace kevra
