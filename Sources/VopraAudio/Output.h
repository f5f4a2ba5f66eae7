#pragma once
// The one writer of the process's standard streams. Protocol messages and the diagnostic lines that some
// components print on stdout share one lock, so every line reaches the pipe whole and unmixed.

#include <functional>
#include <string_view>

namespace vopra {

enum class OutputStream { out, err };

// Writes `line` and a line feed as one unit under the shared lock.
void printLine(OutputStream stream, std::string_view line);
inline void printOut(std::string_view line) {
    printLine(OutputStream::out, line);
}
inline void printErr(std::string_view line) {
    printLine(OutputStream::err, line);
}

// While one is alive, the stdout lines printed on its thread are held and go out together in one write
// when it ends: a processed buffer's events cost one system call, not three. Not nested.
class OutputBatch {
public:
    OutputBatch();
    ~OutputBatch();
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;
};

// Tests observe what components print; the capture sees each line without its line feed.
// Passing an empty function restores the real streams.
void setOutputCaptureForTesting(std::function<void(OutputStream, std::string_view)> capture);

} // namespace vopra
