// Details of the per-user data protection on Linux, for its own tests.
//
// protect() seals with AES-256-GCM under a per-user master key that lives
// outside the program's folder: in the Secret Service when one answers, or in
// $XDG_CONFIG_HOME/tarvelo/master.key (mode 0600, folder 0700). A key file that
// exists always wins, so a run without a keyring and a run with one agree.
// The keyring is never allowed to prompt: a new key goes into its default
// collection only while that is open; a key it holds in a locked collection
// makes protect()/unprotect() fail for the run (a new key would orphan the
// data sealed so far). A bus that does not answer within seconds is skipped.
// Sealed form: version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
#pragma once

#include <string>

namespace tarvelo::platform::detail {

// Where the master key file lives for the current environment.
std::string master_key_file();
// Drops the master key cached in memory; the next protect()/unprotect()
// looks it up again (tests switch XDG_CONFIG_HOME in between).
void forget_master_key();
// True when this build can keep the key in the Secret Service (libsecret).
bool secret_service_supported();
// Where the key in memory came from: "file", "secret-service" or "" (none yet).
std::string master_key_source();

}  // namespace tarvelo::platform::detail
