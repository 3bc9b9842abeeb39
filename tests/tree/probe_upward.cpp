// A unit that sits in the core layer and reaches up into the shell. Linked
// the way the core layer's check links the core, it must fail to link.
#include "tray/tray_app.h"

namespace tarvelo::probe {

void reach_up() { tray_app::log("a core unit may not log through the shell"); }

}  // namespace tarvelo::probe
