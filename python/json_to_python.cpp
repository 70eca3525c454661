// SPDX-License-Identifier: Apache-2.0
// Converting configuration values for Python code (the sender's "port", dictConfig's section).
#include "python/json_to_python.h"

#include <cstdint>
#include <string>

namespace quonserver::python {

namespace py = pybind11;

// Recurses through arrays and objects, building new Python containers; object keys become str in
// the json object's iteration order, which for nlohmann::json is sorted.
py::object toPython(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value, one a parser callback dropped, becomes None like null.
    case nlohmann::json::value_t::discarded:
      return py::none();
    case nlohmann::json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return py::int_(value.get<std::int64_t>());
    // Unsigned values are read at full width, so 18446744073709551615 stays an exact Python int
    // instead of wrapping negative.
    case nlohmann::json::value_t::number_unsigned:
      return py::int_(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return py::float_(value.get<double>());
    case nlohmann::json::value_t::string:
      return py::str(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::binary:
      // Binary data is copied byte for byte into bytes.
      return py::bytes(std::string(value.get_binary().begin(), value.get_binary().end()));
    case nlohmann::json::value_t::array: {
      py::list list;
      for (const auto& item : value) list.append(toPython(item));
      return list;
    }
    case nlohmann::json::value_t::object: {
      py::dict dict;
      for (const auto& [key, item] : value.items()) dict[py::str(key)] = toPython(item);
      return dict;
    }
  }
  // Reached by no listed type; it gives the function a return on every path.
  return py::none();
}

}  // namespace quonserver::python
