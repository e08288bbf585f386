/*
 * Parses JSON through a SAX handler that forwards every event to the library's DOM builder and
 * keeps one key set per open object. A repeated key makes key() return false, which stops the
 * parse, and parse_json_strict turns the recorded message into the error. A key reused in a nested
 * or sibling object is allowed, because each object has its own set.
 */
#include "parallel/strict_json.h"

#include <set>
#include <vector>

namespace velmora::parallel {

namespace {

using Json = nlohmann::json;

// Builds the document with the library's own DOM builder, watching the keys of every open object.
class DuplicateCheckingSax {
public:
    // With exceptions turned off, the DOM builder reports errors through false returns rather than
    // throwing.
    explicit DuplicateCheckingSax(Json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        // A fresh set for each object, popped at its end, limits the duplicate check to the keys
        // of that one object.
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(std::string& k) {
        if (!keys_.back().insert(k).second) {
            error_ = "duplicate field `" + k + "`";
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() {
        keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
        // Only the first message is kept.
        if (error_.empty()) error_ = e.what();
        return dom_.parse_error(position, token, e);
    }

    const std::string& error() const { return error_; }

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::vector<std::set<std::string, std::less<>>> keys_;
    std::string error_;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
    Json root;
    DuplicateCheckingSax sax(root);
    // With strict set, text left after the document is an error; comments are not allowed.
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true, false);
    if (!ok || !sax.error().empty()) {
        // A failed parse with no recorded message falls back to "invalid JSON".
        return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    }
    return root;
}

}  // namespace velmora::parallel
