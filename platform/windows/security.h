// Access rules of files: a DACL of the current user alone, and the check of
// an existing file's DACL; the program's folders in the user's profile.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/windows/text.h"

namespace tarvelo::platform::win {

// The current user's SID (of the process token), as bytes.
std::vector<unsigned char> current_user_sid();

// A self-contained security descriptor for CreateFileW.
class SecurityDescriptor {
 public:
  // A protected DACL (nothing inherited from the folder) with one entry: the
  // current user, full access. For a folder, `inherited` passes the entry on
  // to what is made in it.
  static SecurityDescriptor user_only(bool inherited = false);
  SecurityDescriptor(SecurityDescriptor&&) = default;  // the buffers move, the descriptor's pointers stay right
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  PSECURITY_DESCRIPTOR get() { return &sd_; }

 private:
  SecurityDescriptor() = default;
  SECURITY_DESCRIPTOR sd_{};
  std::vector<unsigned char> sid_;
  std::vector<unsigned char> acl_;
};

// True when the file's DACL grants access to nobody but the current user,
// the system account and the Administrators group (who can read every file
// of the machine anyway, like root on Linux). A missing DACL grants everyone
// everything: false. Raises Error when the DACL cannot be read.
bool grants_only_user_and_system(const std::filesystem::path& p);

// The folder of the user's profile that `variable` names when it is absolute
// (as Windows sets it), else the known folder `id` itself; `what` names it in
// errors.
std::filesystem::path profile_folder(const char* variable, const GUID& id, const char* what);
// base\Tarvelo, made when missing: with the profile's rules (the user's
// alone, with the system and the administrators, as every folder of the
// profile), or with `owner_only` an access list of the user alone that what
// is made inside inherits.
std::filesystem::path own_folder(const std::filesystem::path& base, bool owner_only);

}  // namespace tarvelo::platform::win
