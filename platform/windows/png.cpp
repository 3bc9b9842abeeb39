// PNG files of RGB images, with the PNG encoder of the Windows Imaging
// Component, written into a stream in memory.
#include "platform/windows/text.h"  // winsock2.h, windows.h

#include <objbase.h>
#include <wincodec.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarvelo::platform {

namespace {

// COM on this thread for as long as the object lives. A thread that has COM
// in the other apartment model already keeps it: WIC works in both.
class ComScope {
 public:
  ComScope() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    initialized_ = SUCCEEDED(hr);
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) throw win::error("cannot encode a PNG image: no COM", static_cast<DWORD>(hr));
  }
  ~ComScope() {
    if (initialized_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool initialized_ = false;
};

// A COM interface pointer, released when it goes.
template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() {
    if (p_ != nullptr) p_->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

void check(HRESULT hr, const char* step) {
  if (FAILED(hr)) throw win::error(std::string("cannot encode a PNG image: ") + step, static_cast<DWORD>(hr));
}

}  // namespace

std::string encode_png(const Image& img) {
  if (img.width <= 0 || img.height <= 0 ||
      img.rgb.size() != static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 3)
    throw Error("invalid image data (" + std::to_string(img.width) + "x" + std::to_string(img.height) + ")");
  ComScope com;
  Ref<IWICImagingFactory> factory;
  check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                         reinterpret_cast<void**>(factory.out())),
        "no imaging component");
  Ref<IStream> memory;
  check(CreateStreamOnHGlobal(nullptr, TRUE, memory.out()), "no memory");
  Ref<IWICBitmapEncoder> encoder;
  check(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.out()), "no PNG encoder");
  check(encoder->Initialize(memory.get(), WICBitmapEncoderNoCache), "encoder");
  Ref<IWICBitmapFrameEncode> frame;
  check(encoder->CreateNewFrame(frame.out(), nullptr), "frame");
  check(frame->Initialize(nullptr), "frame");
  check(frame->SetSize(static_cast<UINT>(img.width), static_cast<UINT>(img.height)), "size");
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  check(frame->SetPixelFormat(&format), "pixel format");
  if (format != GUID_WICPixelFormat24bppBGR) throw Error("cannot encode a PNG image: the encoder takes no BGR pixels");

  // The rows in BGR order, a row at a time through one buffer.
  const UINT stride = static_cast<UINT>(img.width) * 3;
  std::vector<BYTE> row(stride);
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t* src = img.rgb.data() + static_cast<std::size_t>(y) * stride;
    for (UINT i = 0; i < stride; i += 3) {
      row[i] = src[i + 2];
      row[i + 1] = src[i + 1];
      row[i + 2] = src[i];
    }
    check(frame->WritePixels(1, stride, stride, row.data()), "pixels");
  }
  check(frame->Commit(), "frame");
  check(encoder->Commit(), "file");

  STATSTG st{};
  check(memory->Stat(&st, STATFLAG_NONAME), "stream");
  HGLOBAL block = nullptr;
  check(GetHGlobalFromStream(memory.get(), &block), "stream");
  const void* bytes = GlobalLock(block);
  if (bytes == nullptr) throw win::last_error("cannot encode a PNG image: stream");
  std::string out(static_cast<const char*>(bytes), static_cast<std::size_t>(st.cbSize.QuadPart));
  GlobalUnlock(block);
  return out;
}

}  // namespace tarvelo::platform
