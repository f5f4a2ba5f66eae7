#include "Output.h"

#include <cerrno>
#include <mutex>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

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
// The open batch's held lines, each with its line feed, and where each ends (a diagnostic may span several
// lines and still be one line to a test's capture). Only its own thread touches them; kept between batches,
// so a steady stream of events writes from the same memory.
struct HeldLines {
    std::string text;
    std::vector<size_t> ends;
    bool open = false;
};
thread_local HeldLines held;

void deliver(OutputStream stream, std::string_view text, std::span<const size_t> ends) {
    std::lock_guard guard(lineLock());
    if (capture()) {
        size_t start = 0;
        for (size_t end : ends) {
            capture()(stream, text.substr(start, end - start));
            start = end + 1;
        }
        return;
    }
    writeAll(stream == OutputStream::out ? STDOUT_FILENO : STDERR_FILENO, text.data(), text.size());
}
} // namespace

OutputBatch::OutputBatch() {
    held.open = true;
}

OutputBatch::~OutputBatch() {
    held.open = false;
    if (!held.text.empty()) deliver(OutputStream::out, held.text, held.ends);
    held.text.clear();
    held.ends.clear();
}

void printLine(OutputStream stream, std::string_view line) {
    if (stream == OutputStream::out && held.open) {
        held.text.append(line);
        held.ends.push_back(held.text.size());
        held.text.push_back('\n');
        return;
    }
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    const size_t end = line.size();
    deliver(stream, text, std::span(&end, 1));
}

void setOutputCaptureForTesting(std::function<void(OutputStream, std::string_view)> fn) {
    std::lock_guard guard(lineLock());
    capture() = std::move(fn);
}

} // namespace vopra
