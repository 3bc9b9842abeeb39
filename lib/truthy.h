#pragma once

#include "lib/json_text.h"

namespace tarvelo {

// True for "empty" in the loose sense: absent (a null value), null, false,
// zero, an empty text, an empty list or an empty object.
bool is_empty_value(const json& v);

}  // namespace tarvelo
