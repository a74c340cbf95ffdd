// mkav_gui on Windows: start-up, the window, the frame loop and the end.
//
// "--help" shows the command-line forms and "--register" or "--unregister"
// do their work, each before anything else. A start without arguments may
// ask the one-time large-pages question. Then the frameless window (rounded
// by the window manager, its caption and resize bands answered by
// hit-testing), its Direct3D 11 device (hardware, else the WARP software
// driver where the hardware has no Direct3D 11) and the immediate-mode
// library with its fonts come up, and the command line opens its screen.
// The loop waits for messages until a frame is due (window_pacing.h: after
// input, at each change a job makes, which posts a wake, while a job runs,
// when the caret blinks; an idle or minimised window draws nothing), takes
// every message that came as UTF-16 (the window is a Unicode one: typed
// text in any script arrives whole), applies a size a screen asked for,
// draws one frame and presents it with vertical sync. A frame that met
// characters the fonts were not baked with is drawn again once they are.
// At the end a job that will not stop within its grace period ends the
// process at once with exit code 1.
#include <windows.h>
#include <windowsx.h>
#include <d3d11.h>
#include <dwmapi.h>
#include <shellapi.h>
#include <backends/imgui_impl_dx11.h>
#include <backends/imgui_impl_win32.h>
#include <imgui.h>

#include <cmath>
#include <string>
#include <vector>

#include "gui/app.h"
#include "gui/file_association_win32.h"
#include "gui/frame_fingerprint.h"
#include "gui/imgui_shims.h"
#include "gui/input_queue.h"
#include "gui/job_controller.h"
#include "gui/platform_win32.h"
#include "gui/test_hooks.h"
#include "gui/window_layout.h"
#include "gui/window_pacing.h"

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND, UINT, WPARAM, LPARAM);

ID3D11Device* g_pd3dDevice = nullptr;
ID3D11DeviceContext* g_pd3dDeviceContext = nullptr;
IDXGISwapChain* g_pSwapChain = nullptr;
ID3D11RenderTargetView* g_mainRenderTargetView = nullptr;

namespace {

constexpr wchar_t kClassName[] = L"MarvaneKavGUI";
constexpr DWORD kCornerPreference = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kRound = 2;              // DWMWCP_ROUND
const float kBackground[4] = {0.02f, 0.06f, 0.13f, 1.0f};

// The window's buttons, keys and typed text as they came; the back end
// would only see where the buttons and keys stand at each frame.
ui::InputQueue g_input;

// The words of the process's command line in UTF-8, the program first;
// empty when it cannot be split.
std::vector<std::string> Arguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(plat::Utf8(words[i]));
  LocalFree(words);
  return args;
}

int RunRegistration(const filetype::RegistrationForm& form) {
  filetype::RegistryStore store;
  const auto show = [](const std::string& text, bool error) {
    plat::ShowBox(plat::Wide(text), error ? MB_ICONERROR : MB_ICONINFORMATION);
  };
  return filetype::RunRegistrationForm(form, store, plat::Utf8(plat::ProgramPath(32768)), show);
}

HICON LoadAppIcon(HINSTANCE instance, int cx, int cy) {
  HANDLE icon = LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(cx),
                           GetSystemMetrics(cy), LR_SHARED);
  return icon != nullptr ? static_cast<HICON>(icon) : LoadIconW(nullptr, IDI_APPLICATION);
}

void CreateRenderTarget() {
  ID3D11Texture2D* buffer = nullptr;
  if (FAILED(g_pSwapChain->GetBuffer(0, IID_PPV_ARGS(&buffer))) || buffer == nullptr) return;
  g_pd3dDevice->CreateRenderTargetView(buffer, nullptr, &g_mainRenderTargetView);
  buffer->Release();
}

template <typename T>
void Release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

void CleanupDeviceD3D() {
  Release(g_mainRenderTargetView);
  Release(g_pSwapChain);
  Release(g_pd3dDeviceContext);
  Release(g_pd3dDevice);
}

HRESULT CreateDevice(D3D_DRIVER_TYPE driver) {
  DXGI_SWAP_CHAIN_DESC sd{};
  sd.BufferDesc.RefreshRate.Numerator = 60;
  sd.BufferDesc.RefreshRate.Denominator = 1;
  sd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  sd.SampleDesc.Count = 1;
  sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  sd.BufferCount = 2;
  sd.OutputWindow = g_hwnd;
  sd.Windowed = TRUE;
  sd.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
  sd.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
  D3D_FEATURE_LEVEL level;
  return D3D11CreateDeviceAndSwapChain(nullptr, driver, nullptr, 0, levels, 2, D3D11_SDK_VERSION, &sd,
                                       &g_pSwapChain, &g_pd3dDevice, &level, &g_pd3dDeviceContext);
}

// Hardware first; the software driver only where the hardware has no
// Direct3D 11 at all.
bool CreateDeviceD3D() {
  HRESULT hr = CreateDevice(D3D_DRIVER_TYPE_HARDWARE);
  if (hr == DXGI_ERROR_UNSUPPORTED) hr = CreateDevice(D3D_DRIVER_TYPE_WARP);
  return SUCCEEDED(hr);
}

LRESULT HitTest(HWND hwnd, LPARAM lParam) {
  RECT r;
  GetWindowRect(hwnd, &r);
  const float x = float(short(LOWORD(lParam)) - r.left), y = float(short(HIWORD(lParam)) - r.top);
  using mainwindow::Hit;
  switch (mainwindow::HitTest(x, y, float(r.right - r.left), float(r.bottom - r.top), IsZoomed(hwnd) != 0,
                              app::Resizable(), app::TitleHeight(), app::CaptionRight())) {
    case Hit::kCaption: return HTCAPTION;
    case Hit::kLeft: return HTLEFT;
    case Hit::kRight: return HTRIGHT;
    case Hit::kTop: return HTTOP;
    case Hit::kBottom: return HTBOTTOM;
    case Hit::kTopLeft: return HTTOPLEFT;
    case Hit::kTopRight: return HTTOPRIGHT;
    case Hit::kBottomLeft: return HTBOTTOMLEFT;
    case Hit::kBottomRight: return HTBOTTOMRIGHT;
    case Hit::kClient: break;
  }
  return HTCLIENT;
}

void DropFiles(HDROP drop) {
  POINT point{};
  DragQueryPoint(drop, &point);
  wchar_t name[MAX_PATH] = {};
  if (DragQueryFileW(drop, 0, name, MAX_PATH) > 0) app::Drop(plat::Utf8(name), float(point.x));
  DragFinish(drop);
}

// Queues a button message; the back end still sees it too, for the mouse
// capture it takes while a button is down.
void QueueButton(UINT msg, WPARAM wParam, LPARAM lParam) {
  int button = -1;
  bool down = false;
  switch (msg) {
    case WM_LBUTTONDOWN: down = true; [[fallthrough]];
    case WM_LBUTTONUP: button = ImGuiMouseButton_Left; break;
    case WM_RBUTTONDOWN: down = true; [[fallthrough]];
    case WM_RBUTTONUP: button = ImGuiMouseButton_Right; break;
    case WM_MBUTTONDOWN: down = true; [[fallthrough]];
    case WM_MBUTTONUP: button = ImGuiMouseButton_Middle; break;
    case WM_XBUTTONDOWN: down = true; [[fallthrough]];
    case WM_XBUTTONUP: button = GET_XBUTTON_WPARAM(wParam) == XBUTTON1 ? 3 : 4; break;
    default: return;
  }
  g_input.AddButton(button, down, float(GET_X_LPARAM(lParam)), float(GET_Y_LPARAM(lParam)));
}

bool Held(int key) { return (GetKeyState(key) & 0x8000) != 0; }

// Queues a key or a typed character in place of the back end, which would
// set only where keys stand when the frame looks. The modifiers are those
// of the message's moment: the key state follows the messages as they are
// taken from the queue. True when the message was a key or a character.
bool QueueKey(UINT msg, WPARAM wParam) {
  switch (msg) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP: {
      ui::Modifiers mods;
      mods.ctrl = Held(VK_CONTROL);
      mods.shift = Held(VK_SHIFT);
      mods.alt = Held(VK_MENU);
      mods.super = Held(VK_LWIN) || Held(VK_RWIN);
      g_input.AddKey(int(wParam), msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN, mods);
      return true;
    }
    case WM_CHAR:
      g_input.AddUtf16(unsigned(wParam));
      return true;
    case WM_KILLFOCUS:
      g_input.ReleaseKeys();
      return false;
    default:
      return false;
  }
}

LRESULT WINAPI WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  QueueButton(msg, wParam, lParam);
  // Keys go on to the default handling (Alt+F4), characters stop here.
  if (QueueKey(msg, wParam)) return msg == WM_CHAR ? 0 : DefWindowProcW(hwnd, msg, wParam, lParam);
  if (ImGui_ImplWin32_WndProcHandler(hwnd, msg, wParam, lParam)) return 1;
  switch (msg) {
    case WM_SIZE:
      if (g_pd3dDevice != nullptr && wParam != SIZE_MINIMIZED) {
        Release(g_mainRenderTargetView);
        g_pSwapChain->ResizeBuffers(0, LOWORD(lParam), HIWORD(lParam), DXGI_FORMAT_UNKNOWN, 0);
        CreateRenderTarget();
      }
      return 0;
    case WM_GETMINMAXINFO: {
      int w = 0, h = 0;
      app::MinSize(&w, &h);
      reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = POINT{w, h};
      return 0;
    }
    case WM_NCCALCSIZE:
      if (wParam != TRUE) break;
      // No frame at all; a maximised window is kept off the monitor's edges
      // that the system would otherwise push it over.
      if (IsZoomed(hwnd)) {
        const int edge = GetSystemMetrics(SM_CXFRAME) + GetSystemMetrics(SM_CXPADDEDBORDER);
        RECT& r = reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0];
        r.left += edge;
        r.top += edge;
        r.right -= edge;
        r.bottom -= edge;
      }
      return 0;
    case WM_NCHITTEST:
      return HitTest(hwnd, lParam);
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_KEYMENU) return 0;  // Alt does not open the system menu
      break;
    case WM_DROPFILES:
      DropFiles(reinterpret_cast<HDROP>(wParam));
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case plat::kWakeMessage:
      plat::TakeWake();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

HWND CreateMainWindow(HINSTANCE instance, HICON large, HICON small) {
  int w = 0, h = 0;
  app::StartSize(&w, &h);
  const bool task = app::IsTask();
  const int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
  DWORD style = WS_POPUP | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;
  if (!task) style |= WS_MAXIMIZEBOX;
  HWND hwnd = CreateWindowExW(task ? 0 : WS_EX_ACCEPTFILES, kClassName, plat::Wide(app::WindowTitle()).c_str(),
                              style, x, y, w, h, nullptr, nullptr, instance, nullptr);
  SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(large));
  SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  // Rounded corners, the shadow of a framed window, and the frame
  // recomputed through WM_NCCALCSIZE.
  DwmSetWindowAttribute(hwnd, kCornerPreference, &kRound, sizeof kRound);
  const MARGINS margins = {1, 1, 1, 1};
  DwmExtendFrameIntoClientArea(hwnd, &margins);
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
  return hwnd;
}

void ApplySizeRequest() {
  int w = 0, h = 0;
  if (!app::TakeWantedSize(&w, &h) || IsZoomed(g_hwnd)) return;
  RECT r;
  GetWindowRect(g_hwnd, &r);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(g_hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
  const RECT& a = monitor.rcWork;
  const mainwindow::Rect window{r.left, r.top, r.right - r.left, r.bottom - r.top};
  const mainwindow::Rect work{a.left, a.top, a.right - a.left, a.bottom - a.top};
  mainwindow::Rect placed;
  if (!mainwindow::PlaceRequest(window, w, h, work, &placed)) return;
  SetWindowPos(g_hwnd, nullptr, placed.x, placed.y, placed.w, placed.h, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The system's own timer messages: wine, for one, follows the pointer over
// the window with one (TrackMouseEvent) several times a second.
constexpr UINT kSystemTimer = 0x0118;

// Dispatches every pending message; false once WM_QUIT came. `*input` is
// set when there was any but a timer's, which changes nothing a frame
// shows, or a wake, whose change the pacing sees.
bool Pump(bool* input) {
  bool quit = false;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    quit |= msg.message == WM_QUIT;
    *input |= msg.message != WM_TIMER && msg.message != kSystemTimer && msg.message != plat::kWakeMessage;
  }
  return !quit;
}

mainwindow::FrameNeeds Needs(bool input, double caret) {
  mainwindow::FrameNeeds needs;
  needs.input = input || !g_input.Empty();
#ifdef KAV_GUI_TESTING
  needs.input |= testhooks::Driving();
#endif
  needs.held = g_input.Held();
  needs.working = app::Busy() || g_app.loading;
  needs.minimized = IsIconic(g_hwnd) != 0;
  needs.caret = caret;
  needs.shown = app::Changes();
  return needs;
}

void RunFrames() {
  mainwindow::FramePacing pacing;
  double caret = -1;  // the caret's next blink, in seconds after the last frame
  bool input = true;
  for (;;) {
    for (;;) {
      const double wait = pacing.Wait(mainwindow::SteadySeconds(), Needs(input, caret));
      if (wait == 0) break;
      const DWORD ms = wait == mainwindow::FramePacing::kForever ? INFINITE : DWORD(std::ceil(wait * 1000));
      MsgWaitForMultipleObjectsEx(0, nullptr, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (!Pump(&input)) return;
    }
    if (!Pump(&input)) return;
    ApplySizeRequest();
    ImGui_ImplDX11_NewFrame();
    ImGui_ImplWin32_NewFrame();
    g_input.Feed(ImGui::GetIO());
#ifdef KAV_GUI_TESTING
    testhooks::BeforeFrame();
#endif
    const mainwindow::FrameNeeds needs = Needs(input, caret);
    input = false;
    ImGui::NewFrame();
    bool drawn = false;
#ifdef KAV_GUI_TESTING
    drawn = testhooks::DrawFrame();
#endif
    if (!drawn) app::Frame();
    ImGui::Render();
    caret = ui::CaretWait();
    pacing.Drawn(mainwindow::SteadySeconds(), framecache::Fingerprint(ImGui::GetDrawData()), needs);
    if (ui::FontsWanted()) {
      // Drawn with glyphs the atlas lacks: baked anew (the next frame makes
      // the renderer's texture of it) and drawn again at once, the frame
      // with the stand-ins never shown.
      ui::RebuildFonts(ImGui::GetIO().Fonts);
      ImGui_ImplDX11_InvalidateDeviceObjects();
      input = true;
      continue;
    }
    if (needs.minimized) continue;
    // Bound only now: a dialog inside the frame may have resized the
    // buffers.
    g_pd3dDeviceContext->OMSetRenderTargets(1, &g_mainRenderTargetView, nullptr);
    g_pd3dDeviceContext->ClearRenderTargetView(g_mainRenderTargetView, kBackground);
    ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
#ifdef KAV_GUI_TESTING
    DXGI_SWAP_CHAIN_DESC chain;
    g_pSwapChain->GetDesc(&chain);
    testhooks::Presenting(int(chain.BufferDesc.Width), int(chain.BufferDesc.Height), true);
#endif
    g_pSwapChain->Present(1, 0);
  }
}

// The command-line forms where the user looks: on the standard error the
// starter gave (a file or a pipe), else on the console of the program that
// started this one, else in a message box (a start from Explorer).
void ShowUsage() {
  std::string text;
  for (char c : app::Usage()) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto write = [&](HANDLE out) {
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0, done = 0;
    if (GetConsoleMode(out, &mode)) {
      const std::wstring wide = plat::Wide(text);
      return WriteConsoleW(out, wide.data(), DWORD(wide.size()), &done, nullptr) != 0;
    }
    return WriteFile(out, text.data(), DWORD(text.size()), &done, nullptr) != 0 && done == text.size();
  };
  if (write(GetStdHandle(STD_ERROR_HANDLE))) return;
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    const bool written = write(console);
    if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
    FreeConsole();
    if (written) return;
  }
  plat::ShowBox(plat::Wide(app::Usage()), MB_ICONINFORMATION);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
  std::vector<std::string> args = Arguments();
  if (app::AsksForHelp(args)) {
    ShowUsage();
    return 1;
  }
  const filetype::RegistrationForm registration = filetype::ParseRegistrationForm(args);
  if (registration.active) return RunRegistration(registration);
  app::ParseCommandLine(args);
  if (args.size() == 1) largepages::AskOnce();
  app::Init();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_CLASSDC;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = instance;
  wc.hIcon = LoadAppIcon(instance, SM_CXICON, SM_CYICON);
  wc.hIconSm = LoadAppIcon(instance, SM_CXSMICON, SM_CYSMICON);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);
  g_hwnd = CreateMainWindow(instance, wc.hIcon, wc.hIconSm);
  if (!CreateDeviceD3D()) {
    CleanupDeviceD3D();
    UnregisterClassW(kClassName, instance);
    return 1;
  }
  CreateRenderTarget();
  ShowWindow(g_hwnd, show);
  UpdateWindow(g_hwnd);

  ui::CreateContext();
  app::ApplyStyle();
  ImGui_ImplWin32_Init(g_hwnd);
  ImGui_ImplDX11_Init(g_pd3dDevice, g_pd3dDeviceContext);
  ui::LoadFonts(ImGui::GetIO().Fonts);
  if (!app::IsTask()) DragAcceptFiles(g_hwnd, TRUE);

  app::OpenCommandLine(args);
#ifdef KAV_GUI_TESTING
  testhooks::Start();
#endif
  RunFrames();

  if (!app::Shutdown()) TerminateProcess(GetCurrentProcess(), 1);
  ImGui_ImplDX11_Shutdown();
  ImGui_ImplWin32_Shutdown();
  ImGui::DestroyContext();
  CleanupDeviceD3D();
  DestroyWindow(g_hwnd);
  UnregisterClassW(kClassName, instance);
  CoUninitialize();
  return 0;
}
