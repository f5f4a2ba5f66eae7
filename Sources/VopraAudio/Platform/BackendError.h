#pragma once
// What a backend returns: a value or a typed error naming the library that failed. Components turn the
// error into an AudioError (or a status of the facade) at their edge.

#include <string>
#include <utility>
#include <variant>

namespace vopra {

struct BackendError {
    enum class Kind {
        unavailable, // the service (sound server, session bus, ...) does not answer
        notFound,    // the named device, stream or object does not exist
        refused,     // the service answered no (access, format, argument)
        failed,      // anything else the library reported
    };
    Kind kind = Kind::failed;
    std::string domain;  // the library: "PulseAudio", "FFmpeg", "soxr", ...
    int code = 0;        // the library's own code
    std::string message; // what failed, in the library's terms
    std::string reason;  // the underlying cause in plain words ("No space left on device"), when known
};

// The error in one line: what failed, then its cause when known ("Cannot open the file: No such file or
// directory").
inline std::string describe(const BackendError& error) {
    return error.reason.empty() ? error.message : error.message + ": " + error.reason;
}

// Success or an error.
class [[nodiscard]] BackendStatus {
public:
    BackendStatus() = default;
    BackendStatus(BackendError error) : failure(std::move(error)), failed(true) {}
    bool ok() const { return !failed; }
    explicit operator bool() const { return ok(); }
    const BackendError& error() const { return failure; }

private:
    BackendError failure;
    bool failed = false;
};

// A value or an error.
template <class T> class [[nodiscard]] BackendResult {
public:
    BackendResult(T value) : content(std::move(value)) {}
    BackendResult(BackendError error) : content(std::move(error)) {}
    bool ok() const { return content.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(content); }
    const T& value() const { return std::get<0>(content); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const BackendError& error() const { return std::get<1>(content); }

private:
    std::variant<T, BackendError> content;
};

} // namespace vopra
