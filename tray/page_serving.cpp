#include "tray/page_serving.h"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "lib/app_dir.h"
#include "lib/files.h"
#include "lib/text.h"
#include "tray/static_files.h"
#include "tray/tray_app.h"

namespace tarvelo::tray_app {
namespace {

using text::lower;

std::string trim(const std::string& s) { return text::trim(s, " \t\r\n"); }

// The page as last read, with its gzip form: compressing 80 KB at the best
// level costs milliseconds, so it is done once per change of the file, not
// at every request. The file itself is still read at every request, so an
// update that replaces it takes effect at once.
struct PageCache {
  std::mutex mu;
  std::string raw;
  std::shared_ptr<const std::string> raw_copy;
  std::shared_ptr<const std::string> gzipped;
};

PageCache& page_cache() {
  static PageCache c;
  return c;
}

std::string gzip(const std::string& raw) {
  z_stream z{};
  // 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("cannot start compressing the page");
  std::string out(deflateBound(&z, static_cast<uLong>(raw.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("cannot compress the page");
  return out;
}

}  // namespace

bool accepts_gzip(const std::string& accept_encoding) {
  std::size_t start = 0;
  while (start <= accept_encoding.size()) {
    std::size_t end = accept_encoding.find(',', start);
    std::string item = lower(trim(accept_encoding.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    const std::string coding = trim(item.substr(0, item.find(';')));
    if (coding == "gzip" || coding == "x-gzip") {
      const auto q = item.find("q=");
      if (q == std::string::npos) return true;
      return std::strtod(item.c_str() + q + 2, nullptr) > 0;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

namespace {

// Sends the page's text (gzipped when the browser takes it).
void send_page(const httplib::Request& req, httplib::Response& res, std::string page) {
  std::shared_ptr<const std::string> body;
  const bool gz = accepts_gzip(req.get_header_value("Accept-Encoding"));
  {
    PageCache& c = page_cache();
    std::lock_guard lock(c.mu);
    if (!c.raw_copy || page != c.raw) {
      c.gzipped = std::make_shared<const std::string>(gzip(page));
      c.raw_copy = std::make_shared<const std::string>(page);
      c.raw = std::move(page);
    }
    body = gz ? c.gzipped : c.raw_copy;
  }
  res.set_header("Vary", "Accept-Encoding");
  if (gz) res.set_header("Content-Encoding", "gzip");
  // A body of known length that the server sends as it is (it would
  // otherwise compress the page again at every request).
  res.set_content_provider(body->size(), "text/html; charset=utf-8",
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

}  // namespace

std::string page_policy(const std::string& page) {
  const std::string mark = "http-equiv=\"Content-Security-Policy\"";
  std::string policy;
  auto at = page.find(mark);
  const auto head_end = page.find("</head>");
  if (at != std::string::npos && (head_end == std::string::npos || at < head_end)) {
    const auto open = page.rfind('<', at), close = page.find('>', at);
    const auto content = page.find("content=\"", open);
    if (open != std::string::npos && close != std::string::npos && content != std::string::npos && content < close) {
      const auto end = page.find('"', content + 9);
      if (end != std::string::npos && end < close) policy = page.substr(content + 9, end - content - 9);
    }
  }
  while (!policy.empty() && (policy.back() == ' ' || policy.back() == ';')) policy.pop_back();
  if (policy.empty()) return "frame-ancestors 'none'";
  // The page's own origin among its script sources stands for the one script
  // file it loads (its chart library): the header names that file alone, so
  // that no other answer of the bridge can ever run as a script in the page.
  // The meta element keeps 'self' (it cannot know the port); the browser
  // obeys both, so the narrower one rules.
  const std::string directive = "script-src ";
  if (auto d = policy.find(directive); d != std::string::npos) {
    const auto end = std::min(policy.find(';', d), policy.size());
    const auto self = policy.find("'self'", d);
    if (self != std::string::npos && self < end) {
      const std::string p = std::to_string(port());
      policy.replace(self, 6, std::string("http://127.0.0.1:") + p + static_files::CHART_ROUTE + " http://localhost:" +
                                  p + static_files::CHART_ROUTE);
    }
  }
  return policy + "; frame-ancestors 'none'";
}

void serve_page(const httplib::Request& req, httplib::Response& res) {
  // Read at every request: an update may replace the page while we run.
  std::string page = files::read_file(app_dir() / "tray" / "tarvelo.html");
  res.headers.erase("Content-Security-Policy");
  res.set_header("Content-Security-Policy", page_policy(page));
  send_page(req, res, std::move(page));
}


}  // namespace tarvelo::tray_app
