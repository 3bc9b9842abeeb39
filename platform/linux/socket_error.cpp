// The last socket error: POSIX sockets report through errno.
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace tarvelo::platform {

void clear_socket_error() { errno = 0; }

std::optional<std::string> last_socket_error() {
  const int err = errno;
  if (err == 0) return std::nullopt;
  return std::string(std::strerror(err));
}

}  // namespace tarvelo::platform
