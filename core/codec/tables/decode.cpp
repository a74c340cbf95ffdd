// Decoding a tables-codec payload back into its blob. The payload comes from
// an archive and may be damaged: every size is checked against the expected
// blob size before memory is taken, and only an exact rebuild is accepted.
#include <cstring>

#include "core/codec/codec_tables.h"
#include "core/codec/rans.h"
#include "core/codec/tables/model.h"
#include "core/codec/tables/payload.h"
#include "core/common/leb128.h"

namespace mkav::tables {

namespace {

// Cursor over the payload; numbers may be in any LEB128 form up to 10 bytes.
class Reader {
 public:
  Reader(const u8* p, const u8* end, u64 item_limit, u64 held_most)
      : p_(p), end_(end), limit_(item_limit), held_most_(held_most) {}
  bool ok = true;

  // Counts `n` more bytes held while decoding; false when they pass what
  // the caller allows.
  bool Hold(u64 n) {
    if (n > held_most_ - held_) return false;
    held_ += n;
    return true;
  }
  void Release(u64 n) { held_ -= n; }

  bool AtEnd() const { return p_ == end_; }
  u64 Left() const { return static_cast<u64>(end_ - p_); }

  u8 U8() {
    if (p_ == end_) return static_cast<u8>(Bad());
    return *p_++;
  }
  // The next byte for the LEB128 reader; false at the end.
  bool Next(u8* byte) {
    if (p_ == end_) return false;
    *byte = *p_++;
    return true;
  }
  u64 Leb() {
    u64 v = 0;
    return ReadLeb128([this](u8* byte) { return Next(byte); }, &v, {.max_tenth = 1}) ? v : Bad();
  }

  bool Get(std::vector<u8>* out);
  bool Nums(const char* name, std::vector<u64>* values);

 private:
  u64 Bad() {
    ok = false;
    return 0;
  }

  const u8* p_;
  const u8* const end_;
  const u64 limit_;  // largest raw size an item may claim
  const u64 held_most_;
  u64 held_ = 0;
};

bool DecodeWith(u8 codec_id, const u8* in, u64 stored, std::vector<u8>* out) {
  const Codec* decoder = DecoderFor(codec_id);
  return decoder != nullptr && decoder->Decode(in, stored, out->data(), out->size(), nullptr);
}

bool Reader::Get(std::vector<u8>* out) {
  const int method = U8();
  const u64 n = Leb();
  if (!ok || n > limit_ || !Hold(n)) return false;
  if (method == kMethodRaw) {
    if (n > Left()) return false;
    out->assign(p_, p_ + n);
    p_ += n;
    return true;
  }
  if (method == kMethodRun) {
    if (Left() < 1 || n == 0) return false;
    out->assign(n, *p_++);
    return true;
  }
  if (!HasStoredSize(method)) return false;
  const u64 stored = Leb();
  // The block codecs never hold an empty item.
  if (!ok || stored > Left() || (n == 0 && (method == kMethodBsc || method == kMethodZstd))) {
    return false;
  }
  out->resize(n);
  const u8* in = p_;
  p_ += stored;
  switch (method) {
    case kMethodRans0: return rans::Decode(in, stored, 0, out->data(), n);
    case kMethodRans1: return rans::Decode(in, stored, 1, out->data(), n);
    case kMethodBsc: return DecodeWith(kCodecBsc, in, stored, out);
    default: return DecodeWith(kCodecZstd, in, stored, out);
  }
}

// `name` only labels the call; the payload does not store it.
bool Reader::Nums(const char* name, std::vector<u64>* values) {
  (void)name;
  std::vector<u8> tokens;
  std::vector<u8> bits;
  if (!Get(&tokens)) return false;
  if (ExtraBits(tokens) > 0 && !Get(&bits)) return false;
  if (tokens.size() > kAllOnes / sizeof(u64) || !Hold(tokens.size() * sizeof(u64))) return false;
  const bool read = FromTokens(tokens, bits, values);
  Release(tokens.size() + bits.size());  // freed on the way out
  return read;
}

// Whether a payload begins with the columns mode and flags this reader
// knows, as every payload it reads does.
bool ColumnsPayload(const u8* in, u64 in_len) {
  return in_len >= 2 && in[0] == kModeColumns && in[1] <= (kFlagHeader | kFlagComponentNames);
}

}  // namespace

bool Decode(const u8* in, u64 in_len, u8* dst, u64 dst_size, u64 held_most) {
  if (!ColumnsPayload(in, in_len)) return false;
  Model model;
  model.has_header = in[1] & kFlagHeader;
  model.component_names = in[1] & kFlagComponentNames;
  // Item sizes get a little slack over the blob: a column may carry a few
  // bytes more than the blob it rebuilds.
  Reader r(in + 2, in + in_len, dst_size > kAllOnes - 8 ? kAllOnes : dst_size + 8, held_most);
  if (model.has_header) {
    const u8 version = r.U8();
    const u8 flags = r.U8();
    model.header.version_flags = static_cast<u16>(version | flags << 8);
    model.header.tier = r.U8();
  }
  model.entries = r.Leb();
  model.recipes = r.Leb();
  model.streams = r.Leb();
  model.mtime_step = r.Leb();
  if (model.has_header) model.blocks = r.Leb();
  if (!r.ok || model.mtime_step == 0) return false;
  const int columns = model.has_header ? kColumnCount : kColumnsWithoutHeader;
  for (int c = 0; c < columns; ++c) {
    ColumnData& column = model.columns[c];
    const bool read = kColumns[c].numbers ? r.Nums(kColumns[c].name, &column.numbers)
                                          : r.Get(&column.bytes);
    if (!read) return false;
  }
  if (!r.ok || !r.AtEnd()) return false;
  // The synthesis lists every distinct time again.
  if (!r.Hold(model.columns[kMtimeNew].numbers.size() * sizeof(u64))) return false;
  return SynthesizeInto(model, dst, dst_size);
}

bool PayloadEntries(const u8* in, u64 in_len, u64* entries) {
  if (!ColumnsPayload(in, in_len)) return false;
  Reader r(in + 2, in + in_len, 0, 0);
  if (in[1] & kFlagHeader) {
    for (int i = 0; i < 3; ++i) r.U8();
  }
  *entries = r.Leb();
  return r.ok;
}

bool CopyBodyEnd(const u8* data, u64 size, u64* end) {
  Model model;
  if (!Analyze(data, size, true, false, &model)) return false;
  *end = model.tables_end;
  return true;
}

}  // namespace mkav::tables
