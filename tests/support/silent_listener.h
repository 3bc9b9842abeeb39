// A loopback port that accepts connections in the kernel's backlog but never
// reads from them: a sender stalls once the socket buffers are full, and
// nothing ever answers.
#pragma once

#include <cstdint>
#include <string>

namespace tarvelo::test {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::intptr_t fd_ = -1;
  int port_ = 0;
};

}  // namespace tarvelo::test
