// Splitting LZMA2 streams at dictionary resets and decoding the parts apart.
#include "archive_support/7z/lzma2_parts.h"

#include <gtest/gtest.h>

#include <random>

namespace kevra {
namespace {

// The 64 KiB dictionary matches the size decoded() passes to decode_lzma2_part, so every part
// encoded with these options decodes with the dictionary it was made for.
lzma_options_lzma small_dictionary() {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 1);
    options.dict_size = 64 << 10;
    return options;
}

std::string text(std::size_t size, unsigned seed) {
    std::string out;
    // The lines read "entry N" with N = line × 7919 mod 1000, counting from the seed. Seed 1
    // starts with "entry 919" and seed 2 with "entry 838". The short repeating lines compress
    // well, and the result is cut to exactly size bytes.
    for (unsigned line = seed; out.size() < size; ++line) out += "entry " + std::to_string(line * 7919 % 1000) + "\n";
    out.resize(size);
    return out;
}

std::string noise(std::size_t size) {
    // The fixed seed means every call of the same size returns the same bytes.
    std::mt19937 generator(42);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(generator());
    return out;
}

// Text, incompressible bytes (stored chunks) and a short tail: three parts.
struct Joined {
    // The parts are 200000, 100000 and 50000 bytes. The tests below derive part sizes and folder
    // bounds from these.
    std::vector<std::string> inputs{text(200000, 1), noise(100000), text(50000, 2)};
    std::string stream;
    Joined() {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // Each input becomes its own part with its own dictionary reset. Only the third is
            // encoded with last set, so the first two join without ending the stream.
            stream += encode_lzma2_part(small_dictionary(), inputs[i], i + 1 == inputs.size());
        }
    }
};

// A failed decode is recorded with its message and yields an empty string, so the caller's
// equality check fails too instead of reading a failure as data.
std::string decoded(const Lzma2Part& part) {
    auto out = decode_lzma2_part(part, 64 << 10);
    EXPECT_TRUE(out.ok()) << out.failure().message;
    return out ? std::string(out->view()) : std::string();
}

TEST(Lzma2Parts, SplitsAtEveryDictionaryResetWhateverThePieceSizes) {
    const Joined joined;
    // Piece sizes of 1, 5 and 4096 bytes, plus the whole stream, cut the input at arbitrary
    // points, including inside chunk headers. The same three parts must come out every time.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, joined.stream.size()}) {
        // In these tests the first argument acts as the minimum part size, the second as the size
        // past which a part is oversized, and the third as the total the folder may hold.
        Lzma2Splitter splitter(1, 1 << 20, UINT64_MAX);
        std::vector<Lzma2Part> parts;
        // Bytes after the end marker must not become a fourth part.
        const std::string input = joined.stream + "bytes after the end marker";
        for (std::size_t at = 0; at < input.size(); at += piece) {
            ASSERT_TRUE(splitter.add(std::string_view(input).substr(at, piece), parts).ok());
        }
        // The part count is checked only after finish, so any part it flushes is included.
        ASSERT_TRUE(splitter.finish(parts).ok());
        ASSERT_EQ(parts.size(), 3u) << piece;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].unpacked_size, joined.inputs[i].size());
            EXPECT_EQ(decoded(parts[i]), joined.inputs[i]) << "part " << i << ", pieces of " << piece;
        }
    }
}

// With a 250000 minimum, the 200000-byte first part is too small and the 100000-byte second part
// joins it, giving 300000. The 50000-byte third part comes out alone below the minimum because it
// ends the stream, and it arrives from add with no finish call.
TEST(Lzma2Parts, SmallPartsAreJoinedUpToTheMinimum) {
    const Joined joined;
    Lzma2Splitter splitter(250000, 1 << 20, UINT64_MAX);
    std::vector<Lzma2Part> parts;
    ASSERT_TRUE(splitter.add(joined.stream, parts).ok());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(decoded(parts[0]), joined.inputs[0] + joined.inputs[1]);
    EXPECT_EQ(decoded(parts[1]), joined.inputs[2]);
}

TEST(Lzma2Parts, StreamWithOneDictionaryIsOnePartOrLeftToASingleDecoder) {
    const std::string whole = text(300000, 3);
    const std::string stream = encode_lzma2_part(small_dictionary(), whole, true);
    Lzma2Splitter fits(1, 1 << 20, UINT64_MAX);
    std::vector<Lzma2Part> parts;
    ASSERT_TRUE(fits.add(stream, parts).ok());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(decoded(parts[0]), whole);

    // A part past the limit: those before it still come out, and the rest
    // of the stream, from that part's reset on, goes to a single decoder.
    const std::string small = text(50000, 4);
    // The 50000-byte part is encoded without last, so the 300000-byte stream can follow it in the
    // same sequence.
    const std::string first = encode_lzma2_part(small_dictionary(), small, false);
    const std::string joined = first + stream;
    // With a 150000 limit, the 50000-byte first part is emitted. The second part holds 300000
    // bytes, so the splitter reports oversized. take_unfinished then hands back the raw bytes from
    // that part's reset on, which equal the second encoding exactly.
    Lzma2Splitter limited(1, 150000, UINT64_MAX);
    parts.clear();
    ASSERT_TRUE(limited.add(joined, parts).ok());
    ASSERT_TRUE(limited.oversized());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(decoded(parts[0]), small);
    const std::string rest = limited.take_unfinished();
    EXPECT_EQ(rest, stream);
}

TEST(Lzma2Parts, DamagedStreamsFail) {
    const Joined joined;
    struct Case {
        const char* what;
        std::string stream;
    };
    std::string no_reset = joined.stream;
    // Replacing the stream's first control byte removes the opening dictionary reset.
    no_reset[0] = static_cast<char>(0x80);  // an LZMA chunk that keeps a dictionary nobody set
    std::string bad_control = joined.stream;
    bad_control[0] = 0x05;
    for (const Case& c : {Case{"no reset", no_reset}, Case{"bad control", bad_control}}) {
        Lzma2Splitter splitter(1, 1 << 20, UINT64_MAX);
        std::vector<Lzma2Part> parts;
        EXPECT_FALSE(splitter.add(c.stream, parts).ok()) << c.what;
    }
    // Chunks claiming more output than the folder holds: no parts pile up.
    Lzma2Splitter bounded(1, 1 << 20, joined.inputs[0].size() + joined.inputs[1].size());
    std::vector<Lzma2Part> bounded_parts;
    EXPECT_EQ(bounded.add(joined.stream, bounded_parts).failure().message,
              "the data claims more than its folder holds");
    EXPECT_LE(bounded_parts.size(), 2u);

    // A part whose data was changed, and one cut short, decode to a failure.
    Lzma2Splitter splitter(1, 1 << 20, UINT64_MAX);
    std::vector<Lzma2Part> parts;
    ASSERT_TRUE(splitter.add(joined.stream, parts).ok());
    ASSERT_EQ(parts.size(), 3u);
    // One byte in the middle of the first part's compressed data is flipped, and decoding must
    // give exactly "corrupt compressed data" rather than wrong output.
    parts[0].stream.data()[parts[0].stream.size() / 2] ^= 0x55;
    EXPECT_EQ(decode_lzma2_part(parts[0], 64 << 10).failure().message, "corrupt compressed data");

    Lzma2Splitter cut(1, 1 << 20, UINT64_MAX);
    parts.clear();
    // Only the first 1000 bytes are given. add and finish still succeed with one part, and only
    // decoding that truncated part fails.
    ASSERT_TRUE(cut.add(std::string_view(joined.stream).substr(0, 1000), parts).ok());
    ASSERT_TRUE(cut.finish(parts).ok());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_FALSE(decode_lzma2_part(parts[0], 64 << 10).ok());
}

// After resize(2) and resize(6), the four regained bytes read as zeros, not as the "ad" and "xx"
// written there before. A moved-from buffer is empty, and a buffer built with a size starts
// zero-filled.
TEST(LargeBuffer, GrowsKeepsItsBytesAndClearsWhatItRegains) {
    LargeBuffer buffer;
    const std::string block(3 << 20, 'x');  // past the first mapping
    buffer.append("head");
    buffer.append(block);
    ASSERT_EQ(buffer.size(), block.size() + 4);
    EXPECT_EQ(buffer.view().substr(0, 5), "headx");
    buffer.resize(2);
    buffer.resize(6);
    EXPECT_EQ(buffer.view(), std::string_view("he\0\0\0\0", 6));
    LargeBuffer moved = std::move(buffer);
    EXPECT_EQ(moved.size(), 6u);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(LargeBuffer(10).view(), std::string(10, '\0'));
}

}  // namespace
}  // namespace kevra
