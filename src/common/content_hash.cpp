#include "common/content_hash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <blake3.h>
extern "C" {
#include <blake3_impl.h>
}

#include "common/cores.h"

namespace kevra {
namespace {

using Cv = std::array<std::uint8_t, 32>;

constexpr std::size_t kChunk = BLAKE3_CHUNK_LEN;  // 1 KiB
// A leaf: an aligned subtree of this many chunks (1 MiB), hashed by one core
// in one go and small enough to stay in its cache.
constexpr std::size_t kLeafChunks = 1024;
constexpr std::size_t kLeaf = kLeafChunks * kChunk;
// Chunks handed to the SIMD kernel at a time when hashing a stream.
constexpr std::size_t kBatchChunks = 64;

Cv to_bytes(const std::uint32_t words[8]) {
    Cv out{};
    for (int i = 0; i < 8; ++i) {
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
    return out;
}

std::string hex_of(const Cv& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (const std::uint8_t byte : digest) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 15]);
    }
    return hex;
}

// A parent node of two subtrees: its chaining value, or with `root` the hash.
Cv parent(const Cv& left, const Cv& right, bool root) {
    std::uint8_t block[BLAKE3_BLOCK_LEN];
    std::memcpy(block, left.data(), 32);
    std::memcpy(block + 32, right.data(), 32);
    std::uint32_t cv[8];
    std::memcpy(cv, IV, sizeof cv);
    blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0, static_cast<std::uint8_t>(PARENT | (root ? ROOT : 0)));
    return to_bytes(cv);
}

// The chaining value of one chunk of 1 to 1024 bytes (never the root).
Cv chunk_cv(const std::uint8_t* data, std::size_t length, std::uint64_t counter) {
    std::uint32_t cv[8];
    std::memcpy(cv, IV, sizeof cv);
    const std::size_t blocks = std::max<std::size_t>(1, (length + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN);
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint8_t block[BLAKE3_BLOCK_LEN] = {};
        const std::size_t taken = std::min<std::size_t>(BLAKE3_BLOCK_LEN, length - i * BLAKE3_BLOCK_LEN);
        std::memcpy(block, data + i * BLAKE3_BLOCK_LEN, taken);
        const auto flags =
            static_cast<std::uint8_t>((i == 0 ? CHUNK_START : 0) | (i + 1 == blocks ? CHUNK_END : 0));
        blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(taken), counter, flags);
    }
    return to_bytes(cv);
}

// The chaining values of `count` whole chunks, many at a time.
void whole_chunk_cvs(const std::uint8_t* data, std::size_t count, std::uint64_t counter, std::uint8_t* out) {
    std::array<const std::uint8_t*, kBatchChunks> inputs;
    for (std::size_t done = 0; done < count;) {
        const std::size_t batch = std::min(kBatchChunks, count - done);
        for (std::size_t i = 0; i < batch; ++i) inputs[i] = data + (done + i) * kChunk;
        blake3_hash_many(inputs.data(), batch, kChunk / BLAKE3_BLOCK_LEN, IV, counter + done, true, 0, CHUNK_START,
                         CHUNK_END, out + 32 * done);
        done += batch;
    }
}

// The chaining value of an aligned subtree of 2^k whole chunks.
Cv complete_subtree_cv(const std::uint8_t* data, std::size_t chunks, std::uint64_t counter) {
    if (chunks == 1) return chunk_cv(data, kChunk, counter);
    std::unique_ptr<std::uint8_t[]> cvs(new std::uint8_t[32 * chunks]);
    whole_chunk_cvs(data, chunks, counter, cvs.get());
    // Each level joins pairs of the level below, many at a time.
    std::array<const std::uint8_t*, kBatchChunks> inputs;
    for (std::size_t count = chunks; count > 1; count /= 2) {
        for (std::size_t done = 0; done < count / 2;) {
            const std::size_t batch = std::min(kBatchChunks, count / 2 - done);
            for (std::size_t i = 0; i < batch; ++i) inputs[i] = cvs.get() + 64 * (done + i);
            blake3_hash_many(inputs.data(), batch, 1, IV, 0, false, PARENT, 0, 0, cvs.get() + 32 * done);
            done += batch;
        }
    }
    Cv out;
    std::memcpy(out.data(), cvs.get(), 32);
    return out;
}

// BLAKE3's tree: of n > 1 chunks, the left subtree takes the largest power
// of two below n.
std::uint64_t left_part(std::uint64_t n) { return std::bit_floor(n - 1); }

// The chaining value of the subtree of `length` > 0 bytes starting at chunk
// `counter` (never the root).
Cv subtree_cv(const std::uint8_t* data, std::uint64_t length, std::uint64_t counter) {
    const std::uint64_t chunks = (length + kChunk - 1) / kChunk;
    if (chunks == 1) return chunk_cv(data, static_cast<std::size_t>(length), counter);
    if (length == chunks * kChunk && std::has_single_bit(chunks)) {
        return complete_subtree_cv(data, static_cast<std::size_t>(chunks), counter);
    }
    const std::uint64_t left = left_part(chunks);
    return parent(subtree_cv(data, left * kChunk, counter),
                  subtree_cv(data + left * kChunk, length - left * kChunk, counter + left), false);
}

// The tree over subtrees of equal size (the last may be smaller), as BLAKE3
// builds it over chunks: `root` for the whole.
Cv join(const Cv* cvs, std::size_t count, bool root) {
    if (count == 1) return cvs[0];
    const std::size_t left = static_cast<std::size_t>(left_part(count));
    return parent(join(cvs, left, false), join(cvs + left, count - left, false), root);
}

std::string hash_small(const void* data, std::size_t size) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data, size);
    Cv digest;
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return hex_of(digest);
}

// Reads `length` bytes at `offset`; false when the file ends first.
bool read_at(int fd, std::uint8_t* into, std::size_t length, std::uint64_t offset, int& error) {
    for (std::size_t done = 0; done < length;) {
        const ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string blake3_hex(std::string_view bytes) { return hash_small(bytes.data(), bytes.size()); }

Result<std::string> blake3_file_hex(int fd, const std::filesystem::path& shown,
                                    const std::function<void(std::uint64_t)>& progress) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Failure::system("read " + shown.string(), errno);
    if (!S_ISREG(st.st_mode)) {
        // Read to the end, as it comes.
        Blake3Stream stream;
        std::unique_ptr<char[]> piece(new char[kLeaf]);
        for (;;) {
            const ssize_t n = ::read(fd, piece.get(), kLeaf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Failure::system("read " + shown.string(), errno);
            if (n == 0) break;
            stream.update(std::string_view(piece.get(), static_cast<std::size_t>(n)));
            if (progress) progress(stream.size());
        }
        return stream.finish_hex();
    }

    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto shrank = [&](int error) {
        if (error != 0) return Failure::system("read " + shown.string(), error);
        return Failure("read " + shown.string(), "the file shrank while it was read");
    };
    if (size <= kLeaf) {
        std::unique_ptr<std::uint8_t[]> all(new std::uint8_t[std::max<std::uint64_t>(size, 1)]);
        int error = 0;
        if (!read_at(fd, all.get(), static_cast<std::size_t>(size), 0, error)) return shrank(error);
        if (progress) progress(size);
        return hash_small(all.get(), static_cast<std::size_t>(size));
    }

    // Whole leaves on every core, each read into a buffer of its core's own
    // (here, copies cost less than the page faults of a mapping), the rest
    // of the file as one subtree, then BLAKE3's tree over them all.
    const std::uint64_t leaves = size / kLeaf;
    const std::uint64_t tail = size % kLeaf;
    std::vector<Cv> cvs(static_cast<std::size_t>(leaves + (tail > 0 ? 1 : 0)));
    std::atomic<std::uint64_t> next{0}, hashed{0};
    std::atomic<int> failed{-1};  // the errno of the first failed read; 0: the file ended early
    const auto work = [&](bool reports) {
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kLeaf]);
        for (std::uint64_t leaf; (leaf = next.fetch_add(1)) < cvs.size() && failed.load() < 0;) {
            const std::uint64_t offset = leaf * kLeaf;
            const std::uint64_t length = std::min<std::uint64_t>(kLeaf, size - offset);
            int error = 0;
            if (!read_at(fd, buffer.get(), static_cast<std::size_t>(length), offset, error)) {
                int expected = -1;
                failed.compare_exchange_strong(expected, error);
                return;
            }
            cvs[static_cast<std::size_t>(leaf)] =
                length == kLeaf ? complete_subtree_cv(buffer.get(), kLeafChunks, leaf * kLeafChunks)
                                : subtree_cv(buffer.get(), length, leaf * kLeafChunks);
            const std::uint64_t done = hashed.fetch_add(length) + length;
            if (reports && progress) progress(done);
        }
    };
    const unsigned helpers = static_cast<unsigned>(std::min<std::uint64_t>(available_cores(), cvs.size())) - 1;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < helpers; ++i) threads.emplace_back(work, false);
    work(true);
    for (auto& thread : threads) thread.join();
    if (failed.load() >= 0) return shrank(failed.load());
    if (progress) progress(size);
    return hex_of(join(cvs.data(), cvs.size(), true));
}

Blake3Stream::Blake3Stream(bool withhold_first_chunk) : withhold_(withhold_first_chunk) {}

void Blake3Stream::push_cv(const std::uint8_t cv[32]) {
    // Before chunk i joins, the subtrees left of it are merged down to one
    // per bit of i. While the first chunk is withheld, the leftmost subtree
    // cannot be computed: what it is to be joined with waits.
    const auto merged = static_cast<std::size_t>(std::popcount(chunks_done_));
    while (stack_.size() > merged) {
        const Cv right = stack_.back();
        stack_.pop_back();
        if (stack_.size() == 1 && withhold_) {
            left_waits_for_.push_back(right);
        } else {
            stack_.back() = parent(stack_.back(), right, false);
        }
    }
    Cv copy;
    std::memcpy(copy.data(), cv, 32);
    stack_.push_back(copy);
    ++chunks_done_;
}

void Blake3Stream::add_chunk_cvs(const std::uint8_t* chunks, std::size_t count) {
    std::uint8_t cvs[32 * kBatchChunks];
    for (std::size_t done = 0; done < count;) {
        const std::size_t batch = std::min(kBatchChunks, count - done);
        whole_chunk_cvs(chunks + done * kChunk, batch, chunks_done_, cvs);
        for (std::size_t i = 0; i < batch; ++i) push_cv(cvs + 32 * i);
        done += batch;
    }
}

void Blake3Stream::update(std::string_view bytes) {
    if (bytes.empty()) return;
    size_ += bytes.size();
    if (withhold_ && chunks_done_ == 0 && pending_.empty()) {
        const std::size_t take = std::min(bytes.size(), kChunk - first_.size());
        first_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (bytes.empty()) return;
        // More than the first chunk: it is a chunk of its own, its place kept.
        const std::uint8_t unknown[32] = {};
        push_cv(unknown);
    }
    // The last chunk stays unhashed until more comes: it may be the root.
    if (!pending_.empty()) {
        const std::size_t take = std::min(bytes.size(), kChunk - pending_.size());
        pending_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (bytes.empty()) return;
        add_chunk_cvs(reinterpret_cast<const std::uint8_t*>(pending_.data()), 1);
        pending_.clear();
    }
    const std::size_t whole = (bytes.size() - 1) / kChunk;
    add_chunk_cvs(reinterpret_cast<const std::uint8_t*>(bytes.data()), whole);
    pending_.assign(bytes.substr(whole * kChunk));
}

bool Blake3Stream::patch_first_chunk(std::uint64_t offset, std::string_view bytes) {
    if (!withhold_ || offset > first_.size() || bytes.size() > first_.size() - offset) return false;
    first_.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
    return true;
}

std::string Blake3Stream::finish_hex() {
    if (withhold_ && chunks_done_ == 0) return hash_small(first_.data(), first_.size());
    if (chunks_done_ == 0) return hash_small(pending_.data(), pending_.size());
    if (withhold_) {
        // The first chunk is known now: the leftmost subtree can be computed.
        Cv left = chunk_cv(reinterpret_cast<const std::uint8_t*>(first_.data()), kChunk, 0);
        for (const Cv& right : left_waits_for_) left = parent(left, right, false);
        stack_.front() = left;
        withhold_ = false;
    }
    while (stack_.size() > static_cast<std::size_t>(std::popcount(chunks_done_))) {
        const Cv right = stack_.back();
        stack_.pop_back();
        stack_.back() = parent(stack_.back(), right, false);
    }
    // The last chunk, then every subtree from the right, the last join the root.
    Cv node = chunk_cv(reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size(), chunks_done_);
    for (std::size_t i = stack_.size(); i-- > 0;) node = parent(stack_[i], node, i == 0);
    return hex_of(node);
}

}  // namespace kevra
