// Writes MC2 stream regions (header bits, rANS bytes, raw bits, external
// blocks) with the plan of the caller's choice for each stream, so that tests,
// fuzz seeds and the benchmark can feed `tv::Src` streams of every mode. It
// keeps the writer's recent-plan list exactly as the reader keeps its own.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "coders/mathcodec/stream/bit_io.h"
#include "coders/mathcodec/stream/stream_source.h"

namespace mctest {

using mc::i64;
using mc::mcvec;
using mc::u16;
using mc::u32;
using mc::u64;
using mc::u8;

// The message of the math codec failure `call` ends with; empty when it
// returns.
template <class Call>
std::string Message(Call&& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The written regions, and the padded buffer a source reads them from.
struct Container {
  std::vector<u8> header;
  std::vector<u8> rans;
  std::vector<u8> raw;
  std::vector<u8> ext[2];
  std::vector<u8> buffer;  // header, rANS bytes, raw bits, 64 zero bytes

  // Lays out `buffer`; call again after changing a region.
  void pad();
  // A source over the buffer for a block of `raw_size` bytes.
  mc::tv::Src source(u64 raw_size) const;
  // Region bytes as stored (without the padding).
  u64 size() const { return header.size() + rans.size() + raw.size(); }
};

class StreamBuilder {
 public:
  StreamBuilder();

  void empty();
  void constant(i64 value, u64 count);
  // A dictionary plan; scale 0 picks the cheapest admitted scale.
  void dictionary(const mcvec<i64>& values, int scale = 0);
  void buckets(const mcvec<i64>& values);
  void base_width(const mcvec<i64>& values);
  // Reuses recent-plan entry `index`, which must code every value.
  void recent(const mcvec<i64>& values, int index);
  void external(const mcvec<i64>& values, int block, int form, int width);
  // What a simple encoder would pick: empty, constant, a dictionary up to
  // 4096 distinct values, else buckets.
  void plain(const mcvec<i64>& values);

  // Writes header bits directly (for crafted damage).
  mc::BW& header() { return hdr_; }

  Container finish();

 private:
  struct Entry;
  void symbols(std::vector<u16> syms, const Entry& e);
  void remember(std::shared_ptr<Entry> e);

  Container out_;
  mc::BW hdr_;
  mc::BW raw_;
  std::vector<std::shared_ptr<Entry>> recent_;
  struct Coded {
    std::vector<u16> syms;
    std::shared_ptr<const Entry> table;
  };
  std::vector<Coded> coded_;
};

}  // namespace mctest
