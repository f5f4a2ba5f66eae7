#include "Output.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace vopra {

namespace {
std::mutex& lineLock() {
    static std::mutex lock;
    return lock;
}
std::function<void(OutputStream, std::string_view)>& capture() {
    static std::function<void(OutputStream, std::string_view)> value;
    return value;
}

// write(2) directly: nothing is buffered in the process, and a line goes out in as few calls as the
// pipe allows.
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return; // the reader is gone; there is nobody left to tell
        }
        data += written;
        size -= size_t(written);
    }
}
} // namespace

void printLine(OutputStream stream, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::lock_guard guard(lineLock());
    if (capture()) {
        capture()(stream, line);
        return;
    }
    writeAll(stream == OutputStream::out ? STDOUT_FILENO : STDERR_FILENO, text.data(), text.size());
}

void setOutputCaptureForTesting(std::function<void(OutputStream, std::string_view)> fn) {
    std::lock_guard guard(lineLock());
    capture() = std::move(fn);
}

} // namespace vopra
