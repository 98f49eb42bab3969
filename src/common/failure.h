// The one error value of the program: a message plus the chain of causes
// beneath it, outermost first. Work code returns it; only the entry prints it.
#pragma once

#include <cerrno>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kevra {

struct Failure {
    std::string message;
    std::vector<std::string> causes;  ///< outermost first
    /// The message's line breaks are the program's own (a usage text) and
    /// are shown as lines. Every other line break, in a message or a cause,
    /// came with text from outside and is shown escaped, so that nothing an
    /// archive or the service says can add lines to a report.
    bool laid_out = false;
    /// What a person at a terminal can do about it, in a sentence ("curl is
    /// not installed: ..."). Shown as a last cause only at a terminal:
    /// scripts keep reading the lines they always read.
    std::string explanation;
    /// Already shown in full by the command (its own summary): only the exit
    /// status is left to give.
    bool reported = false;

    Failure() = default;
    explicit Failure(std::string msg) : message(std::move(msg)) {}
    Failure(std::string msg, std::string cause) : message(std::move(msg)), causes{std::move(cause)} {}

    /// The failure of a system call: "{context}" caused by "{strerror} (os error N)".
    static Failure system(std::string context, int error_number);
    /// A message of several lines of the program's own (see `laid_out`).
    static Failure with_lines(std::string text);

    /// Puts `context` on top; the old message becomes the first cause (a
    /// cause is one line).
    Failure wrap(std::string context) const&;
    Failure wrap(std::string context) &&;
    /// Adds the explanation above (the innermost one set stays).
    Failure explained(std::string text) &&;
};

/// The text a system error renders as, "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

/// Either a value or a Failure. Kept tiny on purpose: C++20 has no std::expected.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Failure& failure() const& { return std::get<1>(state_); }
    Failure&& failure() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Failure> state_;
};

struct Unit {};

/// Success without a value, or a Failure.
using Status = Result<Unit>;

inline Status success() { return Unit{}; }

}  // namespace kevra
