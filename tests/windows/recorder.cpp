// A stand-in for a browser or another program that Windows starts for the
// tests: writes each of its arguments (after its own name) as a line of
// UTF-8 to the file named by TARVELO_RECORD, then ends.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int main() {
  wchar_t record[MAX_PATH * 4];
  const DWORD len = ::GetEnvironmentVariableW(L"TARVELO_RECORD", record, MAX_PATH * 4);
  if (len == 0 || len >= MAX_PATH * 4) return 2;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv) return 3;
  std::string lines;
  for (int i = 1; i < argc; ++i) lines += utf8(argv[i]) + "\n";
  ::LocalFree(argv);
  // Written aside and moved into place, so a reader never sees half of it.
  const std::wstring part = std::wstring(record) + L".part";
  FILE* f = ::_wfopen(part.c_str(), L"wb");
  if (!f) return 4;
  std::fwrite(lines.data(), 1, lines.size(), f);
  std::fclose(f);
  return ::MoveFileExW(part.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
