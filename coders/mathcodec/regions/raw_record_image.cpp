// The raw, record and image region kinds.
#include "coders/mathcodec/regions/raw_record_image.h"

#include <algorithm>
#include <initializer_list>

#include "coders/mathcodec/stream/stream_source.h"

namespace mc::m2 {

namespace {

// Codes a region as plain bytes, as fixed-width records cut into columns, or as an image of
// prediction residuals; the kind stored in the frame picks the path. Read parses and checks the
// frame, and write emits the same layout. Forward appends streams in a fixed order, and inverse
// fetches them in that order through Taker, so a change to one side must be mirrored in the other.
// Bytes that fill no whole record or sample travel in a final tail stream. Slots and image samples
// share the same byte-level reader and writer.
constexpr u8 kRaw = 0;
constexpr u8 kRecord = 1;
constexpr u8 kImage = 2;
// A record wider than this and than its region cannot be meant: its free
// columns and streams would be sized by a damaged number.
constexpr u64 kMaxRecordWidth = 4096;

bool valid_width(int w) { return w == 1 || w == 2 || w == 4 || w == 8; }

// The eight bytes are joined lowest first and stay an integer bit pattern, so no floating-point
// conversion can alter them and the machine's byte order does not matter.
u64 read_f64(Rd& rd) {
  u64 v = 0;
  for (int k = 0; k < 8; ++k) v |= static_cast<u64>(rd.b()) << (8 * k);
  return v;
}

void put_f64(mcvec<u8>& out, u64 v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<u8>(v >> (8 * k)));
}

// The stages of one slot; `is_float` until the first stage is read: a float
// slot must begin with bits or grid, and only there may they stand.
void read_stages(Rd& rd, Slot& slot) {
  const u64 count = rd.uv();
  bool is_float = slot.type == 2;
  // Type 2 marks a float slot. Without a first stage to turn it into integers it is refused.
  if (is_float && count == 0) fail("float slot without Bits/Grid");
  const u32 slot_width = static_cast<u32>(slot.width);
  for (u64 j = 0; j < count; ++j) {
    Stage s;
    s.type = rd.b();
    switch (s.type) {
      case Stage::kBits:
        s.width = rd.b();
        if (!is_float || s.width != slot_width) fail("bits stage on a non-float slot");
        break;
      case Stage::kDelta:
        if (is_float) fail("delta on float");
        break;
      case Stage::kPool:
        if (is_float) fail("pool on float");
        break;
      case Stage::kGrid:
        s.width = rd.b();
        // The three patterns are read in the order step, phase, divisor, the same as in
        // Kind0::write.
        s.step = read_f64(rd);
        s.phase = read_f64(rd);
        s.divisor = read_f64(rd);
        if (!is_float || s.width != slot_width) fail("grid stage on a non-float slot");
        break;
      case Stage::kIntGrid:
        s.int_step = UnZigZag(rd.uv());
        s.int_offset = UnZigZag(rd.uv());
        if (s.int_step == 0 || is_float) fail("bad intgrid");
        break;
      default:
        fail("unknown stage");
    }
    // After the first stage the values count as integers whatever the slot's type: on a float slot
    // bits then delta is accepted, while bits then bits fails.
    is_float = false;
    slot.stages.push_back(s);
  }
}

void read_record(Rd& rd, u64 len, Frame& f) {
  f.width = rd.uv();
  if (f.width == 0) fail("zero record width");
  if (f.width > std::max(len, kMaxRecordWidth)) fail("bad record width");
  const u64 count = rd.uv();
  for (u64 i = 0; i < count; ++i) {
    Slot slot;
    slot.offset = rd.uv();
    slot.width = rd.b();
    slot.type = rd.b();
    slot.big_endian = rd.b();
    // The offset is compared first so that the subtraction cannot wrap, and no sum is formed that
    // could overflow. In a record of 16 bytes a 4-byte slot at offset 12 fits, while one at 13
    // fails because 4 > 3. Later code indexes by offset and width without checking again.
    if (!valid_width(slot.width) || slot.offset > f.width ||
        static_cast<u64>(slot.width) > f.width - slot.offset) {
      fail("bad slot");
    }
    read_stages(rd, slot);
    f.slots.push_back(std::move(slot));
  }
}

void read_image(Rd& rd, Frame& f) {
  f.width = rd.uv();
  f.sample_bytes = rd.b();
  f.is_signed = rd.b();
  f.big_endian = rd.b();
  f.predictor = rd.b();
  const int sb = f.sample_bytes;
  // A zero width is refused because image_scan would then take the sample being rebuilt as its own
  // upper neighbour.
  if (f.width == 0 || (sb != 1 && sb != 2 && sb != 4) || f.predictor > 4) {
    fail("bad image frame");
  }
}

// Hands out the streams an inverse fetched, in order.
class Taker {
 public:
  // All streams are fetched up front, so count must equal what the matching forward appended. The
  // list does not grow afterwards, which keeps references returned by next valid for the life of
  // the Taker.
  Taker(tv::Src& src, u64 count) {
    for (u64 i = 0; i < count; ++i) streams_.push_back(src.get("s"));
  }
  mcvec<i64>& next() {
    if (at_ >= streams_.size()) fail("missing stream");
    return streams_[at_++];
  }

 private:
  Streams streams_;
  u64 at_ = 0;
};

// inverse_record takes one extra stream for each stage of these types, so this test has to agree
// with what stage_fwd appends.
bool has_side_stream(const Stage& s) {
  return s.type == Stage::kPool || s.type == Stage::kGrid || s.type == Stage::kIntGrid;
}

// Stores the low 8 bits of each value at out + k x stride.
void put_bytes(const mcvec<i64>& values, u8* out, u64 stride) {
  // Writes as many bytes as there are values; the callers compare that number with the room in the
  // output first.
  for (u64 k = 0; k < values.size(); ++k) out[k * stride] = static_cast<u8>(values.data()[k]);
}

mcvec<i64> byte_column(const u8* data, u64 stride, u64 count) {
  mcvec<i64> column(count);
  for (u64 k = 0; k < count; ++k) column.data()[k] = data[k * stride];
  return column;
}

// Image prediction from the left, upper and upper-left samples.
template <int kPredictor>
i64 predict_record_sample(i64 left, i64 up, i64 upleft) {
  if constexpr (kPredictor == 0) return left;
  if constexpr (kPredictor == 1) return up;
  // The shift rounds down, so -3 and 0 predict -2.
  if constexpr (kPredictor == 2) return wrap_add(left, up) >> 1;
  if constexpr (kPredictor == 3) return wrap_sub(wrap_add(left, up), upleft);
  // If up-left is at or beyond both neighbours, the opposite extreme is predicted, else left + up
  // - upleft: for 10 and 20, up-left 25 gives 10, 5 gives 20 and 12 gives 18.
  if constexpr (kPredictor == 4) {
    if (upleft >= std::max(left, up)) return std::min(left, up);
    if (upleft <= std::min(left, up)) return std::max(left, up);
    return wrap_sub(wrap_add(left, up), upleft);
  }
}

// Forward: residuals of the samples `in` into `out`. Inverse: samples rebuilt
// into `out` from the residuals `in`. Either way the neighbours are samples.
template <int kPredictor, bool kInverse>
void image_scan(const i64* in, i64* out, u64 n, u64 row) {
  // Inverse takes its neighbours from its own output, so it must go in increasing order. Forward
  // takes them from the input, which therefore must not be the output array: residuals would
  // overwrite samples still needed.
  const i64* s = kInverse ? out : in;
  for (u64 i = 0; i < n; ++i) {
    // Neighbours before the first sample count as 0, but rows are not fenced off: with a row of 4,
    // sample 4 has sample 3 as left, sample 0 as up, and 0 as up-left.
    const i64 left = i >= 1 ? s[i - 1] : 0;
    const i64 up = i >= row ? s[i - row] : 0;
    const i64 upleft = i >= row + 1 ? s[i - row - 1] : 0;
    const i64 p = predict_record_sample<kPredictor>(left, up, upleft);
    out[i] = kInverse ? wrap_add(in[i], p) : wrap_sub(in[i], p);
  }
}

template <bool kInverse>
void image_dispatch(int predictor, const i64* in, i64* out, u64 n, u64 row) {
  switch (predictor) {
    case 0: return image_scan<0, kInverse>(in, out, n, row);
    case 1: return image_scan<1, kInverse>(in, out, n, row);
    case 2: return image_scan<2, kInverse>(in, out, n, row);
    case 3: return image_scan<3, kInverse>(in, out, n, row);
    default: return image_scan<4, kInverse>(in, out, n, row);
  }
}

// --- record stages ---

const Frame& frame_of(const FP& prog) { return static_cast<const F0&>(prog).f; }

void forward_record(const Frame& f, const u8* data, u64 len, Streams& streams) {
  const u64 w = f.width;
  // Whole records only: 47 bytes at width 10 make 4 records and a tail of 7.
  const u64 r = len / w;
  for (const Slot& slot : f.slots) {
    mcvec<i64> column(r);
    read_slot(data, w, r, slot, column.data());
    // Stages transform the column in place and in order. Side streams they append come before the
    // column itself, which is pushed once all stages are done.
    for (const Stage& stage : slot.stages) stage_fwd(stage, column, streams);
    streams.push_back(std::move(column));
  }
  for (const i32 d : free_cols(f)) streams.push_back(byte_column(data + d, w, r));
  streams.push_back(byte_column(data + r * w, 1, len % w));
}

void inverse_record(const Frame& f, tv::Src& src, u8* out, u64 len) {
  const u64 w = f.width;
  const u64 r = len / w;
  const std::vector<i32> free = free_cols(f);
  // The free columns plus the tail; the loop adds each slot's column and its side streams.
  u64 count = free.size() + 1;
  for (const Slot& slot : f.slots) {
    count += 1 + std::count_if(slot.stages.begin(), slot.stages.end(), has_side_stream);
  }
  Taker take(src, count);
  for (const Slot& slot : f.slots) {
    // One entry per stage, null where the stage has no side stream, so the backward pass below can
    // look them up by index.
    std::vector<const mcvec<i64>*> sides(slot.stages.size(), nullptr);
    for (u64 j = 0; j < slot.stages.size(); ++j) {
      if (has_side_stream(slot.stages[j])) sides[j] = &take.next();
    }
    // The side streams were taken first because forward pushed them ahead of the column. The
    // column is moved out since the stages rewrite it.
    mcvec<i64> column = std::move(take.next());
    if (column.size() != r) fail("slot length");
    // Stages are undone last to first, as each one worked on the output of the one before.
    for (u64 j = slot.stages.size(); j-- > 0;) stage_inv(slot.stages[j], column, sides[j]);
    write_slot(out, w, r, slot.offset, slot.width, slot.big_endian, column.data());
  }
  for (const i32 d : free) {
    const mcvec<i64>& column = take.next();
    if (column.size() != r) fail("column length");
    put_bytes(column, out + d, w);
  }
  const mcvec<i64>& tail = take.next();
  if (tail.size() != len % w) fail("tail length");
  put_bytes(tail, out + r * w, 1);
}

Slot image_slot(const Frame& f) {
  Slot slot;
  slot.width = f.sample_bytes;
  // The flag can serve as the slot type because read_slot extends the sign exactly when the type
  // is 1.
  slot.type = f.is_signed;
  slot.big_endian = f.big_endian;
  return slot;
}

void forward_image(const Frame& f, const u8* data, u64 len, Streams& streams) {
  const u64 sb = static_cast<u64>(f.sample_bytes);
  const u64 n = len / sb;
  mcvec<i64> samples(n);
  // With the sample size as stride, every sample is a record of its own holding one slot.
  read_slot(data, sb, n, image_slot(f), samples.data());
  mcvec<i64> residuals(n);
  image_dispatch<false>(f.predictor, samples.data(), residuals.data(), n, f.width);
  streams.push_back(std::move(residuals));
  streams.push_back(byte_column(data + n * sb, 1, len % sb));
}

void inverse_image(const Frame& f, tv::Src& src, u8* out, u64 len) {
  const u64 sb = static_cast<u64>(f.sample_bytes);
  const u64 n = len / sb;
  Taker take(src, 2);
  const mcvec<i64>& residuals = take.next();
  if (residuals.size() != n) fail("image length");
  mcvec<i64> samples(n);
  image_dispatch<true>(f.predictor, residuals.data(), samples.data(), n, f.width);
  // The signedness flag is not needed here: write_slot stores just the low bytes, which are the
  // same either way.
  write_slot(out, sb, n, 0, f.sample_bytes, f.big_endian, samples.data());
  const mcvec<i64>& tail = take.next();
  if (tail.size() != len % sb) fail("tail length");
  put_bytes(tail, out + n * sb, 1);
}

}  // namespace

std::shared_ptr<FP> Kind0::read(Rd& rd, u64 len) const {
  auto prog = std::make_shared<F0>();
  Frame& f = prog->f;
  // The tag is the byte just behind the cursor, so the caller must have consumed it last, and it
  // has to be picked up before anything else is read.
  const u8 tag = rd.cur[-1];
  f.kind = tag;
  if (tag == kRecord) {
    read_record(rd, len, f);
  } else if (tag == kImage) {
    read_image(rd, f);
  } else if (tag != kRaw) {
    fail("unknown frame");
  }
  // One class serves three ids, so an instance also refuses a valid tag that belongs to one of the
  // others.
  if (tag != id) fail("frame tag mismatch");
  return prog;
}

// Emits the fields in the order read takes them, without the tag. A raw frame has no parameters
// and adds nothing.
void Kind0::write(const FP& prog, mcvec<u8>& out) const {
  const Frame& f = frame_of(prog);
  if (f.kind == kRecord) {
    put_uv(out, f.width);
    put_uv(out, f.slots.size());
    for (const Slot& slot : f.slots) {
      put_uv(out, slot.offset);
      out.push_back(static_cast<u8>(slot.width));
      out.push_back(static_cast<u8>(slot.type));
      out.push_back(static_cast<u8>(slot.big_endian));
      put_uv(out, slot.stages.size());
      for (const Stage& s : slot.stages) {
        out.push_back(static_cast<u8>(s.type));
        // Operands follow only for the stage types that read_stages expects them for; an extra
        // byte would shift everything after it.
        if (s.type == Stage::kBits) out.push_back(static_cast<u8>(s.width));
        if (s.type == Stage::kGrid) {
          out.push_back(static_cast<u8>(s.width));
          put_f64(out, s.step);
          put_f64(out, s.phase);
          put_f64(out, s.divisor);
        }
        if (s.type == Stage::kIntGrid) {
          put_uv(out, ZigZag(s.int_step));
          put_uv(out, ZigZag(s.int_offset));
        }
      }
    }
  } else if (f.kind == kImage) {
    put_uv(out, f.width);
    for (const i32 v : {f.sample_bytes, f.is_signed, f.big_endian, f.predictor}) {
      out.push_back(static_cast<u8>(v));
    }
  }
}

void Kind0::forward(const FP& prog, const u8* data, u64 len, Streams& streams) const {
  const Frame& f = frame_of(prog);
  if (f.kind == kRecord) return forward_record(f, data, len, streams);
  if (f.kind == kImage) return forward_image(f, data, len, streams);
  streams.push_back(byte_column(data, 1, len));
}

void Kind0::inverse(const FP& prog, tv::Src& src, u8* out, u64 len) const {
  const Frame& f = frame_of(prog);
  if (f.kind == kRecord) return inverse_record(f, src, out, len);
  if (f.kind == kImage) return inverse_image(f, src, out, len);
  Taker take(src, 1);
  const mcvec<i64>& bytes = take.next();
  if (bytes.size() != len) fail("raw length");
  put_bytes(bytes, out, 1);
}

void read_slot(const u8* records, u64 stride, u64 count, const Slot& slot, i64* out) {
  const int w = slot.width;
  const bool swap = slot.big_endian != 0;
  const bool sign = slot.type == 1;
  for (u64 k = 0; k < count; ++k) {
    const u8* p = records + slot.offset + k * stride;
    u64 v = 0;
    for (int b = 0; b < w; ++b) v |= static_cast<u64>(p[swap ? w - 1 - b : b]) << (8 * b);
    // Fills the bits above a negative value: the 2-byte 0xFFFE becomes -2. Eight-byte values are
    // complete already, and a shift by 64 would be undefined. Float slots keep their bare bit
    // pattern.
    if (w < 8 && sign && (v >> (8 * w - 1)) != 0) v |= ~u64{0} << (8 * w);
    out[k] = static_cast<i64>(v);
  }
}

// Drops whatever lies above the slot's width, so sign-extended values return to their original
// bytes.
void write_slot(u8* records, u64 stride, u64 count, u64 offset, int width, int big_endian,
                const i64* values) {
  const bool swap = big_endian != 0 && width > 1;
  for (u64 k = 0; k < count; ++k) {
    u8* p = records + offset + k * stride;
    const u64 v = static_cast<u64>(values[k]);
    for (int b = 0; b < width; ++b) p[swap ? width - 1 - b : b] = static_cast<u8>(v >> (8 * b));
  }
}

void img_fwd(int predictor, const i64* samples, i64* residuals, u64 n, u64 row) {
  image_dispatch<false>(predictor, samples, residuals, n, row);
}

// Lists the byte offsets no slot covers, in ascending order: width 8 with slots at 0 to 3 and 6 to
// 7 gives 4 and 5. Forward and inverse both call this, which keeps their column order equal. Slots
// must lie inside the record, as read_record ensures; overlapping ones just mark a byte twice.
std::vector<i32> free_cols(const Frame& f) {
  std::vector<char> covered(f.width, 0);
  for (const Slot& slot : f.slots) {
    std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(slot.offset), slot.width, 1);
  }
  std::vector<i32> free;
  for (u64 d = 0; d < f.width; ++d) {
    if (covered[d] == 0) free.push_back(static_cast<i32>(d));
  }
  return free;
}

}  // namespace mc::m2
