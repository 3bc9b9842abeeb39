// The release record parser on any bytes: it reads a record or refuses it,
// and no record it reads verifies under a key that signed nothing.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "core/release_manifest.h"
#include "lib/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rm = tarvelo::release_manifest;
  // A public key whose private half nobody holds (all of its bytes 0x5a).
  static const std::string KEY(64, 'a');
  tarvelo::json record;
  try {
    record = tarvelo::json_text::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  rm::Manifest m;
  try {
    m = rm::parse(record);
  } catch (const rm::Invalid&) {
    return 0;
  }
  if (m.sequence < 1 || m.sequence > rm::MAX_SEQUENCE) __builtin_trap();
  // What parses can be written and read back as the same record.
  const rm::Manifest again = rm::parse(rm::to_json(m));
  if (again.version != m.version || again.sequence != m.sequence || again.files != m.files) __builtin_trap();
  if (rm::signed_text(m.version, m.sequence, m.files).empty()) __builtin_trap();
  if (rm::verify(m, KEY)) __builtin_trap();
  return 0;
}
