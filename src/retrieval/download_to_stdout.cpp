/*
 * Streams a download to standard output through a pipe. The transfer tool writes into the pipe's
 * write end, while a PassOn thread reads the other end, hashes each chunk, copies it out and
 * counts what it wrote. download_to_stdout closes kevra's write end once the tool returns and
 * joins the reader. It then checks, in turn, write errors, read errors, the tool's status, the
 * byte count and the hash.
 */
#include "retrieval/download_to_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <thread>
#include <vector>

#include "common/content_hash.h"
#include "common/file_io.h"
#include "retrieval/download_transfer.h"

namespace kevra {

namespace {

// Between the tool and standard output: everything read from the pipe is
// hashed and passed on. When standard output goes away, the pipe is closed
// so that the tool ends too rather than filling it forever.
class PassOn {
public:
    // thread_ is declared last, so the descriptor, hash and counters all exist before run() starts
    // on the new thread.
    explicit PassOn(int from) : from_(from), thread_([this] { run(); }) {}
    ~PassOn() { join(); }

    void join() {
        if (thread_.joinable()) thread_.join();
    }
    const std::atomic<std::uint64_t>& passed() const { return passed_; }
    int write_error() const { return write_error_; }
    int read_error() const { return read_error_; }
    std::string finish_hex() { return hash_.finish_hex(); }

private:
    void run() {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t got = ::read(from_.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) read_error_ = errno;
            if (got <= 0) break;
            const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
            hash_.update(bytes);
            if (const int error = write_fully(STDOUT_FILENO, bytes); error != 0) {
                write_error_ = error;
                break;
            }
            passed_ += static_cast<std::uint64_t>(got);
        }
        from_.reset();
    }

    UniqueFd from_;
    Blake3Stream hash_;
    std::atomic<std::uint64_t> passed_{0};
    int write_error_ = 0;
    int read_error_ = 0;
    std::thread thread_;
};

}  // namespace

Status check_stdout_takes_bytes() {
    // isatty gives 0 for a pipe or a file, so only a terminal fails here.
    if (::isatty(STDOUT_FILENO) != 1) return success();
    return Failure("-o - writes the share's bytes to standard output, which is a terminal here; "
                   "send them to a pipe or a file (kevra get -o - SLUG > FILE), or leave out -o -");
}

Result<std::uint64_t> download_to_stdout(TransferBackend backend, const std::string& url, const std::optional<std::uint64_t>& length,
                          const std::optional<std::string>& expected_hash, const std::optional<std::string>& password) {
    int ends[2];
    // O_CLOEXEC keeps both ends out of any program kevra starts, so no stray copy of the write end
    // holds the pipe open after the tool exits.
    if (::pipe2(ends, O_CLOEXEC) != 0) return Failure::system("create a pipe", errno);
    UniqueFd into(ends[1]);
    // The reader starts before the tool, so the pipe is drained as it fills instead of blocking
    // the tool's writes.
    PassOn pass_on(ends[0]);
    auto sent = run_download_tool(backend, url,
                                  DownloadTarget{into.get(), 0, {}, "standard output", length, &pass_on.passed()},
                                  password);
    // The tool has ended: with kevra's end closed the reader sees the end.
    into.reset();
    pass_on.join();
    // A write error is reported first: the reader then closes the pipe, and the tool's failure
    // that follows is only its consequence.
    if (pass_on.write_error() != 0) return Failure::system("write standard output", pass_on.write_error());
    if (pass_on.read_error() != 0) return Failure::system("read the download", pass_on.read_error());
    if (!sent) return std::move(sent).failure();
    const std::uint64_t size = pass_on.passed().load();
    // For example, a 1000-byte share whose transfer stopped after 600 bytes fails here even when
    // the tool itself reported success.
    if (length && size != *length) {
        return Failure("the download ended at " + std::to_string(size) + " bytes, but the share holds " +
                       std::to_string(*length) + "; what was written to standard output is not the share");
    }
    if (!expected_hash || announce_hash_check(pass_on.finish_hex(), *expected_hash)) return size;
    return Failure("the bytes written to standard output do not match the service's hash record");
}

}  // namespace kevra
