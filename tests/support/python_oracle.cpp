/*
 * Exchanges data with python3 through files in a temporary folder: the script and its input are
 * written there, a shell command runs them, and the JSON left behind is parsed. run_python() does
 * not check that Python is there, so python_missing() is the question to ask first; under Wine its
 * answer is fixed at compile time.
 */
#include "tests/support/python_oracle.h"

#include <cstdlib>
#include <stdexcept>

#include "lib/files.h"
#include "tests/support/program.h"

namespace tarvelo::test {

bool have_python() {
#ifdef TARVELO_TESTS_UNDER_WINE
  return false;
#else
  return std::system("python3 -c 'import json' >/dev/null 2>&1") == 0;
#endif
}

std::optional<std::string> python_missing() {
#ifdef TARVELO_TESTS_UNDER_WINE
  return std::string("the Python reference cannot be run from the Windows build under Wine "
                     "(the Linux build compares with it)");
#else
  if (!have_python()) return std::string("python3 is not installed");
  return std::nullopt;
#endif
}

json run_python(const std::string& script, const std::string& input) {
  TempDir dir("tarvelo-python-");
  auto run = dir.path() / "run.py", in = dir.path() / "in.txt", out = dir.path() / "out.json";
  files::write_file_atomic(run, script);
  files::write_file_atomic(in, input);
  std::string cmd = "python3 '" + files::path_to_utf8(run) + "' '" + files::path_to_utf8(in) + "' '" +
                    files::path_to_utf8(out) + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("python3 failed: " + cmd);
  return json_text::parse(files::read_file(out));
}

std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up still give indexes 0 to 15: 0xe9 splits into 14 and 9,
  // "e9".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace tarvelo::test
