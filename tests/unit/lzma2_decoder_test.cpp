// kevra's LZMA2 decoder against liblzma's: the same bytes from every valid
// stream, and a failure wherever liblzma fails.
#include "archive_support/7z/lzma2_decoder.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <optional>
#include <random>
#include <string>

#include "archive_support/7z/lzma2_parts.h"

namespace kevra {
namespace {

std::string text(std::size_t size, unsigned seed) {
    static const char* const kWords[] = {"archive", "share", "the", "of", "upload", "a", "folder", "verify"};
    std::mt19937 generator(seed);
    std::string out;
    while (out.size() < size) {
        out += kWords[generator() % 8];
        out += generator() % 5 ? ' ' : '\n';
    }
    out.resize(size);
    return out;
}

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(generator());
    return out;
}

std::string encode(std::string_view input, std::uint32_t preset, unsigned lc, unsigned lp, unsigned pb,
                   std::uint32_t dictionary, bool last = true) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, preset);
    options.lc = lc;
    options.lp = lp;
    options.pb = pb;
    options.dict_size = dictionary;
    return encode_lzma2_part(options, input, last);
}

// liblzma's verdict: the output, or nothing when it finds the stream damaged
// or the stream does not end exactly at its end marker.
std::optional<std::string> reference(std::string_view stream, std::size_t out_size, std::uint32_t dictionary) {
    lzma_options_lzma options{};
    options.dict_size = dictionary;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string out(out_size + 1, '\0');
    std::size_t in_position = 0, out_position = 0;
    const lzma_ret result =
        lzma_raw_buffer_decode(filters, nullptr, reinterpret_cast<const uint8_t*>(stream.data()), &in_position,
                               stream.size(), reinterpret_cast<uint8_t*>(out.data()), &out_position, out.size());
    if (result != LZMA_OK || in_position != stream.size() || out_position != out_size) return std::nullopt;
    out.resize(out_position);
    return out;
}

std::optional<std::string> ours(std::string_view stream, std::size_t out_size, std::uint32_t dictionary) {
    std::string out(out_size, '\0');
    if (!decode_lzma2(stream, out.data(), out.size(), dictionary)) return std::nullopt;
    return out;
}

TEST(Lzma2Decoder, DecodesWhatLiblzmaEncodes) {
    const std::string mixed = text(300000, 1) + noise(150000, 2) + std::string(200000, '\0') + text(100000, 3);
    // The same bytes again past the first 600 KiB: distances long enough
    // for the direct and alignment bits.
    const std::string far = noise(40000, 4) + text(700000, 5) + noise(40000, 4);
    std::string high_bytes = noise(200000, 19);
    for (auto& c : high_bytes) c = static_cast<char>(c | 0xF0);
    struct Case {
        const char* what;
        std::string input;
        std::uint32_t preset;
        unsigned lc, lp, pb;
        std::uint32_t dictionary;
    };
    const Case cases[] = {
        {"empty", "", 6, 3, 0, 2, 1 << 20},
        {"one byte", "x", 6, 3, 0, 2, 1 << 20},
        {"text, fast", text(500000, 6), 1, 3, 0, 2, 1 << 18},
        {"text, thorough", text(500000, 7), 9, 3, 0, 2, 1 << 20},
        {"mixed", mixed, 6, 3, 0, 2, 1 << 20},
        {"noise, stored chunks", noise(300000, 8), 6, 3, 0, 2, 1 << 20},
        {"zeros, longest matches", std::string(3 << 20, '\0'), 6, 3, 0, 2, 1 << 20},
        {"far matches", far, 6, 3, 0, 2, 1 << 20},
        {"no literal context", mixed, 6, 0, 0, 0, 1 << 20},
        {"literal position bits", mixed, 6, 0, 4, 4, 1 << 20},
        {"four context bits", mixed, 6, 4, 0, 3, 1 << 20},
        {"one and three", mixed, 6, 1, 3, 1, 1 << 20},
        // Bytes of 0xF0 and up: every literal in the last of the sixteen
        // literal tables, many after a match whose byte it nearly equals.
        {"last literal table", high_bytes, 6, 4, 0, 2, 1 << 20},
    };
    for (const Case& c : cases) {
        const std::string stream = encode(c.input, c.preset, c.lc, c.lp, c.pb, c.dictionary);
        ASSERT_FALSE(stream.empty()) << c.what;
        const auto decoded = ours(stream, c.input.size(), c.dictionary);
        ASSERT_TRUE(decoded.has_value()) << c.what;
        EXPECT_TRUE(*decoded == c.input) << c.what;
        // One byte less or more to fill is damaged data, not a short or padded file.
        if (!c.input.empty()) {
            EXPECT_FALSE(ours(stream, c.input.size() - 1, c.dictionary)) << c.what;
        }
        EXPECT_FALSE(ours(stream, c.input.size() + 1, c.dictionary)) << c.what;
    }
}

TEST(Lzma2Decoder, DictionaryResetsInsideAStreamStartPositionsAnew) {
    // Parts of odd sizes joined into one stream: each starts a new
    // dictionary at a position that is not a multiple of 16, where the
    // position bits of every later symbol count from the reset.
    std::string input, stream;
    const std::string pieces[] = {text(100003, 9), noise(70001, 10), text(250007, 11), text(5, 12)};
    for (std::size_t i = 0; i < 4; ++i) {
        input += pieces[i];
        stream += encode(pieces[i], 6, 1, 2, 4, 1 << 20, i == 3);
    }
    const auto decoded = ours(stream, input.size(), 1 << 20);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == input);

    // A match may not reach back past the dictionary it was given.
    const std::string repeated = noise(100000, 13) + noise(100000, 13);
    const std::string far = encode(repeated, 6, 3, 0, 2, 1 << 20);
    EXPECT_TRUE(ours(far, repeated.size(), 1 << 20));
    EXPECT_FALSE(ours(far, repeated.size(), 64 << 10));
    EXPECT_FALSE(reference(far, repeated.size(), 64 << 10));
}

// Every damaged variant of a small stream gets liblzma's verdict: bytes
// changed anywhere (chunk headers, properties, range coder data, the end
// marker) and the stream cut at every length.
TEST(Lzma2Decoder, DamagedStreamsFailWhereLiblzmaFails) {
    const std::string input = text(6000, 14) + noise(700, 15) + text(3000, 16);
    // Two parts, the second with other literal and position bits.
    const std::string stream = encode(input, 6, 3, 0, 2, 1 << 16, false) + encode(text(2000, 17), 1, 0, 2, 0, 1 << 16);
    const std::string whole = input + text(2000, 17);
    ASSERT_EQ(ours(stream, whole.size(), 1 << 16), std::optional<std::string>(whole));
    std::mt19937 generator(18);
    int changed = 0, accepted = 0;
    auto compare = [&](const std::string& damaged, std::size_t out_size, const std::string& what) {
        const auto expected = reference(damaged, out_size, 1 << 16);
        const auto got = ours(damaged, out_size, 1 << 16);
        ASSERT_EQ(got.has_value(), expected.has_value()) << what;
        if (got) {
            ++accepted;
            EXPECT_TRUE(*got == *expected) << what;
        }
        ++changed;
    };
    for (std::size_t at = 0; at < stream.size(); ++at) {
        for (int round = 0; round < 3; ++round) {
            std::string damaged = stream;
            const auto flip = static_cast<char>(round == 0 ? 1u << (generator() % 8) : generator() % 255 + 1);
            damaged[at] = static_cast<char>(damaged[at] ^ flip);
            compare(damaged, whole.size(), "byte " + std::to_string(at));
            if (HasFatalFailure()) return;
        }
    }
    for (std::size_t length = 0; length < stream.size(); ++length) {
        compare(stream.substr(0, length), whole.size(), "cut at " + std::to_string(length));
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(changed, 1000);
    RecordProperty("accepted", accepted);
}

}  // namespace
}  // namespace kevra
