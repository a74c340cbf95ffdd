/*
 * Chooses codec, filter and level for one stream before its blocks are planned. ChooseStreamCodec
 * runs a Chooser, which makes the candidate codecs, picks one by stream size, may swap it for a
 * long-range or larger one, and then lets the content decide between storing, filtering and
 * marking the stream for a later probe. Content decisions rest on a sample that is loaded once and
 * on trial codings with a shared fast codec; a trial that cannot run counts as no saving. Results
 * go into the StreamReport and StreamChoice, and a failed read is reported through the error text
 * of the choice.
 */
#include "core/compress/codec_choice.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string_view>

#include "core/codec/detect.h"
#include "core/compress/write_stage.h"
#include "core/container/byte_adapters.h"
#include "core/container/tiers.h"
#include "core/filters/filter_dotnet.h"
#include "core/filters/filter_ids.h"
#include "core/filters/filter_stream.h"
#include "core/filters/filter_unwind.h"
#include "core/filters/whole_filter.h"

namespace mkav {

namespace {

constexpr u64 kMiB = 1048576;
// The largest sample; SampleSize halves it towards kSmallestSample when memory is short.
constexpr u64 kSampleSize = 4 * kMiB;
constexpr u64 kSmallestSample = 262144;
constexpr u64 kSampleWindows = 4;
constexpr u64 kIncompressibleMinimum = 65536;
constexpr u64 kUtf16Head = 512;
constexpr u64 kUtf16HeadMinimum = 64;
constexpr u64 kProbePrefix = 65536;
constexpr u64 kProbeMinimum = 262144;  // a media or binary file worth a probe
constexpr u64 kGroupedWindow = 33554432;
constexpr std::size_t kRecordLinesPerSegment = 512;
constexpr u64 kRecordLinesMinimum = 8;
constexpr std::size_t kRecordKeyLength = 32;

bool IsStore(const Codec& codec) { return codec.Id() == kCodecStore; }

// The member a failed read of a stream names. A range beyond the members'
// bytes fails without one (the stream's size disagrees with its files); the
// last member is named then.
u32 FailedMember(const Joined& joined, const StreamReport& stream) {
  if (joined.failed != kNoMember || stream.members.empty()) return joined.failed;
  return stream.members.back();
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }


// Relaxed order is enough because the flag is read for its own value and no other data is taken to
// be ready because of it.
bool CancelSet(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// The "bsc-e2" coded size of n bytes; none when coding fails (running out of
// memory included: a trial that cannot run shows no saving) or stops at the
// cancel flag.
std::optional<u64> TrialSize(const u8* data, u64 n, const std::atomic<bool>* cancel) {
  const Codec* codec = SharedTrialCodec();
  if (codec == nullptr || CancelSet(cancel)) return std::nullopt;
  Progress progress;
  progress.cancel = cancel;
  BlockHint hint;
  hint.progress = &progress;
  std::vector<u8> out;
  try {
    if (!codec->Encode(data, n, hint, out)) return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return out.size();
}

// Falls back to the raw size, so comparisons by the callers see a failed trial as one that saved
// nothing.
u64 TrialSizeOr(const std::vector<u8>& data, const std::atomic<bool>* cancel) {
  return TrialSize(data.data(), data.size(), cancel).value_or(data.size());
}

// The filter when this build can apply it, else none.
u8 Narrow(i32 filter) {
  return filter >= 0 && filter <= 255 && FilterAvailable(static_cast<u8>(filter))
             ? static_cast<u8>(filter)
             : u8{kFilterNone};
}

// The size bucket of a long-range stream: 0 up to 256 KiB, doubling per
// step, 9 above 64 MiB.
u8 SizeBucket(u64 size) {
  u8 bucket = 0;
  // A size equal to a bound stays in the lower bucket: 1 MiB passes 256 KiB and 512 KiB but not 1
  // MiB, giving 2. The limit on `bucket` also ends the doubling for very large sizes.
  for (u64 bound = 262144; bucket < 9 && size > bound; bound *= 2) ++bucket;
  return bucket;
}

// Shared by LongRangeName and StoreTests, so a class added here gets both the long-range codec and
// the test for random content.
bool LongRangeClass(u8 c) {
  return c == kClassExecutable || c == kClassMedia || c == kClassBinary;
}

// The filter of an executable or binary stream by its code kind.
u8 CodeKindFilter(u8 kind) {
  switch (kind) {
    case kCodeX86: return kFilterX86;
    case kCodeX64: return kFilterX64;
    case kCodeArm64: return kFilterArm64;
    case kCodeArmThumb: return kFilterArmThumb;
    case kCodeArm: return kFilterArm;
    case kCodeRiscv: return kFilterRiscv;
    default: return kFilterNone;
  }
}

// Works out one choice and is then dropped; it keeps references to its inputs, which must outlive
// it. The chosen codec is a plain pointer, either to a candidate owned by the choice or to the
// shared store codec. Candidates sit behind unique_ptr, so the pointer stays valid while the list
// grows.
class Chooser {
 public:
  Chooser(const CodecChoiceInputs& in, StreamReport& stream, StreamChoice* choice)
      : in_(in),
        s_(stream),
        c_(choice),
        tier_(in.settings.tier),
        explicit_(!in.settings.codec.empty()) {}

  void Run();

 private:
  std::vector<std::string> CandidateNames() const;
  bool MakeCandidates();
  void ChooseBySize();
  void Grouped();
  void Adopt(std::unique_ptr<Codec> codec);
  bool StoreTests();
  bool ChooseFilter();
  bool TextFilter(u8* wanted);
  bool CodeFilter(u8* wanted);
  bool UnknownCodeFilter(u8* wanted);
  void ProbeCandidate();
  bool Sample();
  void CannotRead(u32 index);

  const CodecChoiceInputs& in_;
  StreamReport& s_;
  StreamChoice* c_;
  // Null when the settings name no tier.
  const Tier* tier_;
  // An explicit codec is used as given: the tier's candidate list and the store tests are passed
  // over.
  const bool explicit_;
  // Filled by Sample on first need; read it only after Sample returned true.
  std::vector<u8> sample_;
  bool sampled_ = false;
};

// The order matters: the size rule needs candidates, filter rules look at the id of the final
// codec, and the probe rule needs to know that no filter was set. A step that fails has put its
// reason in the error text, so returning early is enough.
void Chooser::Run() {
  if (!MakeCandidates()) return;
  ChooseBySize();
  if (s_.grouped) Grouped();
  // The JPEG filter recompresses the images itself, so its stream is stored;
  // without the filter the stream goes through the store tests instead.
  if (s_.file_class == kClassCompressed && s_.kind == 1 && in_.settings.filter < 0) {
    s_.filter = Narrow(kFilterJpeg);
    if (!explicit_ && s_.filter == kFilterJpeg) c_->codec = &SharedStoreCodec();
  }
  // Large groups skip the tests and keep the codec found so far.
  if (!explicit_ && !s_.large_group && !StoreTests()) return;
  // A stored stream gets no further filter; one already set to the JPEG filter keeps it.
  if (IsStore(*c_->codec)) return;
  if (!ChooseFilter()) return;
  ProbeCandidate();
}

std::vector<std::string> Chooser::CandidateNames() const {
  if (explicit_) return {in_.settings.codec};
  if (tier_ == nullptr) return {};
  return TierCodecNames(*tier_, s_);
}

// False, with the error text set, when no candidate could be made; the driver
// refuses unknown codec names earlier, so this guards a broken tier only.
bool Chooser::MakeCandidates() {
  const std::vector<std::string> names = CandidateNames();
  std::string unmade;
  for (const std::string& name : names) {
    std::unique_ptr<Codec> codec = in_.make(name);
    if (codec) {
      c_->candidates.push_back(std::move(codec));
    } else if (unmade.empty()) {
      unmade = name;
    }
  }
  if (!c_->candidates.empty()) return true;
  c_->error = names.empty() ? "no tier or codec given" : "unknown codec " + unmade;
  return false;
}

// The candidates stand in order of preference, so the first that takes the whole stream in one
// block wins.
void Chooser::ChooseBySize() { c_->codec = FirstHolding(c_->candidates, s_.size); }

// Appends and does not replace, so the choice owns the new codec and the earlier candidates stay
// alive.
void Chooser::Adopt(std::unique_ptr<Codec> codec) {
  c_->candidates.push_back(std::move(codec));
  c_->codec = c_->candidates.back().get();
}

// A grouped stream spans up to 1 GiB: executable, media and binary ones go to
// the tier's long-range codec, kavcm ones to the level stream forming wished
// for, as far as the memory allows.
void Chooser::Grouped() {
  const std::string long_range = tier_ != nullptr ? LongRangeName(*tier_, s_.file_class) : "";
  if (!long_range.empty()) {
    // When the long-range codec cannot be made, the codec chosen by size remains. `level` holds a
    // size bucket on this path and a codec level on the one below.
    if (std::unique_ptr<Codec> codec = in_.make(long_range)) {
      Adopt(std::move(codec));
      s_.level = SizeBucket(s_.size);
    }
    return;
  }
  const std::string name = c_->codec->Name();
  const int base = KavcmBaseMemory(name);
  if (base < 0 || s_.level <= base) return;
  const u64 allowance = MemoryBudget(in_.settings.memory);
  // Grows with the stream up to a limit: 10 MiB count as 20 MiB, and anything from 32 MiB up as 64
  // MiB.
  const u64 window = 2 * std::min(s_.size, kGroupedWindow);
  // Goes down from the wished level and takes the first that can be made and fits, which is the
  // highest possible one. Levels at or below `base` are not tried, as the present codec covers
  // them.
  for (int level = s_.level; level > base; --level) {
    std::unique_ptr<Codec> codec = in_.make(name + std::to_string(level));
    if (!codec || codec->EncodeMemory(s_.size) + window > allowance) continue;
    Adopt(std::move(codec));
    s_.level = static_cast<u8>(level);
    return;
  }
}

// Content that no codec will shrink is stored: compressed streams unless a
// trial saves enough, other binary-like streams when their sample looks
// random. False when the sample cannot be read.
bool Chooser::StoreTests() {
  const u8 c = s_.file_class;
  if (c == kClassCompressed && s_.filter != kFilterJpeg) {
    if (!Sample()) return false;
    if (!ProbeSaves(sample_, tier_->percent, in_.settings.cancel)) {
      c_->codec = &SharedStoreCodec();
    }
  } else if (LongRangeClass(c)) {
    if (!Sample()) return false;
    if (LooksIncompressible(sample_, in_.settings.cancel)) c_->codec = &SharedStoreCodec();
  }
  return true;
}

// The filter as the rules want it, narrowed to what this build can apply.
bool Chooser::ChooseFilter() {
  const u8 c = s_.file_class;
  // Keeps the JPEG filter that Run may have set; compressed streams get no other.
  if (c == kClassCompressed) return true;
  // A filter from the settings overrides the content rules, yet is still narrowed to what can be
  // applied.
  if (in_.settings.filter >= 0) {
    s_.filter = Narrow(in_.settings.filter);
    return true;
  }
  u8 wanted = kFilterNone;
  switch (c) {
    case kClassText:
    case kClassCode:
      if (!TextFilter(&wanted)) return false;
      break;
    case kClassMedia: {
      if (!Sample()) return false;
      // Judged from the bytes, not from the stream's kind. The sample begins at offset 0 of the
      // stream, so the header of the first file is in it.
      const MediaKind media = DetectMediaKind(sample_.data(), sample_.size());
      wanted = media == kMediaWav ? kFilterWav : media == kMediaBmp ? kFilterBmp : kFilterNone;
      break;
    }
    default:
      if (!CodeFilter(&wanted)) return false;
      break;
  }
  s_.filter = Narrow(wanted);
  return true;
}

bool Chooser::TextFilter(u8* wanted) {
  if (s_.file_class == kClassText && s_.kind == 1) {
    *wanted = kFilterXlsx;
    return true;
  }
  // Without the kavcm codec there is no UTF-16 test, and `wanted` stays at the caller's
  // kFilterNone.
  if (c_->codec->Id() != kCodecKavcm || s_.members.empty()) return true;
  const u32 first = s_.members[0];
  const u64 size = in_.entries[first].size;
  if (size < kUtf16HeadMinimum) return true;
  // The short head of the first member spares loading the full sample for ordinary text. The
  // sample must then agree too, so that one UTF-16 file at the front does not decide for a mixed
  // stream.
  std::vector<u8> head(std::min(size, kUtf16Head));
  if (!in_.reader.ReadAt(first, 0, head.data(), head.size())) {
    CannotRead(first);
    return false;
  }
  if (!LooksLikeUtf16Text(head.data(), head.size())) return true;
  if (!Sample()) return false;
  if (LooksLikeUtf16Text(sample_.data(), sample_.size())) *wanted = kFilterUtf16;
  return true;
}

bool Chooser::CodeFilter(u8* wanted) {
  switch (s_.kind) {
    case kCodeUnknown: return UnknownCodeFilter(wanted);
    case kCodeDotnet:
      // The .NET filter works per file; the driver tries it on the members.
      c_->dotnet_candidate = c_->codec->Id() != kCodecKavbin && FilterAvailable(kFilterDotnet);
      return true;
    default: *wanted = CodeKindFilter(s_.kind); return true;
  }
}

// The first matching test decides. If the data looks like x86 code, PickFilter has the last word,
// and the later tests are not tried even when it returns kFilterNone.
bool Chooser::UnknownCodeFilter(u8* wanted) {
  if (!Sample()) return false;
  const u8* data = sample_.data();
  const u64 n = sample_.size();
  const u8 id = c_->codec->Id();
  if (LooksLikeX86Code(data, n)) {
    *wanted = PickFilter(sample_, ApplyAvailableFilter, in_.settings.cancel);
  } else if (const CodeKind arm = DetectArmCode(data, n); arm != kCodeUnknown) {
    *wanted = arm == kCodeArm64 ? kFilterArm64 : arm == kCodeArmThumb ? kFilterArmThumb : kFilterArm;
  } else if (id != kCodecKavbin && id != kCodecZstd && id != kCodecLzma &&
             LooksLikeFloatData(data, n)) {
    *wanted = kFilterFloat;
  } else if (id == kCodecKavcm && LooksLikeUtf16Text(data, n)) {
    *wanted = kFilterUtf16;
  }
  return true;
}

// Marks streams the math probe may beat: single large media or binary files,
// and text or code that looks like records. A prefix that cannot be read sets
// the error text.
void Chooser::ProbeCandidate() {
  const u8 c = s_.file_class;
  // The candidate must be a single, unfiltered, ungrouped stream; the two codec ids tested below
  // narrow it further.
  if (!in_.math_enabled || s_.filter != kFilterNone || s_.grouped || s_.large_group) return;
  const u8 id = c_->codec->Id();
  if (id != kCodecBsc && id != kCodecKavcm) return;
  if (c == kClassMedia || c == kClassBinary) {
    c_->probe_candidate = s_.members.size() == 1 && s_.size >= kProbeMinimum;
    return;
  }
  if (c != kClassText && c != kClassCode) return;
  // Covers at most 64 KiB, read from the start of the joined members.
  std::vector<u8> prefix(std::min(s_.size, kProbePrefix));
  Joined joined(in_.reader, in_.entries, s_.members, true);
  if (!joined.ReadAt(0, prefix.data(), prefix.size())) {
    CannotRead(FailedMember(joined, s_));
    return;
  }
  std::vector<u64> cuts;
  u64 at = 0;
  for (u32 m : s_.members) {
    // Collects the member starts inside the prefix. Members of 10000, 20000 and 50000 bytes give
    // 0, 10000 and 30000; the next start would be 80000, beyond 65536. LooksRecordLike drops the 0
    // and any repeats left by empty members.
    if (at >= prefix.size()) break;
    cuts.push_back(at);
    at += in_.entries[m].size;
  }
  c_->probe_candidate = LooksRecordLike(prefix.data(), prefix.size(), cuts, c == kClassText);
}

// Several rules may ask for the sample; the files are read for the first of them. On false the
// error text is already set.
bool Chooser::Sample() {
  if (sampled_) return true;
  u32 failed = kNoMember;
  if (!LoadSample(in_.reader, in_.entries, s_, SampleSize(in_.settings.memory), &sample_,
                  &failed)) {
    CannotRead(failed);
    return false;
  }
  sampled_ = true;
  return true;
}

// An index outside the entries, as when no member is known, leaves the name out.
void Chooser::CannotRead(u32 index) {
  c_->error = "cannot read " + (index < in_.entries.size() ? in_.entries[index].name : "");
}

// The longest run of equal values among `values`.
template <typename T>
std::size_t MostShared(const std::vector<T>& values) {
  std::map<T, std::size_t> counts;
  std::size_t best = 0;
  for (const T& v : values) best = std::max(best, ++counts[v]);
  return best;
}

using Line = std::string_view;

// Finds the separator whose count per line is shared by most lines. Separators inside double
// quotes are skipped, so a,"b,c",d counts 2 commas; a doubled quote flips the state twice and
// changes nothing.
std::size_t SeparatorScore(const std::vector<Line>& lines) {
  std::size_t best = 0;
  for (char sep : {',', '\t', ';', '|'}) {
    std::vector<std::size_t> counts;
    for (Line line : lines) {
      std::size_t count = 0;
      bool quoted = false;
      for (char ch : line) {
        if (ch == '"') quoted = !quoted;
        if (ch == sep && !quoted) ++count;
      }
      // Lines without the separator are left out; otherwise plain prose would score full marks for
      // having none.
      if (count != 0) counts.push_back(count);
    }
    best = std::max(best, MostShared(counts));
  }
  return best;
}

// Adds the line counts of the two commonest lengths, ignoring lines under 8 bytes. Six lines of 20
// bytes, three of 21 and four of 5 score 6 + 3 = 9.
std::size_t LengthScore(const std::vector<Line>& lines) {
  std::map<std::size_t, std::size_t> counts;
  for (Line line : lines) {
    if (line.size() >= 8) ++counts[line.size()];
  }
  std::size_t first = 0, second = 0;
  for (const auto& [length, count] : counts) {
    if (count > first) {
      // The former leader must move to second place before it is overwritten.
      second = first;
      first = count;
    } else if (count > second) {
      second = count;
    }
  }
  return first + second;
}

// Compares how lines open, for JSON objects or markup tags. After leading blanks {"id": 1} gives
// the key {"id" and <row a="1"> gives <row. The keys are views into the caller's data, not copies.
std::size_t KeyScore(const std::vector<Line>& lines) {
  std::vector<Line> keys;
  for (Line line : lines) {
    const std::size_t at = line.find_first_not_of(" \t");
    if (at == Line::npos || (line[at] != '{' && line[at] != '<')) continue;
    const Line rest = line.substr(at, kRecordKeyLength);
    // With no delimiter in the first 32 characters, substr takes them all as the key.
    const std::size_t end = rest.find_first_of(" ,/:>");
    keys.push_back(rest.substr(0, end));
  }
  return MostShared(keys);
}

}  // namespace

// Null when the codec cannot be made; TrialSize and PlanningMemory test for that. One instance
// serves all threads.
const Codec* SharedTrialCodec() {
  static const std::unique_ptr<Codec> codec = MakeCodec("bsc-e2");
  return codec.get();
}

const Codec& SharedStoreCodec() {
  static const std::unique_ptr<Codec> store = MakeStoreCodec();
  return *store;
}

bool FilterAvailable(u8 filter) {
  return filter == kFilterNone || IsStreamingFilter(filter) || filter == kFilterDotnet ||
         filter == kFilterX64Unwind || WholeFilter(filter) != nullptr;
}

// On false the data has not been changed. PickFilter relies on the length staying the same, since
// it passes whole sample copies.
bool ApplyAvailableFilter(u8 filter, u8* data, u64 n) {
  // A whole-file filter changes the length, so it cannot work in place.
  if (!FilterAvailable(filter) || WholeFilter(filter) != nullptr) return false;
  if (filter == kFilterX64Unwind) {
    X64PeEncodeFile(data, n);
  } else if (filter == kFilterDotnet) {
    DotnetEncodeChecked(data, n);
  } else {
    FilterEncode(filter, data, n);
  }
  return true;
}

std::vector<std::string> TierCodecNames(const Tier& tier, const StreamReport& stream) {
  const u8 c = stream.file_class;
  if (c >= kFileClassCount) return {};
  // The bound on `kind` protects the index into media_codecs; other kinds and empty lists use the
  // list of the class.
  if (c == kClassMedia && stream.kind <= 2 && !tier.media_codecs[stream.kind].empty()) {
    const std::vector<std::string>& list = tier.media_codecs[stream.kind];
    // Streams at or above the limit lose the first choice. A list of one is returned whole, so
    // this never leaves the stream without a codec.
    if (stream.size >= tier.media_limit && list.size() >= 2) return {list.begin() + 1, list.end()};
    return list;
  }
  return tier.codecs[c];
}

std::string LongRangeName(const Tier& tier, u8 file_class) {
  if (tier.long_range.empty() || !LongRangeClass(file_class)) return "";
  const std::string& first =
      tier.codecs[file_class].empty() ? tier.long_range : tier.codecs[file_class][0];
  // If the class already prefers an lzma or zstd codec, that one is used for long range as well;
  // otherwise the tier's own setting applies.
  return StartsWith(first, "lzma-") || StartsWith(first, "zstd-") ? first : tier.long_range;
}

const Codec* FirstHolding(const std::vector<std::unique_ptr<Codec>>& candidates, u64 size) {
  for (const std::unique_ptr<Codec>& codec : candidates) {
    if (codec->MaxBlock() >= size) return codec.get();
  }
  // When no candidate takes the whole size, the last one is used. Null is returned for an empty
  // list only.
  return candidates.empty() ? nullptr : candidates.back().get();
}

// False means cancelled and nothing else. A failed read or an unmade codec still returns true, so
// callers must also look at choice->error.
bool ChooseStreamCodec(const CodecChoiceInputs& in, StreamReport& stream, StreamChoice* choice) {
  if (CancelSet(in.settings.cancel)) return false;
  *choice = StreamChoice{};
  Chooser(in, stream, choice).Run();
  // A trial stopped by the flag left decisions that must not be used.
  return !CancelSet(in.settings.cancel);
}

u64 SampleSize(u64 memory) {
  u64 size = kSampleSize;
  if (!MemoryGiven(memory)) return size;
  while (size > kSmallestSample && PlanningMemory(size) > memory / 2) size /= 2;
  // With 20 MiB given, a 4 MiB sample needs 12 MiB for its copies alone, above the half of 10 MiB,
  // so it is halved at least once. The loop ends at 256 KiB even if that is still too much.
  return size;
}

u64 PlanningMemory(u64 sample_size) {
  const Codec* trial = SharedTrialCodec();
  const u64 coding = trial != nullptr ? BlockMemory(*trial, sample_size) : 0;
  // Three times the sample, because PickFilter holds the sample and two filtered copies at once.
  return coding + 3 * sample_size;
}

bool LoadSample(EntryReader& reader, const std::vector<Entry>& entries, const StreamReport& stream,
                u64 size, std::vector<u8>* sample, u32* failed) {
  Joined joined(reader, entries, stream.members, true);
  bool ok = true;
  if (stream.size <= size) {
    sample->resize(stream.size);
    ok = joined.ReadAt(0, sample->data(), stream.size);
  } else {
    // Four windows spread evenly, the first at the start and the last at the end. For a 100 MiB
    // stream and a 4 MiB sample they are 1 MiB long and start at 0, 33, 66 and 99 MiB. They cannot
    // overlap, as the stream is longer than the sample.
    const u64 window = size / kSampleWindows;
    sample->resize(window * kSampleWindows);
    const u64 step = (stream.size - window) / (kSampleWindows - 1);
    for (u64 w = 0; w < kSampleWindows && ok; ++w) {
      ok = joined.ReadAt(w * step, sample->data() + w * window, window);
    }
  }
  if (ok) return true;
  *failed = FailedMember(joined, stream);
  return false;
}

bool ProbeSaves(const std::vector<u8>& sample, u32 percent, const std::atomic<bool>* cancel) {
  const std::optional<u64> size = TrialSize(sample.data(), sample.size(), cancel);
  // Multiplying both sides avoids rounding. Without a trial size the answer is false, and
  // StoreTests then stores the stream.
  return size && *size * 100 <= u64{sample.size()} * percent;
}

bool LooksIncompressible(const std::vector<u8>& sample, const std::atomic<bool>* cancel) {
  using u128 = unsigned __int128;
  const u64 n = sample.size();
  if (n < kIncompressibleMinimum) return false;
  std::array<u64, 256> counts{};
  for (u8 b : sample) ++counts[b];
  u128 squares = 0;
  for (u64 count : counts) squares += u128{count} * count;
  // A cheap look at byte frequencies before the costly trial. Perfectly even bytes give a sum of n
  // * n / 256, which is 1000 on this scale, so 1035 allows 3.5 % more; anything less even is taken
  // as compressible. The wide type is needed because a 16 MiB run of one byte would overflow 64
  // bits.
  if (squares * 256000 > u128{n} * n * 1035) return false;
  const std::optional<u64> size = TrialSize(sample.data(), n, cancel);
  // Incompressible when the trial saves no more than 0.5 %, or when it could not run at all.
  return !size || u128{*size} * 1000 >= u128{n} * 995;
}

// A filter has to save at least 0.5 % against the plain sample: from 1000000 bytes down to 995000
// or less. The x64 form must also be strictly smaller than an accepted x86 form, so a tie goes to
// x86.
u8 PickFilter(const std::vector<u8>& sample, const FilterApplier& apply,
              const std::atomic<bool>* cancel) {
  std::vector<u8> x86 = sample;
  std::vector<u8> x64 = sample;
  const bool try_x86 = apply(kFilterX86, x86.data(), x86.size());
  const bool try_x64 = apply(kFilterX64, x64.data(), x64.size());
  if (!try_x86 && !try_x64) return kFilterNone;
  const u64 s0 = TrialSizeOr(sample, cancel);
  u8 best = kFilterNone;
  u64 best_size = s0;
  if (try_x86) {
    const u64 s1 = TrialSizeOr(x86, cancel);
    // The second condition matters when s0 is 0, where the first holds for equal sizes.
    if (s0 * 995 >= s1 * 1000 && s1 < s0) {
      best = kFilterX86;
      best_size = s1;
    }
  }
  if (try_x64) {
    const u64 s2 = TrialSizeOr(x64, cancel);
    if (s0 * 995 >= s2 * 1000 && s2 < best_size) best = kFilterX64;
  }
  return best;
}

// Splits the data at file starts and scores these segments apart, so that files with different
// layouts do not spoil each other's line statistics. Code is judged by its line openings alone,
// text by the best of three scores.
bool LooksRecordLike(const u8* data, u64 n, const std::vector<u64>& cuts, bool text) {
  std::vector<u64> bounds = {0};
  for (u64 cut : cuts) {
    // Keeps the bounds strictly increasing and inside the data, which leaves no empty segment
    // between cuts.
    if (cut > bounds.back() && cut < n) bounds.push_back(cut);
  }
  bounds.push_back(n);
  const char* chars = reinterpret_cast<const char*>(data);
  u64 lines_total = 0, covered = 0, regular = 0;
  for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
    std::vector<Line> lines;
    u64 at = bounds[b];
    while (lines.size() < kRecordLinesPerSegment && at < bounds[b + 1]) {
      const void* lf = std::memchr(chars + at, '\n', bounds[b + 1] - at);
      // Bytes after the last line feed of a segment form no line and do not enter `covered`, so a
      // record cut off by the prefix does no harm.
      if (lf == nullptr) break;
      const u64 end = static_cast<u64>(static_cast<const char*>(lf) - chars);
      lines.emplace_back(chars + at, end - at);
      at = end + 1;
    }
    const u64 segment_covered = at - bounds[b];
    lines_total += lines.size();
    covered += segment_covered;
    // A single line cannot show a pattern; its bytes still count as covered and so weigh against
    // the result.
    if (lines.size() < 2) continue;
    std::size_t score = KeyScore(lines);
    if (text) score = std::max({score, SeparatorScore(lines), LengthScore(lines)});
    // Three quarters of the lines must agree: 75 of 100.
    if (4 * score >= 3 * lines.size()) regular += segment_covered;
  }
  // Regular segments must hold 60 % of the covered bytes: 6000 of 10000 is just enough. The
  // minimum of 8 lines also rules out data without any line.
  return lines_total >= kRecordLinesMinimum && 5 * regular >= 3 * covered;
}

}  // namespace mkav
