/*
 * Builds a unified diff by splitting both texts into lines that keep their line ends and running
 * the reporter's line diff over them. The changed operations are grouped into hunks, each with up
 * to `context` equal lines around it. Running counts over the operations give each hunk's start
 * line and length in either text for its "@@" header. Changes separated by a short run of equal
 * lines share one hunk, and `done` keeps a hunk's leading context from reaching back into lines
 * the previous hunk already printed.
 */
#include "migrate/unified_diff.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "reporter/format/line_diff.h"

namespace velmora::migrate {

namespace {

using reporter::format::DiffLine;
using reporter::format::DiffTag;

// The lines of `text`, each with its line end.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // A last line with no '\n' is kept whole, and empty text gives no lines; "a\nb" gives "a\n"
    // and "b".
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return lines;
}

void put_line(std::string& out, char prefix, std::string_view line) {
    out += prefix;
    out += line;
    // Only the last line of a text can lack '\n', so each side shows the marker at most once.
    if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

// "-3,2" style range of a hunk side: an empty side names the line before it.
std::string range(std::size_t first, std::size_t count) {
    // `first` is 0-based, so a side with lines prints first + 1: range(4, 2) is "5,2", while an
    // empty side prints the line before it: range(4, 0) is "4,0".
    return fmt::format("{},{}", count == 0 ? first : first + 1, count);
}

}  // namespace

UnifiedDiff unified_diff(std::string_view before_name, std::string_view after_name, std::string_view before,
                         std::string_view after, std::size_t context) {
    UnifiedDiff out;
    // Returning before the headers are written keeps `text` empty for equal texts.
    if (before == after) return out;
    std::vector<std::string_view> a = lines_of(before);
    std::vector<std::string_view> b = lines_of(after);
    std::vector<DiffLine> ops = reporter::format::diff_lines(a, b);

    // Where each operation starts in either text.
    std::vector<std::size_t> a_at(ops.size() + 1, 0), b_at(ops.size() + 1, 0);
    // a_at[i] counts the lines of `before` used by operations before i, and added lines use none.
    // For equal, removed, added: a_at is 0,1,2,2 and b_at is 0,1,1,2.
    for (std::size_t i = 0; i < ops.size(); ++i) {
        a_at[i + 1] = a_at[i] + (ops[i].tag != DiffTag::added ? 1 : 0);
        b_at[i + 1] = b_at[i] + (ops[i].tag != DiffTag::removed ? 1 : 0);
    }
    auto is_equal = [&](std::size_t i) { return ops[i].tag == DiffTag::equal; };

    out.text = fmt::format("--- {}\n+++ {}\n", before_name, after_name);
    std::size_t done = 0;  // operations already part of a hunk
    for (std::size_t i = 0; i < ops.size();) {
        if (is_equal(i)) {
            ++i;
            continue;
        }
        // The leading context goes back at most `context` operations and never before `done`.
        std::size_t begin = std::max(done, i >= context ? i - context : 0);
        std::size_t j = i;
        std::size_t end = ops.size();
        for (;;) {
            while (j < ops.size() && !is_equal(j)) ++j;
            std::size_t k = j;
            while (k < ops.size() && is_equal(k)) ++k;
            // A gap of equal lines no longer than 2 * context would be covered by both hunks'
            // context, so the hunk takes it in and goes on. With context 3, a gap of 6 joins and a
            // gap of 7 splits. A run of equal lines that reaches the end always closes the hunk.
            if (k < ops.size() && k - j <= 2 * context) {
                j = k;
                continue;
            }
            end = std::min(j + context, ops.size());
            break;
        }
        out.text += fmt::format("@@ -{} +{} @@\n", range(a_at[begin], a_at[end] - a_at[begin]),
                                range(b_at[begin], b_at[end] - b_at[begin]));
        for (std::size_t op = begin; op < end; ++op) {
            switch (ops[op].tag) {
                case DiffTag::equal: put_line(out.text, ' ', a[ops[op].index]); break;
                case DiffTag::removed:
                    put_line(out.text, '-', a[ops[op].index]);
                    ++out.removed;
                    break;
                case DiffTag::added:
                    put_line(out.text, '+', b[ops[op].index]);
                    ++out.added;
                    break;
            }
        }
        done = end;
        i = end;
    }
    return out;
}

}  // namespace velmora::migrate
