/*
 * Undoes the BCJ2 branch conversion by copying the main stream to the output a byte at a time.
 * After each branch opcode, a range-coded bit decides whether four target bytes follow. That bit's
 * probability is chosen by the opcode and, for calls, by the byte before it. A converted target is
 * read big-endian from the call or jump stream and turned from absolute back to relative against
 * the output position. It is then handed out through the four-byte pending buffer. The range
 * coder, the probabilities, previous_ and the pending bytes all persist across read calls, so the
 * output can be pulled in pieces of any size.
 */
#include "archive_support/7z/bcj2.h"

namespace kevra::sevenzip {
namespace {

// Once the range falls below 2^24 its top byte has been used up, so decode_bit shifts in one more
// byte of the range-coder stream.
constexpr std::uint32_t kTop = 1u << 24;
constexpr unsigned kModelBits = 11;
constexpr unsigned kMoveBits = 5;

// An opcode byte after which a 32-bit branch target follows: call (E8),
// jump (E9), or a conditional jump (0F 8x).
bool is_branch(unsigned char previous, unsigned char byte) {
    return (byte & 0xFE) == 0xE8 || (previous == 0x0F && (byte & 0xF0) == 0x80);
}

}  // namespace

Bcj2Source::Bcj2Source(std::unique_ptr<Source> main, std::unique_ptr<Source> call, std::unique_ptr<Source> jump,
                       std::unique_ptr<Source> range_coder, std::uint64_t size)
    : main_(std::move(main)), call_(std::move(call)), jump_(std::move(jump)), range_coder_(std::move(range_coder)),
      left_(size) {
    // Each probability starts at half of 2^11, i.e. 1024, an even chance that a branch was
    // converted.
    probabilities_.fill(1 << (kModelBits - 1));
}

bool Bcj2Source::Bytes::next(unsigned char& byte) {
    if (position_ == buffer_.size()) {
        buffer_.resize(64 * 1024);
        buffer_.resize(source_->read(buffer_.data(), buffer_.size()));
        position_ = 0;
        if (buffer_.empty()) return false;
    }
    byte = static_cast<unsigned char>(buffer_[position_++]);
    return true;
}

unsigned char Bcj2Source::must_read(Bytes& input) {
    unsigned char byte = 0;
    if (!input.next(byte)) throw Damaged("BCJ2 data ends early");
    return byte;
}

bool Bcj2Source::decode_bit(std::uint16_t& probability) {
    if (!started_) {
        // The code is primed from the first five bytes only on the first decoded bit, so a stream
        // without branch opcodes never reads the range coder at all.
        for (int i = 0; i < 5; ++i) code_ = code_ << 8 | must_read(range_coder_);
        started_ = true;
    }
    if (range_ < kTop) {
        range_ <<= 8;
        code_ = code_ << 8 | must_read(range_coder_);
    }
    const std::uint32_t bound = (range_ >> kModelBits) * probability;
    if (code_ < bound) {
        range_ = bound;
        // A 0 bit moves the probability 1/32 of the way toward 2048 and a 1 bit moves it 1/32
        // toward 0, e.g. 1024 becomes 1056 or 992.
        probability = static_cast<std::uint16_t>(probability + (((1u << kModelBits) - probability) >> kMoveBits));
        return false;
    }
    range_ -= bound;
    code_ -= bound;
    probability = static_cast<std::uint16_t>(probability - (probability >> kMoveBits));
    return true;
}

std::size_t Bcj2Source::read(char* to, std::size_t max) {
    std::size_t produced = 0;
    while (produced < max && left_ > 0) {
        if (pending_at_ < pending_size_) {
            to[produced++] = static_cast<char>(pending_[pending_at_++]);
            --left_;
            ++position_;
            continue;
        }
        const unsigned char byte = must_read(main_);
        to[produced++] = static_cast<char>(byte);
        --left_;
        ++position_;
        // An opcode that is the very last output byte has no room for a target, so no bit is
        // decoded for it.
        if (!is_branch(previous_, byte) || left_ == 0) {
            previous_ = byte;
            continue;
        }
        // Calls use one probability per preceding byte (slots 0 to 255), all E9 jumps share slot
        // 256, and all conditional jumps share slot 257.
        std::uint16_t& probability =
            byte == 0xE8 ? probabilities_[previous_] : probabilities_[byte == 0xE9 ? 256 : 257];
        if (!decode_bit(probability)) {
            previous_ = byte;
            continue;
        }
        // A converted branch: its absolute target, big-endian, back to relative.
        Bytes& targets = byte == 0xE8 ? call_ : jump_;
        std::uint32_t target = 0;
        for (int i = 0; i < 4; ++i) target = target << 8 | must_read(targets);
        // position_ already counts the opcode, and the target is relative to the end of its four
        // bytes. For example, absolute 0x1000 at position 0x100 gives 0x1000 - 0x104 = 0xEFC,
        // emitted little-endian.
        const std::uint32_t relative = target - (position_ + 4);
        for (int i = 0; i < 4; ++i) pending_[static_cast<std::size_t>(i)] = static_cast<unsigned char>(relative >> (8 * i));
        pending_size_ = 4;
        pending_at_ = 0;
        // The last target byte handed out becomes the context for the next opcode check, as if it
        // had come from the main stream.
        previous_ = static_cast<unsigned char>(relative >> 24);
    }
    return produced;
}

}  // namespace kevra::sevenzip
