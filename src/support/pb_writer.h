// The one writer every log line goes through, aware of a live progress bar.
#pragma once

#include <memory>
#include <string_view>

namespace velmora::support {

// What a live progress bar offers the log writer: print a line above the bar without tearing it.
class ProgressLine {
public:
    virtual ~ProgressLine() = default;
    virtual void println(std::string_view line) = 0;
};

// Process-wide. While a bar is registered, log lines are printed above it; otherwise they go to
// standard error. One mutex guards the slot and the printing, so lines never interleave.
class PbWriter {
public:
    static void register_bar(std::shared_ptr<ProgressLine> bar);
    static void deregister();
    // Writes one formatted log event: invalid UTF-8 replaced, trailing white space dropped,
    // nothing at all when the text is empty.
    static void write_event(std::string_view text);
};

}  // namespace velmora::support
