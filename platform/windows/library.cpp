// Native libraries loaded by their full path.
//
// Only an absolute path is loaded, and the library's own folder is searched
// for what it needs in turn (onnxruntime.dll beside its models), never the
// current folder or PATH: a DLL planted in the folder a user happens to be
// in must not be loaded in its place.
#include <mutex>

#include "lib/files.h"
#include "platform/windows/text.h"

namespace tarvelo::platform {

namespace {

class DllLibrary : public NativeLibrary {
 public:
  explicit DllLibrary(HMODULE h) : h_(h) {}
  ~DllLibrary() override { ::FreeLibrary(h_); }
  void* symbol(const std::string& name) override {
    return reinterpret_cast<void*>(::GetProcAddress(h_, name.c_str()));
  }

 private:
  HMODULE h_;
};

}  // namespace

std::unique_ptr<NativeLibrary> load_library(const std::string& path) {
  const std::filesystem::path p = files::path_from_utf8(path);
  if (!p.is_absolute()) throw Error("cannot load library " + path + ": not a full path");
  const std::wstring w = p.lexically_normal().make_preferred().wstring();
  // No "cannot find the DLL" box: the failure is ours to report.
  const UINT prev = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE h = ::LoadLibraryExW(w.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  DWORD code = h ? 0 : ::GetLastError();
  if (!h && code == ERROR_INVALID_PARAMETER) {
    // Systems without the search flags: the altered search path, which
    // starts in the library's own folder as well.
    h = ::LoadLibraryExW(w.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    code = h ? 0 : ::GetLastError();
  }
  ::SetErrorMode(prev);
  if (!h) throw win::error("cannot load library " + path, code);
  return std::make_unique<DllLibrary>(h);
}

}  // namespace tarvelo::platform
