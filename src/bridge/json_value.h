// JSON values handed to the companion package as the Python objects `json.loads` would make, built
// here so that the package need not import `json` (and `re` with it) to read them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "bridge/py.h"

namespace velmora::bridge {

// null -> None, booleans -> bool, numbers -> int or float, strings -> str, arrays -> list,
// objects -> dict.
py::Result<py::Ref> to_python(const nlohmann::json& value);

}  // namespace velmora::bridge
