// Errors found while collecting; shown under the collection-errors heading (exit code 3).
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace velmora {

// Why the git-affected computation failed.
struct AffectedError {
    struct NotGitRepo {};
    struct GitFailed {
        std::string error;
    };
    std::variant<NotGitRepo, GitFailed> kind;

    std::string display() const;
};

namespace collect_error {
struct File {
    std::filesystem::path path;
    std::string message;
};
struct Message {
    std::string message;
};
struct Affected {
    AffectedError error;
};
}  // namespace collect_error

struct CollectError {
    std::variant<collect_error::File, collect_error::Message, collect_error::Affected> kind;

    // File: "collection error in {path}:\n{message}"; Message: the message; Affected: its display.
    std::string display() const;
};

}  // namespace velmora
