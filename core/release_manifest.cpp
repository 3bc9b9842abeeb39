/*
 * Signs release records with Ed25519 and checks them. Both sides rebuild the same canonical text
 * with signed_text(), which also validates the fields, so signer and verifier cannot differ in
 * layout. The maker's path is generate_key(), sign(), then to_json(); the reader's path is
 * parse(), then verify(). parse() checks only the form of a record, so a caller must still call
 * verify() before relying on it.
 */
#include "core/release_manifest.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

#include "lib/b64.h"

namespace tarvelo::release_manifest {

namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;

// These stateless deleters let unique_ptr free the OpenSSL objects on each return and throw path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Writes the high half of a byte first, so 0xAF becomes "af". The digits are lower case because
// is_digest() accepts no others.
std::string to_hex(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Raw bytes of a hex text of exactly `n` bytes; empty on any fault.
std::string from_hex(const std::string& hex, std::size_t n) {
  // The length test comes first because the loop reads two characters per output byte without
  // further bounds checks.
  if (hex.size() != n * 2) return {};
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    // "af" gives 10 * 16 + 15 = 175.
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Upper case is refused so that a digest has one spelling, and hence one signed text.
bool is_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A space separates path from digest and a line feed ends the entry, so a path holding either
// could make one signed text stand for two file lists. The loop variable is unsigned so that UTF-8
// bytes from 0x80 up pass; as negative chars they would fail the <= 0x20 test.
bool is_clean_path(const std::string& p) {
  if (p.empty()) return false;
  for (unsigned char c : p)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// The BIO only views the bytes of `pem`; the parsed key owns its data and outlives it.
Pkey read_private_key(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw Invalid("out of memory");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // PEM can carry other key types such as RSA, so the type is checked here, before signing starts.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    throw Invalid("not an Ed25519 private key in PEM form");
  return key;
}

std::string raw_public_hex(EVP_PKEY* key) {
  unsigned char raw[KEY_BYTES];
  // `len` goes in as the buffer size and comes back as the number of bytes written.
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != KEY_BYTES)
    throw Invalid("cannot read the public key");
  return to_hex(raw, len);
}

}  // namespace

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return to_hex(md, len);
}

std::string signed_text(const std::string& version, std::uint64_t sequence,
                        const std::map<std::string, std::string>& files) {
  // The version takes one line of the text; a break in it would move the fields that follow.
  if (version.find_first_of("\r\n") != std::string::npos)
    throw Invalid("a version must not contain a line break");
  if (sequence < 1 || sequence > MAX_SEQUENCE)
    throw Invalid("the release's sequence number must be a whole number from 1 to " + std::to_string(MAX_SEQUENCE));
  // Version "1.0", sequence 7 and one file "a.txt" give the tag line, "1.0", "7" and "a.txt
  // <digest>", each ended by a line feed. The tag comes first, so a signature holds for this
  // format only.
  std::string text = std::string(FORMAT_TAG) + "\n" + version + "\n" + std::to_string(sequence) + "\n";
  for (const auto& [path, digest] : files) {
    if (!is_clean_path(path)) throw Invalid("bad path in the release: \"" + path + "\"");
    if (!is_digest(digest)) throw Invalid("bad SHA-256 digest for " + path);
    text += path + " " + digest + "\n";
  }
  return text;
}

Manifest parse(const json& record) {
  if (!record.is_object()) throw Invalid("the release record is not a JSON object");
  Manifest m;
  auto v = record.find("version");
  if (v == record.end() || !v->is_string()) throw Invalid("the release has no version text");
  m.version = v->get<std::string>();
  auto q = record.find("sequence");
  if (q == record.end()) throw Invalid("the release has no sequence number (a record of the old format)");
  // The type test must precede get(): -1, 1.5 and 1.0 are not unsigned integers in the JSON value
  // and are refused, not converted.
  if (!q->is_number_unsigned() || q->get<std::uint64_t>() < 1 || q->get<std::uint64_t>() > MAX_SEQUENCE)
    throw Invalid("the release's sequence number must be a whole number from 1 to " + std::to_string(MAX_SEQUENCE));
  m.sequence = q->get<std::uint64_t>();
  auto f = record.find("files");
  if (f == record.end() || !f->is_object()) throw Invalid("the release lists no file digests");
  for (const auto& [path, digest] : f->items()) {
    if (!digest.is_string()) throw Invalid("bad SHA-256 digest for " + path);
    m.files[path] = digest.get<std::string>();
  }
  auto s = record.find("signature");
  if (s == record.end() || !s->is_string() || s->get<std::string>().empty())
    throw Invalid("the release is not signed");
  m.signature = s->get<std::string>();
  signed_text(m.version, m.sequence, m.files);  // validates versions, paths and digests
  return m;
}

// Does not validate: an unsigned manifest is written with an empty signature, which parse() then
// refuses.
json to_json(const Manifest& m) {
  json files = json::object();
  for (const auto& [path, digest] : m.files) files[path] = digest;
  json out = json::object();
  out["version"] = m.version;
  out["sequence"] = m.sequence;
  out["files"] = files;
  out["signature"] = m.signature;
  return out;
}

bool verify(const Manifest& m, const std::string& public_key_hex) {
  std::string raw_key = from_hex(public_key_hex, KEY_BYTES);
  // A valid key is 32 bytes, so an empty result can only mean malformed hex.
  if (raw_key.empty()) return false;
  std::string text, sig;
  try {
    // The text is rebuilt from the manifest's fields, so the signature is checked against the
    // values the caller will use. Malformed fields throw, and that becomes false.
    text = signed_text(m.version, m.sequence, m.files);
    sig = b64::decode(m.signature);
  } catch (const std::exception&) {
    return false;
  }
  if (sig.size() != SIGNATURE_BYTES) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(raw_key.data()),
                                       raw_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 hashes the message itself; it also needs the whole
  // message in one call, with no update steps.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL can return a negative value on error, which would count as
  // true in a plain test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

KeyPair generate_key() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    throw Invalid("Ed25519 key generation failed");
  // Takes ownership at once, so the throws below do not leak the key.
  Pkey key(raw);
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the PEM text is unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw Invalid("cannot write the private key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  KeyPair kp;
  // `data` points into the BIO's own buffer and must be copied before the BIO is freed.
  kp.private_pem.assign(data, static_cast<std::size_t>(n));
  kp.public_hex = raw_public_hex(key.get());
  return kp;
}

std::string public_hex_of(const std::string& private_pem) {
  Pkey key = read_private_key(private_pem);
  return raw_public_hex(key.get());
}

// Overwrites an existing signature, which is not part of the signed text. Any failure throws
// before m.signature is assigned, so the manifest then stays as it was.
void sign(Manifest& m, const std::string& private_pem) {
  std::string text = signed_text(m.version, m.sequence, m.files);
  Pkey key = read_private_key(private_pem);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    throw Invalid("cannot start signing");
  std::vector<unsigned char> sig(SIGNATURE_BYTES);
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1)
    throw Invalid("signing failed");
  m.signature = b64::encode(std::string(reinterpret_cast<const char*>(sig.data()), len));
}

}  // namespace tarvelo::release_manifest
