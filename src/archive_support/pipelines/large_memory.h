// Memory for tens of MiB at a time: LZMA dictionaries, read at random
// offsets, and whole decoded parts. On ordinary 4 KiB pages such blocks cost
// a page fault every 4 KiB and many TLB misses, so they get mappings of their
// own, advised onto transparent huge pages where the system offers them.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <string_view>

namespace kevra {

/// A growable byte buffer in its own mapping. New bytes are zero.
/// Throws std::bad_alloc when the system has no memory for it.
class LargeBuffer {
public:
    LargeBuffer() = default;
    explicit LargeBuffer(std::size_t size) { resize(size); }
    ~LargeBuffer();
    LargeBuffer(LargeBuffer&& other) noexcept;
    LargeBuffer& operator=(LargeBuffer&& other) noexcept;
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }

    void resize(std::size_t size);
    void append(std::string_view bytes);

private:
    void reserve(std::size_t capacity);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;  // past this the mapping was never written
};

/// An allocator for liblzma that puts large blocks (its dictionaries) on
/// such mappings.
const lzma_allocator* lzma_large_page_allocator();

}  // namespace kevra
