// The pieces a 7z folder is decoded with: each coder is a stream that pulls
// bytes from the streams bound to its inputs, down to the pack streams read
// from the archive file. Every one produces exactly the size the header
// gives its output, and throws Damaged when the data says otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "archive_support/7z/seven_zip_format.h"
#include "archive_support/7z/seven_zip_header.h"
#include "archive_support/pipelines/memory_budget.h"
#include "common/failure.h"
#include "common/file_io.h"

namespace kevra::sevenzip {

/// A pull stream of decoded bytes.
class Source {
public:
    virtual ~Source() = default;
    /// Up to `max` bytes into `to`; 0 only at the end of the stream.
    virtual std::size_t read(char* to, std::size_t max) = 0;
};

/// The archive file, read at checked positions.
class ArchiveFile {
public:
    Status open(const std::filesystem::path& path);
    std::uint64_t size() const { return size_; }
    /// Exactly `length` bytes at `offset`, or Damaged.
    std::string read(std::uint64_t offset, std::uint64_t length) const;
    void read_into(std::uint64_t offset, char* to, std::size_t length) const;

private:
    UniqueFd fd_;
    std::uint64_t size_ = 0;
};

/// 7zAES keys, derived once per password, salt and round count: deriving
/// one takes up to 2^24 rounds of SHA-256, about a second. An archive needs
/// one or two (7-Zip and kevra use one salt per archive); one that asks for
/// more than kMaxDerivations is refused rather than paid for.
class KeyCache {
public:
    static constexpr std::size_t kMaxDerivations = 4;
    const std::array<unsigned char, 32>& key(const std::string& password, const std::string& salt, unsigned cycles);

private:
    std::map<std::tuple<std::string, std::string, unsigned>, std::array<unsigned char, 32>> keys_;
};

/// What a folder is decoded with.
struct FolderContext {
    const ArchiveFile& file;
    const StreamsInfo& streams;
    std::string_view header;  ///< the bytes the folder's coders are written in
    const std::string& password;
    KeyCache& keys;
    const MemoryBudget& budget;  ///< what its dictionaries may take
};

/// The decoded output of one folder, pulled in pieces.
class FolderStream {
public:
    FolderStream(const FolderContext& context, const Folder& folder);
    ~FolderStream();
    /// Whether the folder is encrypted (its failures may mean a wrong password).
    bool encrypted() const { return encrypted_; }
    /// Up to `max` bytes of output, written to `to`; fails when the data
    /// ends early.
    std::string_view read(char* to, std::size_t max);

private:
    std::unique_ptr<Source> output_;
    std::uint64_t left_ = 0;
    bool encrypted_ = false;
};

/// Thrown for an encrypted folder read without a password.
struct PasswordRequired : std::runtime_error {
    PasswordRequired() : std::runtime_error("PasswordRequired") {}
};

}  // namespace kevra::sevenzip
