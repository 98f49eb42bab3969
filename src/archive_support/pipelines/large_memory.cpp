/*
 * Backs large allocations with anonymous private mappings advised onto huge pages. LargeBuffer
 * keeps one mapping and grows it with mremap, to 2 MiB multiples and at least doubling. It tracks
 * used_ so that resize clears only bytes that were written before. The liblzma allocator sends
 * blocks of 2 MiB or more to their own mapping and smaller ones to malloc, and records each
 * block's total in front of it.
 */
#include "archive_support/pipelines/large_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kevra {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t size) {
    // Near SIZE_MAX it saturates instead of wrapping; 3 MiB rounds to 4 MiB, and 4 MiB stays 4
    // MiB.
    return size > SIZE_MAX - kHugePage ? SIZE_MAX : (size + kHugePage - 1) / kHugePage * kHugePage;
}

void* map_large(std::size_t size) {
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    ::madvise(base, size, MADV_HUGEPAGE);  // advice only: ordinary pages where refused
    return base;
}

// Each block liblzma gets starts after its total size, so release knows how
// it was made; 16 bytes keep liblzma's alignment.
constexpr std::size_t kHeader = 16;

void* lzma_allocate(void*, std::size_t count, std::size_t size) {
    // Returns null when count times size plus the header would overflow.
    if (size != 0 && count > (SIZE_MAX - kHeader) / size) return nullptr;
    const std::size_t total = count * size + kHeader;
    // A 64 MiB dictionary, with a total of 64 MiB plus 16 bytes, gets a mapping; a 1 KiB block
    // goes to malloc.
    void* base = total >= kHugePage ? map_large(total) : std::malloc(total);
    if (base == nullptr) return nullptr;
    *static_cast<std::size_t*>(base) = total;
    return static_cast<char*>(base) + kHeader;
}

void lzma_release(void*, void* pointer) {
    if (pointer == nullptr) return;
    void* base = static_cast<char*>(pointer) - kHeader;
    const std::size_t total = *static_cast<std::size_t*>(base);
    // The same threshold as in lzma_allocate chooses between munmap and free.
    if (total >= kHugePage) {
        ::munmap(base, total);
    } else {
        std::free(base);
    }
}

const lzma_allocator kLzmaAllocator{lzma_allocate, lzma_release, nullptr};

}  // namespace

const lzma_allocator* lzma_large_page_allocator() { return &kLzmaAllocator; }

LargeBuffer::~LargeBuffer() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
    if (this != &other) {
        // The old mapping is released before this takes over the other's, which is left empty.
        if (data_ != nullptr) ::munmap(data_, capacity_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        used_ = std::exchange(other.used_, 0);
    }
    return *this;
}

void LargeBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    // From empty, 5 MiB asks for 6 MiB; from 6 MiB, 7 MiB asks for max(7, 12) = 12 MiB, so
    // repeated appends remap only a logarithmic number of times.
    const std::size_t wanted = round_up(std::max(capacity, capacity_ * 2));
    // Growing moves page tables, not bytes.
    void* grown = data_ == nullptr ? map_large(wanted) : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    if (grown == nullptr || grown == MAP_FAILED) throw std::bad_alloc();
    // A remapped range gets the advice again, while a fresh map_large already has it.
    if (data_ != nullptr) ::madvise(grown, wanted, MADV_HUGEPAGE);
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
}

void LargeBuffer::resize(std::size_t size) {
    reserve(size);
    // A fresh mapping is zero already; only bytes once in use need clearing.
    if (size > size_ && used_ > size_) std::memset(data_ + size_, 0, std::min(size, used_) - size_);
    size_ = size;
    used_ = std::max(used_, size_);
}

void LargeBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > SIZE_MAX - size_) throw std::bad_alloc();
    reserve(size_ + bytes.size());
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    used_ = std::max(used_, size_);
}

}  // namespace kevra
