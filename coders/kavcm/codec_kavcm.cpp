/*
 * Codes blocks with a context-mixing model, either whole in memory or streamed from a source to a
 * sink. A stored block is a record naming the model set and level, then the coded length L as
 * LEB128, then the coder's words. Encoding builds the record first and lets it create the coder
 * and an optional line-wrap layer; decoding rebuilds both from the stored record, so the codec's
 * own level and set play no part there. Small adapters join memory, sources and sinks to the
 * coder's input and output and count the bytes, and those counts decide success at the end. A
 * cancel travels as an exception from the metering adapters up to the four entry points, which
 * turn it into false.
 */
#include "coders/kavcm/codec_kavcm.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "coders/kavcm/kav_record.h"
#include "core/common/cores.h"
#include "core/common/leb128.h"

namespace mkav {

namespace {

// Compared with the raw size. Up to this limit the stream methods gather the block in memory and
// use Encode and Decode.
constexpr u64 kStreamedAbove = u64{32} << 20;
// Bounds the buffer that DecodeStream allocates for a stored size it has not yet verified.
constexpr u64 kMaxStoredInMemory = u64{64} << 20;
// Must stay a power of two, because Count() rounds with it as a mask. It is also the size of
// SinkOutput's staging buffer.
constexpr u64 kProgressStep = 65536;
constexpr u64 kMiB = u64{1} << 20;
constexpr u8 kMaxLevel = 11;  // no writer makes more; more is damage
// Five fixed bytes and two LEB128 values of at most 10 bytes each need 25, so a valid header stays
// well below this.
constexpr u64 kMaxHeader = 64;

// The bytes the model codes pass through one of these two, above the
// line-wrap layer, which may take a whole block in before the model codes a
// byte of it or give nothing out before the model's last: the cancel flag is
// looked at before every read or write of the model, a few KiB apart, and
// progress is the model's own count in 64 KiB steps, up to the block's size.
class Metered {
 public:
  Metered(u64 size, Progress* progress) : size_(size), progress_(progress) {}

 protected:
  // Throws Cancelled through the coder; the entry points catch it. A null progress means no
  // cancelling and no reports.
  void Check() const {
    if (progress_ != nullptr) progress_->ThrowIfCancelled();
  }
  void Count(u64 n) {
    // Clamping both counts to the size keeps the extra byte a layer may add out of the progress.
    // Going from 65000 to 69096 bytes reports 65536 at once; a tail shorter than a full step is
    // not reported.
    const u64 before = std::min(counted_, size_);
    counted_ += n;
    const u64 after = std::min(counted_, size_);
    if (progress_ != nullptr) {
      progress_->Add((after & ~(kProgressStep - 1)) - (before & ~(kProgressStep - 1)));
    }
  }

 private:
  const u64 size_;
  Progress* const progress_;
  u64 counted_ = 0;
};

class ModelInput final : public kavflow::Input, Metered {
 public:
  ModelInput(kavflow::Input* in, u64 size, Progress* progress)
      : Metered(size, progress), in_(in) {}
  u64 read(u8* buffer, u64 n) override {
    Check();
    const u64 got = in_->read(buffer, n);
    Count(got);
    return got;
  }
  u64 total_read() const override { return in_->total_read(); }

 private:
  kavflow::Input* const in_;
};

class ModelOutput final : public kavflow::Output, Metered {
 public:
  ModelOutput(kavflow::Output* out, u64 size, Progress* progress)
      : Metered(size, progress), out_(out) {}
  void write(const u8* data, u64 n) override {
    Check();
    out_->write(data, n);
    Count(n);
  }
  u64 total_written() const override { return out_->total_written(); }

 private:
  kavflow::Output* const out_;
};

// Serves a block from memory and returns 0 once it is used up. total_read() lets Encode check that
// the coder took the whole block.
class BlockInput : public kavflow::Input {
 public:
  BlockInput(const u8* data, u64 size) : data_(data), size_(size) {}
  u64 read(u8* buffer, u64 n) override {
    const u64 k = std::min(n, size_ - delivered_);
    if (k > 0) std::memcpy(buffer, data_ + delivered_, k);
    delivered_ += k;
    return k;
  }
  u64 total_read() const override { return delivered_; }

 private:
  const u8* data_;
  u64 size_;
  u64 delivered_ = 0;
};

// Bytes past the capacity are counted but not stored, so damaged input cannot write beyond dst.
// With capacity 100 and 90 bytes in, a write of 20 stores 10, leaves the count at 110 and sets
// overflow.
class BoundedOutput : public kavflow::Output {
 public:
  BoundedOutput(u8* dst, u64 capacity) : dst_(dst), capacity_(capacity) {}
  void write(const u8* data, u64 n) override {
    if (offered_ < capacity_) {
      const u64 k = std::min(n, capacity_ - offered_);
      std::memcpy(dst_ + offered_, data, k);
    }
    offered_ += n;
    if (offered_ > capacity_) overflow = true;
  }
  u64 total_written() const override { return offered_; }
  bool overflow = false;

 private:
  u8* dst_;
  u64 capacity_;
  u64 offered_ = 0;
};

// Reads at most n bytes from the source through a 4 KiB buffer, so what follows the block in the
// source is left untouched.
class SourceInput : public kavflow::Input {
 public:
  SourceInput(ByteSource& source, u64 n) : source_(source), remaining_(n) {}
  u64 read(u8* buffer, u64 n) override {
    u64 copied = 0;
    while (copied < n) {
      if (pos_ == filled_) {
        if (remaining_ == 0) break;
        pos_ = filled_ = 0;
        const u64 got = source_.Read(buffer_, std::min<u64>(remaining_, sizeof buffer_));
        if (got == 0) {
          // The source ended early. Dropping the remainder keeps later calls from reading it
          // again, and the shortfall shows in total_read().
          remaining_ = 0;
          break;
        }
        // The minimum keeps the unsigned count from wrapping below zero.
        remaining_ -= std::min(got, remaining_);
        filled_ = got;
        fetched_ += got;
      }
      const u64 k = std::min(n - copied, filled_ - pos_);
      std::memcpy(buffer + copied, buffer_ + pos_, k);
      pos_ += k;
      copied += k;
    }
    return copied;
  }
  // Counts what the reader has taken, not what was fetched: 8192 fetched with 1000 of the last
  // 4096 used gives 5096.
  u64 total_read() const override { return fetched_ - (filled_ - pos_); }

 private:
  ByteSource& source_;
  u64 remaining_;
  u8 buffer_[4096];
  u64 pos_ = 0;
  u64 filled_ = 0;
  u64 fetched_ = 0;
};

// Gathers output into 64 KiB pieces for the sink and drops what exceeds the limit. write() returns
// nothing, so a failed sink shows only in `ok`. The destructor does not flush: the owner must call
// flush() after the last write and before it looks at `ok`.
class SinkOutput : public kavflow::Output {
 public:
  SinkOutput(ByteSink& sink, u64 limit) : sink_(sink), limit_(limit) {
    staging_.reserve(kProgressStep);
  }
  void write(const u8* data, u64 n) override {
    u64 keep = n;
    if (offered_ >= limit_) {
      keep = 0;
    } else if (n > limit_ - offered_) {
      keep = limit_ - offered_;
    }
    if (keep < n) overflow = true;
    offered_ += n;
    while (keep > 0) {
      const u64 k = std::min<u64>(keep, kProgressStep - staging_.size());
      staging_.insert(staging_.end(), data, data + k);
      data += k;
      keep -= k;
      if (staging_.size() == kProgressStep) flush();
    }
  }
  u64 total_written() const override { return offered_; }
  // Hands the staged bytes to the sink (while it has not failed).
  void flush() {
    // After one failure `ok` stays false and later pieces are discarded, while offered_ goes on
    // counting.
    if (ok && !staging_.empty()) ok = sink_.Write(staging_.data(), staging_.size());
    staging_.clear();
  }
  bool ok = true;
  bool overflow = false;

 private:
  ByteSink& sink_;
  u64 limit_;
  std::vector<u8> staging_;
  u64 offered_ = 0;
};

// The parsed front of a stored block: record and coded length.
struct Header {
  u64 size = 0;  // bytes of record and L
  u64 coded = 0;
};

// Parses record and L from `data`; false when they do not fit in `size`.
bool ParseHeader(const u8* data, u64 size, Header* h) {
  if (size < 5) return false;
  // The record is five fixed bytes and a LEB128 value, which is only skipped here; the BlockRecord
  // constructor reads it again from the same bytes.
  u64 pos = 5;
  const auto next = [&](u8* b) {
    if (pos >= size) return false;
    *b = data[pos++];
    return true;
  };
  u64 ignored;
  if (!mkav::ReadLeb128(next, &ignored)) return false;
  if (!mkav::ReadLeb128(next, &h->coded)) return false;
  h->size = pos;
  return true;
}

// Whether a read record may be decoded with coded length `coded` into `raw`
// bytes.
bool Decodable(const kavdrive::BlockRecord& record, u64 coded, u64 raw) {
  if (!record.valid || record.level > kMaxLevel) return false;
  // A layer may make the model's bytes outnumber the raw ones, so some slack is granted: 1000 raw
  // bytes allow 1564 coded with a layer and exactly 1000 without.
  const u64 bound = record.layer ? raw + raw / 2 + 64 : raw;
  return coded <= bound;
}

// Holds only its name, model set and level, which do not change after construction. Each call
// builds its own coder and layer.
class KavcmCodec : public Codec {
 public:
  KavcmCodec(std::string name, kavcoder::ModelSet set, int level)
      : name_(std::move(name)), set_(set), level_(level) {}

  u8 Id() const override { return kCodecKavcm; }
  const std::string& Name() const override { return name_; }
  u64 MaxBlock() const override { return kAllOnes; }

  u64 EncodeMemory(u64 n) const override {
    // The super set costs extra. At level 8 with a block of 64 MiB or more the sum is 896 + 128 +
    // 40 + 48 = 1112 MiB, the same as DecodeNeed gives.
    const u64 super = set_ == kavcoder::kSuper ? (u64{0x20000} << level_) + 16 * kMiB : 0;
    return (u64{0x380000} << level_) + 2 * std::min(n, 64 * kMiB) + 40 * kMiB + super;
  }

  u64 DecodeMemory(const u8* data, u64 stored_size, u64 raw) const override {
    // With no bytes to look at, the constant is DecodeNeed's figure for level 14 and the super
    // set, (0x3A0000 << 14) + 56 MiB.
    if (stored_size == 0) return 2 * std::min(raw, 64 * kMiB) + 0xE83800000ull;
    // Byte 0 of the record is the level and byte 1 the model set. The level is capped so that a
    // damaged byte cannot shift too far, and a lone byte is priced as super, the dearer set.
    return DecodeNeed(std::min<u64>(data[0], 14), stored_size == 1 || data[1] == kavcoder::kSuper,
                      raw);
  }

  // A block's record names the codec's level, and its model set as the block
  // size leaves it.
  u64 DecodeMemoryFor(u64 raw) const override {
    return DecodeNeed(static_cast<u64>(level_), RecordFor(BlockHint(), raw).model_set == kavcoder::kSuper,
                      raw);
  }

  int ThreadsFor(u64) const override { return ThreadsPerCore(); }

  double Speed(bool text) const override {
    if (set_ == kavcoder::kBal) return text ? 5.0 : 3.5;
    if (set_ == kavcoder::kSuper) return text ? 1.4 : 1.7;
    return text ? 3.5 : 2.5;
  }

  bool Encode(const u8* data, u64 n, const BlockHint& hint, std::vector<u8>& out) const override;
  bool Decode(const u8* stored, u64 stored_size, u8* dst, u64 raw,
              Progress* progress) const override;
  bool EncodeStream(ByteSource& in, u64 n, const BlockHint& hint, ByteSink& out) const override;
  bool DecodeStream(ByteSource& in, u64 stored_size, ByteSink& out, u64 raw,
                    Progress* progress) const override;

 private:
  // Must be kept in step with EncodeMemory: 0x3A0000 is 0x380000 + 0x20000, and 56 MiB is 40 + 16.
  // At level 6 without super, a 64 MiB block needs 224 + 40 + 128 = 392 MiB.
  static u64 DecodeNeed(u64 level, bool super, u64 raw) {
    const u64 c = 2 * std::min(raw, 64 * kMiB);
    if (super) return (u64{0x3A0000} << level) + 56 * kMiB + c;
    return (u64{0x380000} << level) + 40 * kMiB + c;
  }
  kavdrive::BlockRecord RecordFor(const BlockHint& hint, u64 n) const {
    // Flips the text flag into the content value: 1 becomes 0 and 0 becomes 1.
    const auto content = static_cast<kavcoder::Content>(hint.text ^ 1);
    // fit_to_block may change the model set for this block size, so the encoders and
    // DecodeMemoryFor take their record from here rather than use set_ directly.
    kavdrive::BlockRecord record(set_, static_cast<u8>(level_), content);
    record.fit_to_block(n);
    return record;
  }
  // Decodes L coded bytes from `in` into `out` (`raw` bytes expected)
  // through the record's layer; false when the record names no coder built
  // here.
  static bool DecodeInto(const kavdrive::BlockRecord& record, kavflow::Input* in,
                         kavflow::Output* out, u64 coded, u64 raw, Progress* progress);

  std::string name_;
  kavcoder::ModelSet set_;
  int level_;
};

bool KavcmCodec::DecodeInto(const kavdrive::BlockRecord& record, kavflow::Input* in,
                            kavflow::Output* out, u64 coded, u64 raw, Progress* progress) {
  std::unique_ptr<LineWrapFilter> layer(record.new_layer(out));
  std::unique_ptr<kavcoder::Coder> coder(record.new_coder());
  if (coder == nullptr) return false;
  ModelOutput model(layer ? static_cast<kavflow::Output*>(layer.get()) : out, raw, progress);
  coder->decode(in, &model, coded);
  // The layer may still hold bytes when the coder is done. The callers compare totals afterwards,
  // so this has to come first.
  if (layer) layer->finish();
  return true;
}

// Appends the stored block to `out`. On a false return `out` is cut back to its old size, so the
// caller's earlier contents survive and no partial block remains.
bool KavcmCodec::Encode(const u8* data, u64 n, const BlockHint& hint,
                        std::vector<u8>& out) const {
  if (n == 0) return false;
  const kavdrive::BlockRecord record = RecordFor(hint, n);
  const u64 old_size = out.size();
  kavflow::VectorOutput record_out(&out);
  record.store(&record_out);
  std::unique_ptr<kavcoder::Coder> coder(record.new_coder());
  if (coder == nullptr) {
    out.resize(old_size);
    return false;
  }
  BlockInput block(data, n);
  std::unique_ptr<LineWrapFilter> layer(record.new_layer(&block));
  kavflow::Input* input = layer ? static_cast<kavflow::Input*>(layer.get()) : &block;
  ModelInput model(input, n, hint.progress);
  // The words go to a buffer of their own because L stands before them and is known only when the
  // coder has drained its input.
  std::vector<u8> words;
  words.reserve(n / 3 + 1024);
  kavflow::VectorOutput words_out(&words);
  try {
    coder->encode(&model, &words_out);
  } catch (const Cancelled&) {
    out.resize(old_size);
    return false;
  }
  // A coder that stopped early would leave a block that cannot be restored in full.
  if (block.total_read() != n) {
    out.resize(old_size);
    return false;
  }
  // With a layer this is the layer's count of bytes, not n.
  mkav::PutLeb128(out, input->total_read());
  out.insert(out.end(), words.begin(), words.end());
  return true;
}

bool KavcmCodec::Decode(const u8* stored, u64 stored_size, u8* dst, u64 raw,
                        Progress* progress) const {
  Header h;
  if (!ParseHeader(stored, stored_size, &h)) return false;
  kavflow::MemoryInput record_in(stored, h.size);
  const kavdrive::BlockRecord record(&record_in);
  if (!Decodable(record, h.coded, raw)) return false;
  BoundedOutput out(dst, raw);
  kavflow::MemoryInput words(stored + h.size, stored_size - h.size);
  try {
    if (!DecodeInto(record, &words, &out, h.coded, raw, progress)) return false;
  } catch (const Cancelled&) {
    return false;
  }
  // Success means exactly `raw` bytes: a surplus sets overflow, and a shortfall shows in the
  // total.
  return !out.overflow && out.total_written() == raw;
}

namespace {

// Reads exactly n bytes into v; false on a short read.
bool ReadAll(ByteSource& in, u64 n, std::vector<u8>* v) {
  v->resize(n);
  for (u64 got = 0; got < n;) {
    // A source may return fewer bytes than asked for, so only a read of 0 counts as its end.
    const u64 k = in.Read(v->data() + got, n - got);
    if (k == 0) return false;
    got += k;
  }
  return true;
}

}  // namespace

// A small block reaches the sink only after it was coded in full. A larger one is written as it is
// made, so false can come after part of it has gone out, and the caller must then discard that
// part.
bool KavcmCodec::EncodeStream(ByteSource& in, u64 n, const BlockHint& hint,
                              ByteSink& sink) const {
  if (n == 0) return false;
  if (n <= kStreamedAbove) {
    std::vector<u8> data;
    if (!ReadAll(in, n, &data)) return false;
    std::vector<u8> payload;
    if (!Encode(data.data(), n, hint, payload)) return false;
    return sink.Write(payload.data(), payload.size());
  }
  const kavdrive::BlockRecord record = RecordFor(hint, n);
  std::vector<u8> header;
  kavflow::VectorOutput header_out(&header);
  record.store(&header_out);
  // L goes out before any coding, so it has to be predicted: n, or one more with a layer. The last
  // line compares it with the count actually read and fails if they differ.
  mkav::PutLeb128(header, record.layer ? n + 1 : n);
  if (!sink.Write(header.data(), header.size())) return false;
  SourceInput source(in, n);
  std::unique_ptr<LineWrapFilter> layer(record.new_layer(&source));
  kavflow::Input* input = layer ? static_cast<kavflow::Input*>(layer.get()) : &source;
  ModelInput model(input, n, hint.progress);
  SinkOutput out(sink, kAllOnes);
  std::unique_ptr<kavcoder::Coder> coder(record.new_coder());
  if (coder == nullptr) return false;
  try {
    coder->encode(&model, &out);
  } catch (const Cancelled&) {
    return false;
  }
  // Pushes out the tail below 64 KiB; a failure of that last write is visible in `ok` only after
  // this.
  out.flush();
  return out.ok && source.total_read() == n && input->total_read() == (layer ? n + 1 : n);
}

bool KavcmCodec::DecodeStream(ByteSource& in, u64 stored_size, ByteSink& sink, u64 raw,
                              Progress* progress) const {
  if (raw <= kStreamedAbove) {
    if (stored_size > kMaxStoredInMemory) return false;
    std::vector<u8> stored;
    if (!ReadAll(in, stored_size, &stored)) return false;
    std::vector<u8> dst(raw);
    if (!Decode(stored.data(), stored_size, dst.data(), raw, progress)) return false;
    return sink.Write(dst.data(), raw);
  }
  std::vector<u8> head;
  bool failed = false;
  // Fetches the header byte by byte, so the source stands exactly at the first coded word
  // afterwards. It refuses to go past stored_size, which also keeps the subtraction for the
  // remaining bytes from wrapping.
  const auto next = [&](u8* b) {
    if (head.size() >= kMaxHeader || head.size() >= stored_size || in.Read(b, 1) != 1) {
      failed = true;
      return false;
    }
    head.push_back(*b);
    return true;
  };
  for (int i = 0; i < 5; ++i) {
    u8 b;
    if (!next(&b)) return false;
  }
  u64 ignored, coded;
  if (!mkav::ReadLeb128(next, &ignored) || !mkav::ReadLeb128(next, &coded) || failed) return false;
  kavflow::MemoryInput record_in(head.data(), head.size());
  const kavdrive::BlockRecord record(&record_in);
  if (!Decodable(record, coded, raw)) return false;
  SourceInput source(in, stored_size - head.size());
  // Limited to `raw`, so surplus output is dropped and flagged instead of reaching the sink.
  SinkOutput out(sink, raw);
  try {
    if (!DecodeInto(record, &source, &out, coded, raw, progress)) return false;
  } catch (const Cancelled&) {
    return false;
  }
  out.flush();
  return out.ok && !out.overflow && out.total_written() == raw;
}

// Parses the level suffix: "" (default), one digit, or two digits up to 11.
bool ParseLevel(const std::string& s, int default_level, int* level) {
  if (s.empty()) {
    *level = default_level;
    return true;
  }
  if (s.size() > 2) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // At most two digits remain here, so stoi cannot throw. "07" is accepted as 7, and "12" fails
  // the next test.
  const int v = std::stoi(s);
  if (v > 11) return false;
  *level = v;
  return true;
}

}  // namespace

// The longest part of the name is matched as a family prefix and the rest must be a level:
// "kavcm-max9" gives the max set at level 9, while "kavcm-maxi" gives null. No prefix begins
// another, so their order does not matter.
std::unique_ptr<Codec> MakeKavcmCodec(const std::string& name) {
  struct Family {
    const char* prefix;
    kavcoder::ModelSet set;
    int default_level;
  };
  static const Family kFamilies[] = {{"kavcm-bal", kavcoder::kBal, 6},
                                     {"kavcm-max", kavcoder::kMax, 6},
                                     {"kavcm-super", kavcoder::kSuper, 8}};
  for (const Family& f : kFamilies) {
    const std::string prefix = f.prefix;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    int level;
    if (!ParseLevel(name.substr(prefix.size()), f.default_level, &level)) return nullptr;
    return std::make_unique<KavcmCodec>(name, f.set, level);
  }
  return nullptr;
}

namespace {
// Its constructor runs during static initialization and hands the factory to the registry.
const CodecRegistration kRegistration("kavcm-", "kavcm-max", MakeKavcmCodec);
}  // namespace

}  // namespace mkav
