// The kind table: one static instance per kind id, made at start-up in this
// order. A kind whose class this build does not have yet answers every
// operation with "<name>: not supported by this build".
#include <string>

#include "coders/mathcodec/mathcodec_image2.h"
#include "coders/mathcodec/mathcodec_kind0.h"
#include "coders/mathcodec/mathcodec_prog.h"
#include "coders/mathcodec/mathcodec_tablekind.h"
#include "coders/mathcodec/mathcodec_text.h"
#include "coders/mathcodec/mathcodec_tuple.h"

namespace mc::m2 {

namespace {

class Unsupported final : public Kind {
 public:
  using Kind::Kind;
  std::shared_ptr<FP> read(Rd&, u64) const override { refuse(); }
  void write(const FP&, mcvec<u8>&) const override { refuse(); }
  void forward(const FP&, const u8*, u64, Streams&) const override { refuse(); }
  void inverse(const FP&, tv::Src&, u8*, u64) const override { refuse(); }

 private:
  [[noreturn]] void refuse() const { fail(std::string(name) + ": not supported by this build"); }
};

}  // namespace

const Kind0 K_RAW(0, "raw");
const Kind0 K_RECORD(1, "record");
const Kind0 K_IMAGE(2, "image");

const KindText K_TEXT;

const KindTuple K_TUPLE;

const KindNlMap K_NLMAP;

const KindImage2 K_IMAGE2;

const KindTable K_TABLE;

namespace {
const Unsupported K_FIELDS(11, "fields");
}  // namespace

const Kind& kind_of(int id) {
  switch (id) {
    case 0: return K_RAW;
    case 1: return K_RECORD;
    case 2: return K_IMAGE;
    case 3: return K_IMAGE2;
    case 8: return K_TEXT;
    case 9: return K_TUPLE;
    case 10: return K_NLMAP;
    case 11: return K_FIELDS;
    case 12: return K_TABLE;
    default: fail("unknown frame kind " + std::to_string(id));
  }
}

}  // namespace mc::m2
