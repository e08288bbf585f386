// Shell completion scripts, generated from the command definition.
#pragma once

#include <string>
#include <string_view>

#include "config/cli.h"
#include "config/enums.h"

namespace velmora::module {

// The completion script of `shell` for the command line `spec`, invoked as `program`.
std::string completion_script(config::Shell shell, const config::cli::CommandSpec& spec, std::string_view program);

// The same for velmora's own command line.
std::string completion_script(config::Shell shell, std::string_view program);

}  // namespace velmora::module
