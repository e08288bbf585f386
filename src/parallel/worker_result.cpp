#include "parallel/worker_result.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "parallel/strict_json.h"

namespace velmora::parallel {

namespace {

using Json = nlohmann::json;

std::string json_string(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

using Problem = std::string;

std::unexpected<Problem> invalid(std::string_view key, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type for field `{}`: expected {}", key, expected));
}

std::expected<std::string, Problem> string_of(const Json& value, std::string_view key) {
    if (!value.is_string()) return invalid(key, "a string");
    return value.get<std::string>();
}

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
    if (!value) return {};
    auto text = string_of(*value, key);
    if (!text) return std::unexpected(text.error());
    out = std::move(*text);
    return {};
}

}  // namespace

std::string conftest_paths_json(const std::vector<std::string>& conftests) {
    return Json(conftests).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string session_settings_json(const std::vector<std::string>& plugins, const config::TomlTable& plugin_settings,
                                  std::string_view async_backend) {
    return "{\"plugins\":" + Json(plugins).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) +
        ",\"plugin_settings\":" + config::toml_table_to_json(plugin_settings) +
        ",\"async_backend\":" + json_string(async_backend) + "}";
}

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
    out += "],\"conftest_paths\":" + settings.conftest_paths_json;
    out +=
        ",\"timeout_secs\":" + (settings.timeout_secs ? std::to_string(*settings.timeout_secs) : std::string("null"));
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
    if (!parsed || !parsed->is_object() || parsed->size() != 1) return std::nullopt;
    const Json& module = parsed->at("task_done");
    if (!module.is_string()) return std::nullopt;
    return module.get<std::string>();
}

std::expected<WireResult, std::string> parse_wire_result(std::string_view line) {
    auto parsed = parse_json_strict(line);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& json = *parsed;
    if (!json.is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));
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
    if (!json["duration_ms"].is_number()) return invalid("duration_ms", "a number");
    wire.duration_ms = json["duration_ms"].get<double>();

    if (auto it = json.find("protocol_version"); it != json.end()) {
        auto version = unsigned_of(*it, "protocol_version");
        if (!version || *version > std::numeric_limits<std::uint32_t>::max()) {
            return invalid("protocol_version", "an integer from 0 to 4294967295");
        }
        wire.protocol_version = static_cast<std::uint32_t>(*version);
    }
    std::string failure_repr;
    for (auto [key, field] : {std::pair{"failure_repr", &failure_repr}, std::pair{"message", &r.message},
                              std::pair{"file", &r.file}, std::pair{"source_line", &r.source_line},
                              std::pair{"left", &r.left}, std::pair{"right", &r.right}, std::pair{"op", &r.op}}) {
        if (auto ok = read_text(json, key, *field); !ok) return std::unexpected(ok.error());
    }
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
    if (const Json* kept = member(json, "kept_tmp")) {
        if (!kept->is_array()) return invalid("kept_tmp", "an array of strings");
        for (const auto& path : *kept) {
            if (!path.is_string()) return invalid("kept_tmp", "an array of strings");
            wire.kept_tmp.push_back(path.get<std::string>());
        }
    }
    bool text_in_failure_repr =
        r.status == OutcomeKind::skipped || r.status == OutcomeKind::xfailed || r.status == OutcomeKind::timeout;
    if (text_in_failure_repr) r.message = std::move(failure_repr);
    return wire;
}

WorkerOutcome into_worker_outcome(WireResult wire) {
    return WorkerOutcome{std::move(wire.node_id), wire.duration_ms, bridge::convert_test_result(std::move(wire.result)),
                         std::move(wire.kept_tmp)};
}

}  // namespace velmora::parallel
