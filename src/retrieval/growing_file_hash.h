// The BLAKE3 hash of a download worked out while the tool writes it: a
// thread of its own reads behind the writer, so that when the tool ends
// only the last bytes are left to hash, and verifying costs next to
// nothing beyond the transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "common/content_hash.h"
#include "common/failure.h"

namespace kevra {

class GrowingFileHash {
public:
    /// Starts hashing the file open at `fd` from its first byte (a resumed
    /// download's existing part first); another process appends to it.
    explicit GrowingFileHash(int fd);
    /// Stops reading, whatever is left.
    ~GrowingFileHash();
    GrowingFileHash(const GrowingFileHash&) = delete;
    GrowingFileHash& operator=(const GrowingFileHash&) = delete;

    /// The writer has ended: reads what is left and gives the hash of the
    /// whole file. Fails with "read {shown}".
    Result<std::string> finish(const std::filesystem::path& shown);

private:
    void follow();

    int fd_;
    Blake3Stream stream_;
    std::atomic<bool> writer_done_{false};
    std::atomic<bool> stopping_{false};
    int error_ = 0;  // the errno of a failed read, once the thread has ended
    std::thread thread_;
};

}  // namespace kevra
