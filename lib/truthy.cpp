/*
 * Sorts a JSON value by its stored type and tests it against that type's own empty form, so the
 * text "0" and the list [0] are not empty.
 */
#include "lib/truthy.h"

namespace tarvelo {

bool is_empty_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return true;
    case json::value_t::boolean:
      return !v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case json::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case json::value_t::number_float:
      return v.get<double>() == 0.0;  // NaN is not empty, as in Python
    case json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case json::value_t::binary:
      return v.get_binary().empty();
    case json::value_t::array:
    case json::value_t::object:
      return v.empty();
  }
  // Reached only when type() holds a value outside the cases above, which then counts as not
  // empty.
  return false;
}

}  // namespace tarvelo
