// Listening sockets of the bridge server.
//
// On Windows SO_REUSEADDR would let a second program bind the same port and
// take over connections meant for the bridge; SO_EXCLUSIVEADDRUSE forbids
// that, and Windows lets a new listener take a port whose previous owner has
// ended at once anyway.
#include <winsock2.h>

#include "platform/windows/text.h"

namespace tarvelo::platform {

void server_socket_options(std::intptr_t socket) {
  BOOL yes = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                   sizeof yes) != 0)
    throw win::error("cannot set the server socket's options", static_cast<DWORD>(::WSAGetLastError()));
}

void widen_accept_queue(std::intptr_t socket) {
  if (::listen(static_cast<SOCKET>(socket), SOMAXCONN) != 0)
    throw win::error("cannot lengthen the server's accept queue", static_cast<DWORD>(::WSAGetLastError()));
}

}  // namespace tarvelo::platform
