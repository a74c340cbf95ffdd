/*
 * Runs Dear ImGui frames with no window or renderer, through the library's global current context.
 * The constructor creates that context and builds the font atlas, after which each frame is
 * NewFrame, the callback and Render. Input setters write straight into the io, so a value holds
 * until it is set again.
 */
#include "tests/gui/headless.h"

#include "gui/app.h"
#include "gui/imgui_shims.h"

// Loading fontconfig's configuration, which the search for fonts of other
// scripts does, leaves a few hundred bytes of it unreachable (Debian's
// fontconfig 2.14), once per process: not the program's leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace guitest {

Headless::Headless(ImVec2 display) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = display;
  io.DeltaTime = 1.0f / 60;
  // Enter() sets this same slot, 13, of KeysDown; the two must agree or widgets miss the key.
  io.KeyMap[ImGuiKey_Enter] = 13;
  app::ApplyStyle();
  ui::LoadFonts(io.Fonts);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // The pixels are not used: the call builds the atlas, which NewFrame asserts on.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

Headless::~Headless() { ImGui::DestroyContext(); }

void Headless::Mouse(ImVec2 pos, bool down) {
  ImGui::GetIO().MousePos = pos;
  ImGui::GetIO().MouseDown[0] = down;
}

void Headless::Enter(bool down) { ImGui::GetIO().KeysDown[13] = down; }

void Headless::Frame(const std::function<void()>& draw) {
  RawFrame([&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##test", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
    list_ = ImGui::GetWindowDrawList();
    draw();
    ImGui::End();
  });
}

void Headless::RawFrame(const std::function<void()>& draw) {
  ImGui::NewFrame();
  draw();
  ImGui::Render();
}

std::vector<ImDrawVert> Drawn(const std::function<void()>& draw) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  // An index, not a pointer, because the buffer may be reallocated while `draw` adds to it.
  const int from = list->VtxBuffer.Size;
  draw();
  return std::vector<ImDrawVert>(list->VtxBuffer.Data + from, list->VtxBuffer.Data + list->VtxBuffer.Size);
}

ImU32 Rgb(ImU32 col) { return col & ~IM_COL32_A_MASK; }

}  // namespace guitest
