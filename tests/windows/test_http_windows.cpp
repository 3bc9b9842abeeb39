// The WinHTTP client's own part: the user's system proxy settings (the
// ones Settings > Network > Proxy writes), read through WinHTTP.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/http_client.h"
#include "tests/support/fake_server.h"
#include "tests/support/scoped_env.h"

namespace tarvelo {
namespace {

using test::FakeServer;
using test::Reply;

const wchar_t* const CONNECTIONS =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// Sets the user's "DefaultConnectionSettings" while it lives (the binary
// value behind the system's proxy page), and puts the old one back.
class ScopedProxySettings {
 public:
  ScopedProxySettings(const std::string& proxy, const std::string& bypass) {
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, CONNECTIONS, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                          nullptr) != ERROR_SUCCESS)
      throw std::runtime_error("cannot open the proxy settings");
    DWORD size = 0;
    if (::RegQueryValueExW(key_, L"DefaultConnectionSettings", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      old_.emplace(size);
      ::RegQueryValueExW(key_, L"DefaultConnectionSettings", nullptr, nullptr, old_->data(), &size);
    }
    // Version, a change counter, the flags (direct | a named proxy), then
    // the proxy and its exceptions, each after its length, then an empty
    // set-up script address.
    std::vector<BYTE> v;
    auto dword = [&v](std::uint32_t x) {
      for (int i = 0; i < 4; ++i) v.push_back(static_cast<BYTE>(x >> (8 * i)));
    };
    auto text = [&](const std::string& s) {
      dword(static_cast<std::uint32_t>(s.size()));
      v.insert(v.end(), s.begin(), s.end());
    };
    dword(0x46);
    dword(1);
    dword(0x1 | 0x2);
    text(proxy);
    text(bypass);
    text("");
    v.resize(v.size() + 32, 0);
    if (::RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY, v.data(), static_cast<DWORD>(v.size())) !=
        ERROR_SUCCESS)
      throw std::runtime_error("cannot write the proxy settings");
  }
  ~ScopedProxySettings() {
    if (old_)
      ::RegSetValueExW(key_, L"DefaultConnectionSettings", 0, REG_BINARY, old_->data(),
                       static_cast<DWORD>(old_->size()));
    else
      ::RegDeleteValueW(key_, L"DefaultConnectionSettings");
    ::RegCloseKey(key_);
  }
  ScopedProxySettings(const ScopedProxySettings&) = delete;
  ScopedProxySettings& operator=(const ScopedProxySettings&) = delete;

 private:
  HKEY key_ = nullptr;
  std::optional<std::vector<BYTE>> old_;
};

TEST(WinHttpProxy, TheUsersSystemProxyCarriesRequestsButNeverLoopbackOnes) {
  test::ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(name, std::nullopt);
  FakeServer proxy;
  proxy.set_handler([](const test::RecordedRequest&) { return Reply::json("{\"via\": \"proxy\"}"); });
  FakeServer direct;
  direct.on("GET", "/d", Reply::json("{\"via\": \"direct\"}"));
  ScopedProxySettings settings("127.0.0.1:" + std::to_string(proxy.port()), "");

  http::Request r;
  r.url = "http://backend.tarvelo.invalid/v1/experiments/active";
  EXPECT_EQ(http::send(r).body, "{\"via\": \"proxy\"}");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "http://backend.tarvelo.invalid/v1/experiments/active");

  // The bridge, the fake servers of a test, a local provider: never through
  // the system's proxy.
  http::Request d;
  d.url = direct.base_url() + "/d";
  EXPECT_EQ(http::send(d).body, "{\"via\": \"direct\"}");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace tarvelo
