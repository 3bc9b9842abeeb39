/*
 * Builds an access list that names one user, and judges whether an existing file's list lets in
 * anyone further. Both paths take the user's SID from the process token. The builder works in a
 * fixed order: the SID first, then a list sized from it, then a descriptor that points at the
 * list. The check stops at the first entry it cannot accept, and throws when the list cannot be
 * read, so false is a verdict and not a failed read.
 */
#include "platform/windows/security.h"

#include <aclapi.h>

namespace tarvelo::platform::win {

std::vector<unsigned char> current_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) throw last_error("cannot open the process token");
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The call above is expected to fail and only report the size needed; should it report none, the
  // buffer still holds the fixed part.
  std::vector<unsigned char> info(size ? size : sizeof(TOKEN_USER));
  if (!::GetTokenInformation(token.get(), TokenUser, info.data(), static_cast<DWORD>(info.size()), &size))
    throw last_error("cannot read the current user");
  // This pointer leads into info, so the SID is copied out before that buffer goes away.
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  const DWORD len = ::GetLengthSid(sid);
  std::vector<unsigned char> out(len);
  if (!::CopySid(len, out.data(), sid)) throw last_error("cannot copy the current user's SID");
  return out;
}

SecurityDescriptor SecurityDescriptor::user_only(bool inherited) {
  SecurityDescriptor d;
  d.sid_ = current_user_sid();
  PSID sid = d.sid_.data();
  // SidStart, the last DWORD of the ACE structure, is already the SID's first four bytes, hence
  // the subtraction. With a 28-byte SID: 8 + 12 - 4 + 28 = 44. The next line rounds up to a
  // multiple of 4, as an ACL's size must be.
  const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  d.acl_.assign((acl_size + 3) & ~3u, 0);
  auto* acl = reinterpret_cast<PACL>(d.acl_.data());
  if (!::InitializeAcl(acl, static_cast<DWORD>(d.acl_.size()), ACL_REVISION) ||
      !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherited ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0,
                               FILE_ALL_ACCESS, sid))
    throw last_error("cannot build an access list of the current user");
  // The descriptor stores the list's address, not a copy, so acl_ must not be resized or
  // reassigned afterwards.
  if (!::InitializeSecurityDescriptor(&d.sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&d.sd_, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&d.sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    throw last_error("cannot build a security descriptor of the current user");
  return d;
}

namespace {

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

}  // namespace

bool grants_only_user_and_system(const std::filesystem::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) throw error("cannot examine " + path_text(p), rc);
  // The DACL pointer leads into the block that sd owns, so the block is freed only on leaving the
  // function, by return or by exception.
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { ::LocalFree(sd); }
  } free_sd{sd};
  if (!dacl) return false;
  std::vector<unsigned char> user = current_user_sid();
  ACL_SIZE_INFORMATION info{};
  if (!::GetAclInformation(dacl, &info, sizeof info, AclSizeInformation))
    throw last_error("cannot examine " + path_text(p));
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) throw last_error("cannot examine " + path_text(p));
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // applies to children only
    // A deny entry only takes rights away, so skipping it cannot hide a grant.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;  // conditional or object entries
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Mask == 0) continue;
    PSID sid = &allowed->SidStart;
    if (::EqualSid(sid, user.data()) || is_well_known(sid, WinLocalSystemSid) ||
        is_well_known(sid, WinBuiltinAdministratorsSid))
      continue;
    return false;
  }
  // A list with no entries also ends here: unlike a missing one, it grants nobody anything.
  return true;
}

}  // namespace tarvelo::platform::win
