// The last socket error: Winsock reports through WSAGetLastError, never errno.
#include "platform/windows/text.h"

namespace tarvelo::platform {

void clear_socket_error() { ::WSASetLastError(0); }

std::optional<std::string> last_socket_error() {
  const int err = ::WSAGetLastError();
  if (err == 0) return std::nullopt;
  return win::error_text(static_cast<DWORD>(err));
}

}  // namespace tarvelo::platform
