// Per-user data protection: the data protection API of Windows (DPAPI),
// scoped to the current user. The sealed form is the API's own blob, so a
// value sealed by any program of this user on this machine with
// CryptProtectData (no extra entropy) reads back here, and the reverse. Also
// the program's private folders in the profile.
#include "platform/windows/text.h"

#include <dpapi.h>
#include <shlobj.h>
#include <wincrypt.h>

#include "platform/windows/security.h"

namespace tarvelo::platform {

namespace {

struct LocalBlob {
  DATA_BLOB b{0, nullptr};
  ~LocalBlob() {
    if (b.pbData) {
      ::SecureZeroMemory(b.pbData, b.cbData);
      ::LocalFree(b.pbData);
    }
  }
};

DATA_BLOB in_blob(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() > 0x7fffffffu) throw Error("data too large to protect");
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = const_cast<BYTE*>(bytes.empty() ? reinterpret_cast<const BYTE*>("") : bytes.data());
  return b;
}

}  // namespace

std::vector<std::uint8_t> protect(const std::vector<std::uint8_t>& clear) {
  DATA_BLOB in = in_blob(clear);
  LocalBlob out;
  if (!::CryptProtectData(&in, L"Tarvelo", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b))
    throw win::last_error("cannot protect the data for the current user");
  return std::vector<std::uint8_t>(out.b.pbData, out.b.pbData + out.b.cbData);
}

std::vector<std::uint8_t> unprotect(const std::vector<std::uint8_t>& sealed) {
  if (sealed.empty()) throw Error("cannot turn the protected data back: it is empty");
  DATA_BLOB in = in_blob(sealed);
  LocalBlob out;
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b))
    throw win::last_error(
        "cannot turn the protected data back (it was protected by another user or on another machine, or it is "
        "damaged)");
  return std::vector<std::uint8_t>(out.b.pbData, out.b.pbData + out.b.cbData);
}

// The private folders: the bridge token's (roaming with the profile, like
// the user's settings of other programs) and the short-lived files' (this
// machine's alone).
std::filesystem::path user_private_dir() {
  return win::own_folder(win::profile_folder("APPDATA", FOLDERID_RoamingAppData, "application data folder"), true);
}

std::filesystem::path user_runtime_dir() {
  return win::own_folder(win::profile_folder("LOCALAPPDATA", FOLDERID_LocalAppData, "local application data folder"),
                         true);
}

}  // namespace tarvelo::platform
