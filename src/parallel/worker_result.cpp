/*
 * Turns tasks into the JSON text sent to workers and turns their result lines back into
 * WireResult. Tasks and session settings are built by joining strings, with already-serialized
 * pieces put in as they are. A result line first goes to a quick simdjson reader, which returns
 * nullopt for anything it cannot prove the strict nlohmann reader would read the same way.
 * parse_wire_result then hands the line to the full reader, which either gives the same result or
 * gives the error text. Both readers move the text into message from failure_repr for outcome
 * kinds that carry it there.
 */
#include "parallel/worker_result.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "parallel/strict_json.h"

namespace velmora::parallel {

namespace {

using Json = nlohmann::json;

// The dump includes the surrounding quotes. With the replace handler, invalid UTF-8 becomes U+FFFD
// instead of throwing, and with ensure_ascii off, other non-ASCII text stays as it is.
std::string json_string(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

using Problem = std::string;

// Gives, for example, "invalid type for field `lineno`: expected a non-negative integer".
std::unexpected<Problem> invalid(std::string_view key, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type for field `{}`: expected {}", key, expected));
}

std::expected<std::string, Problem> string_of(const Json& value, std::string_view key) {
    if (!value.is_string()) return invalid(key, "a string");
    return value.get<std::string>();
}

// is_number_unsigned holds only for non-negative integer literals, so -1 and 1.5 both fail.
std::expected<std::uint64_t, Problem> unsigned_of(const Json& value, std::string_view key) {
    if (!value.is_number_unsigned()) return invalid(key, "a non-negative integer");
    return value.get<std::uint64_t>();
}

// The member `key` when present and not null.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// For example, [["x","1"]] gives {("x","1")}; one malformed pair fails the whole array.
std::expected<std::vector<std::pair<std::string, std::string>>, Problem> string_pairs(const Json& value,
                                                                                      std::string_view key) {
    if (!value.is_array()) return invalid(key, "an array");
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return invalid(key, "an array of [name, value] string pairs");
        }
        out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return out;
}

// All four keys are checked for presence first, so a missing key is reported before any type
// error; type errors then follow the order file, lineno, name, line.
std::expected<bridge::RawFrame, Problem> frame_of(const Json& json) {
    if (!json.is_object()) return invalid("frames", "an array of objects");
    bridge::RawFrame frame;
    for (const char* key : {"file", "lineno", "name", "line"}) {
        if (!json.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    }
    auto file = string_of(json["file"], "file");
    auto lineno = unsigned_of(json["lineno"], "lineno");
    auto name = string_of(json["name"], "name");
    auto line = string_of(json["line"], "line");
    if (!file) return std::unexpected(file.error());
    if (!lineno) return std::unexpected(lineno.error());
    if (!name) return std::unexpected(name.error());
    if (!line) return std::unexpected(line.error());
    frame.file = std::move(*file);
    frame.lineno = *lineno;
    frame.name = std::move(*name);
    frame.line = std::move(*line);
    // Only absence skips locals here: a null locals fails string_pairs as not an array.
    if (auto it = json.find("locals"); it != json.end()) {
        auto locals = string_pairs(*it, "locals");
        if (!locals) return std::unexpected(locals.error());
        frame.locals = std::move(*locals);
    }
    return frame;
}

// Optional text keys: absent or null give the empty text.
std::expected<void, Problem> read_text(const Json& object, const char* key, std::string& out) {
    const Json* value = member(object, key);
    // Both a missing key and a null value leave `out` as it was.
    if (!value) return {};
    auto text = string_of(*value, key);
    if (!text) return std::unexpected(text.error());
    out = std::move(*text);
    return {};
}

// Whether the line carries the result's text in "failure_repr" rather than "message".
bool text_in_failure_repr(OutcomeKind status) {
    return status == OutcomeKind::skipped || status == OutcomeKind::xfailed || status == OutcomeKind::timeout;
}

// ---- the quick reader's pieces

namespace dom = simdjson::dom;

// 64 KiB.
constexpr std::size_t kLongestQuickLine = 64 * 1024;

// Whether a number of `line` may be a negative zero: "-0" where a value starts (after ':', ',' or
// '[' and spaces). Conservative: such a text inside a string counts too.
bool may_hold_negative_zero(std::string_view line) {
    // Example: in {"duration_ms": -0.0} the spaces are skipped back to ':', so this returns true;
    // a "-0" after a letter does not count.
    for (std::size_t at = line.find("-0"); at != std::string_view::npos; at = line.find("-0", at + 1)) {
        std::size_t before = at;
        while (before > 0 && line[before - 1] == ' ') --before;
        if (before == 0 || line[before - 1] == ':' || line[before - 1] == ',' || line[before - 1] == '[') return true;
    }
    return false;
}

bool quick_string(dom::element value, std::string& out) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) return false;
    out.assign(text);
    return true;
}

bool quick_unsigned(dom::element value, std::uint64_t& out) {
    // What the full reader calls an unsigned integer: a non-negative integer literal.
    if (value.is_uint64()) return value.get_uint64().get(out) == simdjson::SUCCESS;
    std::int64_t n = 0;
    if (!value.is_int64() || value.get_int64().get(n) != simdjson::SUCCESS || n < 0) return false;
    out = static_cast<std::uint64_t>(n);
    return true;
}

// The text a key of the result line fills, or nullptr for a key that holds no text.
std::string* quick_text_field(std::string_view key, bridge::TestResult& r, std::string& failure_repr) {
    if (key == "message") return &r.message;
    if (key == "failure_repr") return &failure_repr;
    if (key == "file") return &r.file;
    if (key == "source_line") return &r.source_line;
    if (key == "left") return &r.left;
    if (key == "right") return &r.right;
    if (key == "op") return &r.op;
    return nullptr;
}

}  // namespace

std::string conftest_paths_json(const std::vector<std::string>& conftests) {
    return Json(conftests).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Each piece is serialized text joined into one object; the TOML table is turned into JSON by
// toml_table_to_json.
std::string session_settings_json(const std::vector<std::string>& plugins, const config::TomlTable& plugin_settings,
                                  std::string_view async_backend) {
    return "{\"plugins\":" + Json(plugins).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) +
        ",\"plugin_settings\":" + config::toml_table_to_json(plugin_settings) +
        ",\"async_backend\":" + json_string(async_backend) + "}";
}

// Example: one item "test_a" with no param gives
// {"module_path":…,"items":[{"fn_name":"test_a","param_id":null,"node_id":…,"markers":[…]}],"conftest_paths":…,"timeout_secs":null}
// before any optional keys.
std::string serialize_task(const ModuleGroup& group, const TaskSettings& settings) {
    std::string out = "{\"module_path\":" + json_string(group.path) + ",\"items\":[";
    for (std::size_t i = 0; i < group.items.size(); ++i) {
        const TestItem& item = *group.items[i];
        if (i > 0) out += ',';
        out += "{\"fn_name\":" + json_string(item.fn_name);
        out += ",\"param_id\":" + (item.param_id ? json_string(*item.param_id) : std::string("null"));
        out += ",\"node_id\":" + json_string(item.id.view());
        out += ",\"markers\":" + Json(item.markers).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
        out += '}';
    }
    // conftest_paths_json is put in as it is, so it must already be a JSON value such as
    // conftest_paths_json produces.
    out += "],\"conftest_paths\":" + settings.conftest_paths_json;
    out +=
        ",\"timeout_secs\":" + (settings.timeout_secs ? std::to_string(*settings.timeout_secs) : std::string("null"));
    // keep_tmp, show_locals, show_internals and session_settings are written only when set, so the
    // worker sees them absent rather than false or empty.
    if (settings.keep_tmp) out += ",\"keep_tmp\":" + json_string(config::enum_word(*settings.keep_tmp));
    if (settings.show_locals) out += ",\"show_locals\":true";
    if (settings.show_internals) out += ",\"show_internals\":true";
    if (!settings.session_settings_json.empty()) out += ",\"session_settings\":" + settings.session_settings_json;
    out += '}';
    return out;
}

std::optional<std::string> task_done_module(std::string_view line) {
    if (!line.starts_with(R"({"task_done":)")) return std::nullopt;  // result lines are never parsed twice
    auto parsed = parse_json_strict(line);
    // Only an object whose single key is task_done counts: {"task_done":"m","x":1} gives nullopt.
    if (!parsed || !parsed->is_object() || parsed->size() != 1) return std::nullopt;
    const Json& module = parsed->at("task_done");
    if (!module.is_string()) return std::nullopt;
    return module.get<std::string>();
}

// The quick reader's nullopt means "not sure", not failure; only the full reader gives error text.
std::expected<WireResult, std::string> parse_wire_result(std::string_view line) {
    if (auto quick = read_wire_result_quickly(line)) return std::move(*quick);
    return read_wire_result_fully(line);
}

std::optional<WireResult> read_wire_result_quickly(std::string_view line) {
    // Lines the full reader might read differently from simdjson go to it: a negative zero (not
    // an unsigned integer to it), an escaped code point (lone surrogates), a control character
    // inside a string (which it refuses). A long line goes to it too, so that the parser kept per
    // thread stays small.
    if (line.size() > kLongestQuickLine || may_hold_negative_zero(line) || line.find("\\u") != std::string_view::npos ||
        std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return std::nullopt;
    }
    // Both kept per reading thread: the parser's buffers, and a copy of the line with the padding
    // the parser reads past its end.
    thread_local dom::parser parser;
    thread_local std::vector<char> padded;
    // Resizing to the line plus simdjson's padding each call keeps the bytes the parser reads past
    // the end inside the buffer.
    padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
    std::copy(line.begin(), line.end(), padded.begin());
    dom::object object;
    // realloc_if_needed is false because padded already holds the padding, so the parser reads the
    // buffer in place.
    if (parser.parse(padded.data(), line.size(), false).get(object) != simdjson::SUCCESS) return std::nullopt;
    WireResult wire;
    bridge::TestResult& r = wire.result;
    std::string failure_repr;
    // A line with more than 16 keys, or with a repeated key, goes to the full reader, which
    // reports the duplicate with its own message.
    std::array<std::string_view, 16> seen;
    std::size_t seen_count = 0;
    bool node_id = false, outcome = false, duration = false;
    for (dom::key_value_pair field : object) {
        std::string_view key = field.key;
        if (seen_count == seen.size() ||
            std::find(seen.begin(), seen.begin() + seen_count, key) != seen.begin() + seen_count) {
            return std::nullopt;
        }
        seen[seen_count++] = key;
        dom::element value = field.value;
        bool ok = true;
        if (key == "node_id") {
            // The flag both records that the key was seen and carries its parse result.
            ok = node_id = quick_string(value, wire.node_id);
        } else if (key == "outcome") {
            ok = outcome = quick_string(value, r.status_text);
        } else if (key == "duration_ms") {
            ok = duration = value.get_double().get(wire.duration_ms) == simdjson::SUCCESS;
        } else if (key == "protocol_version") {
            std::uint64_t version = 0;
            // A version above 4294967295 is refused here, and the full reader then gives the
            // message for it.
            ok = quick_unsigned(value, version) && version <= std::numeric_limits<std::uint32_t>::max();
            wire.protocol_version = static_cast<std::uint32_t>(version);
        } else if (key == "lineno") {
            // A null lineno is taken as absent, as the full reader does through member().
            ok = value.is_null() || quick_unsigned(value, r.lineno);
        } else if (key == "strict") {
            ok = value.get_bool().get(r.strict) == simdjson::SUCCESS;
        } else if (key == "no_message_lines") {
            dom::array lines;
            if (value.get_array().get(lines) != simdjson::SUCCESS) return std::nullopt;
            for (dom::element n : lines) {
                std::uint64_t line_number = 0;
                if (!quick_unsigned(n, line_number)) return std::nullopt;
                r.no_message_lines.push_back(static_cast<LineNo>(line_number));
            }
        } else if (key == "frames" || key == "field_diffs" || key == "kept_tmp") {
            dom::array items;
            ok = (key == "kept_tmp" && value.is_null()) ||
                (value.get_array().get(items) == simdjson::SUCCESS && items.size() == 0);
        } else if (std::string* text = quick_text_field(key, r, failure_repr)) {
            // A null text field leaves the field empty, as read_text does.
            ok = value.is_null() || quick_string(value, *text);
        } else {
            ok = false;  // a key this reader does not know: the full reader tells what it makes of it
        }
        if (!ok) return std::nullopt;
    }
    // A line missing node_id, outcome or duration_ms goes to the full reader, which names the
    // missing field.
    if (!node_id || !outcome || !duration) return std::nullopt;
    // The status is set only after the loop, since outcome may come after failure_repr.
    r.status = parse_outcome_kind(r.status_text);
    // Example: outcome "skipped" with failure_repr "reason" gives message "reason", replacing any
    // "message" value; for other kinds the failure_repr text is dropped.
    if (text_in_failure_repr(r.status)) r.message = std::move(failure_repr);
    return wire;
}

std::expected<WireResult, std::string> read_wire_result_fully(std::string_view line) {
    auto parsed = parse_json_strict(line);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& json = *parsed;
    if (!json.is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));
    // The three keys are checked for presence first, so a missing key is reported before a type
    // error in another key.
    for (const char* key : {"node_id", "outcome", "duration_ms"}) {
        if (!json.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    }

    WireResult wire;
    bridge::TestResult& r = wire.result;
    auto node_id = string_of(json["node_id"], "node_id");
    if (!node_id) return std::unexpected(node_id.error());
    wire.node_id = std::move(*node_id);
    auto outcome = string_of(json["outcome"], "outcome");
    if (!outcome) return std::unexpected(outcome.error());
    r.status_text = std::move(*outcome);
    r.status = parse_outcome_kind(r.status_text);
    // Both integer and floating literals are accepted as the duration.
    if (!json["duration_ms"].is_number()) return invalid("duration_ms", "a number");
    wire.duration_ms = json["duration_ms"].get<double>();

    if (auto it = json.find("protocol_version"); it != json.end()) {
        auto version = unsigned_of(*it, "protocol_version");
        // For example, 4294967296 or -1 gives the range message.
        if (!version || *version > std::numeric_limits<std::uint32_t>::max()) {
            return invalid("protocol_version", "an integer from 0 to 4294967295");
        }
        wire.protocol_version = static_cast<std::uint32_t>(*version);
    }
    std::string failure_repr;
    // The text fields are read in this order, so the first bad one gives the error.
    for (auto [key, field] : {std::pair{"failure_repr", &failure_repr}, std::pair{"message", &r.message},
                              std::pair{"file", &r.file}, std::pair{"source_line", &r.source_line},
                              std::pair{"left", &r.left}, std::pair{"right", &r.right}, std::pair{"op", &r.op}}) {
        if (auto ok = read_text(json, key, *field); !ok) return std::unexpected(ok.error());
    }
    // A null lineno leaves the default in place.
    if (const Json* lineno = member(json, "lineno")) {
        auto n = unsigned_of(*lineno, "lineno");
        if (!n) return std::unexpected(n.error());
        r.lineno = *n;
    }
    if (auto it = json.find("no_message_lines"); it != json.end()) {
        if (!it->is_array()) return invalid("no_message_lines", "an array of non-negative integers");
        for (const auto& n : *it) {
            if (!n.is_number_unsigned()) return invalid("no_message_lines", "an array of non-negative integers");
            r.no_message_lines.push_back(static_cast<LineNo>(n.get<std::uint64_t>()));
        }
    }
    if (auto it = json.find("strict"); it != json.end()) {
        if (!it->is_boolean()) return invalid("strict", "a boolean");
        r.strict = it->get<bool>();
    }
    if (auto it = json.find("frames"); it != json.end()) {
        if (!it->is_array()) return invalid("frames", "an array");
        for (const auto& frame_json : *it) {
            auto frame = frame_of(frame_json);
            if (!frame) return std::unexpected(frame.error());
            r.frames.push_back(std::move(*frame));
        }
    }
    if (auto it = json.find("field_diffs"); it != json.end()) {
        if (!it->is_array()) return invalid("field_diffs", "an array");
        for (const auto& triple : *it) {
            if (!triple.is_array() || triple.size() != 3 || !triple[0].is_string() || !triple[1].is_string() ||
                !triple[2].is_string()) {
                return invalid("field_diffs", "an array of 3-element string arrays");
            }
            r.field_diffs.push_back(
                FieldDiff{triple[0].get<std::string>(), triple[1].get<std::string>(), triple[2].get<std::string>()});
        }
    }
    // A null kept_tmp counts as absent, unlike frames and field_diffs.
    if (const Json* kept = member(json, "kept_tmp")) {
        if (!kept->is_array()) return invalid("kept_tmp", "an array of strings");
        for (const auto& path : *kept) {
            if (!path.is_string()) return invalid("kept_tmp", "an array of strings");
            wire.kept_tmp.push_back(path.get<std::string>());
        }
    }
    if (text_in_failure_repr(r.status)) r.message = std::move(failure_repr);
    return wire;
}

WorkerOutcome into_worker_outcome(WireResult wire) {
    // The node id, duration and kept directories move over unchanged; only the test result is
    // converted.
    return WorkerOutcome{std::move(wire.node_id), wire.duration_ms, bridge::convert_test_result(std::move(wire.result)),
                         std::move(wire.kept_tmp)};
}

}  // namespace velmora::parallel
