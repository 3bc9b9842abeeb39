// tarvelo-release: the maker's tool for signed releases.
//
//   tarvelo-release keygen <private.pem> [public-hex-out]
//       Creates an Ed25519 key pair. The private key is written with mode 0600
//       and never overwrites an existing file; the public key (64 hex digits,
//       the value of the build option TARVELO_UPDATE_PUBKEY) is printed and,
//       when asked, written to a file.
//
//   tarvelo-release sign --key <private.pem> --version <v> --dir <release-dir>
//                        --out <version.json> [--sequence <n>]
//       Hashes every tracked file present in the release directory (same
//       relative paths as in the application folder) and writes the published
//       version.json: the version, the release's sequence number, the SHA-256
//       of each file and the signature. The sequence (a whole number) must
//       grow from one release to the next: installed programs refuse a
//       release whose sequence is not greater than the one they installed
//       last. Without --sequence it is the time of signing in seconds since
//       1970, which grows by itself.
//
//   tarvelo-release verify --pubkey <hex> --dir <release-dir> --in <version.json>
//       Checks a published version.json and the files beside it before they
//       are uploaded.
//
// Keep the private key out of the repository and off the release machine's
// shared folders.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/release_manifest.h"
#include "core/updater.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "lib/utf8.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace tarvelo;

namespace {

int usage() {
  std::cerr << "usage:\n"
               "  tarvelo-release keygen <private.pem> [public-hex-out]\n"
               "  tarvelo-release sign --key <private.pem> --version <v> --dir <release-dir> --out <version.json>"
               " [--sequence <n>]\n"
               "  tarvelo-release verify --pubkey <hex> --dir <release-dir> --in <version.json>\n";
  return 2;
}

// --name value pairs; false on anything else.
bool parse_options(int argc, char** argv, int from, std::map<std::string, std::string>& out) {
  for (int i = from; i < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) return false;
    out[name.substr(2)] = argv[i + 1];
  }
  return true;
}

// The tracked files of a release directory (relative path -> bytes), and the
// files there that an update would never fetch.
std::map<std::string, std::string> release_files(const fs::path& dir, std::vector<std::string>& ignored) {
  std::map<std::string, std::string> found;
  std::set<std::string> tracked;
  for (const auto& p : updater::TRACKED_PATHS)
    if (p != updater::VERSION_PATH) tracked.insert(p);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::u8string generic = fs::relative(entry.path(), dir).generic_u8string();
    std::string rel(generic.begin(), generic.end());
    if (rel == updater::VERSION_PATH) continue;
    if (!tracked.count(rel)) {
      ignored.push_back(rel);
      continue;
    }
    found[rel] = files::read_file(entry.path());
  }
  return found;
}

int keygen(int argc, char** argv) {
  if (argc < 3 || argc > 4) return usage();
  fs::path priv = files::path_from_utf8(argv[2]);
  if (fs::exists(priv)) {
    std::cerr << "refusing to overwrite " << files::path_to_utf8(priv) << "\n";
    return 1;
  }
  auto kp = release_manifest::generate_key();
  files::write_file_atomic(priv, kp.private_pem, /*secret=*/true);
  if (argc == 4) files::write_file_atomic(files::path_from_utf8(argv[3]), kp.public_hex + "\n");
  std::cout << kp.public_hex << "\n";
  std::cerr << "private key written to " << files::path_to_utf8(priv) << " (owner only); keep it out of the repository\n"
            << "build with -DTARVELO_UPDATE_PUBKEY=" << kp.public_hex << "\n";
  return 0;
}

int sign(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  if (!parse_options(argc, argv, 2, opt)) return usage();
  for (const char* k : {"key", "version", "dir", "out"})
    if (!opt.count(k)) return usage();
  if (opt["version"].empty()) {
    std::cerr << "the version must not be empty\n";
    return 1;
  }
  fs::path dir = files::path_from_utf8(opt["dir"]);
  if (!fs::is_directory(dir)) {
    std::cerr << "not a directory: " << opt["dir"] << "\n";
    return 1;
  }
  std::vector<std::string> ignored;
  auto found = release_files(dir, ignored);
  for (const auto& rel : ignored) std::cerr << "not tracked, left out: " << rel << "\n";
  if (found.empty()) {
    std::cerr << "no tracked file in " << opt["dir"] << "\n";
    return 1;
  }
  release_manifest::Manifest m;
  m.version = opt["version"];
  if (opt.count("sequence")) {
    const std::string& q = opt["sequence"];
    if (q.empty() || q.size() > 16 || q.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(q) < 1 || std::stoull(q) > release_manifest::MAX_SEQUENCE) {
      std::cerr << "the sequence must be a whole number from 1 to " << release_manifest::MAX_SEQUENCE << "\n";
      return 1;
    }
    m.sequence = std::stoull(q);
  } else {
    m.sequence = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
  for (const auto& [rel, bytes] : found) {
    // The program only ever writes UTF-8 text; anything else would be refused
    // on every machine.
    if (!utf8::is_valid(bytes)) {
      std::cerr << "not UTF-8 text: " << rel << "\n";
      return 1;
    }
    m.files[rel] = release_manifest::sha256_hex(bytes);
  }
  release_manifest::sign(m, files::read_file(files::path_from_utf8(opt["key"])));
  files::write_file_atomic(files::path_from_utf8(opt["out"]), json_text::dumps_indent2(release_manifest::to_json(m)) + "\n");
  for (const auto& [rel, digest] : m.files) std::cout << digest << "  " << rel << "\n";
  std::cout << "signed v" << m.version << ", sequence " << m.sequence << " (" << m.files.size() << " files) -> " << opt["out"] << "\n";
  return 0;
}

int verify(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  if (!parse_options(argc, argv, 2, opt)) return usage();
  for (const char* k : {"pubkey", "dir", "in"})
    if (!opt.count(k)) return usage();
  auto m = release_manifest::parse(json_text::parse(files::read_file(files::path_from_utf8(opt["in"]))));
  if (!release_manifest::verify(m, opt["pubkey"])) {
    std::cerr << "bad signature\n";
    return 1;
  }
  int bad = 0;
  for (const auto& [rel, digest] : m.files) {
    fs::path p = files::path_from_utf8(opt["dir"]) / files::path_from_utf8(rel);
    std::string actual = files::exists(p) ? release_manifest::sha256_hex(files::read_file(p)) : "";
    if (actual != digest) {
      std::cerr << (actual.empty() ? "missing: " : "digest differs: ") << rel << "\n";
      ++bad;
    }
  }
  if (bad) return 1;
  std::cout << "v" << m.version << ": signature and " << m.files.size() << " files OK\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments as UTF-8 (Windows hands argv over in the ANSI code page).
  std::vector<std::string> args = tarvelo::platform::arguments(argc, argv);
  std::vector<char*> utf8_argv;
  for (auto& a : args) utf8_argv.push_back(a.data());
  utf8_argv.push_back(nullptr);
  argc = static_cast<int>(args.size());
  argv = utf8_argv.data();
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  try {
    if (cmd == "keygen") return keygen(argc, argv);
    if (cmd == "sign") return sign(argc, argv);
    if (cmd == "verify") return verify(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "tarvelo-release: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
