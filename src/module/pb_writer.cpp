/*
 * Sends event lines either through a registered progress line or straight to stderr. One
 * process-wide slot, guarded by a mutex, holds the current bar, and register_bar and deregister
 * replace it. write_event replaces invalid UTF-8 with U+FFFD, trims trailing whitespace, drops
 * lines that end up empty, and prints under the same lock.
 */
#include "module/pb_writer.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace velmora {

namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<ProgressLine> bar;
};

Slot& handle() {
    // A function-local static is initialised once, on the first call, even when threads race to
    // it.
    static Slot slot;  // created on first use
    return slot;
}

// Length of a valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    // Lead byte classes: 0xxxxxxx gives one byte, 110xxxxx two, 1110xxxx three and 11110xxx four;
    // continuation bytes and leads from 0xF8 up give 0.
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    // Example: C0 80 would encode U+0000 in two bytes, so lead bytes C0 and C1 are rejected.
    if (n == 2 && lead < 0xC2) return 0;                                  // overlong
    if (n == 3 && lead == 0xE0 && byte(i + 1) < 0xA0) return 0;           // overlong
    if (n == 3 && lead == 0xED && byte(i + 1) >= 0xA0) return 0;          // surrogate
    if (n == 4 && lead == 0xF0 && byte(i + 1) < 0x90) return 0;           // overlong
    if (n == 4 && (lead > 0xF4 || (lead == 0xF4 && byte(i + 1) >= 0x90))) return 0;  // > U+10FFFF
    return n;
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Advances by one byte only, so each bad byte becomes one U+FFFD and decoding picks up
            // again at the next byte; "a\xFFb" becomes a, U+FFFD, b.
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

} // namespace

void PbWriter::register_bar(std::shared_ptr<ProgressLine> bar) {
    std::lock_guard lock(handle().mutex);
    handle().bar = std::move(bar);
}

void PbWriter::deregister() {
    std::lock_guard lock(handle().mutex);
    handle().bar.reset();
}

void PbWriter::write_event(std::string_view text) {
    std::string line = sanitize_utf8(text);
    while (!line.empty() && is_space(line.back())) line.pop_back();
    if (line.empty()) return;
    // Sanitising is done before locking. The lock keeps the bar check and the print together, so a
    // bar cannot be deregistered in the middle of println.
    std::lock_guard lock(handle().mutex);
    if (handle().bar) {
        handle().bar->println(line);
    } else {
        // Without a bar the newline is added here, and stderr is flushed so the line appears at
        // once.
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

} // namespace velmora
