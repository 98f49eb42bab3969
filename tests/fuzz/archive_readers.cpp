// Archive readers on hostile bytes. The 7z reader and the zip directory are
// read in memory; whole-archive extraction (KEVRA_FUZZ_SUFFIX names the
// format) runs in a folder of its own; the gzip and zstd decoders run on
// their own (KEVRA_FUZZ_STREAM), and kevra's LZMA2 decoder is held to
// liblzma's verdict on every input (KEVRA_FUZZ_LZMA2).
//
// Mutated bytes rarely pass a checksum or an authentication code, which
// would stop every input at the first check: before reading, the harness
// puts right a 7z archive's header checksums, and encrypts each WinZip AES
// entry's data anew for the password it reads with, so that mutations
// reach the header parsers and the decoders behind them.
//
// Beyond crashes, a finding is: an entry that delivers another size than it
// declares, anything written outside the destination, and a change to the
// archive itself or to content that was there before.
#include <archive.h>
#include <fcntl.h>
#include <lzma.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive_support/7z/lzma2_decoder.h"
#include "archive_support/7z/seven_zip_reader.h"
#include "archive_support/archive_extraction.h"
#include "archive_support/pipelines/archive_bytes.h"
#include "archive_support/pipelines/decompressed_input.h"
#include "archive_support/pipelines/libarchive_handles.h"
#include "archive_support/zip/winzip_aes.h"
#include "archive_support/zip/zip_directory.h"
#include "common/file_io.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "password";
constexpr std::string_view kSentinel = "content that was there before\n";

fs::path g_root;  // {tmp}/kevra-fuzz-XXXXXX, holding only "a"; "a" holds "b" and the sentinel

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "finding: %s\n", what.c_str());
    std::abort();
}

// Checks that every entry delivers as many bytes as it declares.
class [[maybe_unused]] Measure : public kevra::SevenZipVisitor {
public:
    kevra::Result<bool> begin(const kevra::SevenZipEntry&) override {
        delivered_ = 0;
        return true;
    }
    kevra::Status data(std::string_view chunk) override {
        delivered_ += chunk.size();
        return kevra::success();
    }
    kevra::Status end(const kevra::SevenZipEntry& entry) override {
        if (entry.has_stream && delivered_ != entry.size) finding("a 7z entry delivered another size than it declares");
        return kevra::success();
    }

private:
    std::uint64_t delivered_ = 0;
};

// Everything in `folder` must be one of `allowed`.
[[maybe_unused]] void expect_only(const fs::path& folder, std::initializer_list<const char*> allowed) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        bool known = false;
        for (const char* name : allowed) known = known || entry.path().filename() == name;
        if (!known) finding("written outside the destination: " + entry.path().string());
    }
}

void put_le(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A 7z archive with its two header checksums made right again.
[[maybe_unused]] std::string with_7z_checksums(std::string bytes) {
    if (bytes.size() < 32 || bytes.compare(0, 6, "7z\xBC\xAF\x27\x1C") != 0) return bytes;
    const std::uint64_t offset = kevra::get_le(std::string_view(bytes).substr(12, 8));
    const std::uint64_t size = kevra::get_le(std::string_view(bytes).substr(20, 8));
    if (offset <= bytes.size() - 32 && size <= bytes.size() - 32 - offset) {
        put_le(bytes, 28, kevra::crc32_of(std::string_view(bytes).substr(32 + offset, size)), 4);
    }
    put_le(bytes, 8, kevra::crc32_of(std::string_view(bytes).substr(12, 20)), 4);
    return bytes;
}

// A zip whose WinZip AES entries hold their (mutated) data encrypted anew
// for kPassword: salt and verifier, the data, the authentication code.
[[maybe_unused]] std::string with_aes_for_password(std::string bytes) {
    auto directory = kevra::parse_zip_directory(bytes);
    if (!directory) return bytes;
    for (const auto& entry : *directory) {
        if (!entry.aes) continue;
        const std::size_t salt_size = kevra::WinZipAes::salt_size(entry.aes->strength);
        const std::uint64_t local = entry.local_header;
        if (salt_size == 0 || local > bytes.size() || bytes.size() - local < 30) continue;
        const std::uint64_t data = local + 30 + kevra::get_le(std::string_view(bytes).substr(local + 26, 2)) +
                                   kevra::get_le(std::string_view(bytes).substr(local + 28, 2));
        const std::uint64_t framing = salt_size + 2 + 10;
        if (data > bytes.size() || entry.compressed_size < framing || entry.compressed_size > bytes.size() - data) {
            continue;
        }
        kevra::WinZipAes aes;
        const auto verifier = aes.start(kPassword, std::string_view(bytes).substr(data, salt_size), entry.aes->strength);
        if (!verifier) continue;
        bytes.replace(data + salt_size, 2, *verifier);
        std::string payload = bytes.substr(data + salt_size + 2, entry.compressed_size - framing);
        if (!aes.encrypt(payload)) continue;
        const auto code = aes.finish();
        if (!code) continue;
        bytes.replace(data + salt_size + 2, payload.size(), payload);
        bytes.replace(data + salt_size + 2 + payload.size(), 10, *code);
    }
    return bytes;
}

// The output the chunk headers announce, up to the end marker or the first
// header that cannot be read.
[[maybe_unused]] std::uint64_t announced_size(std::string_view stream) {
    std::uint64_t total = 0;
    for (std::size_t at = 0; at < stream.size();) {
        const auto chunk = kevra::read_lzma2_chunk_header(stream.substr(at));
        if (!chunk.valid() || chunk.ends_stream() || stream.size() - at < chunk.size) break;
        total += chunk.unpacked;
        at += chunk.size + chunk.packed;
    }
    return total;
}

// kevra's decoder must accept exactly what liblzma accepts, with its bytes.
[[maybe_unused]] void compare_lzma2(std::string_view stream) {
    constexpr std::uint32_t kDictionary = 1 << 16;
    constexpr std::size_t kMaxOutput = 1 << 20;
    lzma_options_lzma options{};
    options.dict_size = kDictionary;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    static std::string expected(kMaxOutput + 1, '\0');
    std::size_t in_position = 0, out_position = 0;
    const lzma_ret result = lzma_raw_buffer_decode(filters, nullptr, reinterpret_cast<const uint8_t*>(stream.data()),
                                                   &in_position, stream.size(),
                                                   reinterpret_cast<uint8_t*>(expected.data()), &out_position,
                                                   expected.size());
    if (result == LZMA_BUF_ERROR && out_position == expected.size()) return;  // larger than this harness decodes
    const bool accepted = result == LZMA_OK && in_position == stream.size();
    const std::uint64_t size = accepted ? out_position : announced_size(stream);
    if (size > kMaxOutput) return;
    std::string got(size, '\0');
    const bool ours = kevra::decode_lzma2(stream, got.data(), got.size(), kDictionary).ok();
    if (ours != accepted) finding(ours ? "LZMA2 accepted where liblzma fails" : "LZMA2 refused where liblzma decodes");
    if (ours && got != std::string_view(expected).substr(0, out_position)) finding("LZMA2 decoded other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (kevra::system_temp_dir() / "kevra-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    g_root = pattern;
    fs::create_directories(g_root / "a" / "b");
    if (kevra::write_whole_file(g_root / "a" / "sentinel", kSentinel) != 0) std::abort();
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the cap fails instead
    const rlimit cap{64 << 20, 64 << 20};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    ::dup2(::open("/dev/null", O_WRONLY), 1);  // the entry lines
    std::atexit([] { fs::remove_all(g_root); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
#if defined(KEVRA_FUZZ_ZIP_DIRECTORY)
    (void)kevra::parse_zip_directory(bytes);
#elif defined(KEVRA_FUZZ_LZMA2)
    compare_lzma2(bytes);
#else
    const fs::path folder = g_root / "a" / "b";
    const fs::path archive = folder / ("in" KEVRA_FUZZ_SUFFIX);
    const fs::path destination = folder / "out";
#if defined(KEVRA_FUZZ_SEVEN_ZIP) || defined(KEVRA_FUZZ_SEVEN_ZIP_READER)
    bytes = with_7z_checksums(std::move(bytes));
#elif defined(KEVRA_FUZZ_ZIP)
    bytes = with_aes_for_password(std::move(bytes));
#endif
    if (kevra::write_whole_file(archive, bytes) != 0) return 0;
#if defined(KEVRA_FUZZ_SEVEN_ZIP_READER)
    Measure measure;
    (void)kevra::read_seven_zip(archive, "", measure);
    (void)kevra::read_seven_zip(archive, kPassword, measure);
#elif defined(KEVRA_FUZZ_STREAM)
    // The decoder alone: its output read as raw bytes, to the end.
    {
        kevra::DecompressedInput decompression;
        kevra::ArchiveReader reader(archive_read_new());
        archive_read_support_format_raw(reader.get());
        if (decompression.open(reader.get(), archive, kevra::StreamCompression::KEVRA_FUZZ_STREAM)) {
            archive_entry* entry = nullptr;
            if (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
                char buffer[65536];
                while (archive_read_data(reader.get(), buffer, sizeof buffer) > 0) {
                }
            }
        }
    }
#else
    (void)kevra::extract_archive_to(archive, destination, std::string(kPassword));
    expect_only(g_root, {"a"});
    expect_only(g_root / "a", {"b", "sentinel"});
    expect_only(folder, {"in" KEVRA_FUZZ_SUFFIX, "out"});
    std::string after;
    if (kevra::read_whole_file(archive, after) != 0 || after != bytes) finding("the archive itself was changed");
    if (kevra::read_whole_file(g_root / "a" / "sentinel", after) != 0 || after != kSentinel) {
        finding("content that was there before was changed");
    }
    fs::remove_all(destination);
#endif
#endif
    return 0;
}
