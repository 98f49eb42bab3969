#include "archive_support/7z/lzma2_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#define KEVRA_INLINE __attribute__((always_inline))

namespace kevra {
namespace {

using Prob = std::uint16_t;

constexpr std::uint32_t kTop = 1u << 24;
constexpr unsigned kModelBits = 11;
constexpr Prob kProbInit = 1u << (kModelBits - 1);
constexpr unsigned kMoveBits = 5;
constexpr unsigned kStates = 12;
constexpr unsigned kMinMatch = 2;
// The most input one symbol can take: one byte per decoded bit, and a
// match with the longest distance decodes 48 bits.
constexpr std::ptrdiff_t kMaxSymbolInput = 64;

struct LengthProbs {
    Prob choice, choice2;
    Prob low[16][8];
    Prob mid[16][8];
    Prob high[256];
};

struct Probs {
    Prob is_match[kStates][16];
    Prob is_rep[kStates];
    Prob is_rep_g0[kStates];
    Prob is_rep_g1[kStates];
    Prob is_rep_g2[kStates];
    Prob is_rep0_long[kStates][16];
    Prob distance_slot[4][64];
    Prob distance_special[1 + 128 - 14];
    Prob align[16];
    LengthProbs length, rep_length;
    Prob literal[0x300 << 4];  // lc + lp is at most 4
};

// What carries from one chunk to the next.
struct CoderState {
    unsigned lc = 0, lp = 0, pb = 0;
    unsigned state = 0;
    std::uint32_t rep[4] = {0, 0, 0, 0};
    Probs probs;

    void reset() {
        state = 0;
        std::fill_n(rep, 4, 0u);
        Prob* first = reinterpret_cast<Prob*>(&probs);
        const std::size_t used = offsetof(Probs, literal) / sizeof(Prob) + (std::size_t{0x300} << (lc + lp));
        std::fill_n(first, used, kProbInit);
    }
};

Failure damaged() { return Failure("corrupt compressed data"); }

// The range decoder. Its state is copied into a local one for a chunk, so
// that it lives in registers while the chunk is decoded.
struct RangeDecoder {
    std::uint32_t range;
    std::uint32_t code;
    const std::uint8_t* in;

    KEVRA_INLINE void normalize() {
        if (range < kTop) {
            range <<= 8;
            code = (code << 8) | *in++;
        }
    }
    // A bit whose value is usually the same: a branch predicts it well.
    KEVRA_INLINE unsigned bit(Prob& prob) {
        const std::uint32_t p = prob;
        const std::uint32_t bound = (range >> kModelBits) * p;
        unsigned value;
        if (code < bound) {
            range = bound;
            prob = static_cast<Prob>(p + (((1u << kModelBits) - p) >> kMoveBits));
            value = 0;
        } else {
            range -= bound;
            code -= bound;
            prob = static_cast<Prob>(p - (p >> kMoveBits));
            value = 1;
        }
        normalize();
        return value;
    }
    // A bit that is as often 0 as 1, as in literals: no branch to
    // mispredict. Probabilities stay within [31, 2017], so moving towards
    // 2017 with an arithmetic shift rounds as moving towards 2048 does.
    // `p` is the probability already loaded from `prob`, so that a tree
    // can load both children of a node while the node's bit is decoded.
    KEVRA_INLINE unsigned even_bit(Prob& prob, std::uint32_t p) {
        const std::uint32_t bound = (range >> kModelBits) * p;
        const unsigned value = code >= bound;
        const std::uint32_t mask = 0u - value;
        range = bound + ((range - bound - bound) & mask);
        code -= bound & mask;
        prob = static_cast<Prob>(
            p - static_cast<std::uint32_t>(static_cast<std::int32_t>(p - (2017u & ~mask)) >> kMoveBits));
        normalize();
        return value;
    }
    KEVRA_INLINE unsigned even_bit(Prob& prob) { return even_bit(prob, prob); }

    KEVRA_INLINE unsigned tree(Prob* base, unsigned bits) {
        unsigned m = 1;
        for (unsigned i = 0; i < bits; ++i) m = (m << 1) | even_bit(base[m]);
        return m - (1u << bits);
    }
    KEVRA_INLINE unsigned reverse_tree(Prob* base, unsigned bits) {
        unsigned m = 1, symbol = 0;
        for (unsigned i = 0; i < bits; ++i) {
            const unsigned b = even_bit(base[m]);
            m = (m << 1) | b;
            symbol |= b << i;
        }
        return symbol;
    }
    KEVRA_INLINE std::uint32_t direct_bits(unsigned count) {
        std::uint32_t value = 0;
        for (; count > 0; --count) {
            range >>= 1;
            code -= range;
            const std::uint32_t t = 0u - (code >> 31);
            code += range & t;
            value = (value << 1) + (t + 1);
            normalize();
        }
        return value;
    }

    // A match length less the shortest, 0 to 271.
    KEVRA_INLINE unsigned length(LengthProbs& l, std::size_t pos_state) {
        if (!bit(l.choice)) return tree(l.low[pos_state], 3);
        if (!bit(l.choice2)) return 8 + tree(l.mid[pos_state], 3);
        return 16 + tree(l.high, 8);
    }
    // A match distance less one; the end marker's is 0xFFFFFFFF.
    KEVRA_INLINE std::uint32_t distance(Probs& probs, unsigned length) {
        const unsigned slot = tree(probs.distance_slot[std::min(length, 3u)], 6);
        if (slot < 4) return slot;
        const unsigned direct = (slot >> 1) - 1;
        const std::uint32_t base = (2 | (slot & 1)) << direct;
        if (slot < 14) return base + reverse_tree(probs.distance_special + base - slot, direct);
        const std::uint32_t high = direct_bits(direct - 4);
        return base + (high << 4) + reverse_tree(probs.align, 4);
    }

    KEVRA_INLINE unsigned literal(Prob* probs) {
        unsigned symbol = 1;
        std::uint32_t p = probs[1];
        for (int i = 0; i < 8; ++i) {
            const std::uint32_t if0 = probs[2 * symbol], if1 = probs[2 * symbol + 1];
            const unsigned b = even_bit(probs[symbol], p);
            symbol = (symbol << 1) | b;
            p = b ? if1 : if0;
        }
        return symbol & 0xFF;
    }
    // A literal after a match, decoded beside the byte the match would
    // have repeated until the two differ.
    KEVRA_INLINE unsigned matched_literal(Prob* probs, unsigned match) {
        unsigned symbol = 1, offset = 0x100;
        match <<= 1;
        unsigned match_bit = match & offset;
        unsigned index = offset + match_bit + symbol;
        std::uint32_t p = probs[index];
        do {
            // The next node for either value of this bit.
            const unsigned next = match << 1;
            const unsigned offset0 = offset & ~match_bit, offset1 = offset & match_bit;
            const unsigned index0 = offset0 + (next & offset0) + 2 * symbol;
            const unsigned index1 = offset1 + (next & offset1) + 2 * symbol + 1;
            const std::uint32_t if0 = probs[index0], if1 = probs[index1];
            const unsigned b = even_bit(probs[index], p);
            symbol = (symbol << 1) | b;
            offset = b ? offset1 : offset0;
            index = b ? index1 : index0;
            p = b ? if1 : if0;
            match = next;
            match_bit = next & offset;
        } while (symbol < 0x100);
        return symbol & 0xFF;
    }
};

// The input of a chunk. The last bytes are decoded from a padded copy, so
// the decoder never reads past the chunk; a symbol that did is caught
// before the next one starts.
class ChunkInput {
public:
    explicit ChunkInput(const std::uint8_t* end) : end_(end) {}
    // False when the last symbol read past the chunk's end.
    KEVRA_INLINE bool guard(const std::uint8_t*& in) {
        if (end_ - in >= kMaxSymbolInput) return true;
        if (in_tail_) return in <= end_;
        const auto left = static_cast<std::size_t>(end_ - in);
        std::memcpy(tail_, in, left);
        std::memset(tail_ + left, 0, sizeof tail_ - left);
        in = tail_;
        end_ = tail_ + left;
        in_tail_ = true;
        return true;
    }
    bool all_read(const std::uint8_t* in) const { return in == end_; }

private:
    const std::uint8_t* end_;
    bool in_tail_ = false;
    alignas(64) std::uint8_t tail_[3 * kMaxSymbolInput];
};

// Decodes one LZMA chunk: `packed` bytes at `in` into `dict` from `pos` to
// `end`. `dict` starts at the last dictionary reset, so positions are the
// coder's own.
bool decode_chunk(CoderState& coder, const std::uint8_t* in, std::size_t packed, std::uint8_t* dict, std::size_t pos,
                  std::size_t end, std::uint32_t dictionary_size) {
    if (packed < 5 || in[0] != 0) return false;
    RangeDecoder rc{0xFFFFFFFFu,
                    std::uint32_t{in[1]} << 24 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 8 | in[4],
                    in + 5};
    ChunkInput input(in + packed);
    Probs& probs = coder.probs;
    unsigned state = coder.state;
    std::uint32_t rep0 = coder.rep[0], rep1 = coder.rep[1], rep2 = coder.rep[2], rep3 = coder.rep[3];
    const unsigned lc = coder.lc;
    const std::size_t lp_mask = (std::size_t{1} << coder.lp) - 1;
    const std::size_t pb_mask = (std::size_t{1} << coder.pb) - 1;
    const std::size_t reach = dictionary_size;

    while (pos < end) {
        if (!input.guard(rc.in)) return false;
        const std::size_t pos_state = pos & pb_mask;
        if (!rc.bit(probs.is_match[state][pos_state])) {
            const unsigned previous = pos ? dict[pos - 1] : 0;
            Prob* literal = probs.literal + 0x300 * (((pos & lp_mask) << lc) + (previous >> (8 - lc)));
            if (state < 7) {
                dict[pos] = static_cast<std::uint8_t>(rc.literal(literal));
                state = state < 4 ? 0 : state - 3;
            } else {
                // rep0 < pos holds: every match checked it.
                dict[pos] = static_cast<std::uint8_t>(rc.matched_literal(literal, dict[pos - rep0 - 1]));
                state = state < 10 ? state - 3 : state - 6;
            }
            ++pos;
            continue;
        }
        unsigned len;
        if (!rc.bit(probs.is_rep[state])) {
            len = rc.length(probs.length, pos_state);
            state = state < 7 ? 7 : 10;
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = rc.distance(probs, len);  // the end marker's fails the check below
        } else if (!rc.bit(probs.is_rep_g0[state])) {
            if (!rc.bit(probs.is_rep0_long[state][pos_state])) {
                if (rep0 >= pos || rep0 >= reach) return false;
                state = state < 7 ? 9 : 11;
                dict[pos] = dict[pos - rep0 - 1];
                ++pos;
                continue;
            }
            len = rc.length(probs.rep_length, pos_state);
            state = state < 7 ? 8 : 11;
        } else {
            std::uint32_t distance;
            if (!rc.bit(probs.is_rep_g1[state])) {
                distance = rep1;
            } else {
                if (!rc.bit(probs.is_rep_g2[state])) {
                    distance = rep2;
                } else {
                    distance = rep3;
                    rep3 = rep2;
                }
                rep2 = rep1;
            }
            rep1 = rep0;
            rep0 = distance;
            len = rc.length(probs.rep_length, pos_state);
            state = state < 7 ? 8 : 11;
        }
        len += kMinMatch;
        if (rep0 >= pos || rep0 >= reach || len > end - pos) return false;
        const std::uint8_t* from = dict + pos - rep0 - 1;
        std::uint8_t* to = dict + pos;
        pos += len;
        if (rep0 + 1 >= 16 && end - pos >= 16) {
            // Sixteen bytes at a time may write past the match, never past
            // the chunk, and never read what this copy has not written yet.
            for (unsigned i = 0; i < len; i += 16) std::memcpy(to + i, from + i, 16);
        } else {
            for (unsigned i = 0; i < len; ++i) to[i] = from[i];
        }
    }
    // An encoder's flush leaves the code at zero when the chunk is whole.
    if (!input.all_read(rc.in) || rc.code != 0) return false;
    coder.state = state;
    coder.rep[0] = rep0;
    coder.rep[1] = rep1;
    coder.rep[2] = rep2;
    coder.rep[3] = rep3;
    return true;
}

}  // namespace

Lzma2ChunkHeader read_lzma2_chunk_header(std::string_view bytes) {
    const auto byte = [&](std::size_t i) -> std::uint64_t { return static_cast<unsigned char>(bytes[i]); };
    Lzma2ChunkHeader header;
    header.control = static_cast<unsigned>(byte(0));
    if (header.control > 0x02 && header.control < 0x80) return header;
    header.size = header.ends_stream() ? 1 : header.stored() ? 3 : header.control >= 0xC0 ? 6 : 5;
    if (header.ends_stream() || bytes.size() < header.size) return header;
    if (header.stored()) {
        header.unpacked = header.packed = (byte(1) << 8 | byte(2)) + 1;
    } else {
        header.unpacked = ((header.control & 0x1Fu) << 16 | byte(1) << 8 | byte(2)) + 1;
        header.packed = (byte(3) << 8 | byte(4)) + 1;
    }
    return header;
}

Status decode_lzma2(std::string_view stream, char* out, std::uint64_t out_size, std::uint32_t dictionary_size) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(stream.data());
    const std::size_t in_size = stream.size();
    auto* output = reinterpret_cast<std::uint8_t*>(out);
    std::size_t at = 0;
    std::uint64_t pos = 0, dict_start = 0;
    bool need_dictionary_reset = true, need_properties = true;
    const auto coder = std::make_unique<CoderState>();
    for (;;) {
        if (at >= in_size) return damaged();
        const Lzma2ChunkHeader chunk = read_lzma2_chunk_header(stream.substr(at));
        if (!chunk.valid() || in_size - at < chunk.size) return damaged();
        if (chunk.ends_stream()) {
            ++at;
            break;
        }
        if (chunk.resets_dictionary()) {
            need_dictionary_reset = false;
            need_properties = true;
            dict_start = pos;
        } else if (need_dictionary_reset) {
            return damaged();
        }
        const std::size_t data = at + chunk.size;
        if (in_size - data < chunk.packed || out_size - pos < chunk.unpacked) return damaged();
        if (chunk.stored()) {
            std::memcpy(output + pos, in + data, static_cast<std::size_t>(chunk.unpacked));
        } else {
            const unsigned kind = (chunk.control >> 5) & 3;
            if (kind >= 2) {
                unsigned properties = in[at + 5];
                if (properties >= 9 * 5 * 5) return damaged();
                coder->lc = properties % 9;
                properties /= 9;
                coder->lp = properties % 5;
                coder->pb = properties / 5;
                if (coder->lc + coder->lp > 4) return damaged();
                need_properties = false;
            } else if (need_properties) {
                return damaged();
            }
            if (kind >= 1) coder->reset();
            const auto from = static_cast<std::size_t>(pos - dict_start);
            if (!decode_chunk(*coder, in + data, static_cast<std::size_t>(chunk.packed), output + dict_start, from,
                              from + static_cast<std::size_t>(chunk.unpacked), dictionary_size)) {
                return damaged();
            }
        }
        at = data + static_cast<std::size_t>(chunk.packed);
        pos += chunk.unpacked;
    }
    if (at != in_size || pos != out_size) return damaged();
    return success();
}

}  // namespace kevra
