#include "reporter/format/line_diff.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace velmora::reporter::format {

namespace {

// Lines are compared as small integers: equal texts get equal numbers.
struct Interned {
    std::vector<std::size_t> left;
    std::vector<std::size_t> right;
};

Interned intern(const std::vector<std::string_view>& left, const std::vector<std::string_view>& right) {
    std::unordered_map<std::string_view, std::size_t> numbers;
    auto number = [&](std::string_view line) { return numbers.try_emplace(line, numbers.size()).first->second; };
    Interned out;
    out.left.reserve(left.size());
    out.right.reserve(right.size());
    for (auto line : left) out.left.push_back(number(line));
    for (auto line : right) out.right.push_back(number(line));
    return out;
}

struct Point {
    std::ptrdiff_t x;  // position in a (left)
    std::ptrdiff_t y;  // position in b (right)
};

// The sub-problem a[left, right) against b[top, bottom).
struct Box {
    std::ptrdiff_t left, top, right, bottom;
    std::ptrdiff_t width() const { return right - left; }
    std::ptrdiff_t height() const { return bottom - top; }
    std::ptrdiff_t size() const { return width() + height(); }
    std::ptrdiff_t delta() const { return width() - height(); }
};

class Differ {
public:
    Differ(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) : a_(a), b_(b) {}

    std::vector<DiffLine> run() {
        compare(Box{0, 0, static_cast<std::ptrdiff_t>(a_.size()), static_cast<std::ptrdiff_t>(b_.size())});
        return std::move(out_);
    }

private:
    const std::vector<std::size_t>& a_;
    const std::vector<std::size_t>& b_;
    std::vector<DiffLine> out_;

    void equal(std::ptrdiff_t x) { out_.push_back({DiffTag::equal, static_cast<std::size_t>(x)}); }
    void removed(std::ptrdiff_t x) { out_.push_back({DiffTag::removed, static_cast<std::size_t>(x)}); }
    void added(std::ptrdiff_t y) { out_.push_back({DiffTag::added, static_cast<std::size_t>(y)}); }

    // Emits the edit script of `box`: common prefix, the differing middle (split in two at a
    // point of an optimal path, recursively), common suffix.
    void compare(Box box) {
        while (box.left < box.right && box.top < box.bottom && a_[box.left] == b_[box.top]) {
            equal(box.left);
            ++box.left;
            ++box.top;
        }
        std::ptrdiff_t suffix = 0;
        while (box.left < box.right - suffix && box.top < box.bottom - suffix &&
               a_[box.right - 1 - suffix] == b_[box.bottom - 1 - suffix]) {
            ++suffix;
        }
        box.right -= suffix;
        box.bottom -= suffix;

        compare_middle(box);

        for (std::ptrdiff_t i = 0; i < suffix; ++i) equal(box.right + i);
    }

    // `box` has no common prefix or suffix, so when both sides are non-empty at least two edits
    // are needed and the split point found below lies strictly inside the box.
    void compare_middle(const Box& box) {
        if (box.width() == 0 || box.height() == 0) {
            for (auto x = box.left; x < box.right; ++x) removed(x);
            for (auto y = box.top; y < box.bottom; ++y) added(y);
            return;
        }
        Point split = split_point(box);
        bool inside = (split.x != box.left || split.y != box.top) && (split.x != box.right || split.y != box.bottom);
        if (!inside) {  // cannot happen for a trimmed box; keeps the recursion finite regardless
            for (auto x = box.left; x < box.right; ++x) removed(x);
            for (auto y = box.top; y < box.bottom; ++y) added(y);
            return;
        }
        compare(Box{box.left, box.top, split.x, split.y});
        compare(Box{split.x, split.y, box.right, box.bottom});
    }

    // A point on an optimal edit path of `box` at least one edit away from both corners: the
    // start of the "middle snake", found by searching from both ends at once.
    Point split_point(const Box& box) {
        const std::ptrdiff_t max = (box.size() + 1) / 2;
        const std::ptrdiff_t offset = max + 1;
        // forward[k]: furthest x reached on diagonal k = x - y (relative to the box's corner);
        // backward[c]: smallest y reached on reverse diagonal c = k - delta.
        std::vector<std::ptrdiff_t> forward(2 * max + 3, 0), backward(2 * max + 3, 0);
        auto fwd = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return forward[k + offset]; };
        auto bwd = [&](std::ptrdiff_t c) -> std::ptrdiff_t& { return backward[c + offset]; };
        fwd(1) = box.left;
        bwd(1) = box.bottom;
        const std::ptrdiff_t delta = box.delta();
        const bool odd = (delta % 2) != 0;

        for (std::ptrdiff_t d = 0; d <= max; ++d) {
            for (std::ptrdiff_t k = d; k >= -d; k -= 2) {
                std::ptrdiff_t x = 0;
                std::ptrdiff_t px = 0;
                if (k == -d || (k != d && fwd(k - 1) < fwd(k + 1))) {
                    px = x = fwd(k + 1);
                } else {
                    px = fwd(k - 1);
                    x = px + 1;
                }
                std::ptrdiff_t y = box.top + (x - box.left) - k;
                std::ptrdiff_t py = (d == 0 || x != px) ? y : y - 1;
                while (x < box.right && y < box.bottom && a_[x] == b_[y]) {
                    ++x;
                    ++y;
                }
                fwd(k) = x;
                std::ptrdiff_t c = k - delta;
                if (odd && c >= -(d - 1) && c <= d - 1 && y >= bwd(c)) return Point{px, py};
            }
            for (std::ptrdiff_t c = d; c >= -d; c -= 2) {
                std::ptrdiff_t k = c + delta;
                std::ptrdiff_t y = 0;
                if (c == -d || (c != d && bwd(c - 1) > bwd(c + 1))) {
                    y = bwd(c + 1);
                } else {
                    y = bwd(c - 1) - 1;
                }
                std::ptrdiff_t x = box.left + (y - box.top) + k;
                while (x > box.left && y > box.top && a_[x - 1] == b_[y - 1]) {
                    --x;
                    --y;
                }
                bwd(c) = y;
                if (!odd && k >= -d && k <= d && x <= fwd(k)) return Point{x, y};
            }
        }
        return Point{box.left, box.top};  // unreachable: the searches always meet by d = max
    }
};

// Within every run of changed lines, puts the removals before the additions, so a replaced block
// reads as the old lines followed by the new ones. Each side keeps its own order, so the script
// stays valid.
void group_changes(std::vector<DiffLine>& diff) {
    auto is_change = [](const DiffLine& line) { return line.tag != DiffTag::equal; };
    auto it = diff.begin();
    while (it != diff.end()) {
        auto run_start = std::find_if(it, diff.end(), is_change);
        auto run_end = std::find_if_not(run_start, diff.end(), is_change);
        std::stable_partition(run_start, run_end, [](const DiffLine& line) { return line.tag == DiffTag::removed; });
        it = run_end;
    }
}

}  // namespace

std::vector<DiffLine> diff_lines(const std::vector<std::string_view>& left,
                                 const std::vector<std::string_view>& right) {
    Interned lines = intern(left, right);
    std::vector<DiffLine> diff = Differ(lines.left, lines.right).run();
    group_changes(diff);
    return diff;
}

}  // namespace velmora::reporter::format
