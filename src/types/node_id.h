// The identifier of one test: "path::name" or "path::name[param]".
#pragma once

#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmora {

// Immutable text shared by reference counting: copies share one buffer, so node ids are cheap
// map keys and set members. Equality, ordering and hashing are those of the text.
class NodeId {
public:
    NodeId() : text_(empty_text()) {}
    explicit NodeId(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

    // module + "::" + name, then "[" + param_id + "]" when there is a parameter id.
    static NodeId make(std::string_view module, std::string_view name, std::optional<std::string_view> param_id = {});

    const std::string& str() const noexcept { return *text_; }
    std::string_view view() const noexcept { return *text_; }
    operator std::string_view() const noexcept { return *text_; }

    friend bool operator==(const NodeId& a, const NodeId& b) noexcept {
        return a.text_ == b.text_ || *a.text_ == *b.text_;
    }
    friend std::strong_ordering operator<=>(const NodeId& a, const NodeId& b) noexcept { return a.view() <=> b.view(); }
    friend std::ostream& operator<<(std::ostream& os, const NodeId& id) { return os << id.str(); }

private:
    static const std::shared_ptr<const std::string>& empty_text();
    std::shared_ptr<const std::string> text_;
};

// A 1-based source line number as reported by the companion package.
using LineNo = std::size_t;

// A duration in milliseconds.
using DurationMs = double;

}  // namespace velmora

template <>
struct std::hash<velmora::NodeId> {
    std::size_t operator()(const velmora::NodeId& id) const noexcept {
        return std::hash<std::string_view>{}(id.view());
    }
};

template <>
struct fmt::formatter<velmora::NodeId> : fmt::formatter<std::string_view> {
    auto format(const velmora::NodeId& id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.view(), ctx);
    }
};
