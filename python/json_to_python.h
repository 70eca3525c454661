// SPDX-License-Identifier: Apache-2.0
// JSON values as the Python values json.loads makes of them: dict, list, str, int, float, bool,
// None. The GIL must be held.
#pragma once

#include <pybind11/pybind11.h>
#include <nlohmann/json.hpp>

namespace quonserver::python {

pybind11::object toPython(const nlohmann::json& value);

}  // namespace quonserver::python
