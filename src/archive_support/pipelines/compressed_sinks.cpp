/*
 * Compresses archive bytes with gzip or zstd on their way to another sink. GzipSink writes the
 * gzip header itself and passes the body to a ParallelDeflateStream, which an OrderedPool
 * compresses on every core and delivers in order. It ends with the CRC-32 and size trailer taken
 * from the stream's totals. ZstdSink keeps one libzstd context, which start must create before any
 * write, and pumps each write through a fixed output buffer.
 */
#include "archive_support/pipelines/compressed_sinks.h"

#include "archive_support/pipelines/archive_bytes.h"
#include "common/cores.h"

namespace kevra {
namespace {

Failure zstd_failure(std::size_t code) { return Failure(ZSTD_getErrorName(code)); }

}  // namespace

std::string gzip_header(int level) {
    // XFL 2 marks the slowest, best compression and 4 the fastest, as gzip readers expect: level 9
    // gives 2, level 1 gives 4 and level 6 gives 0.
    const char extra_flags = level >= 9 ? 2 : (level <= 1 ? 4 : 0);
    return std::string{'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, extra_flags, '\xff'};
}

GzipSink::GzipSink(ByteSink& out, int level)
    : out_(out),
      level_(level),
      pool_(0, 4 * available_cores() + 4),
      stream_(pool_, level, [&out](std::string&& bytes) { return out.write(bytes); }) {}

Status GzipSink::write(std::string_view data) {
    if (!started_) {
        started_ = true;
        if (auto written = out_.write(gzip_header(level_)); !written) return written;
    }
    return stream_.write(data);
}

Status GzipSink::finish() {
    // An empty write still sends the header, so a stream with no input still becomes a valid gzip
    // file.
    if (auto header = write({}); !header) return header;
    if (auto finished = stream_.finish(); !finished) return finished;
    // Every block must be delivered before the totals cover the whole input.
    if (auto drained = pool_.finish(); !drained) return drained;
    const auto totals = stream_.totals();
    std::string trailer;
    put32(trailer, totals->crc32);
    put32(trailer, totals->input);  // the size modulo 2^32
    return out_.write(trailer);
}

ZstdSink::~ZstdSink() {
    if (context_) ZSTD_freeCCtx(context_);
}

Status ZstdSink::start(int level) {
    context_ = ZSTD_createCCtx();
    if (!context_) return Failure("out of memory");
    const std::pair<ZSTD_cParameter, int> parameters[] = {
        {ZSTD_c_compressionLevel, level},
        {ZSTD_c_checksumFlag, 0},
        {ZSTD_c_contentSizeFlag, 0},
        {ZSTD_c_nbWorkers, static_cast<int>(available_cores())},
    };
    for (const auto& [parameter, value] : parameters) {
        const std::size_t result = ZSTD_CCtx_setParameter(context_, parameter, value);
        // A library built without threads refuses workers; one thread still works.
        if (ZSTD_isError(result) && parameter != ZSTD_c_nbWorkers) return zstd_failure(result);
    }
    buffer_.resize(32 * 1024);
    return success();
}

Status ZstdSink::pump(ZSTD_inBuffer& input, ZSTD_EndDirective mode) {
    for (;;) {
        ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
        const std::size_t remaining = ZSTD_compressStream2(context_, &output, &input, mode);
        if (ZSTD_isError(remaining)) return zstd_failure(remaining);
        if (output.pos > 0) {
            if (auto written = out_.write(std::string_view(buffer_.data(), output.pos)); !written) return written;
        }
        // A plain write is done once the input is consumed. Ending is done only when the library
        // reports nothing left to flush, so an end larger than the 32 KiB buffer takes several
        // rounds.
        const bool done = mode == ZSTD_e_continue ? input.pos == input.size : remaining == 0;
        if (done) return success();
    }
}

Status ZstdSink::write(std::string_view data) {
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    return pump(input, ZSTD_e_continue);
}

Status ZstdSink::finish() {
    ZSTD_inBuffer input{nullptr, 0, 0};
    return pump(input, ZSTD_e_end);
}

}  // namespace kevra
