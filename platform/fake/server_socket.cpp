// Listening sockets on the in-memory platform: unit tests never serve the
// bridge, so the library's own socket defaults are left as they are.
#include "platform/platform.h"

namespace tarvelo::platform {

void server_socket_options(std::intptr_t) {}
void widen_accept_queue(std::intptr_t) {}

}  // namespace tarvelo::platform
