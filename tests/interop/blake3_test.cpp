// kevra's BLAKE3 against b3sum's, for every shape of BLAKE3's tree: no
// bytes, part of a chunk, whole chunks, powers of two of chunks and one byte
// either side, the MiB subtrees the cores share, and sizes at random; read
// from a file, given in memory, and streamed in pieces of any size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "common/content_hash.h"
#include "common/file_io.h"
#include "support/sandbox.h"

namespace kevra {
namespace {

using testing::Sandbox;

std::string b3sum(const Sandbox& sandbox, const std::filesystem::path& file) {
    const auto result = sandbox.shell("b3sum --no-names '" + file.string() + "'");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out.substr(0, 64);
}

TEST(Blake3, EqualsB3sumForEveryShapeOfTheTree) {
    Sandbox sandbox;
    std::vector<std::size_t> sizes = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 3072, 3073};
    for (const std::size_t chunks : {2, 4, 8, 1024, 2048, 4096, 5120}) {
        for (const long delta : {-1, 0, 1}) sizes.push_back(chunks * 1024 + delta);
    }
    std::mt19937_64 random(20261217);
    for (int i = 0; i < 12; ++i) sizes.push_back(random() % (24u << 20));
    std::string data(*std::max_element(sizes.begin(), sizes.end()), '\0');
    for (auto& byte : data) byte = static_cast<char>(random());

    for (const std::size_t size : sizes) {
        const std::string_view bytes(data.data(), size);
        const auto file = sandbox.write("f.bin", std::string(bytes));
        const std::string expected = b3sum(sandbox, file);

        EXPECT_EQ(blake3_hex(bytes), expected) << size;
        const UniqueFd fd(::open(file.c_str(), O_RDONLY));
        EXPECT_EQ(*blake3_file_hex(fd.get(), file), expected) << size;
        // Streamed in uneven pieces, and with the first chunk given last
        // (first zeros in its place, as a header written at the end).
        for (const bool withheld : {false, true}) {
            Blake3Stream stream(withheld);
            for (std::size_t at = 0; at < size;) {
                const std::size_t piece = std::min<std::size_t>(size - at, 1 + random() % 300000);
                std::string part(bytes.substr(at, piece));
                if (withheld && at < 1024) std::fill(part.begin(), part.begin() + std::min(part.size(), 1024 - at), '\0');
                stream.update(part);
                at += piece;
            }
            if (withheld) {
                ASSERT_TRUE(stream.patch_first_chunk(0, bytes.substr(0, std::min<std::size_t>(size, 1024))));
            }
            EXPECT_EQ(stream.finish_hex(), expected) << size << (withheld ? " withheld" : " in order");
        }
    }
}

}  // namespace
}  // namespace kevra
