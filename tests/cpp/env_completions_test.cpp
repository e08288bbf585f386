// The environment report's OS line and the generated completion scripts.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "config/cli.h"
#include "module/completions.h"
#include "module/env_report.h"
#include "temp_dir.h"

namespace velmora::module {
namespace {

// Each call to with() writes the given content to a file named "os-release" in the fixture's
// temporary directory and returns that path as a string, so os_description reads a real file
// rather than an in-memory string.
class OsRelease : public testing::Test {
protected:
    std::string with(const std::string& content) { return dir_.write("os-release", content).string(); }
    TempDir dir_;
};

TEST_F(OsRelease, Description) {
    // Each pair is file content and the expected description. The value of the first line that
    // starts with "PRETTY_NAME" and is at least 12 bytes long is used, with quotes removed from
    // both ends, then a space and the architecture. For example, "PRETTY_NAME=\"\"" is 14 bytes,
    // so it qualifies and strips to an empty name, giving " x86_64", and the second line is never
    // read. With no such line, "Linux" is used.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm) x86_64"},
        {"PRETTY_NAME=Alpine\r\n", "Alpine x86_64"},  // unquoted, CRLF
        {"PRETTY_NAME=\"\"Odd\"\"\n", "Odd x86_64"},  // every quote at either end
        {"PRETTY_NAME\n", "Linux x86_64"},  // shorter than 12 bytes
        {"PRETTY_NAME=\n", " x86_64"},  // 12 bytes: an empty name
        {"PRETTY_NAME=\"\"\nPRETTY_NAME=Second\n", " x86_64"},  // the first long-enough line wins
        {"NAME=Debian\n", "Linux x86_64"},
        {"  PRETTY_NAME=Indented\n", "Linux x86_64"},
        {"", "Linux x86_64"},
    };
    for (const auto& [content, expected] : cases) {
        // The trace prints the file content when an expectation fails, so the failing case can be
        // told apart inside the loop.
        SCOPED_TRACE(content);
        EXPECT_EQ(os_description(with(content), "x86_64"), expected);
    }
}

// A path that cannot be read gives the same fallback as a file with no usable line: "Linux" plus
// whichever architecture is passed in.
TEST_F(OsRelease, MissingFile) { EXPECT_EQ(os_description("/nonexistent/os-release", "aarch64"), "Linux aarch64"); }

TEST(EnvReport, FourLines) {
    std::string report = env_report();
    EXPECT_TRUE(report.starts_with("velmora: 1.0.0-alpha.2 (git: unknown)\npython: 3."));
    // The report must end each of its four lines with a newline: version, python, toolchain and
    // os.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 4);
    EXPECT_NE(report.find(fmt::format("\n{}: ", config::cli::toolchain_name())), std::string::npos);
    EXPECT_NE(report.find("\nos: "), std::string::npos);
}

// Every shell's script names each subcommand, each option and each value set of the definition.
TEST(Completions, ScriptsCoverTheDefinition) {
    // The built-in definition, which the two-argument completion_script overload is expected to
    // cover without being passed it.
    config::cli::CommandSpec spec = config::cli::command_definition();
    for (config::Shell shell : {config::Shell::Bash, config::Shell::Elvish, config::Shell::Fish,
                                config::Shell::Powershell, config::Shell::Zsh}) {
        SCOPED_TRACE(std::string(config::enum_word(shell)));
        std::string script = completion_script(shell, "velmora");
        EXPECT_NE(script.find("velmora"), std::string::npos);
        for (const auto& sub : spec.subcommands) {
            EXPECT_NE(script.find(std::string(sub.name)), std::string::npos) << sub.name;
            for (const auto& option : sub.options) {
                // Options with only a short form are skipped, because the needle is built from the
                // long name.
                if (!option.long_name.empty()) {
                    // fish writes long options as "-l name"
                    std::string needle = shell == config::Shell::Fish ? "-l " + std::string(option.long_name)
                                                                      : "--" + std::string(option.long_name);
                    EXPECT_NE(script.find(needle), std::string::npos) << needle;
                }
                for (const auto& choice : option.choices) {
                    EXPECT_NE(script.find(std::string(choice.word)), std::string::npos) << choice.word;
                }
            }
            for (const auto& positional : sub.positionals) {
                for (const auto& choice : positional.choices) {
                    EXPECT_NE(script.find(std::string(choice.word)), std::string::npos) << choice.word;
                }
            }
        }
        // Checked by name for every shell, in addition to whatever the loop over the definition
        // finds.
        EXPECT_NE(script.find("no-use-gitignore"), std::string::npos);
    }
}

TEST(Completions, FollowTheDefinitionTheyAreGivenAndTheProgramName) {
    config::cli::CommandSpec spec = config::cli::command_definition();
    // A copy of the first option of the first subcommand is given a new long name. It exists only
    // in this local spec, so finding it in the script shows that the three-argument overload reads
    // the spec it is given. This needs at least one subcommand with at least one option.
    spec.subcommands[0].options.push_back(spec.subcommands[0].options.front());
    spec.subcommands[0].options.back().long_name = "brand-new-option";
    for (config::Shell shell : {config::Shell::Bash, config::Shell::Elvish, config::Shell::Fish,
                                config::Shell::Powershell, config::Shell::Zsh}) {
        std::string script = completion_script(shell, spec, "othername");
        EXPECT_NE(script.find("brand-new-option"), std::string::npos);
        EXPECT_NE(script.find("othername"), std::string::npos);
        // The program name must come from the argument, so no shell's script may contain the
        // default name followed by the subcommand.
        EXPECT_EQ(script.find("velmora completions"), std::string::npos) << config::enum_word(shell);
    }
}

TEST(Completions, ZshEscapesDescriptionSyntax) {
    std::string zsh = completion_script(config::Shell::Zsh, "velmora");
    // A colon inside a description would end the description part of an _arguments spec.
    EXPECT_NE(zsh.find("[Failed-test mode\\: \"only\" runs"), std::string::npos);
    // The unescaped text must not appear anywhere in the script, not only at this description.
    EXPECT_EQ(zsh.find("Failed-test mode: "), std::string::npos);
    // In zsh's _arguments syntax, "=-" after an option name means its value may only be given in
    // the same word after "=".
    EXPECT_NE(zsh.find("'--strict=-["), std::string::npos);  // value only with "="
}

}  // namespace
}  // namespace velmora::module
