// Hands the tar reader the plain tar bytes of a gzip or zstd file. With more
// than one core the file is decoded on a thread of its own, so that decoding
// overlaps with reading entries and writing files on the calling thread, a
// few buffers ahead at most. On one core the reader's own thread decodes a
// cache-sized piece whenever it needs one: taking turns with another thread
// there only costs hand-offs, and bytes that went through memory on the way.
#pragma once

#include <archive.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive_support/pipelines/stream_compression.h"
#include "archive_support/pipelines/stream_decoder.h"
#include "common/failure.h"
#include "common/file_io.h"

namespace kevra {

class DecompressedInput {
public:
    DecompressedInput() = default;
    ~DecompressedInput();
    DecompressedInput(const DecompressedInput&) = delete;
    DecompressedInput& operator=(const DecompressedInput&) = delete;

    /// Opens `path` (gzip or zstd data) and makes it the input of `reader`,
    /// which must be freed before this object goes. Failure: the system or
    /// decoder error, for the caller's "open {}".
    Status open(archive* reader, const std::filesystem::path& path, StreamCompression compression);

private:
    static la_ssize_t read_callback(archive* reader, void* self, const void** buffer);
    la_ssize_t next_block(archive* reader, const void** buffer);
    la_ssize_t next_block_here(archive* reader, const void** buffer);

    // The decoding thread.
    void decode();
    std::string* free_buffer();  // nullptr once stopped
    void publish(std::string* buffer);
    void finish(std::optional<std::string> failure);

    UniqueFd fd_;
    std::optional<StreamDecoder> decoder_;
    bool on_this_thread_ = false;
    std::string here_;  // the one buffer when decoding on the reader's thread
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> buffers_;
    std::deque<std::string*> free_;
    std::deque<std::string*> filled_;
    std::string* in_use_ = nullptr;  // handed to the tar reader
    bool done_ = false;              // no more buffers will be filled
    bool stopping_ = false;          // the reader is gone
    std::optional<std::string> failure_;
};

}  // namespace kevra
