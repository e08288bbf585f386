// The terminal reporter's live progress line: "  3/10  ⣾  test_a, test_b", with a spinner that a
// timer advances, and printing above the line without tearing it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "reporter/signal_timer.h"
#include "support/pb_writer.h"

namespace velmora::reporter {

// The spinner's frames in order; the last, empty one is shown once the bar has finished.
inline constexpr std::array<std::string_view, 9> kSpinnerFrames = {"⣾", "⣷", "⣯", "⣟", "⡿", "⢿", "⣻", "⣽", ""};
inline constexpr std::size_t kSpinnerTicks = kSpinnerFrames.size() - 1;

// What the bar shows at one moment.
struct BarState {
    std::uint64_t pos = 0;  // completed tests
    std::uint64_t len = 0;  // tests to run
    std::size_t frame = 0;  // index into kSpinnerFrames
    std::string message;  // the tests running now
    bool color = false;  // with colour the spinner is shown (cyan)
    bool finished = false;  // shows the final, empty frame
};

// The bar's line without a line break: "  {pos}/{len}  {spinner}  {msg}" with colour,
// "  {pos}/{len}  {msg}" without. The message is cut so that the line stays narrower than
// `columns` terminal columns (a line as wide as the terminal would wrap and could not be erased
// with a carriage return); 0 means no limit.
std::string render_bar(const BarState& state, std::size_t columns);

// The bar itself. Drawn on `target` only when `visible` (the run driver passes whether the stream
// is a terminal); otherwise every operation still works and nothing is drawn.
//
// Its timer is a signal aimed at the thread that enabled it (see SignalTimer), not a thread: the
// tests run on that thread and no thread of ours may exist while they do. The signal handler
// writes the line from the bar's state without allocating or locking. The state and the terminal
// are taken in turns through one flag: the tick handler skips its tick when the flag is taken;
// updates, printing and the log writer (which may call from other threads) wait for it, after
// taking the mutex that orders them. An update only changes the state; drawing is the tick's.
class ProgressBar final : public support::ProgressLine {
public:
    ProgressBar(std::uint64_t len, bool color, std::FILE* target, bool visible);
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    ~ProgressBar() override;

    // Starts the timer that advances the spinner every `interval` and draws pending updates
    // (nothing when hidden, or when the stream has no file descriptor). Call it, and end the bar,
    // on the thread that runs the tests.
    void enable_steady_tick(std::chrono::milliseconds interval);

    // Updates are drawn by the next tick (a burst of fast results costs no terminal output),
    // except the step that reaches the total, drawn at once.
    void set_message(std::string message);
    void inc(std::uint64_t delta = 1);
    // `inc` and `set_message` together.
    void advance(std::uint64_t delta, std::optional<std::string> message);

    // Writes `text` followed by a line break to `out`, above the bar: the bar is erased, the text
    // written and flushed, the bar redrawn. Hidden or finished, the text is simply written.
    void print_above(std::FILE* out, std::string_view text);

    // A log line: printed above the bar on the bar's own stream. Hidden or finished, the line is
    // still written to that stream, so log events are never lost.
    void println(std::string_view line) override;

    // Stops the timer and erases the bar for good.
    void finish_and_clear();

    BarState state() const;
    bool visible() const { return visible_; }

private:
    // Holds the terminal and the bar's state against the tick handler; taken after the mutex.
    class TerminalTurn {
    public:
        explicit TerminalTurn(std::atomic<bool>& busy);
        ~TerminalTurn();
        TerminalTurn(const TerminalTurn&) = delete;
        TerminalTurn& operator=(const TerminalTurn&) = delete;

    private:
        std::atomic<bool>& busy_;
    };

    static void on_tick(void* bar);
    void tick();  // in the signal handler
    void stop_ticking();

    // All expect the mutex to be held.
    void draw_locked();
    void erase_locked();

    // Async-signal-safe (no allocation, no lock): writes the line for the current state with the
    // current spinner frame; expects the turn.
    void write_line();
    std::size_t columns() const;

    mutable std::mutex mutex_;
    std::FILE* target_;
    const int target_fd_;
    const bool visible_;
    std::array<std::string, kSpinnerFrames.size()> styled_frames_;

    // Guarded by the terminal turn: the state (its frame lives in `frame_`), what is on screen.
    mutable std::atomic<bool> terminal_busy_{false};
    BarState state_;
    std::atomic<std::size_t> frame_{0};
    bool pending_ = false;  // the state changed since the line on screen was drawn
    std::size_t shown_width_ = 0;  // columns of the line on screen now; 0 when none is

    std::unique_ptr<SignalTimer> ticker_;
};

}  // namespace velmora::reporter
