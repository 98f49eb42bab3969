// BCJ2, the branch converter 7-Zip applies to x86 programs at its highest
// levels: call and jump targets travel in streams of their own, and a
// range-coded stream says which branches were converted.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "archive_support/7z/folder_sources.h"

namespace kevra::sevenzip {

class Bcj2Source : public Source {
public:
    /// The four inputs in the coder's order: main, call, jump, range coder.
    Bcj2Source(std::unique_ptr<Source> main, std::unique_ptr<Source> call, std::unique_ptr<Source> jump,
               std::unique_ptr<Source> range_coder, std::uint64_t size);
    std::size_t read(char* to, std::size_t max) override;

private:
    // One input read a byte at a time from a buffer.
    class Bytes {
    public:
        explicit Bytes(std::unique_ptr<Source> source) : source_(std::move(source)) {}
        bool next(unsigned char& byte);

    private:
        std::unique_ptr<Source> source_;
        std::string buffer_;
        std::size_t position_ = 0;
    };
    unsigned char must_read(Bytes& input);
    bool decode_bit(std::uint16_t& probability);

    Bytes main_, call_, jump_, range_coder_;
    std::uint64_t left_;
    std::uint32_t position_ = 0;  // output position, as the 32-bit addresses count it
    unsigned char previous_ = 0;
    std::array<std::uint16_t, 258> probabilities_;
    std::uint32_t range_ = 0xFFFFFFFF, code_ = 0;
    bool started_ = false;
    std::array<unsigned char, 4> pending_{};  // a converted address still to hand out
    std::size_t pending_size_ = 0, pending_at_ = 0;
};

}  // namespace kevra::sevenzip
