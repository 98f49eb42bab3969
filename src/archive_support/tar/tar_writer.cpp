#include "archive_support/tar/tar_writer.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/progress.h"
#include "common/directory_walk.h"
#include "common/file_io.h"

namespace kevra {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameField = 100;

// Octal with a terminating NUL; values too large for the digits use GNU's
// base-256 form (high bit of the first byte set).
void put_number(char* field, std::size_t width, std::uint64_t value) {
    const std::size_t digits = width - 1;
    if (digits >= 22 || value < (std::uint64_t{1} << (3 * digits))) {
        for (std::size_t i = digits; i-- > 0;) {
            field[i] = static_cast<char>('0' + (value & 7));
            value >>= 3;
        }
        field[digits] = '\0';
        return;
    }
    std::memset(field, 0, width);
    for (std::size_t i = width; i-- > 1 && value != 0;) {
        field[i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    field[0] = static_cast<char>(0x80);
}

void put_text(char* field, std::size_t width, std::string_view text) {
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

void put_checksum(char* block) {
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(block[i]);
    std::snprintf(block + 148, 8, "%06o", sum);  // six digits, NUL, and the space already there
    block[155] = ' ';
}

std::string header_block(const TarHeaderFields& fields, std::string_view name, char type, std::uint64_t size) {
    std::string block(kBlock, '\0');
    char* b = block.data();
    put_text(b, kNameField, name);
    put_number(b + 100, 8, fields.mode & 07777);
    put_number(b + 108, 8, fields.uid);
    put_number(b + 116, 8, fields.gid);
    put_number(b + 124, 12, size);
    put_number(b + 136, 12, static_cast<std::uint64_t>(std::max<std::int64_t>(fields.mtime, 0)));
    b[156] = type;
    std::memcpy(b + 257, "ustar  ", 8);  // GNU magic "ustar " and version " \0"
    put_text(b + 265, 32, fields.uname);
    put_text(b + 297, 32, fields.gname);
    if (type == '3' || type == '4') {
        put_number(b + 329, 8, fields.dev_major);
        put_number(b + 337, 8, fields.dev_minor);
    }
    return block;
}

}  // namespace

std::string tar_header_blocks(const TarHeaderFields& fields) {
    std::string out;
    if (fields.name.size() >= kNameField) {
        // GNU long name: a pseudo-entry whose data is the name and a NUL.
        TarHeaderFields long_name;
        long_name.mode = 0644;
        out += header_block(long_name, "././@LongLink", 'L', fields.name.size() + 1);
        put_checksum(out.data());
        out += fields.name;
        out.push_back('\0');
        out.resize(out.size() + (kBlock - out.size() % kBlock) % kBlock, '\0');
    }
    const std::size_t main_at = out.size();
    out += header_block(fields, fields.name.substr(0, kNameField), fields.type, fields.size);
    if (fields.type == 'S') {
        char* b = out.data() + main_at;
        // Old GNU sparse map: four entries in the header, 21 per extension block.
        std::size_t next = 0;
        for (; next < 4 && next < fields.sparse.size(); ++next) {
            put_number(b + 386 + next * 24, 12, fields.sparse[next].first);
            put_number(b + 386 + next * 24 + 12, 12, fields.sparse[next].second);
        }
        b[482] = next < fields.sparse.size() ? 1 : 0;
        put_number(b + 483, 12, fields.real_size);
        put_checksum(b);
        while (next < fields.sparse.size()) {
            std::string extension(kBlock, '\0');
            for (std::size_t slot = 0; slot < 21 && next < fields.sparse.size(); ++slot, ++next) {
                put_number(extension.data() + slot * 24, 12, fields.sparse[next].first);
                put_number(extension.data() + slot * 24 + 12, 12, fields.sparse[next].second);
            }
            extension[504] = next < fields.sparse.size() ? 1 : 0;
            out += extension;
        }
    } else {
        put_checksum(out.data() + main_at);
    }
    return out;
}

std::string TarWriter::user_name(std::uint64_t uid) {
    auto [it, inserted] = users_.try_emplace(uid);
    if (inserted) {
        char buffer[4096];
        passwd entry{}, *found = nullptr;
        if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found) {
            it->second = found->pw_name;
        }
    }
    return it->second;
}

std::string TarWriter::group_name(std::uint64_t gid) {
    auto [it, inserted] = groups_.try_emplace(gid);
    if (inserted) {
        char buffer[4096];
        group entry{}, *found = nullptr;
        if (::getgrgid_r(static_cast<gid_t>(gid), &entry, buffer, sizeof buffer, &found) == 0 && found) {
            it->second = found->gr_name;
        }
    }
    return it->second;
}

// Everything goes out through one staging buffer: a folder of small files
// reaches the compressor in large pieces rather than three small writes per
// file, which a multi-threaded compressor pays for in locking.
Status TarWriter::emit(std::string_view data) {
    if (staged_.size() + data.size() > kStagedLimit) {
        if (auto flushed = flush_staged(); !flushed) return flushed;
        if (data.size() >= kStagedLimit) return out_.write(data);
    }
    staged_.append(data);
    return success();
}

Status TarWriter::flush_staged() {
    if (staged_.empty()) return success();
    auto written = out_.write(staged_);
    staged_.clear();
    return written;
}

Status TarWriter::pad(std::uint64_t size) {
    const std::size_t rest = static_cast<std::size_t>(size % kBlock);
    if (rest == 0) return success();
    static const std::string zeros(kBlock, '\0');
    return emit(std::string_view(zeros).substr(0, kBlock - rest));
}

Status TarWriter::append(const fs::path& source, const std::string& name) {
    std::vector<std::pair<dev_t, ino_t>> ancestors;
    if (!buffer_) buffer_.reset(new char[kBufferSize]);
    staged_.reserve(kStagedLimit);
    return append_entry(AT_FDCWD, source.c_str(), source, name, ancestors);
}

// `leaf` is the entry's name within the folder open as `folder` (or a whole
// path with AT_FDCWD): looked up there, the kernel walks one name, not the
// whole path again for every file.
Status TarWriter::append_entry(int folder, const char* leaf, const fs::path& path, const std::string& name,
                               std::vector<std::pair<dev_t, ino_t>>& ancestors) {
    struct stat st {};
    if (::fstatat(folder, leaf, &st, 0) != 0) {
        const int error = errno;
        struct stat link {};
        if (!ancestors.empty() && ::fstatat(folder, leaf, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
            if (skipped_) skipped_(name);
            return success();
        }
        return Failure::system("stat " + path.string(), error);
    }

    TarHeaderFields fields;
    fields.name = name;
    fields.mode = st.st_mode & 07777;
    fields.uid = st.st_uid;
    fields.gid = st.st_gid;
    fields.mtime = st.st_mtime;
    fields.uname = user_name(st.st_uid);
    fields.gname = group_name(st.st_gid);

    if (S_ISDIR(st.st_mode)) {
        const std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};
        if (std::find(ancestors.begin(), ancestors.end(), identity) != ancestors.end()) {
            return Failure(path.string() + " leads back to one of its own ancestor folders (a symbolic link loop)");
        }
        fields.type = '5';
        if (auto written = emit(tar_header_blocks(fields)); !written) return written;

        // Links are followed here, the folder behind one included.
        FolderListing listing;
        if (const int error = listing.open(folder, leaf, true); error != 0) {
            return Failure::system("read directory " + path.string(), error);
        }
        std::vector<std::string> children;
        while (const char* child = listing.next()) children.emplace_back(child);
        if (errno != 0) return Failure::system("read directory " + path.string(), errno);
        // The folder stays open while its children are added, but only so
        // deep; deeper, they are added by whole paths.
        int children_folder = listing.fd();
        if (ancestors.size() >= kOpenFoldersLimit) {
            listing.close();
            children_folder = AT_FDCWD;
        }

        ancestors.push_back(identity);
        // Children go in the reverse of the order the folder lists them.
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            const fs::path child_path = path / *child;
            const char* child_leaf = children_folder == AT_FDCWD ? child_path.c_str() : child->c_str();
            if (auto appended = append_entry(children_folder, child_leaf, child_path, name + "/" + *child, ancestors);
                !appended) {
                return appended;
            }
        }
        ancestors.pop_back();
        return success();
    }
    if (S_ISREG(st.st_mode)) return append_file_data(folder, leaf, path, fields, st);
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        fields.type = S_ISFIFO(st.st_mode) ? '6' : (S_ISCHR(st.st_mode) ? '3' : '4');
        fields.dev_major = major(st.st_rdev);
        fields.dev_minor = minor(st.st_rdev);
        return emit(tar_header_blocks(fields));
    }
    return success();  // sockets have no tar entry type
}

Status TarWriter::append_file_data(int folder, const char* leaf, const fs::path& path, TarHeaderFields& fields,
                                   const struct stat& st) {
    const int fd = ::openat(folder, leaf, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failure::system("open " + path.string(), errno);
    const UniqueFd owned(fd);

    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The file's data regions; one region covering everything for a file
    // without holes. Only a file with fewer blocks than its length can have
    // holes, so only such a file is asked where they are.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;
    bool has_holes = false;
    if (size > 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 < size) {
        off_t at = 0;
        while (static_cast<std::uint64_t>(at) < size) {
            const off_t data = ::lseek(fd, at, SEEK_DATA);
            if (data < 0) {
                // ENXIO: only a hole remains. Anything else: the file system
                // cannot tell holes apart, so store the file whole.
                if (errno != ENXIO) regions = {{0, size}};
                break;
            }
            off_t hole = ::lseek(fd, data, SEEK_HOLE);
            if (hole < 0 || static_cast<std::uint64_t>(hole) > size) hole = static_cast<off_t>(size);
            regions.emplace_back(data, hole - data);
            at = hole;
        }
        has_holes = regions.size() != 1 || regions[0].first != 0 || regions[0].second != size;
    }
    if (!has_holes) regions = {{0, size}};

    std::uint64_t stored = 0;
    for (const auto& region : regions) stored += region.second;
    if (has_holes) {
        fields.type = 'S';
        fields.real_size = size;
        fields.sparse = regions;
        // A trailing hole is recorded as an empty region at the end, as GNU tar does.
        if (regions.empty() || regions.back().first + regions.back().second < size) fields.sparse.emplace_back(size, 0);
    } else {
        fields.type = '0';
    }
    fields.size = stored;
    if (auto written = emit(tar_header_blocks(fields)); !written) return written;

    for (const auto& [offset, length] : regions) {
        std::uint64_t done = 0;
        while (done < length) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, length - done));
            const ssize_t n = ::pread(fd, buffer_.get(), want, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return Failure::system("read " + path.string(), errno);
            }
            if (n == 0) return Failure("read " + path.string(), "the file shrank while it was being archived");
            if (auto written = emit(std::string_view(buffer_.get(), static_cast<std::size_t>(n))); !written) {
                return written;
            }
            done += static_cast<std::uint64_t>(n);
            ProgressLine::report(static_cast<std::uint64_t>(n));
        }
    }
    ProgressLine::report(0, 1);
    return pad(stored);
}

Status TarWriter::finish() {
    if (auto written = emit(std::string(2 * kBlock, '\0')); !written) return written;
    return flush_staged();
}

}  // namespace kevra
