/*
 * Turns bytes into base64 text and back, in the standard and the url-safe alphabet. Both encoders
 * share one loop and differ only in the table passed in; both strict decoders share another and
 * differ only in a flag. The lenient decoder keeps its own count within the quad, because skipped
 * characters mean that an index in the text no longer tells it. No state outlives a call.
 */
#include "lib/b64.h"

#include <stdexcept>

namespace tarvelo::b64 {
namespace {

const char STD_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(const std::string& in, const char* alpha) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the cast a char of 0x80 or more could be negative, and its sign bits would overwrite
  // the neighbouring bytes in v.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes fill 16 of 18 bits, the rest stay zero: "Ma" gives 19, 22, 4, so "TWE=".
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Value of `c` in the alphabet, or -1.
int value_of(unsigned char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::string decode_strict(const std::string& text, bool url) {
  if (text.size() % 4 != 0)
    throw std::invalid_argument("base64 text length is not a multiple of 4");
  // At most the last two characters count as padding. An '=' elsewhere reaches value_of, gets -1
  // and is refused: "A===" fails at its second character.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    int v = value_of(static_cast<unsigned char>(text[i]), url);
    if (v < 0) throw std::invalid_argument("invalid base64 character");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string encode(const std::string& bytes) { return encode_with(bytes, STD_ALPHABET); }
std::string encode_url(const std::string& bytes) { return encode_with(bytes, URL_ALPHABET); }
std::string decode(const std::string& text) { return decode_strict(text, false); }
std::string decode_url(const std::string& text) { return decode_strict(text, true); }

std::string decode_lenient(const std::string& text) {
  // Characters outside the alphabet are skipped; a run of '=' that completes
  // a quad ends the data; '=' too early in a quad is skipped as well.
  std::string out;
  int quad = 0, pads = 0;
  unsigned left = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // A quad of 2 characters needs two '=', one of 3 needs one. Bytes are written as soon as
      // their bits are there, so out is already complete here. Skipped characters between two '='
      // do not reset pads, but a data character does.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    int v = value_of(c, false);
    if (v < 0) continue;
    pads = 0;
    unsigned u = static_cast<unsigned>(v);
    switch (quad) {
      case 0: left = u; quad = 1; break;
      case 1: out += static_cast<char>((left << 2) | (u >> 4)); left = u & 0x0F; quad = 2; break;
      case 2: out += static_cast<char>((left << 4) | (u >> 2)); left = u & 0x03; quad = 3; break;
      default: out += static_cast<char>((left << 6) | u); left = 0; quad = 0; break;
    }
  }
  if (quad == 1)
    throw std::invalid_argument("invalid base64: number of data characters is 1 more than a multiple of 4");
  if (quad != 0) throw std::invalid_argument("invalid base64: incorrect padding");
  return out;
}

}  // namespace tarvelo::b64
