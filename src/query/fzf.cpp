/*
 * Shows the filtered entries in the fzf finder, run as a child process that reads them from a
 * pipe. run_fzf compiles the optional expression before collecting any entries, so a bad query
 * fails early. It then filters the entries, formats them as tab-separated lines and flushes
 * standard output. Next it spawns fzf with the pipe's read end as its input, writes every line and
 * closes the write end so fzf sees the end of its input, then waits. fzf_arguments adds
 * per-resource bindings that call velmora again with the first field {1}, or {2} for the editor.
 */
#include "query/fzf.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>

#include <fmt/format.h>

#include "query/language.h"
#include "query/output.h"
#include "query/subcommand.h"
#include "support/process.h"

namespace velmora::query {

namespace {

// A started fzf: its process id and the write end of its standard input.
struct Finder {
    pid_t pid = -1;
    int input = -1;
};

// Starts argv[0] from PATH with standard input a pipe and standard output and error inherited.
// The error is the errno of the failure.
std::expected<Finder, int> spawn_with_input_pipe(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    // O_CLOEXEC keeps the write end from being inherited by fzf; if fzf held a copy of it, closing
    // ours would never deliver end of input.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    auto pid = support::spawn_process(support::SpawnSpec{argv, pipe_fds[0], false, -1, -1, ""});
    ::close(pipe_fds[0]);
    if (!pid) {
        ::close(pipe_fds[1]);
        return std::unexpected(pid.error());
    }
    return Finder{*pid, pipe_fds[1]};
}

std::optional<std::string> wait_for(pid_t pid) {
    int status = 0;
    // waitpid is retried when a signal interrupts it. The exit status is never inspected, so
    // however fzf exits counts as success.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fmt::format("fzf error: {}", std::strerror(errno));
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> fzf_arguments(config::ResourceKind resource) {
    std::vector<std::string> args{
        "--ansi",
        "--delimiter=\t",
        "--with-nth=1..",
        fmt::format("--preview=velmora query {} --inspect {{1}} --color always", config::enum_word(resource)),
        "--preview-window=right:50%:wrap",
        "--bind=ctrl-y:execute-silent(echo -n {1} | xclip -selection clipboard 2>/dev/null || "
        "echo -n {1} | pbcopy 2>/dev/null)",
        "--bind=ctrl-e:execute($EDITOR {2} 2>/dev/null)",
    };
    // Only Tests adds --multi, so {+1} in its enter binding expands to the first field of every
    // selected line and runs them all together.
    switch (resource) {
        case config::ResourceKind::Tests:
            args.insert(args.end(),
                        {"--multi", "--bind=enter:become(velmora run {+1})", "--bind=ctrl-r:become(velmora debug {1})",
                         "--header=TAB select │ ENTER run │ ^R debug │ ^Y copy │ ^E edit"});
            break;
        case config::ResourceKind::Fixtures:
            args.insert(
                args.end(),
                {"--bind=enter:execute(velmora query fixtures --tree)", "--header=ENTER tree │ ^Y copy │ ^E edit"});
            break;
        case config::ResourceKind::Marks:
        case config::ResourceKind::Helpers:
        case config::ResourceKind::Plugins: args.emplace_back("--header=^Y copy │ ^E edit"); break;
    }
    return args;
}

std::optional<std::string> run_fzf(const config::QueryArgs& args, const std::vector<std::filesystem::path>& test_files,
                                   const std::vector<std::filesystem::path>& conftests,
                                   const bridge::FixtureSession* session, const config::Config& config) {
    std::optional<Expr> expr;
    if (args.expression) {
        auto compiled = compile_query(*args.expression, args.resource);
        if (!compiled) return compiled.error().message();
        expr = std::move(*compiled);
    }
    auto collected = collect_entries(args.resource, test_files, conftests, session, config);
    if (!collected) return std::move(collected.error());
    std::vector<QueryEntry> entries = std::move(*collected);
    // Entries for which eval is false are dropped, including those lacking a field the expression
    // tests.
    if (expr) std::erase_if(entries, [&](const QueryEntry& entry) { return !eval(*expr, entry); });
    // Checked before spawning so that an empty list never opens an empty finder screen.
    if (entries.empty()) return "no results to display";

    std::string input = format_tab(entries, default_columns(args.resource));
    std::vector<std::string> argv{"fzf"};
    for (auto& arg : fzf_arguments(args.resource)) argv.push_back(std::move(arg));

    std::fflush(stdout);  // fzf shares our standard output; nothing of ours may follow its screen
    auto finder = spawn_with_input_pipe(argv);
    if (!finder) {
        if (finder.error() == ENOENT) return "fzf not found. Install fzf to use --fzf.";
        return fmt::format("failed to spawn fzf: {}", std::strerror(finder.error()));
    }
    // A failed write means fzf exited before reading everything (the user picked early or quit);
    // that is not an error.
    support::write_all_fd(finder->input, input);
    ::close(finder->input);
    // The write result is ignored, so the only error left at this point is a waitpid failure.
    return wait_for(finder->pid);
}

}  // namespace velmora::query
