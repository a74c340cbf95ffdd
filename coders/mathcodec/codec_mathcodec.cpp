// The registry entry point of the structured-data codec.
#include "coders/mathcodec/codec_mathcodec.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "coders/mathcodec/mathcodec.h"
#include "core/common/cancel_scope.h"
#include "core/common/cores.h"
#include "core/common/saturating.h"

namespace mkav {

namespace {

bool EnvSet(const char* name) { return std::getenv(name) != nullptr; }

// Adapts the `mathcodec` functions to the `Codec` interface. The options are settled in the
// constructor, and the memory, thread and encode methods read the same copy, so their answers
// agree with one another.
class MathcodecCodec final : public Codec {
 public:
  MathcodecCodec(std::string name, mathcodec::EncodeOptions options)
      : name_(std::move(name)), options_(options), debug_(EnvSet("MKAV_MATH_DEBUG")) {
    // The presence of the variable counts, even with an empty value. Clearing all three flags here
    // also lowers what `EncodeMemory`, `DecodeMemoryFor` and `ThreadsFor` report.
    if (EnvSet("MKAV_MATH_NO_STREAMS")) {
      options_.try_bsc = options_.try_cm = options_.text_to_cm = false;
    }
  }

  // The context-mixing codec that codes the text route's block; made on
  // first use, shared by every thread.
  static const Codec* MaxCodec() {
    // The result may be null, so the memory methods test it before use.
    static const std::unique_ptr<Codec> codec = MakeCodec("kavcm-max");
    return codec.get();
  }

  u8 Id() const override { return kCodecMathcodec; }
  const std::string& Name() const override { return name_; }
  u64 MaxBlock() const override { return 67108864; }

  u64 EncodeMemory(u64 n) const override {
    u64 need = mathcodec::EncodeMemory(n);
    if (options_.text_to_cm && MaxCodec() != nullptr) need += MaxCodec()->EncodeMemory(n);
    return need;
  }
  u64 DecodeMemory(const u8* data, u64 stored, u64 raw) const override {
    // `second` is the byte count for the external buffers and their context-mixing decoder;
    // `first` only tells whether such a decoder was counted in.
    return mathcodec::DecodeMemory(raw) + mathcodec::ReadExternal(data, stored, raw).second;
  }
  // External blocks may be as large as the decoder takes them (16 x (block +
  // 64 KiB)), and a context-mixing one is decoded at "kavcm-max"'s level.
  u64 DecodeMemoryFor(u64 raw) const override {
    const u64 need = mathcodec::DecodeMemory(raw);
    if (!options_.try_bsc && !options_.try_cm && !options_.text_to_cm) return need;
    // Must agree with `ExternalCap` in the decoder. A raw size of 67108864 gives 16 x 67174400 =
    // 1074790400 bytes.
    const u64 external = SaturatingMul(SaturatingAdd(raw, 65536), 16);
    // If the context-mixing codec cannot be made, its need is taken as the largest value, and the
    // saturating sum below then stays at that maximum instead of wrapping.
    const u64 cm = options_.try_cm || options_.text_to_cm
                       ? (MaxCodec() != nullptr ? MaxCodec()->DecodeMemoryFor(external) : kAllOnes)
                       : 0;
    return SaturatingAdd(SaturatingAdd(need, external), cm);
  }
  int ThreadsFor(u64) const override { return options_.text_to_cm ? ThreadsPerCore() : 1; }
  double Speed(bool) const override { return 40.0; }

  // A cancelled call returns false like a refused one.
  bool Encode(const u8* data, u64 n, const BlockHint& hint, std::vector<u8>& out) const override {
    if (n == 0) return false;
    // The scope object lives until the function returns, so both encode calls below run inside it.
    const CancelScope cancel(hint.progress != nullptr ? hint.progress->cancel : nullptr);
    if (!debug_) return mathcodec::Encode(data, n, options_, out, nullptr, hint.cuts, hint.progress);
    mathcodec::EncodeReport report;
    // `out` may already hold bytes, so the debug line reports the growth and not the total size.
    const size_t before = out.size();
    std::fprintf(stderr, "mathcodec start: %s %zu, %zu cuts\n", name_.c_str(),
                 static_cast<size_t>(n), hint.cuts.size());
    // Flushed before the encode begins, so the start line is visible even if the encode does not
    // return.
    std::fflush(stderr);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = mathcodec::Encode(data, n, options_, out, &report, hint.cuts, hint.progress);
    const auto end = std::chrono::steady_clock::now();
    const double ms =
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000000.0;
    std::fprintf(stderr,
                 "mathcodec block: %s %zu -> %zu, %s, streams %zu, bsc %zu (%llu B), "
                 "kavcm %zu (%llu B), %.0f ms, %zu cuts%s%s\n",
                 name_.c_str(), static_cast<size_t>(n), ok ? out.size() - before : size_t{0},
                 ok ? report.kinds.c_str() : "refused", static_cast<size_t>(report.streams),
                 static_cast<size_t>(report.bsc_streams),
                 static_cast<unsigned long long>(report.bsc_bytes),
                 static_cast<size_t>(report.cm_streams),
                 static_cast<unsigned long long>(report.cm_bytes), ms, hint.cuts.size(),
                 report.error.empty() ? "" : ", error: ", report.error.c_str());
    std::fflush(stderr);
    return ok;
  }

  // A cancelled job stops before the decode starts and inside the decoding
  // of its external blocks.
  bool Decode(const u8* data, u64 n, u8* dst, u64 dst_len, Progress* progress) const override {
    // Returning here leaves `dst` untouched.
    if (progress != nullptr && progress->CancelRequested()) return false;
    const CancelScope cancel(progress != nullptr ? progress->cancel : nullptr);
    return mathcodec::Decode(data, n, dst, dst_len, progress);
  }

 private:
  std::string name_;
  mathcodec::EncodeOptions options_;
  bool debug_;
};

}  // namespace

std::unique_ptr<Codec> MakeMathcodecCodec(const std::string& name) {
  struct Variant {
    const char* name;
    mathcodec::EncodeOptions options;
  };
  // The flags are matched to the fields of `EncodeOptions` by position, so reordering those fields
  // would silently change what each name selects.
  static const Variant kVariants[] = {
      {"mathcodec", {false, false, false, false}},
      {"mathcodec-b", {true, false, false, false}},
      {"mathcodec-i", {true, true, false, false}},
      {"mathcodec-x", {true, false, true, false}},
  };
  for (const Variant& v : kVariants) {
    // The whole name must match: "mathcodec-z" has the registered prefix but still ends in null.
    if (name == v.name) return std::make_unique<MathcodecCodec>(name, v.options);
  }
  return nullptr;
}

namespace {
// Constructed during static initialisation, which hands the factory to the registry before `main`
// normally starts.
const CodecRegistration kRegistration("mathcodec", "mathcodec", MakeMathcodecCodec);
}  // namespace

}  // namespace mkav
