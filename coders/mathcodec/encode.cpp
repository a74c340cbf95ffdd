// The encoder entry: segments, discovery, forward transforms, raw-region
// merging, the plain and the routed payload, and the self-check that keeps
// only a payload decoding back to the block.
#include <algorithm>
#include <cstring>
#include <exception>

#include "coders/mathcodec/discovery/driver.h"
#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/stream/container_writer.h"
#include "coders/mathcodec/stream/external_forms.h"
#include "coders/mathcodec/stream/external_routes.h"
#include "core/codec/codec.h"

namespace mkav::mathcodec {

namespace {

using mc::mcvec;
using mc::m2::Prog;
using mc::m2::Streams;

// Turns one block into a payload. The cuts become segments, each segment's discovered program runs
// its forward transforms, and the regions, streams and text flags gathered in one Built feed both
// packings. The plain packing comes first, because its stream sizes steer the routing that may
// yield a second, smaller payload with external blocks. A payload is appended to the output only
// after decoding it gave back the block byte for byte. Per-thread state is reset between these
// stages, and an exception puts the output back to its old length.
constexpr u64 kLineWindow = 4096;
// Kinds whose streams are text: raw, text, nlmap, fields and table.
constexpr u32 kTextKinds = 0x1D01;

// Length of a piece's first line (through its first newline within the
// first min(4096, piece) bytes); 0 when there is none.
u64 first_line(const u8* piece, u64 len) {
  const u64 n = std::min(kLineWindow, len);
  if (n == 0) return 0;
  const void* nl = std::memchr(piece, 0x0A, n);
  return nl == nullptr ? 0 : static_cast<u64>(static_cast<const u8*>(nl) - piece) + 1;
}

}  // namespace

namespace detail {

// Works in two passes. The first drops cuts that do not rise or that reach the end: with size 100,
// cuts 40, 40, 30, 100 leave starts 0 and 40. The second joins a piece to the kept one before it
// when both open with the same first line, so that repeated headers do not split a block.
std::vector<u64> Segments(const u8* data, u64 size, const std::vector<u64>& cuts) {
  std::vector<u64> starts = {0};
  for (const u64 c : cuts) {
    if (c > starts.back() && c < size) starts.push_back(c);
  }
  std::vector<u64> kept = {0};
  u64 head = first_line(data, starts.size() > 1 ? starts[1] : size);
  u64 head_at = 0;
  for (u64 k = 1; k < starts.size(); ++k) {
    const u64 s = starts[k];
    const u64 next = k + 1 < starts.size() ? starts[k + 1] : size;
    const u64 line = first_line(data + s, next - s);
    // `head != 0` keeps pieces without a newline in their window from joining. Reading `data[s -
    // 1]` is in range because every start after the first is above zero, and it makes sure the
    // piece begins on a fresh line.
    const bool joins = head != 0 && line == head && data[s - 1] == 0x0A &&
                       std::memcmp(data + s, data + head_at, line) == 0;
    // `head` and `head_at` stay on the kept piece here, so a whole run of pieces is compared with
    // the same header.
    if (joins) continue;
    kept.push_back(s);
    head = line;
    head_at = s;
  }
  return kept;
}

}  // namespace detail

namespace {

// `kind_of` is asked only for ids 0 to 3 and 8 to 12; other ids get a placeholder name.
const char* kind_name(int id) {
  if ((id >= 0 && id <= 3) || (id >= 8 && id <= 12)) return mc::m2::kind_of(id).name;
  return "?";
}

void put_leb(std::vector<u8>& out, u64 v) { mc::put_uv(out, v); }

// `text` holds one flag per entry of `streams` at the same index, and the streams lie in region
// order. Whatever adds or merges a stream must keep the two in step.
struct Built {
  Prog regions;
  Streams streams;
  mcvec<u8> text;
};

// Discovers every segment and runs the regions' forward transforms, merging
// raw regions into a raw predecessor.
Built Build(const u8* data, u64 size, const std::vector<u64>& cuts) {
  Built b;
  const std::vector<u64> starts = detail::Segments(data, size, cuts);
  for (u64 k = 0; k < starts.size(); ++k) {
    const u64 s = starts[k];
    const u64 e = k + 1 < starts.size() ? starts[k + 1] : size;
    mc::ResetState();
    mc::check_cancel();
    const Prog prog = mc::m2::discover(data + s, e - s);
    u64 p = s;
    for (const mc::m2::Region& r : prog) {
      mc::check_cancel();
      // `p` never passes `e`, so the subtraction cannot wrap. The test must come before the
      // transform, which reads `r.len` bytes from `p`.
      if (r.len > e - p) mc::fail("program longer than the segment");
      Streams fresh;
      mc::m2::kind_of(r.kind).forward(*r.prog, data + p, r.len, fresh);
      p += r.len;
      // Raw neighbours merge even across a segment border. This relies on a raw region having
      // exactly one stream: the last stream is then the predecessor's, and appending to it needs
      // no new text flag.
      if (r.kind == 0 && !b.regions.empty() && b.regions.back().kind == 0) {
        if (fresh.size() != 1 || b.streams.empty()) mc::fail("raw region streams");
        b.regions.back().len += r.len;
        mcvec<i64>& last = b.streams.back();
        last.insert(last.end(), fresh[0].begin(), fresh[0].end());
        continue;
      }
      b.regions.push_back(r);
      // The mask has bits 0, 8, 10, 11 and 12 set, so kind 10 gives 1 and kind 9 gives 0. The
      // range test keeps the shift amount valid.
      const u8 flag = r.kind >= 0 && r.kind < 13 && ((kTextKinds >> r.kind) & 1) != 0 ? 1 : 0;
      for (mcvec<i64>& st : fresh) {
        b.streams.push_back(std::move(st));
        b.text.push_back(flag);
      }
    }
    // Regions carry only lengths, so a program that stops short would shift everything behind it;
    // the lengths must add up to the segment exactly.
    if (p != e) mc::fail("program does not cover the segment");
  }
  return b;
}

// The payload with external blocks: each non-empty raw output coded by its
// coder, or stored when that fails or does not shrink it. Each coding counts
// into `progress` as an equal part of the block's `size` bytes.
std::vector<u8> RoutedPayload(const mcvec<u8>& container, const mc::tv::ExtBlocks& ext,
                              bool text_to_cm, u64 size, Progress* progress) {
  // Layout: version, number of external blocks, then for each block its slot, codec, raw size,
  // coded size and bytes, and last the container. The second byte is raised as blocks are written.
  std::vector<u8> payload = {kPayloadVersion, 0};
  const u64 count = (ext[0].empty() ? 0 : 1) + (ext[1].empty() ? 0 : 1);
  for (u8 slot = 0; slot < 2; ++slot) {
    const std::vector<u8>& raw = ext[slot];
    if (raw.empty()) continue;
    ++payload[1];
    const Codec* coder = slot == 0 ? mc::BscCoder()
                                   : text_to_cm ? mc::KavcmMaxCoder() : mc::KavcmCoder();
    // `count` is at least 1 here, since an empty slot has already been skipped; with both slots in
    // use each coding stands for half of the block.
    mc::WatchedHint watched(progress, size / count, raw.size());
    watched.hint.text = slot == 1 && text_to_cm ? 1 : 0;
    std::vector<u8> coded;
    u8 codec = slot == 0 ? kCodecBsc : kCodecKavcm;
    const bool ok = coder != nullptr && coder->Encode(raw.data(), raw.size(), watched.hint, coded);
    // Cancellation is looked for before a failed coding is taken as a reason to store the block.
    mc::check_cancel();
    // A coding of equal size is also dropped, so a coded block is always smaller than its raw
    // bytes. A missing coder ends up here too.
    if (!ok || coded.size() >= raw.size()) {
      coded = raw;
      codec = kCodecStore;
    }
    payload.push_back(slot);
    payload.push_back(codec);
    put_leb(payload, raw.size());
    put_leb(payload, coded.size());
    payload.insert(payload.end(), coded.begin(), coded.end());
  }
  payload.insert(payload.end(), container.begin(), container.end());
  return payload;
}

bool Run(const u8* data, u64 size, const EncodeOptions& options, std::vector<u8>& out,
         EncodeReport* report, const std::vector<u64>& cuts, Progress* progress) {
  Built b = Build(data, size, cuts);
  mc::ResetState();
  bool all_raw = true;
  std::string kinds;
  for (const mc::m2::Region& r : b.regions) {
    if (!kinds.empty()) kinds += "+";
    kinds += kind_name(r.kind);
    all_raw = all_raw && r.kind == 0;
  }
  if (report != nullptr) {
    report->kinds = kinds;
    report->all_raw = all_raw;
    report->streams = b.streams.size();
  }
  // A block that is raw throughout is declined before any packing; the false result leaves `out`
  // untouched.
  if (all_raw) return false;
  mc::check_cancel();

  mcvec<u64> sizes;
  const mcvec<u8> plain_container = mc::m2::pack2(b.regions, b.streams, nullptr, nullptr, &sizes);
  // The zero says that no external blocks follow, so the container starts right after it, in the
  // same layout as the routed payload.
  std::vector<u8> plain = {kPayloadVersion, 0};
  plain.insert(plain.end(), plain_container.begin(), plain_container.end());
  if (report != nullptr) {
    report->packed_size = plain_container.size();
    report->payload_size = plain.size();
  }
  mc::ResetState();
  mc::check_cancel();

  std::vector<u8> routed;
  mc::tv::ExtBlocks ext;
  if (options.try_bsc || options.try_cm || options.text_to_cm) {
    mcvec<mc::tv::ExtRoute> routes;
    Route(b.streams, sizes, b.text, size, options,
          options.exhaustive && report != nullptr ? &report->log : nullptr, routes);
    u64 bsc = 0, cm = 0;
    for (const mc::tv::ExtRoute& r : routes) {
      bsc += r.coder == 0 ? 1 : 0;
      cm += r.coder == 1 ? 1 : 0;
    }
    // When no stream is routed to either coder, `routed` stays empty and only the plain payload is
    // considered.
    if (bsc + cm > 0) {
      const mcvec<u8> container = mc::m2::pack2(b.regions, b.streams, &routes, &ext, nullptr);
      routed = RoutedPayload(container, ext, options.text_to_cm, size, progress);
      if (report != nullptr) {
        report->bsc_streams = bsc;
        report->cm_streams = cm;
        report->bsc_bytes = ext[0].size();
        report->cm_bytes = ext[1].size();
      }
      mc::ResetState();
    }
  }

  std::vector<u8> buffer(size, 0);
  const auto passes = [&](const std::vector<u8>& payload) {
    mc::check_cancel();
    std::string error;
    const bool ok = detail::DecodeChecked(payload.data(), payload.size(), buffer.data(), size,
                                          &ext, &error);
    mc::ResetState();
    if (!error.empty() && report != nullptr) report->error = error;
    return ok && std::memcmp(buffer.data(), data, size) == 0;
  };
  // The size test runs before the costly decode, and a routed payload of equal size loses to the
  // plain one. If its check fails, the plain payload still gets its turn.
  if (!routed.empty() && routed.size() < plain.size() && passes(routed)) {
    out.insert(out.end(), routed.begin(), routed.end());
    return true;
  }
  if (report != nullptr) report->bsc_streams = report->cm_streams = 0;
  if (passes(plain)) {
    out.insert(out.end(), plain.begin(), plain.end());
    return true;
  }
  // An error text from the decoder is kept, as it says more than this general one.
  if (report != nullptr && report->error.empty()) {
    report->error = "check: the payload does not decode to the input";
  }
  return false;
}

}  // namespace

bool Encode(const u8* src, u64 size, const EncodeOptions& options, std::vector<u8>& out,
            EncodeReport* report, const std::vector<u64>& cuts, Progress* progress) {
  const size_t before = out.size();
  try {
    return Run(src, size, options, out, report, cuts, progress);
  } catch (const std::exception& e) {
    if (report != nullptr) report->error = e.what();
  } catch (...) {
  }
  mc::ResetState();
  // Cuts off whatever was appended before the exception, so the caller's earlier bytes in `out`
  // stay as they were.
  out.resize(before);
  return false;
}

}  // namespace mkav::mathcodec
