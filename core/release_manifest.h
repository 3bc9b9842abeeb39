// The signed release record: what the maker publishes as version.json beside
// the release files, how it is signed and how it is verified.
//
// A published version.json is a JSON object:
//   {"version": "2.2.3",
//    "sequence": 1767225600,
//    "files": {"core/pipeline.cpp": "<sha256 hex>", ...},
//    "signature": "<base64 of a 64-byte Ed25519 signature>"}
// The signature covers exactly the text of signed_text(): the format tag, the
// version, the release's sequence number and one "path sha256" line per file,
// sorted by path (byte order):
//   "tarvelo-release-v2\n" + version + "\n" + sequence + "\n" + ("<path> <sha256>\n")*
// Paths hold no white space or control characters and versions no line
// breaks, so the text names one release and nothing else.
//
// The sequence number (a whole number, 1 or more; the signing tool takes the
// time of signing unless told otherwise) orders releases: the updater installs
// only a release whose sequence is greater than the one it installed last, so
// an old signed release cannot be replayed to go back. The maker can still
// publish old files again, under a new sequence. Records of the first format
// (without a sequence) are refused: their signatures cover no order.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "lib/json_text.h"

namespace tarvelo::release_manifest {

inline constexpr const char* FORMAT_TAG = "tarvelo-release-v2";
// The largest sequence number: what JSON readers everywhere keep exactly.
inline constexpr std::uint64_t MAX_SEQUENCE = 9007199254740991ull;  // 2^53 - 1

// Raised for a record that is not a well-formed signed release, and for keys
// and signatures that cannot be used.
class Invalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Manifest {
  std::string version;
  std::uint64_t sequence = 0;                 // 1..MAX_SEQUENCE
  std::map<std::string, std::string> files;  // tracked path -> lower-case sha256 hex
  std::string signature;                     // base64 (standard, padded)
};

// Lower-case hex of the SHA-256 of `bytes`.
std::string sha256_hex(const std::string& bytes);

// The text that the signature covers. Raises Invalid for a version with a line
// break, a sequence out of range, a bad path or a digest that is not 64
// lower-case hex digits.
std::string signed_text(const std::string& version, std::uint64_t sequence,
                        const std::map<std::string, std::string>& files);

// Reads a published record. Raises Invalid when a member is missing or of the
// wrong form (no signature counts as missing; a sequence must be a whole
// number from 1 to MAX_SEQUENCE).
Manifest parse(const json& record);
// The published record, members in the order version, sequence, files,
// signature.
json to_json(const Manifest& m);

// True when `m.signature` is a valid Ed25519 signature of signed_text(m) under
// the public key given as 64 hex digits. Any malformed input gives false.
bool verify(const Manifest& m, const std::string& public_key_hex);

// ------------------------------------------------------------ maker's side

struct KeyPair {
  std::string private_pem;  // PKCS#8 PEM
  std::string public_hex;   // 64 hex digits of the raw public key
};
KeyPair generate_key();
// The raw public key of a PEM private key, as 64 hex digits. Raises Invalid.
std::string public_hex_of(const std::string& private_pem);
// Fills m.signature by signing signed_text(m) with the PEM private key.
// Raises Invalid.
void sign(Manifest& m, const std::string& private_pem);

}  // namespace tarvelo::release_manifest
