// Decompresses a gzip or zstd file on a thread of its own and hands
// the tar reader plain tar bytes, so that decoding overlaps with reading
// entries and writing files on the calling thread. Memory stays bounded: a
// few buffers of decoded bytes are in flight at a time.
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
#include "common/failure.h"
#include "common/file_io.h"

namespace kevra {

class BackgroundDecompression {
public:
    BackgroundDecompression() = default;
    ~BackgroundDecompression();
    BackgroundDecompression(const BackgroundDecompression&) = delete;
    BackgroundDecompression& operator=(const BackgroundDecompression&) = delete;

    /// Opens `path` (gzip or zstd data) and makes it the input of `reader`,
    /// which must be freed before this object goes. Failure: the system or
    /// decoder error, for the caller's "open {}".
    Status open(archive* reader, const std::filesystem::path& path, StreamCompression compression);

private:
    static la_ssize_t read_callback(archive* reader, void* self, const void** buffer);
    la_ssize_t next_block(archive* reader, const void** buffer);

    // The decoding thread.
    void decode_gzip();
    void decode_zstd();
    std::string* free_buffer();  // nullptr once stopped
    void publish(std::string* buffer);
    void finish(std::optional<std::string> failure);
    enum class Input { Read, Ended, Failed };  // Failed: already reported through finish()
    Input read_input(std::string& into, std::size_t size);
    void publish_rest(std::string* buffer, std::size_t used);

    UniqueFd fd_;
    std::uint64_t archive_size_ = 0;  // what the zstd window may take follows from it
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
