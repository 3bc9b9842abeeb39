// The same probe reaching down into lib and the contract: it links, which
// shows that the probe's failure comes from the upward arrow alone.
#include "lib/json_text.h"
#include "platform/platform.h"

namespace tarvelo::probe {

std::string reach_down() { return json_text::dumps(json(platform::screen_size().x)); }

}  // namespace tarvelo::probe
