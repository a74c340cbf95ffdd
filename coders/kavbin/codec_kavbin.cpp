#include "coders/kavbin/codec_kavbin.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "coders/kavbin/kavbinary.h"
#include "core/codec/detect.h"

namespace mkav {

namespace {

constexpr u64 kMiB = u64{1} << 20;

// Workers of one stream: the hardware threads when they are 1 to 3, else 4.
int StreamThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n >= 1 && n <= 3 ? static_cast<int>(n) : 4;
}

// The stream's callbacks for one coding call, reporting to the job's
// progress record; the stream's workers report under the mutex.
class Hooks {
 public:
  explicit Hooks(Progress* progress) : progress_(progress) {
    hooks_.progress = &Hooks::Report;
    hooks_.cancel = &Hooks::Cancelled;
    hooks_.user = this;
  }
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  const kavbin::KavHooks* get() const { return progress_ != nullptr ? &hooks_ : nullptr; }

 private:
  static void Report(void* user, u64 bytes) {
    Hooks* h = static_cast<Hooks*>(user);
    const std::lock_guard<std::mutex> lock(h->mutex_);
    h->progress_->Add(bytes);
  }
  static bool Cancelled(void* user) { return static_cast<Hooks*>(user)->progress_->CancelRequested(); }

  Progress* progress_;
  std::mutex mutex_;
  kavbin::KavHooks hooks_;
};

// The driver's settings for a block: contexts and x86 width from the
// archive's filter, else from the stream's code kind; an unknown kind leaves
// both to the driver. .NET images get the metadata filter and word contexts.
kavbin::KavBinConfig ConfigFor(const BlockHint& hint, int profile) {
  kavbin::KavBinConfig config;
  config.filter = 0;
  config.method = static_cast<u8>(kavbin::kavbin_codec_id("cm"));
  config.threads = StreamThreads();
  config.profile = profile;
  switch (hint.filter) {
    case 1: config.context_mode = 1, config.x86_width = 1; return config;
    case 2:
    case 14: config.context_mode = 1, config.x86_width = 2; return config;
    case 4:
    case 5:
    case 6:
    case 11: config.context_mode = 2; return config;
    default: break;
  }
  switch (hint.kind) {
    case kCodeX86: config.context_mode = 1, config.x86_width = 1; break;
    case kCodeX64: config.context_mode = 1, config.x86_width = 2; break;
    case kCodeDotnet:
      config.filter = static_cast<u8>(kavbin::kavbin_filter_id("dotnet"));
      config.context_mode = 2;
      break;
    case kCodeArm64:
    case kCodeArmThumb:
    case kCodeArm:
    case kCodeRiscv:
    case kCodeOther: config.context_mode = 2; break;
    default: break;
  }
  return config;
}

class KavbinCodec final : public Codec {
 public:
  KavbinCodec(std::string name, int profile) : name_(std::move(name)), profile_(profile) {}

  u8 Id() const override { return kCodecKavbin; }
  const std::string& Name() const override { return name_; }
  u64 MaxBlock() const override { return 64 * kMiB; }

  // The planning figure, raised to the real need where the models that run
  // at once and the buffers take more.
  u64 EncodeMemory(u64 n) const override {
    const u64 planned = 3 * n + std::min(25 * n, 256 * kMiB) + 32 * kMiB;
    return std::max(planned, kavbin::kavbin_encode_memory(n, profile_, Threads()));
  }
  u64 DecodeMemory(const u8*, u64, u64 raw) const override {
    return kavbin::kavbin_decode_memory(raw);
  }
  u64 DecodeMemoryFor(u64 raw) const override { return kavbin::kavbin_decode_memory(raw); }
  int Threads() const override { return StreamThreads(); }
  double Speed(bool) const override { return 12.0; }

  bool Encode(const u8* data, u64 n, const BlockHint& hint, std::vector<u8>& out) const override {
    if (n == 0) return false;
    kavbin::KavBinConfig config = ConfigFor(hint, profile_);
    Hooks hooks(hint.progress);
    config.hooks = hooks.get();
    try {
      kavbin::KavBinMetrics metrics;
      const std::vector<u8> stream = kavbin::kavbin_compress(data, n, metrics, config);
      out.insert(out.end(), stream.begin(), stream.end());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool Decode(const u8* data, u64 n, u8* dst, u64 dst_len, Progress* progress) const override {
    if (progress != nullptr && progress->CancelRequested()) return false;
    try {
      if (kavbin::kavbin_decoded_size(data, n) != dst_len) return false;
      Hooks hooks(progress);
      kavbin::kavbin_decompress_into(data, n, dst, dst_len, nullptr, nullptr, Threads(),
                                     hooks.get());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  std::string name_;
  int profile_;
};

}  // namespace

std::unique_ptr<Codec> MakeKavbinCodec(const std::string& name) {
  if (name.size() != 8) return nullptr;
  switch (name[7]) {
    case 'f': return std::make_unique<KavbinCodec>(name, 0);
    case 'b': return std::make_unique<KavbinCodec>(name, 1);
    case 'm': return std::make_unique<KavbinCodec>(name, 2);
    default: return nullptr;
  }
}

namespace {
const CodecRegistration kRegistration("kavbin-", "kavbin-b", MakeKavbinCodec);
}  // namespace

}  // namespace mkav
