/*
 * Keeps an optional progress line in a process-wide slot. One mutex covers registration and every
 * write, so each log line goes whole either above the registered bar or to standard error.
 */
#include "support/pb_writer.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "types/utf8.h"

namespace velmora::support {

namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<ProgressLine> bar;
};

Slot& handle() {
    static Slot slot;  // created on first use
    return slot;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

void PbWriter::register_bar(std::shared_ptr<ProgressLine> bar) {
    std::lock_guard lock(handle().mutex);
    handle().bar = std::move(bar);
}

void PbWriter::deregister() {
    std::lock_guard lock(handle().mutex);
    handle().bar.reset();
}

void PbWriter::write_event(std::string_view text) {
    std::string line = to_utf8_lossy(text);
    while (!line.empty() && is_space(line.back())) line.pop_back();
    // A text of only white space, after invalid UTF-8 is replaced, prints nothing.
    if (line.empty()) return;
    std::lock_guard lock(handle().mutex);
    if (handle().bar) {
        handle().bar->println(line);
    } else {
        line += '\n';
        // The standard-error path adds the line break itself and flushes at once.
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace velmora::support
