#include "reporter/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "reporter/format/color.h"
#include "reporter/format/text.h"

namespace velmora::reporter {

namespace {

constexpr std::size_t kFallbackColumns = 80;

void write_all(std::FILE* out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

} // namespace

std::string render_bar(const BarState& state, std::size_t columns) {
    std::string prefix = fmt::format("  {}/{}  ", state.pos, state.len);
    if (state.color) {
        std::string_view frame = kSpinnerFrames[state.finished ? kSpinnerTicks : state.frame % kSpinnerTicks];
        prefix += format::color_cyan(frame, true);
        prefix += "  ";
    }
    if (columns == 0) return prefix + state.message;
    std::size_t used = format::display_width(prefix);
    std::size_t room = used + 1 < columns ? columns - used - 1 : 0;
    prefix += format::truncate_to_width(state.message, room);
    return prefix;
}

ProgressBar::ProgressBar(std::uint64_t len, bool color, std::FILE* target, bool visible)
    : target_(target), visible_(visible) {
    state_.len = len;
    state_.color = color;
    std::lock_guard lock(mutex_);
    draw_locked();
}

ProgressBar::~ProgressBar() { stop_ticking(); }

void ProgressBar::enable_steady_tick(std::chrono::milliseconds interval) {
    if (!visible_ || ticker_.joinable()) return;
    ticker_ = std::thread([this, interval] { tick_loop(interval); });
}

void ProgressBar::tick_loop(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, interval, [this] { return stop_; })) {
        state_.frame = (state_.frame + 1) % kSpinnerTicks;
        draw_locked();
    }
}

void ProgressBar::stop_ticking() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

void ProgressBar::set_message(std::string message) {
    if (!visible_) {  // no other thread reads the state of a hidden bar: no lock needed
        state_.message = std::move(message);
        return;
    }
    std::lock_guard lock(mutex_);
    state_.message = std::move(message);
}

void ProgressBar::inc(std::uint64_t delta) { advance(delta, std::nullopt); }

void ProgressBar::advance(std::uint64_t delta, std::optional<std::string> message) {
    if (!visible_) {
        state_.pos += delta;
        if (message) state_.message = std::move(*message);
        return;
    }
    std::lock_guard lock(mutex_);
    state_.pos += delta;
    if (message) state_.message = std::move(*message);
    // The last step is drawn at once, so the counter is seen reaching the total; other updates
    // wait for the next tick.
    if (state_.pos >= state_.len) draw_locked();
}

void ProgressBar::print_above(std::FILE* out, std::string_view text) {
    std::lock_guard lock(mutex_);
    erase_locked();
    std::string line(text);
    line += '\n';
    write_all(out, line);
    draw_locked();
}

void ProgressBar::println(std::string_view line) { print_above(target_, line); }

void ProgressBar::finish_and_clear() {
    stop_ticking();
    std::lock_guard lock(mutex_);
    erase_locked();
    state_.finished = true;
}

BarState ProgressBar::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void ProgressBar::draw_locked() {
    if (!visible_ || state_.finished) return;
    std::string line = render_bar(state_, columns());
    if (line == shown_line_ && shown_width_ != 0) return;  // nothing changed on screen
    std::size_t width = format::display_width(line);
    // Overwrite from the line's start; spaces cover what a longer previous line left behind.
    std::string frame = "\r" + line;
    if (width < shown_width_) frame.append(shown_width_ - width, ' ');
    write_all(target_, frame);
    shown_line_ = std::move(line);
    shown_width_ = std::max<std::size_t>(width, 1);
}

void ProgressBar::erase_locked() {
    if (shown_width_ == 0) return;
    std::string blank = "\r";
    blank.append(shown_width_, ' ');
    blank += '\r';
    write_all(target_, blank);
    shown_width_ = 0;
    shown_line_.clear();
}

std::size_t ProgressBar::columns() const {
    winsize size{};
    if (ioctl(fileno(target_), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kFallbackColumns;
    return size.ws_col;
}

} // namespace velmora::reporter
