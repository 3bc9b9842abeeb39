// Listening sockets of the bridge server.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace tarvelo::platform {

void server_socket_options(std::intptr_t socket) {
  int yes = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
    throw Error(std::string("cannot set the server socket's options: ") + std::strerror(errno));
}

void widen_accept_queue(std::intptr_t socket) {
  // Listening again on a listening socket only changes its queue length.
  if (::listen(static_cast<int>(socket), SOMAXCONN) != 0)
    throw Error(std::string("cannot lengthen the server's accept queue: ") + std::strerror(errno));
}

}  // namespace tarvelo::platform
