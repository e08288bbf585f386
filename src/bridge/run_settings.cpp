/*
 * Turns the run's configuration into a JSON text, applies that text through the companion package
 * in this process, and splices it into a session JSON object for worker processes.
 * run_settings_json and with_run_settings work only on strings. configure_run parses the text
 * back, converts it with to_python, calls the package's `configure` and reads its answer as a list
 * of str.
 */
#include "bridge/run_settings.h"

#include <nlohmann/json.hpp>

#include "bridge/json_value.h"
#include "bridge/read.h"

namespace velmora::bridge {

std::string run_settings_json(const config::Config& config) {
    nlohmann::json settings = nlohmann::json::object();
    settings["capture"] = config.capture;
    settings["filterwarnings"] = config.filterwarnings;
    settings["xfail_strict"] = config.xfail_strict;
    settings["doctest_optionflags"] =
        config.doctest_optionflags ? nlohmann::json(*config.doctest_optionflags) : nlohmann::json(nullptr);
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& path : config.pythonpath) paths.push_back(path.string());
    settings["pythonpath"] = std::move(paths);
    // Compact output (indent -1); the replace handler puts U+FFFD in place of invalid UTF-8 in a
    // string, such as a path, instead of throwing.
    return settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

py::Result<std::vector<std::string>> configure_run(const std::string& settings_json) {
    // With exceptions off, bad JSON yields a discarded value instead of throwing, so it becomes a
    // ValueError result.
    auto parsed = nlohmann::json::parse(settings_json, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected(py::make_error("ValueError", "run settings are not JSON"));
    VELMORA_TRY(module, py::import("velmora._bridge.run_settings"));
    VELMORA_TRY(settings, to_python(parsed));
    VELMORA_TRY(problems, py::call_method(module.get(), "configure", {settings.get()}));
    return py::read_str_list(problems.get(), "configure()");
}

std::string with_run_settings(const std::string& session_json, const std::string& settings_json) {
    // The text must end exactly in '}'. For "{}" the cut leaves "{" with no comma, giving
    // {"run_settings":…}; for {"a":1} it leaves {"a":1, so a comma goes before the new key.
    if (session_json.size() < 2 || session_json.back() != '}') return session_json;
    std::string out = session_json.substr(0, session_json.size() - 1);
    if (out.size() > 1) out += ',';
    out += "\"run_settings\":" + settings_json + "}";
    return out;
}

}  // namespace velmora::bridge
