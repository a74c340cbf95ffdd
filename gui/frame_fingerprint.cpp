/*
 * Folds draw data into one 64-bit hash, so that two frames can be compared without keeping either.
 * Both functions feed a fresh Signature in drawing order, and order counts: the same triangles
 * drawn in another order give another value.
 */
#include "gui/frame_fingerprint.h"

#include <cstring>

namespace framecache {
namespace {

class Signature {
 public:
  void Add(const void* data, std::size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (; n >= 8; n -= 8, p += 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      Mix(word);
    }
    // The 0 to 7 bytes left over share a word with their count: 20 bytes make two full words, then
    // 4 bytes with a 4 in the top byte.
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    Mix(tail ^ (std::uint64_t{n} << 56));
  }
  std::uint64_t value() const { return hash_; }

 private:
  void Mix(std::uint64_t word) {
    hash_ = (hash_ ^ word) * 0x9E3779B97F4A7C15ull;
    // Multiplying carries bits only upwards; the shift brings the high ones back down.
    hash_ ^= hash_ >> 29;
  }
  std::uint64_t hash_ = 0x84222325CBF29CE4ull;
};

void AddCommand(Signature& signature, const ImDrawCmd& cmd) {
  // A texture counts by its id alone, not by its pixels.
  signature.Add(&cmd.ClipRect, sizeof cmd.ClipRect);
  signature.Add(&cmd.TextureId, sizeof cmd.TextureId);
}

// Edges count as inside. A rectangle is convex, so three corners inside mean the whole triangle
// is.
bool Inside(const ImVec2& p, const ImVec4& r) { return p.x >= r.x && p.y >= r.y && p.x <= r.z && p.y <= r.w; }

}  // namespace

std::uint64_t Fingerprint(const ImDrawData* data) {
  Signature signature;
  signature.Add(&data->DisplaySize, sizeof data->DisplaySize);
  for (int i = 0; i < data->CmdListsCount; ++i) {
    const ImDrawList* list = data->CmdLists[i];
    signature.Add(list->VtxBuffer.Data, sizeof(ImDrawVert) * std::size_t(list->VtxBuffer.Size));
    signature.Add(list->IdxBuffer.Data, sizeof(ImDrawIdx) * std::size_t(list->IdxBuffer.Size));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      AddCommand(signature, cmd);
      const unsigned counts[3] = {cmd.ElemCount, cmd.VtxOffset, cmd.IdxOffset};
      signature.Add(counts, sizeof counts);
    }
  }
  return signature.value();
}

std::uint64_t Outside(const ImDrawData* data, const ImVec4& region) {
  Signature signature;
  signature.Add(&data->DisplaySize, sizeof data->DisplaySize);
  for (int i = 0; i < data->CmdListsCount; ++i) {
    const ImDrawList* list = data->CmdLists[i];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      AddCommand(signature, cmd);
      for (unsigned k = 0; k + 3 <= cmd.ElemCount; k += 3) {
        const ImDrawVert* v[3];
        for (int j = 0; j < 3; ++j) v[j] = &list->VtxBuffer[int(cmd.VtxOffset + list->IdxBuffer[int(cmd.IdxOffset + k) + j])];
        if (Inside(v[0]->pos, region) && Inside(v[1]->pos, region) && Inside(v[2]->pos, region)) continue;
        // Hashes the vertices, not their indices, which shift when a caret inside the region adds
        // vertices ahead of others.
        for (const ImDrawVert* vertex : v) signature.Add(vertex, sizeof *vertex);
      }
    }
  }
  return signature.value();
}

}  // namespace framecache
