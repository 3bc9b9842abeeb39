// A job's identities in the history (JobKeys, job_keys and site_of_url of
// history.h): the folding of its facts, its address, the recruiting sites' own
// job ids; and the text rules the store's other units share with them (the
// white space they fold away is the search's).
#include <openssl/evp.h>

#include <optional>
#include <regex>
#include <vector>

#include "core/history.h"
#include "core/history_search.h"
#include "core/history_sql.h"
#include "lib/text.h"
#include "lib/utf8.h"

namespace tarvelo::history {

namespace {

// ------------------------------------------------------------------ text

std::string sha256_hex(const std::string& bytes) {
  // EVP_Digest sets len to the bytes it wrote, 32 for SHA-256, so the result has 64 hex digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}


// A card field as compared: no white space, full-width ASCII made
// half-width, Latin letters in lower case.
std::string fold_field(const std::string& text) {
  std::string out;
  for (char32_t cp : utf8::code_points(text)) {
    if (is_space(cp)) continue;
    // Must come before the lower-casing: full-width A, U+FF21, less 0xFEE0 is 0x41, a plain "A",
    // which the next step turns into "a".
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    utf8::append(out, cp);
  }
  return out;
}

// A description as compared: each run of white space one space, ends trimmed.
std::string fold_text(const std::string& text) {
  std::string out;
  bool gap = false;
  for (char32_t cp : utf8::code_points(text)) {
    if (is_space(cp)) {
      // A gap is only noted here and written before the next visible character. Leading space
      // leaves it false and trailing space is never written, so " a \n b " gives "a b".
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    utf8::append(out, cp);
  }
  return out;
}

using text::lower;

std::string trim_ascii(const std::string& s) { return text::trim(s, " \t\r\n"); }

// ------------------------------------------------------------------ addresses

struct Address {
  std::string host;  // lower case, without port or user part
  std::string path;  // from the first "/" up to "?" or "#"
};

// Takes an address with or without a scheme. Gives nothing for a scheme other than http or https,
// and for a host that is empty, holds a blank or has no dot.
std::optional<Address> parse_address(const std::string& text) {
  std::string s = trim_ascii(text);
  if (s.empty()) return std::nullopt;
  std::size_t start = 0;
  auto scheme = s.find("://");
  if (scheme != std::string::npos) {
    std::string sch = lower(s.substr(0, scheme));
    if (sch != "http" && sch != "https") return std::nullopt;
    start = scheme + 3;
  }
  std::size_t end_auth = s.find_first_of("/?#", start);
  std::string auth = s.substr(start, end_auth == std::string::npos ? std::string::npos : end_auth - start);
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (auto colon = auth.find(':'); colon != std::string::npos) auth = auth.substr(0, colon);
  Address a;
  a.host = lower(auth);
  if (a.host.empty() || a.host.find_first_of(" \t") != std::string::npos || a.host.find('.') == std::string::npos)
    return std::nullopt;
  if (end_auth != std::string::npos && s[end_auth] == '/') {
    std::size_t end_path = s.find_first_of("?#", end_auth);
    a.path = s.substr(end_auth, end_path == std::string::npos ? std::string::npos : end_path - end_auth);
  }
  return a;
}

bool host_is(const std::string& host, const std::string& domain) {
  return host == domain ||
         (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
          host[host.size() - domain.size() - 1] == '.');
}

struct SiteRule {
  const char* site;
  const char* domain;
  std::regex job_path;  // the job id is its first group
};

const std::vector<SiteRule>& site_rules() {
  // Static, so the patterns are compiled once, at the first call.
  static const std::vector<SiteRule> rules = {
      {"boss", "zhipin.com", std::regex(R"(^/job_detail/([A-Za-z0-9_~\-]+)\.html$)")},
      {"lagou", "lagou.com", std::regex(R"(^(?:/wn)?/jobs/([0-9]+)\.html$)")},
      {"zhilian", "zhaopin.com", std::regex(R"(^(?:/jobdetail)?/([A-Za-z0-9_]+)\.htm$)")},
      {"liepin", "liepin.com", std::regex(R"(^/(?:job|a)/([0-9]+)\.shtml$)")},
      {"51job", "51job.com", std::regex(R"(^/[A-Za-z0-9_\-]+/([0-9]+)\.html$)")},
  };
  return rules;
}

std::string url_key_of(const std::string& url) {
  auto a = parse_address(url);
  if (!a) return "";
  for (const auto& rule : site_rules()) {
    if (!host_is(a->host, rule.domain)) continue;
    std::smatch m;
    if (std::regex_match(a->path, m, rule.job_path)) return std::string(rule.site) + ":" + m[1].str();
  }
  std::string path = a->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return "url:" + a->host + path;
}

}  // namespace

std::string sql::folded(const std::string& text) { return fold_field(text); }
std::string sql::digest_hex(const std::string& bytes) { return sha256_hex(bytes); }

// The address comes first, then the card fields, then the description. The result is empty when
// the job has none of the three.
const std::string& JobKeys::primary() const {
  if (!url_key.empty()) return url_key;
  if (!fields_key.empty()) return fields_key;
  return text_key;
}

JobKeys job_keys(const JobInfo& info) {
  JobKeys k;
  k.url_key = url_key_of(info.url);
  const std::string company = fold_field(info.company), title = fold_field(info.title);
  // Site and salary alone make no card key, since unrelated jobs would share it; a company or a
  // title is needed.
  if (!company.empty() || !title.empty()) {
    // Keeps the borders of the fields: without it company "ab" with title "c" would hash like "a"
    // with "bc".
    const std::string sep = "\x1f";
    // Keeps the first 32 hex digits, 128 bits. A change to the folding, the separator or the order
    // of fields changes the key, and keys made earlier would no longer match.
    k.fields_key = "card:" + sha256_hex(fold_field(info.site) + sep + company + sep + title + sep +
                                        fold_field(info.salary)).substr(0, 32);
  }
  // Unlike the card fields, the description keeps its letter case and full-width forms; only its
  // white space is evened out.
  const std::string text = fold_text(info.description);
  if (!text.empty()) k.text_key = "text:" + sha256_hex(text).substr(0, 32);
  return k;
}

std::string job_key(const JobInfo& info) { return job_keys(info).primary(); }

// Goes by the host alone, so a page of a listed site that is no job page still names the site.
std::string site_of_url(const std::string& url) {
  auto a = parse_address(url);
  if (!a) return "";
  for (const auto& rule : site_rules())
    if (host_is(a->host, rule.domain)) return rule.site;
  return "";
}

}  // namespace tarvelo::history
