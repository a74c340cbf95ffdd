// The scripted hooks' window-system side over Win32 and Direct3D 11.
#include <windows.h>
#include <d3d11.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>

#include "gui/app.h"
#include "gui/platform_win32.h"
#include "tests/gui/scripted/script_host.h"

extern ID3D11Device* g_pd3dDevice;
extern ID3D11DeviceContext* g_pd3dDeviceContext;
extern IDXGISwapChain* g_pSwapChain;

namespace testhooks {
namespace {

template <typename T>
void Release(T* object) {
  if (object != nullptr) object->Release();
}

}  // namespace

// The edges always answer hit-testing as resize bands unless the screen
// fixes the size (task mode): that is what makes the window resizable here.
std::string WindowFacts() {
  RECT r{};
  GetWindowRect(g_hwnd, &r);
  wchar_t title[256] = {};
  GetWindowTextW(g_hwnd, title, 256);
  return "window " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right - r.left) +
         " " + std::to_string(r.bottom - r.top) + " resizable=" + (app::Resizable() ? "1" : "0") +
         " title=" + plat::Utf8(title);
}

// A drop as the shell posts one: a DROPFILES block with its point in client
// pixels and one wide name, list ended by a second NUL; the window's
// handler reads it and frees it.
void DropOnWindow(float x, float y, const std::string& path) {
  const std::wstring name = plat::Wide(path);
  const SIZE_T bytes = sizeof(DROPFILES) + (name.size() + 2) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GHND, bytes);
  if (block == nullptr) return;
  auto* drop = static_cast<DROPFILES*>(GlobalLock(block));
  drop->pFiles = sizeof(DROPFILES);
  drop->pt = POINT{LONG(x), LONG(y)};
  drop->fNC = FALSE;
  drop->fWide = TRUE;
  std::memcpy(reinterpret_cast<char*>(drop) + sizeof(DROPFILES), name.c_str(), name.size() * sizeof(wchar_t));
  GlobalUnlock(block);
  POINT screen{LONG(x), LONG(y)};
  ClientToScreen(g_hwnd, &screen);
  SetCursorPos(screen.x, screen.y);
  if (!PostMessageW(g_hwnd, WM_DROPFILES, reinterpret_cast<WPARAM>(block), 0)) GlobalFree(block);
}

void PostText(const std::string& text) {
  for (wchar_t unit : plat::Wide(text)) PostMessageW(g_hwnd, WM_CHAR, WPARAM(unit), 1);
}

// The back buffer copied into a texture the processor can read; its format
// is R8G8B8A8, rows `RowPitch` bytes apart.
std::vector<unsigned char> ReadBackBuffer(int width, int height) {
  std::vector<unsigned char> pixels(std::size_t(width) * std::size_t(height) * 3);
  ID3D11Texture2D* buffer = nullptr;
  if (FAILED(g_pSwapChain->GetBuffer(0, IID_PPV_ARGS(&buffer))) || buffer == nullptr) return pixels;
  D3D11_TEXTURE2D_DESC desc;
  buffer->GetDesc(&desc);
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  ID3D11Texture2D* staging = nullptr;
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (int(desc.Width) == width && int(desc.Height) == height &&
      SUCCEEDED(g_pd3dDevice->CreateTexture2D(&desc, nullptr, &staging))) {
    g_pd3dDeviceContext->CopyResource(staging, buffer);
    if (SUCCEEDED(g_pd3dDeviceContext->Map(staging, 0, D3D11_MAP_READ, 0, &mapped))) {
      for (int y = 0; y < height; ++y) {
        const auto* row = static_cast<const unsigned char*>(mapped.pData) + std::size_t(y) * mapped.RowPitch;
        for (int x = 0; x < width; ++x) {
          std::memcpy(&pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3], row + std::size_t(x) * 4, 3);
        }
      }
      g_pd3dDeviceContext->Unmap(staging, 0);
    }
  }
  Release(staging);
  Release(buffer);
  return pixels;
}

}  // namespace testhooks
