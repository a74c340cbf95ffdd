#include "core/compress/math_probe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core/common/crc32c.h"
#include "core/compress/block_jobs.h"
#include "core/container/byte_adapters.h"

namespace mkav {

bool TrialBudget::Take(u64 need) {
  if (need > budget_) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [&] { return need <= left_; });
  left_ -= need;
  return true;
}

void TrialBudget::Give(u64 need) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left_ += need;
  }
  freed_.notify_all();
}

namespace {

constexpr u64 kStageOne = 262144;        // the screen's size
constexpr u64 kStageOneLines = 63;       // at most this many line feeds: no screen
constexpr u64 kLightLimit = 4194304;     // probed whole up to this size
constexpr u64 kHeavyLimit = 1048576;
constexpr u64 kPartialProbe = 1048576;   // the probe of a larger stream
constexpr u64 kWholeWindow = 4194304;    // second test: one window up to this size
constexpr u64 kWindow = 1048576;         // else four windows of this size

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string Decimal(u64 v) { return std::to_string(v); }

// Memory taken from a budget for the length of one trial.
class Admission {
 public:
  Admission(TrialBudget* budget, u64 need)
      : budget_(budget), need_(need), ok_(budget == nullptr || budget->Take(need)) {}
  ~Admission() {
    if (budget_ != nullptr && ok_) budget_->Give(need_);
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  bool ok() const { return ok_; }

 private:
  TrialBudget* budget_;
  u64 need_;
  bool ok_;
};

u64 Sum(u64 a, u64 b) { return a > kAllOnes - b ? kAllOnes : a + b; }

// The declared coding memory of `codec` for n bytes; nothing for no codec.
u64 MemoryOf(const Codec* codec, u64 n) { return codec != nullptr ? codec->EncodeMemory(n) : 0; }

// The size of `codec`'s coding of n bytes, or `limit` when it fails, is
// larger, or there is no codec. A failing side coding only counts as stored.
// The coding has a progress record of its own, with the hint's cancel flag:
// the math trial may run beside it.
u64 CodedSize(const Codec* codec, const u8* data, u64 n, BlockHint hint, u64 limit) {
  if (codec == nullptr) return limit;
  Progress own;
  if (hint.progress != nullptr) own.cancel = hint.progress->cancel;
  hint.progress = &own;
  try {
    std::vector<u8> out;
    if (codec->Encode(data, n, hint, out) && out.size() < limit) return out.size();
  } catch (...) {
  }
  return limit;
}

// Runs `side` on a second thread while `main` runs on this one, and joins;
// when no thread can be started `side` runs here first. `side` must not throw.
template <class Side, class Main>
auto Beside(Side side, Main main) {
  std::thread helper;
  try {
    helper = std::thread(side);
  } catch (const std::system_error&) {
    side();
  }
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{helper};
  return main();
}

class Probe {
 public:
  Probe(const MathProbeInputs& in, u64 index, const StreamReport& stream, const Codec& chosen,
        MathProbeResult* r)
      : in_(in), index_(index), s_(stream), chosen_(chosen), r_(r) {
    // The trial codings see the cancel flag: a cancelled trial counts as
    // failed, and the caller then finds the flag set.
    watch_.cancel = in.cancel;
    hint_.progress = &watch_;
  }

  bool Run();

 private:
  void Settle();
  bool StageOne();
  bool MathTrial(u64 n, std::vector<u8>* math_out, u64* compared);
  void SecondOpinion(u64 m, u64* c_size, bool* candidate);
  void Decide(u64 m, u64 c_size, std::vector<u8>* m_out);
  bool SecondTest();
  bool ReadWindows(std::vector<u8>* buffer, std::vector<u64>* cuts);
  void Route(u64 e, u64 b, std::vector<u8>* whole_output, const u8* whole, u64 n);
  bool OverBudget(u64 n) {
    r_->note += "trial of " + Decimal(n) + " bytes over the memory budget";
    return false;
  }
  void CannotRead(const Joined& joined) {
    const u32 m = joined.failed != kNoMember ? joined.failed
                  : s_.members.empty()        ? kNoMember
                                              : s_.members.back();
    r_->error = "cannot read " + (m < in_.entries.size() ? in_.entries[m].name : std::string());
  }

  const MathProbeInputs& in_;
  const u64 index_;
  const StreamReport& s_;
  const Codec& chosen_;
  MathProbeResult* r_;

  bool text_ = false;
  bool heavy_ = false;
  u64 w_ = 0;  // probe size
  std::vector<u8> probe_;
  Progress watch_;
  BlockHint hint_;
  std::unique_ptr<Codec> math_;
  std::unique_ptr<Codec> own_compare_;
  const Codec* compare_ = nullptr;
  std::string compare_name_;
  bool skipped_ = false;  // a trial did not fit in the memory budget
};

bool Probe::Run() {
  if (in_.cancel != nullptr && in_.cancel->load()) return false;
  *r_ = MathProbeResult();
  text_ = s_.file_class == kClassText || s_.file_class == kClassCode;
  const std::string& chosen = chosen_.Name();
  heavy_ = StartsWith(chosen, "kavcm-max") || StartsWith(chosen, "kavcm-super");
  w_ = s_.size <= (heavy_ ? kHeavyLimit : kLightLimit) ? s_.size : kPartialProbe;
  if (in_.debug) {
    const std::string first = s_.members.empty() || s_.members[0] >= in_.entries.size()
                                  ? std::string()
                                  : in_.entries[s_.members[0]].name;
    std::fprintf(stderr, "mathcodec: probing stream %zu (class %d, %zu files, first %s)\n",
                 static_cast<size_t>(index_), static_cast<int>(s_.file_class),
                 s_.members.size(), first.c_str());
    std::fflush(stderr);
  }
  const u64 at = text_ ? 0 : (s_.size - w_) / 2;
  probe_.resize(w_);
  // Probes of other streams read at the same time: through ReadAt, never the
  // block pipeline's one sequential reader.
  Joined joined(in_.reader, in_.entries, s_.members, true);
  if (!joined.ReadAt(at, probe_.data(), w_)) {
    CannotRead(joined);
    return true;
  }
  hint_.text = text_ ? 1 : 0;
  Settle();
  if (StageOne()) {
    std::vector<u8> m;
    u64 c_size = 0;
    const bool ok = MathTrial(w_, &m, &c_size);
    if (!skipped_) {
      r_->note += "probe " + Decimal(w_) + ": mathcodec " + (ok ? Decimal(m.size()) : "refused") +
                  ", " + compare_name_ + " " + Decimal(c_size);
      bool candidate = ok && c_size * 980 >= m.size() * 1000;
      if (candidate && !heavy_ && chosen_.Id() == kCodecKavcm) {
        SecondOpinion(m.size(), &c_size, &candidate);
      }
      if (candidate) Decide(m.size(), c_size, &m);
    }
  }
  if (!r_->error.empty()) {
    r_->note.clear();
    return true;
  }
  if (r_->routed) r_->note += ": routed";
  return true;
}

// The math codec and the comparison codec of this probe's setting.
void Probe::Settle() {
  const bool plain = std::getenv("MKAV_MATH_NO_STREAMS") != nullptr;
  math_ = in_.make(plain ? "mathcodec" : heavy_ ? "mathcodec-x" : "mathcodec-b");
  const std::string& chosen = chosen_.Name();
  compare_ = &chosen_;
  if (heavy_) {
    own_compare_ = in_.make(StartsWith(chosen, "kavcm-max") ? "kavcm-max3" : "kavcm-super3");
    if (own_compare_ != nullptr) compare_ = own_compare_.get();
  } else if (chosen_.Id() == kCodecKavcm) {
    const Codec* screen = in_.screen != nullptr ? in_.screen : SharedTrialCodec();
    if (screen != nullptr) compare_ = screen;
  }
  compare_name_ = compare_->Name();
}

// The 256 KiB screen of a larger probe; true when the full trial follows.
bool Probe::StageOne() {
  if (w_ <= kStageOne) return true;
  if (text_ && std::count(probe_.begin(), probe_.begin() + kStageOne, u8{10}) <=
                   static_cast<std::ptrdiff_t>(kStageOneLines)) {
    return true;
  }
  std::vector<u8> m1;
  u64 c1 = 0;
  const bool ok = MathTrial(kStageOne, &m1, &c1);
  if (skipped_) return false;
  const u64 k = text_ ? 1020 : 1250;
  const u64 g = heavy_ ? 1024 : 0;
  const bool pass = ok && (c1 * k) / 1000 + g >= m1.size();
  r_->note += "stage 1: mathcodec " + (ok ? Decimal(m1.size()) : std::string("refused")) + ", " +
              compare_name_ + " " + Decimal(c1) + "; ";
  return pass;
}

// Codes n bytes of the probe with the math codec into `*math_out` and with
// the comparison codec, whose size (n when it fails) goes to `*compared`.
// Returns the math codec's result; false with `skipped_` set when the two
// codings cannot fit in the memory budget.
bool Probe::MathTrial(u64 n, std::vector<u8>* math_out, u64* compared) {
  math_out->clear();
  hint_.cuts = MemberCuts(in_.entries, s_, 0, n);
  *compared = n;
  if (math_ == nullptr) return false;
  const Admission admission(in_.budget, Sum(MemoryOf(math_.get(), n), MemoryOf(compare_, n)));
  if (!admission.ok()) {
    skipped_ = true;
    return OverBudget(n);
  }
  if (text_) {
    const u8* data = probe_.data();
    return Beside([&] { *compared = CodedSize(compare_, data, n, hint_, n); },
                  [&] { return math_->Encode(data, n, hint_, *math_out); });
  }
  const u8* data = probe_.data() + (w_ - n) / 2;
  if (!math_->Encode(data, n, hint_, *math_out)) return false;
  *compared = CodedSize(compare_, data, n, hint_, n);
  return true;
}

// A light kavcm stream is decided against its chosen codec itself: the
// "bsc-e2" trial only screened.
void Probe::SecondOpinion(u64 m, u64* c_size, bool* candidate) {
  hint_.cuts = MemberCuts(in_.entries, s_, 0, w_);
  const Admission admission(in_.budget, MemoryOf(&chosen_, w_));
  if (!admission.ok()) {
    skipped_ = true;
    *candidate = false;
    r_->note += "; ";
    OverBudget(w_);
    return;
  }
  *c_size = CodedSize(&chosen_, probe_.data(), w_, hint_, w_);
  r_->note += ", " + chosen_.Name() + " " + Decimal(*c_size);
  *candidate = *c_size * 980 >= m * 1000;
}

void Probe::Decide(u64 m, u64 c_size, std::vector<u8>* m_out) {
  if (w_ == s_.size || c_size * 850 >= m * 1000) {
    Route(c_size, w_, m_out, probe_.data(), w_);
  } else if (heavy_) {
    SecondTest();
  } else {
    r_->note += ": a near miss, the class's codec";
  }
}

void Probe::Route(u64 e, u64 b, std::vector<u8>* whole_output, const u8* whole, u64 n) {
  r_->routed = true;
  r_->codec_name = math_->Name();
  r_->expected_per_mib = b == 0 ? 0 : (e << 20) / b;
  if (n == s_.size) {
    r_->output = std::move(*whole_output);
    r_->output_crc = Crc32c(whole, n);
  }
}

// The wider test of a heavy probe's narrow lead: the whole stream, or four
// 1 MiB windows spread over it, against the level-4 kavcm setting.
bool Probe::SecondTest() {
  std::vector<u8> buffer;
  std::vector<u64> cuts;
  if (!ReadWindows(&buffer, &cuts)) return false;
  const u64 t = buffer.size();
  BlockHint hint = hint_;
  hint.cuts = std::move(cuts);
  const std::string level4_name =
      StartsWith(chosen_.Name(), "kavcm-max") ? "kavcm-max4" : "kavcm-super4";
  const std::unique_ptr<Codec> level4 = in_.make(level4_name);
  const Admission admission(in_.budget, Sum(MemoryOf(math_.get(), t), MemoryOf(level4.get(), t)));
  if (!admission.ok()) {
    r_->note += "; ";
    return OverBudget(t);
  }
  u64 k = t;
  std::vector<u8> m2;
  const bool ok2 = Beside([&] { k = CodedSize(level4.get(), buffer.data(), t, hint, t); },
                          [&] { return math_->Encode(buffer.data(), t, hint, m2); });
  r_->note += "; second test " + Decimal(t) + ": mathcodec " + (ok2 ? Decimal(m2.size()) : "refused") +
              ", " + level4_name + " " + Decimal(k);
  if (ok2 && k * 980 >= m2.size() * 1000) Route(k, t, &m2, buffer.data(), t);
  return true;
}

// The second test's windows, trimmed to whole lines for text, one after
// another in `*buffer`, with the member starts inside them as cuts.
bool Probe::ReadWindows(std::vector<u8>* buffer, std::vector<u64>* cuts) {
  const u64 size = s_.size;
  const bool one = size <= kWholeWindow;
  const int count = one ? 1 : 4;
  Joined joined(in_.reader, in_.entries, s_.members, true);
  std::vector<u8> window;
  for (int i = 0; i < count; ++i) {
    const u64 offset = one ? 0 : ((size - kWindow) * static_cast<u64>(i)) / 3;
    window.resize(one ? size : kWindow);
    if (!joined.ReadAt(offset, window.data(), window.size())) {
      CannotRead(joined);
      return false;
    }
    u64 start = 0;
    u64 end = window.size();
    if (text_ && !one) {
      if (i > 0) {
        const auto lf = std::find(window.begin(), window.end(), u8{10});
        if (lf != window.end()) start = static_cast<u64>(lf - window.begin()) + 1;
      }
      const auto last = std::find(window.rbegin(), window.rend() - static_cast<std::ptrdiff_t>(start),
                                  u8{10});
      if (last != window.rend() - static_cast<std::ptrdiff_t>(start)) {
        end = static_cast<u64>(window.rend() - last);
      }
    }
    const u64 before = buffer->size();
    for (u64 p : MemberCuts(in_.entries, s_, offset + start, end - start)) cuts->push_back(before + p);
    buffer->insert(buffer->end(), window.begin() + static_cast<std::ptrdiff_t>(start),
                   window.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return true;
}

}  // namespace

bool ProbeMathCodec(const MathProbeInputs& in, u64 index, const StreamReport& stream,
                    const Codec& chosen, MathProbeResult* result) {
  return Probe(in, index, stream, chosen, result).Run();
}

}  // namespace mkav
