// The JSON reader: any bytes either parse or raise; what parses is written
// and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "lib/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using tarvelo::json;
  namespace jt = tarvelo::json_text;
  for (bool strict : {false, true}) {
    json v;
    try {
      v = strict ? jt::parse_strict(text) : jt::parse(text);
    } catch (const std::exception&) {
      continue;
    }
    // Whatever was read is written in both forms and reads back the same.
    try {
      const json again = jt::parse(jt::dumps(v));
      const json ascii = jt::parse(jt::dumps_indent2(v, /*ensure_ascii=*/true));
      if (again != ascii) __builtin_trap();
      if (!v.is_discarded() && jt::dumps(again) != jt::dumps(v)) __builtin_trap();
    } catch (const std::exception&) {
      // NaN and Infinity are never written: only the lenient reader lets them in.
      if (strict) __builtin_trap();
    }
  }
  return 0;
}
