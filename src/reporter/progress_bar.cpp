/*
 * Draws a one-line progress counter on a terminal and keeps it below other output. Writers take
 * mutex_ and then the terminal_busy_ flag. The periodic tick, run as a SignalTimer callback, only
 * tries the flag and skips its turn when a writer holds it, so it never waits. Most updates just
 * set pending_ and are drawn by the next tick. write_line builds the line in fixed buffers and
 * sends it with writev, so the tick path needs no allocation, and shown_width_ tracks the columns
 * on screen for erasing and for blanking the tail of a shorter redraw.
 */
#include "reporter/progress_bar.h"

#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "reporter/format/color.h"
#include "reporter/format/text.h"
#include "types/text_width.h"

namespace velmora::reporter {

namespace {

// Width used when the terminal size cannot be read.
constexpr std::size_t kFallbackColumns = 80;
// 64 spaces; write_line takes slices of it to cover stale columns.
constexpr std::string_view kBlanks = "                                                                ";

void write_all(std::FILE* out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

// Async-signal-safe: every piece, in order, retrying short writes; gives up on an error.
void write_pieces(int fd, iovec* pieces, int count) {
    // After a partial write, whole pieces already written are dropped and the next piece is moved
    // forward. For example, pieces of 1, 10 and 5 bytes with 13 written leave the last piece's
    // final 3 bytes.
    while (count > 0) {
        ssize_t n = ::writev(fd, pieces, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
}

iovec piece(std::string_view text) { return iovec{const_cast<char*>(text.data()), text.size()}; }

}  // namespace

std::string render_bar(const BarState& state, std::size_t columns) {
    std::string prefix = fmt::format("  {}/{}  ", state.pos, state.len);
    if (state.color) {
        // A finished bar shows index kSpinnerTicks, the frame after the cycling ones; otherwise
        // the frame counter wraps at kSpinnerTicks.
        std::string_view frame = kSpinnerFrames[state.finished ? kSpinnerTicks : state.frame % kSpinnerTicks];
        prefix += format::color_cyan(frame, true);
        prefix += "  ";
    }
    // Zero columns means no width limit.
    if (columns == 0) return prefix + state.message;
    std::size_t used = display_width(prefix);
    // One column is left free: with 80 columns and the 8-column prefix "  3/10  ", the message
    // gets 71.
    std::size_t room = used + 1 < columns ? columns - used - 1 : 0;
    prefix += truncate_to_width(state.message, room);
    return prefix;
}

ProgressBar::TerminalTurn::TerminalTurn(std::atomic<bool>& busy) : busy_(busy) {
    // Held only by another writer (for one short update or write) or by the tick handler, which
    // never waits.
    while (busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
}

ProgressBar::TerminalTurn::~TerminalTurn() { busy_.store(false, std::memory_order_release); }

ProgressBar::ProgressBar(std::uint64_t len, bool color, std::FILE* target, bool visible)
    : target_(target), target_fd_(fileno(target)), visible_(visible) {
    state_.len = len;
    state_.color = color;
    // Spinner frames are coloured once here, so write_line can point at them without allocating.
    // The first draw happens at once, under the lock.
    for (std::size_t i = 0; i < kSpinnerFrames.size(); ++i)
        styled_frames_[i] = format::color_cyan(kSpinnerFrames[i], true);
    std::lock_guard lock(mutex_);
    draw_locked();
}

ProgressBar::~ProgressBar() { stop_ticking(); }

void ProgressBar::enable_steady_tick(std::chrono::milliseconds interval) {
    // No ticking for a hidden bar, on a second call, or for a stream without a descriptor.
    if (!visible_ || ticker_ || target_fd_ < 0) return;
    ticker_ = SignalTimer::start(interval, &ProgressBar::on_tick, this);
}

void ProgressBar::on_tick(void* bar) { static_cast<ProgressBar*>(bar)->tick(); }

void ProgressBar::tick() {
    // Only tries the flag; when a writer holds it, this tick is dropped.
    if (terminal_busy_.exchange(true, std::memory_order_acquire)) return;  // a writer has the turn
    // Nothing is drawn once finished, or while nothing is shown and nothing is pending. Without
    // colour, a tick only flushes a pending update.
    if (!state_.finished && (shown_width_ != 0 || pending_)) {
        if (state_.color)
            frame_.store((frame_.load(std::memory_order_relaxed) + 1) % kSpinnerTicks, std::memory_order_relaxed);
        if (state_.color || pending_) write_line();
    }
    terminal_busy_.store(false, std::memory_order_release);
}

void ProgressBar::stop_ticking() { ticker_.reset(); }

void ProgressBar::set_message(std::string message) {
    if (!visible_) {  // nothing else reads the state of a hidden bar: no lock needed
        state_.message = std::move(message);
        return;
    }
    std::lock_guard lock(mutex_);
    TerminalTurn turn(terminal_busy_);
    state_.message = std::move(message);
    pending_ = true;
}

void ProgressBar::inc(std::uint64_t delta) { advance(delta, std::nullopt); }

void ProgressBar::advance(std::uint64_t delta, std::optional<std::string> message) {
    if (!visible_) {
        state_.pos += delta;
        if (message) state_.message = std::move(*message);
        return;
    }
    std::lock_guard lock(mutex_);
    {
        TerminalTurn turn(terminal_busy_);
        state_.pos += delta;
        if (message) state_.message = std::move(*message);
        pending_ = true;
    }
    // The last step is drawn at once, so the counter is seen reaching the total; other updates
    // wait for the next tick.
    if (state_.pos >= state_.len) draw_locked();
}

void ProgressBar::print_above(std::FILE* out, std::string_view text) {
    std::lock_guard lock(mutex_);
    std::string line(text);
    line += '\n';
    // The turn covers the erase, the write and the redraw, so a tick cannot draw the bar between
    // the erased line and the text.
    TerminalTurn turn(terminal_busy_);
    erase_locked();
    write_all(out, line);
    if (visible_ && !state_.finished) write_line();
}

void ProgressBar::println(std::string_view line) { print_above(target_, line); }

void ProgressBar::finish_and_clear() {
    // Ticking stops first so no handler redraws after the erase; setting finished then makes later
    // draws do nothing.
    stop_ticking();
    std::lock_guard lock(mutex_);
    TerminalTurn turn(terminal_busy_);
    erase_locked();
    state_.finished = true;
}

BarState ProgressBar::state() const {
    std::lock_guard lock(mutex_);
    BarState copy;
    {
        TerminalTurn turn(terminal_busy_);
        copy = state_;
    }
    // The spinner frame lives outside state_ and is copied in separately.
    copy.frame = frame_.load(std::memory_order_relaxed);
    return copy;
}

void ProgressBar::draw_locked() {
    if (!visible_ || state_.finished) return;
    TerminalTurn turn(terminal_busy_);
    // Draws only a pending change, or a bar not yet on screen.
    if (pending_ || shown_width_ == 0) write_line();
}

void ProgressBar::erase_locked() {
    if (shown_width_ == 0) return;
    // Carriage returns on both sides overwrite the shown width with spaces and leave the cursor at
    // the line start.
    std::string blank = "\r";
    blank.append(shown_width_, ' ');
    blank += '\r';
    write_all(target_, blank);
    shown_width_ = 0;
}

void ProgressBar::write_line() {
    // The line of `render_bar`, put together without allocating: "  {pos}/{len}  ", then with
    // colour the spinner frame and two spaces, then the message cut to the terminal's width.
    char head[64];
    char* end = head;
    auto put = [&end](std::string_view text) {
        for (char c : text) *end++ = c;
    };
    put("  ");
    // A 64-bit count has at most 20 digits, within the bounds given to to_chars.
    end = std::to_chars(end, head + 40, state_.pos).ptr;
    put("/");
    end = std::to_chars(end, head + 60, state_.len).ptr;
    put("  ");
    std::string_view head_text(head, static_cast<std::size_t>(end - head));

    // The 3 covers the spinner frame and the two spaces after it.
    std::size_t used = head_text.size() + (state_.color ? 3 : 0);  // digits and spaces: one column each
    std::size_t columns = this->columns();
    std::size_t room = used + 1 < columns ? columns - used - 1 : 0;
    std::string_view message = truncate_to_width(state_.message, room);
    std::size_t width = used + display_width(message);

    iovec pieces[10];
    int count = 0;
    pieces[count++] = piece("\r");
    pieces[count++] = piece(head_text);
    if (state_.color) {
        pieces[count++] = piece(styled_frames_[frame_.load(std::memory_order_relaxed) % kSpinnerTicks]);
        pieces[count++] = piece("  ");
    }
    pieces[count++] = piece(message);
    // Blanks cover what a longer previous line left behind.
    std::size_t cover = shown_width_ > width ? shown_width_ - width : 0;
    // Blanks go in slices of at most 64 spaces, added only while the ten slots last.
    while (cover > 0 && count < 10) {
        std::size_t n = std::min(cover, kBlanks.size());
        pieces[count++] = piece(kBlanks.substr(0, n));
        cover -= n;
    }
    if (target_fd_ >= 0) {
        write_pieces(target_fd_, pieces, count);
    } else {  // a stream without a descriptor (memory, in tests); never reached from the handler
        for (int i = 0; i < count; ++i) std::fwrite(pieces[i].iov_base, 1, pieces[i].iov_len, target_);
        std::fflush(target_);
    }
    // This width is what erase_locked and the next redraw blank out.
    shown_width_ = std::max<std::size_t>(width, 1);
    pending_ = false;
}

std::size_t ProgressBar::columns() const {
    winsize size{};
    // A failed query, such as output that is not a terminal, or a zero width falls back to 80
    // columns.
    if (ioctl(target_fd_, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kFallbackColumns;
    return size.ws_col;
}

}  // namespace velmora::reporter
