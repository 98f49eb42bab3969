/*
 * Skips sending a file the service already holds. When the reservation carries both a compare URL
 * and an attach URL and a local hash exists, the service's copy is downloaded to a temporary file
 * and compared byte for byte with the local file. Only on a match is the blob attached with a POST
 * carrying the hash. A missing header, a failed fetch or a mismatch returns false so the caller
 * uploads normally. stat, temporary-file, read and attach failures are returned as errors.
 * ReadOnlyFile supplies the full-buffer reads that files_identical needs to compare the two files
 * in step.
 */
#include "upload/short_circuit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/console.h"
#include "common/file_io.h"
#include "common/text.h"
#include "service/tool_runner.h"
#include "upload/upload_state.h"

namespace kevra {
namespace fs = std::filesystem;

namespace {

// Owns one descriptor through UniqueFd; the path is kept only to name the file in error messages.
class ReadOnlyFile {
public:
    Status open(const fs::path& path) {
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_) return Failure::system("open " + path.string(), errno);
        path_ = path;
        return success();
    }
    // Fills as much of `buffer` as the file still has.
    Result<std::size_t> read(std::vector<char>& buffer) {
        // read() may return fewer bytes than asked, so it loops. A count below the buffer size
        // therefore means end of file, which keeps the chunks of two files aligned. EINTR is
        // retried.
        std::size_t filled = 0;
        while (filled < buffer.size()) {
            const ssize_t n = ::read(fd_.get(), buffer.data() + filled, buffer.size() - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Failure::system("read " + path_.string(), errno);
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        return filled;
    }

private:
    UniqueFd fd_;
    fs::path path_;
};

}  // namespace

Result<bool> files_identical(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0) return Failure::system("stat " + a.string(), errno);
    if (::stat(b.c_str(), &sb) != 0) return Failure::system("stat " + b.string(), errno);
    // Files of different sizes are unequal without being opened.
    if (sa.st_size != sb.st_size) return false;
    ReadOnlyFile fa, fb;
    if (auto opened = fa.open(a); !opened) return std::move(opened).failure();
    if (auto opened = fb.open(b); !opened) return std::move(opened).failure();
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (;;) {
        auto na = fa.read(ba);
        if (!na) return std::move(na).failure();
        auto nb = fb.read(bb);
        if (!nb) return std::move(nb).failure();
        // Example: two 3 MiB + 5 byte files give counts 1 MiB, 1 MiB, 1 MiB, 5, then 0. Differing
        // counts mean a file changed length after the stat.
        if (*na != *nb || std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
        // Both files reached their end with every earlier chunk equal.
        if (*na == 0) return true;
    }
}

Result<bool> try_short_circuit_existing_upload(const ReserveResponse& reservation, const fs::path& path,
                                               const std::optional<std::string>& local_hash) {
    const auto compare_url = reservation.headers.find("upload-compare-url");
    const auto attach_url = reservation.headers.find("upload-attach-url");
    // Any missing piece means there is nothing to compare, which is not an error.
    if (compare_url == reservation.headers.end() || attach_url == reservation.headers.end() || !local_hash) {
        return false;
    }
    // Both URLs become curl arguments, so both are checked before either is used.
    if (auto safe = check_service_url(compare_url->second, "the compare URL"); !safe) return std::move(safe).failure();
    if (auto safe = check_service_url(attach_url->second, "the attach URL"); !safe) return std::move(safe).failure();

    struct stat local {};
    // The local size sets the download cap below.
    if (::stat(path.c_str(), &local) != 0) return Failure::system("stat " + path.string(), errno);
    bool identical = false;
    {
        // Removed again whatever the download or the comparison gives.
        TemporaryFile compare;
        // Two runs in the same second, or another user, may hold the name.
        if (auto created = compare.create_named(system_temp_dir(), "kevra-compare-" + std::to_string(now_ts()) + ".bin");
            !created) {
            return std::move(created).failure();
        }
        ToolInvocation download;
        download.program = "curl";
        // -L follows redirects; -f makes an HTTP error status a failing exit, so an error page is
        // never compared as if it were the blob.
        download.args = {"--globoff", "-fsSL", "-o", compare.path().string(), compare_url->second};
        // One byte more than the local file tells a longer copy apart; the
        // service cannot make kevra fill the disk with more.
        download.max_file_size = static_cast<std::uint64_t>(local.st_size) + 1;
        auto fetched = run_tool(download);
        // The comparison only saves a transfer: when it cannot be made, the
        // file is simply sent.
        if (!fetched || !fetched->success()) {
            // The note gives curl's exit description when curl ran, or the failure message when it
            // could not start.
            write_stderr("could not fetch the service's copy to compare (" +
                         (fetched ? describe_exit(*fetched) : fetched.failure().message) + "); uploading normally.\n");
            return false;
        }
        // The result is carried out in identical so the temporary copy is gone before the attach
        // request.
        auto same = files_identical(path, compare.path());
        if (!same) return std::move(same).failure();
        identical = *same;
    }
    if (!identical) {
        write_stderr(color_text("WARNING", "31") +
                     ": existing server blob did not byte-match the local source file; uploading normally.\n");
        return false;
    }

    // The hash is appended to the attach URL as a query parameter, as it is.
    const std::string url = attach_url->second + "?hash=" + *local_hash;
    const ToolInvocation attach = collecting_tool("curl", {"--globoff", "-fsS", "-X", "POST", url});
    auto attached = run_tool(attach);
    if (!attached) return std::move(attached).failure().wrap("attach existing blob with " + url);
    // A failing exit here means curl could not complete the attach request or the service answered
    // with an error status.
    if (!attached->success()) return Failure("failed to attach existing blob");
    if (!is_valid_utf8(attached->out)) return Failure("attach response was not utf-8", std::string(kNotUtf8Message));

    std::string report = "there is no need to upload this file, it already exists on the server.\n";
    if (!trim_unicode(attached->out).empty()) {
        // The service's own words, shown line by line but never obeyed.
        std::string_view rest = attached->out;
        while (!rest.empty()) {
            std::string_view line = take_line(rest);
            // take_line yields one line at a time; dropping a trailing "\r" keeps CRLF responses
            // from carrying it into the report.
            if (line.ends_with('\r')) line.remove_suffix(1);
            report += printable(line) + "\n";
        }
    }
    report += color_text("STATUS: Uploaded file hash matches source file!", "32") + "\n";
    write_stderr(report);
    // True tells the caller the service now holds the file and no transfer is needed.
    return true;
}

}  // namespace kevra
