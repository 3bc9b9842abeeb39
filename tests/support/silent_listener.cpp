#include "tests/support/silent_listener.h"

#include <stdexcept>

#include "tests/support/sockets.h"

namespace tarvelo::test {

SilentListener::SilentListener() {
  // Small buffers, so that a large body cannot vanish into them.
  net::socket_t s = net::bind_loopback(port_, 4096);
  if (::listen(s, 16) != 0) {
    std::string why = net::last_error();
    net::close_socket(s);
    throw std::runtime_error("listen: " + why);
  }
  fd_ = static_cast<std::intptr_t>(s);
}

SilentListener::~SilentListener() {
  if (fd_ != -1) net::close_socket(static_cast<net::socket_t>(fd_));
}

}  // namespace tarvelo::test
