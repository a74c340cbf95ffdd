#include "gui/frame_cache.h"

#define GL_GLEXT_PROTOTYPES 1
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cmath>

namespace framecache {
namespace {

GLuint g_framebuffer = 0;
GLuint g_colour = 0;
int g_width = 0, g_height = 0;

void Free() {
  if (g_framebuffer != 0) glDeleteFramebuffers(1, &g_framebuffer);
  if (g_colour != 0) glDeleteRenderbuffers(1, &g_colour);
  g_framebuffer = 0;
  g_colour = 0;
}

// The offscreen framebuffer for w × h pixels, made when the size changed
// (one that cannot be made is not tried again at the same size). True when
// its pixels are unknown: made now, or there is none.
bool Prepare(int w, int h) {
  if (g_width == w && g_height == h) return g_framebuffer == 0;
  Free();
  g_width = w;
  g_height = h;
  glGenFramebuffers(1, &g_framebuffer);
  glGenRenderbuffers(1, &g_colour);
  glBindRenderbuffer(GL_RENDERBUFFER, g_colour);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
  glBindFramebuffer(GL_FRAMEBUFFER, g_framebuffer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, g_colour);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!complete) Free();
  return true;
}

// The scissor box the renderer makes of `clip` in a frame `h` high, as
// left, top, right, bottom pixel edges from the top-left corner.
ImVec4 ScissorBox(const ImVec4& clip, int h) {
  const int left = static_cast<int>(clip.x), width = static_cast<int>(clip.z - clip.x);
  const int bottom_up = static_cast<int>(float(h) - clip.w), height = static_cast<int>(clip.w - clip.y);
  return ImVec4(float(left), float(h - bottom_up - height), float(left + width), float(h - bottom_up));
}

// Narrows every command to `region` (whole pixels), so that the renderer
// touches nothing outside it: each clip rectangle becomes the part of its
// scissor box inside the region, which the renderer turns back into the
// same pixels.
void Narrow(ImDrawData* data, const ImVec4& region, int h) {
  for (int i = 0; i < data->CmdListsCount; ++i) {
    for (ImDrawCmd& cmd : data->CmdLists[i]->CmdBuffer) {
      const ImVec4 box = ScissorBox(cmd.ClipRect, h);
      cmd.ClipRect = ImVec4(std::max(box.x, region.x), std::max(box.y, region.y), std::min(box.z, region.z),
                            std::min(box.w, region.w));
    }
  }
}

}  // namespace

bool Draw(ImDrawData* data, int width, int height, const ImVec4& background, const ImVec4* region) {
  const bool made = Prepare(width, height);
  const bool unscaled = data->DisplayPos.x == 0 && data->DisplayPos.y == 0 && data->FramebufferScale.x == 1 &&
                        data->FramebufferScale.y == 1;
  const bool whole = made || region == nullptr || !unscaled;
  glBindFramebuffer(GL_FRAMEBUFFER, g_framebuffer);
  glViewport(0, 0, width, height);
  glClearColor(background.x, background.y, background.z, background.w);
  if (whole) {
    glClear(GL_COLOR_BUFFER_BIT);
  } else {
    const ImVec4 r(std::floor(region->x), std::floor(region->y), std::ceil(region->z), std::ceil(region->w));
    Narrow(data, r, height);
    glEnable(GL_SCISSOR_TEST);
    glScissor(int(r.x), height - int(r.w), int(r.z - r.x), int(r.w - r.y));
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
  }
  ImGui_ImplOpenGL3_RenderDrawData(data);
  if (g_framebuffer != 0) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, g_framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  return whole;
}

void Release() {
  Free();
  g_width = g_height = 0;
}

}  // namespace framecache
