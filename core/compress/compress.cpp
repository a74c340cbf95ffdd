#include "core/compress/compress.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/codec/codec.h"
#include "core/common/kav_pages.h"
#include "core/common/parallel_for.h"
#include "core/common/saturating.h"
#include "core/compress/block_jobs.h"
#include "core/compress/classify.h"
#include "core/compress/codec_choice.h"
#include "core/compress/compress_plan.h"
#include "core/compress/duplicates.h"
#include "core/compress/file_order.h"
#include "core/compress/groups.h"
#include "core/compress/math_probe.h"
#include "core/compress/memory_fit.h"
#include "core/compress/member_dedup.h"
#include "core/compress/parts_reader.h"
#include "core/compress/stream_input.h"
#include "core/compress/speculation.h"
#include "core/compress/stream_forming.h"
#include "core/compress/unwind_choice.h"
#include "core/compress/whole_files.h"
#include "core/compress/write_stage.h"
#include "core/container/archive_format.h"
#include "core/container/member_names.h"
#include "core/container/tiers.h"
#include "core/filters/whole_filter.h"

namespace mkav {

namespace {

using Clock = std::chrono::steady_clock;

// What the heap takes beside a string's own bytes when it holds them, and
// beside all it holds.
constexpr u64 kHeapBlock = 16;
constexpr u64 kHeapSlack = u64{2} << 20;

inline constexpr char kCancelled[] = "cancelled";
inline constexpr char kOutOfMemory[] = "not enough memory to compress";

// Indices of ArchiveInfo::seconds.
enum PhaseIndex {
  kPlanning = 0,
  kReadingBlocks = 1,
  kDuplicates = 2,
  kDeflate = 3,
  kClasses = 4,
  kGroups = 5,
  kProbes = 6,
  kMembers = 7,
  kOrder = 8,
  kReuse = 9,
};

double Seconds(Clock::time_point start, Clock::time_point end) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
         1e9;
}

bool EnvironmentSet(const char* name) { return std::getenv(name) != nullptr; }

// What one planning thread may hold at once: the codec choice's trial on its
// sample, smaller under a tight limit.
u64 PlanningThreadMemory(const Settings& settings) {
  return PlanningMemory(SampleSize(settings.memory));
}

// What the result record's copy of the entry table (ArchiveInfo::entries)
// takes: made once the blocks are done, it holds the entries a second time,
// with the slack a heap keeps beside what it has given out (measured: about
// 2 MiB at 20,000 files).
u64 EntriesCopied(const std::vector<Entry>& entries) {
  u64 held = kHeapSlack;
  for (const Entry& e : entries) {
    held = SaturatingAdd(held, sizeof(Entry) + kHeapBlock + e.name.size() + e.link.size());
  }
  return held;
}

// What `files_held` bytes of files (FilesHeld) are charged beside the
// blocks. A run that hands its `count` entries over makes no copy of them
// at its end, whose charge (EntriesCopied) also covered the slack the heap
// keeps beside many small blocks: the files carry that slack instead,
// growing with their count up to what 20,000 of them left (kHeapSlack), so
// that a few files are not charged it whole.
u64 FilesCharge(u64 files_held, u64 count, bool hand_over) {
  constexpr u64 kSlackPerFile = kHeapSlack / 20000;
  const u64 slack = std::min<u64>(kHeapSlack, SaturatingMul(count, kSlackPerFile));
  return SaturatingAdd(files_held, hand_over ? slack : 0);
}

// The threads of the planning phases: every worker, but under a limit the
// user gives only as many as hold half of what the files (`files`,
// FilesHeld) leave of it.
i32 PlanningThreads(const Settings& settings, i32 workers, u64 files) {
  if (!settings.MemoryGiven()) return workers;
  const u64 room = settings.memory > files ? settings.memory - files : 0;
  const u64 fit = room / 2 / PlanningThreadMemory(settings);
  return static_cast<i32>(std::clamp<u64>(fit, 1, static_cast<u64>(workers)));
}

// Sets the failure message of an exception; a message that cannot be
// allocated stays empty rather than letting a second exception out.
void SetMessage(std::string* message, const char* text, const char* detail = "") noexcept {
  try {
    *message = std::string(text) + detail;
  } catch (...) {
  }
}

// The header's tier byte of a tier from the tier table; false for any other.
bool TierByte(const Tier& tier, u8* byte) {
  const std::vector<Tier>& tiers = Tiers();
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    if (tiers[i].name == tier.name) {
      *byte = static_cast<u8>(i);
      return true;
    }
  }
  return false;
}

// One call's plan and the order of its steps. Each step returns false with
// the message in `error_`.
class Driver {
 public:
  Driver(std::vector<Entry>& entries, EntryReader& reader, const Settings& settings,
         ArchiveSink& sink, const CompressServices& services, bool hand_over)
      : entries_(entries),
        settings_(settings),
        sink_(sink),
        services_(services),
        worker_count_(std::max<i32>(settings.threads, 1)),
        hand_over_(hand_over),
        files_(settings.MemoryGiven()
                   ? FilesCharge(FilesHeld(entries), entries.size(), hand_over)
                   : 0),
        tables_(settings.MemoryGiven() ? PlainTablesHeld(entries) : 0),
        copied_(settings.MemoryGiven() && !hand_over ? EntriesCopied(entries) : 0),
        planning_threads_(PlanningThreads(settings, worker_count_, files_)),
        caller_count_(entries.size()),
        reader_(&reader) {
    reader_.entry_count = caller_count_;
  }

  bool Run(ArchiveInfo* info);
  const std::string& error() const { return error_; }

 private:
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool CancelSet() const { return settings_.cancel != nullptr && settings_.cancel->load(); }
  // A step's result followed by a cancel check.
  bool Checked(bool ok) { return ok && (!CancelSet() || Fail(kCancelled)); }

  bool CheckSettings();
  bool CheckNames();
  bool CheckFilesFit();
  bool Duplicates();
  bool EmbeddedStreams();
  bool Classes();
  void FixBlockSize();
  bool Groups();
  bool Streams();
  bool ChooseCodecs();
  void PrintMathNotes(const std::vector<MathProbeResult>& probes) const;
  void TakeProbeWinner(std::size_t s, MathProbeResult* probe);
  bool DotnetCheck();
  bool Members();
  bool Write();
  void Fill(ArchiveInfo* info);
  void Time(PhaseIndex phase, Clock::time_point start) {
    seconds_[phase] = Seconds(start, Clock::now());
  }

  std::vector<Entry>& entries_;
  const Settings& settings_;
  ArchiveSink& sink_;
  const CompressServices& services_;
  const i32 worker_count_;
  // The entries move into the result record rather than being copied.
  const bool hand_over_;
  // Under a limit the user gives, what the caller's files hold beside the
  // blocks (FilesHeld); 0 without one.
  const u64 files_;
  // Under a limit the user gives, what the plain tables take beside the
  // files (PlainTablesHeld) when they are written; 0 without one.
  const u64 tables_;
  // Under a limit the user gives, what the result record's copy of the
  // entries takes beside the files once the blocks are done; 0 without one.
  const u64 copied_;
  const i32 planning_threads_;
  const u64 caller_count_;
  PartsReader reader_;
  std::string error_;

  u8 tier_byte_ = kExplicitCodecTier;
  std::vector<Recipe> recipes_;
  ContainerMembers members_;
  std::vector<u8> content_kind_;
  u64 block_size_ = kAllOnes;
  std::vector<u32> group_roots_;
  std::vector<StreamReport> streams_;
  // Own the codecs the streams use until writing ends.
  std::vector<StreamChoice> choices_;
  std::vector<StreamCoding> coding_;
  u64 memory_ = 0;
  std::vector<BlockReport> blocks_;
  u64 tables_unpacked_ = 0;
  Clock::time_point planning_start_{};
  std::array<double, kPhaseCount> seconds_{};
  // The background codings read the plan above: declared last, the guard
  // stops and awaits them before any of it goes, on every way out.
  SpeculationList speculation_;
  Compress::WaitForSpeculation wait_for_speculation_{speculation_};
};

bool Driver::Run(ArchiveInfo* info) {
  if (!CheckSettings() || !CheckNames() || !CheckFilesFit()) return false;
  planning_start_ = Clock::now();
  if (!Checked(Duplicates()) || !Checked(EmbeddedStreams()) || !Checked(Classes())) return false;
  FixBlockSize();
  if (!Checked(Groups()) || !Checked(Streams()) || !Checked(ChooseCodecs()) || !Members() ||
      !Write()) {
    return false;
  }
  if (info != nullptr) Fill(info);
  return true;
}

// Nothing is read before the request is known to be sound.
bool Driver::CheckSettings() {
  if (settings_.tier == nullptr && settings_.codec.empty()) return Fail("no tier or codec given");
  const std::string unknown = UnknownCodec(settings_);
  if (!unknown.empty()) return Fail("unknown codec " + unknown);
  // The header can only name a tier of the table.
  if (settings_.codec.empty() && !TierByte(*settings_.tier, &tier_byte_)) {
    return Fail("unknown tier " + settings_.tier->name);
  }
  return true;
}

bool Driver::CheckNames() {
  for (const Entry& e : entries_) {
    if (!SafeArchiveName(e.name)) return Fail("cannot store the name " + e.name);
  }
  return true;
}

// The least limit that holds `files` bytes of files (FilesCharge) and,
// beside them, the smallest block, `tables` bytes of their plain tables
// (which are held while no block is, and stay plain when packing them does
// not fit), and `copied` bytes of the result record's copy of them at the
// end, each in turn.
u64 LimitForFiles(u64 files, u64 tables, u64 copied, u64 limit) {
  return std::max(LimitHolding(files, limit), SaturatingAdd(files, std::max(tables, copied)));
}

// Under a limit the user gives, the files come first: a limit that does not
// hold them beside the smallest block, their plain tables, and the result
// record's copy of them at the end, is refused before anything is read,
// naming the one that would.
bool Driver::CheckFilesFit() {
  const u64 limit = settings_.memory;
  if (!settings_.MemoryGiven()) return true;
  const u64 needed = LimitForFiles(files_, tables_, copied_, limit);
  if (needed <= limit) return true;
  return Fail(FilesOutOfMemory(false, entries_.size(), needed, limit));
}

bool Driver::Duplicates() {
  const Clock::time_point start = Clock::now();
  const bool ok = FindDuplicates(DuplicateCandidates(entries_, 0), &entries_, reader_, settings_,
                                 &error_);
  Time(kDuplicates, start);
  return ok;
}

bool Driver::EmbeddedStreams() {
  const Clock::time_point start = Clock::now();
  EmbeddedOptions options = EmbeddedOptionsFor(settings_);
  options.finders = services_.finders;
  options.workers = planning_threads_;
  // A PNG's image data is held inflated until the compression ends, and on
  // extraction until its file is rebuilt: under a limit the user gives, the
  // images together have the share of what restores hold beside the blocks.
  // Every part stays in memory for the whole call: the parts together keep
  // to their share, and leave the blocks their floor where the limit holds
  // it, since a stored stream costs more than a packed part. Under a limit
  // below that floor no text codec fits and every stream is stored, where a
  // part would only be larger than the file it came from: none is made.
  if (settings_.MemoryGiven()) {
    const u64 limit = settings_.memory;
    const u64 floor = SaturatingAdd(std::max({BlocksFloor(), copied_, tables_}), files_);
    const u64 beside_blocks = limit > floor ? limit - floor : 0;
    options.png_limit = std::min(RestoreShare(limit), beside_blocks);
    options.part_limit = std::min({options.part_limit, PartsShare(limit), beside_blocks});
    // Inflated candidates past that share are let go as they are found.
    options.held_limit = options.part_limit;
  }
  if (!EmbeddedStreamPhase(&entries_, reader_, options, &recipes_, &members_, &error_)) {
    return false;
  }
  // Parts grown while they were inflated hold spare room the limit would pay for.
  if (settings_.MemoryGiven()) {
    for (std::vector<u8>& part : reader_.parts) part.shrink_to_fit();
  }
  // Expanded contents may equal files of the caller's or each other.
  if (entries_.size() > caller_count_ &&
      !FindDuplicates(DuplicateCandidates(entries_, caller_count_), &entries_, reader_, settings_,
                      &error_)) {
    return false;
  }
  Time(kDeflate, start);
  return true;
}

bool Driver::Classes() {
  const Clock::time_point start = Clock::now();
  const bool ok = ClassPhase(entries_, reader_, planning_threads_, settings_.cancel, &content_kind_,
                             &error_);
  Time(kClasses, start);
  return ok;
}

void Driver::FixBlockSize() {
  if (settings_.block_size != 0) {
    block_size_ = settings_.block_size;
  } else if (!settings_.codec.empty()) {
    block_size_ = kAllOnes;
  } else {
    block_size_ = settings_.tier->block_size;
  }
}

bool Driver::Groups() {
  const Clock::time_point start = Clock::now();
  const bool ok = GroupPhase(entries_, content_kind_, reader_, settings_.cancel, planning_threads_,
                             block_size_, GroupSwitchesFromEnvironment(), &group_roots_, &error_);
  Time(kGroups, start);
  return ok;
}

bool Driver::Streams() {
  const bool no_order = EnvironmentSet("MKAV_NO_ORDER");
  const bool order_wanted = settings_.codec.empty() && settings_.tier != nullptr &&
                            settings_.tier->order != 0 && !no_order;
  // With MKAV_NO_ORDER every list keeps its name order, the reorder that
  // stream forming tries for long-range streams included.
  OrderStep order = [](std::vector<u32>*, bool, double*) { return true; };
  if (!no_order) {
    order = [this](std::vector<u32>* list, bool keep, double* order_seconds) {
      return OrderEntries(list, keep, entries_, reader_, planning_threads_, settings_.cancel,
                          order_seconds);
    };
  }
  const StreamFormingInputs in{entries_,     content_kind_, group_roots_, order_wanted,
                               settings_,    reader_,       order};
  FormedStreams formed;
  if (!FormStreams(in, &formed, &error_)) return false;
  streams_ = std::move(formed.streams);
  seconds_[kOrder] = formed.order_seconds;
  seconds_[kReuse] = formed.reuse_seconds;
  return true;
}

// The choice of every stream, and right after it the math probe of a stream
// the choice flagged; then the probe winners take the math codec.
bool Driver::ChooseCodecs() {
  const Clock::time_point start = Clock::now();
  memory_ = MemoryBudget(settings_.memory);
  const bool math = settings_.codec.empty() && settings_.tier != nullptr &&
                    settings_.tier->math != 0 && !EnvironmentSet("MKAV_NO_MATHCODEC");
  const bool math_debug = EnvironmentSet("MKAV_MATH_DEBUG");
  const CodecChoiceInputs in{reader_, entries_, settings_, math};
  // Probes on every worker at once share the memory budget, less what the
  // choice's own trials and the parts reader hold under a limit the user
  // gives.
  const u64 beside_probes = PlanningThreadMemory(settings_) * static_cast<u64>(planning_threads_) +
                            reader_.HeldBytes() + files_;
  TrialBudget trial_budget(settings_.MemoryGiven() ? memory_ - std::min(memory_, beside_probes)
                                                   : memory_);
  const MathProbeInputs probe_in{reader_, entries_, settings_.cancel, &trial_budget, MakeCodec,
                                 nullptr, math_debug};
  choices_.resize(streams_.size());
  std::vector<MathProbeResult> probes(streams_.size());
  const SpeculationInputs speculation{reader_,  entries_,      streams_, choices_,
                                      settings_, worker_count_, memory_,  !members_.empty()};
  std::atomic<u64> chosen{0};
  // The loop stops only on the cancel flag, which leaves streams unchosen.
  const bool ok = ParallelFor(streams_.size(), planning_threads_, [&](u64 s) {
    if (!ChooseStreamCodec(in, streams_[s], &choices_[s])) return false;
    if (services_.after_choice) services_.after_choice(streams_[s], &choices_[s]);
    if (!choices_[s].error.empty()) return true;
    // The step that completes the choice of every stream starts the
    // background codings; the count orders every choice before it.
    if (chosen.fetch_add(1, std::memory_order_acq_rel) + 1 == streams_.size()) {
      StartSpeculation(speculation, &speculation_);
    }
    if (!choices_[s].probe_candidate) return true;
    return ProbeMathCodec(probe_in, s, streams_[s], *choices_[s].codec, &probes[s]);
  });
  if (!ok || CancelSet()) return Fail(kCancelled);
  for (std::size_t s = 0; s < streams_.size(); ++s) {
    if (!choices_[s].error.empty()) return Fail(choices_[s].error);
    if (!probes[s].error.empty()) return Fail(probes[s].error);
  }
  if (math_debug) PrintMathNotes(probes);
  coding_.resize(streams_.size());
  for (std::size_t s = 0; s < streams_.size(); ++s) {
    coding_[s].codec = choices_[s].codec;
    TakeProbeWinner(s, &probes[s]);
  }
  if (!DotnetCheck()) return false;
  ChooseUnwindFilters(reader_, entries_, caller_count_, memory_, settings_.filter, planning_threads_,
                      &streams_);
  WholeForms forms;
  if (!FilterWholeFiles(reader_, entries_, worker_count_, memory_, settings_.MemoryGiven(),
                        settings_.cancel, &streams_, &forms, &error_)) {
    return false;
  }
  for (std::size_t s = 0; s < streams_.size(); ++s) coding_[s].remake_memory = forms.remake[s];
  Time(kProbes, start);
  return true;
}

void Driver::PrintMathNotes(const std::vector<MathProbeResult>& probes) const {
  for (std::size_t s = 0; s < streams_.size(); ++s) {
    if (probes[s].note.empty()) continue;
    const StreamReport& report = streams_[s];
    std::fprintf(stderr, "mathcodec: stream %zu (class %d, %zu files, %llu B): %s\n", s,
                 static_cast<int>(report.file_class), report.members.size(),
                 static_cast<unsigned long long>(report.size), probes[s].note.c_str());
  }
  std::fflush(stderr);
}

// A routed stream takes the math codec and keeps the chosen one as its
// previous codec, which its blocks fall back to when the math codec does
// worse on them than the probe measured.
void Driver::TakeProbeWinner(std::size_t s, MathProbeResult* probe) {
  if (!probe->routed) return;
  std::unique_ptr<Codec> winner = MakeCodec(probe->codec_name);
  if (winner == nullptr) return;
  StreamCoding& coding = coding_[s];
  coding.previous = coding.codec;
  coding.codec = winner.get();
  coding.alternative = true;
  coding.expected_per_mib = probe->expected_per_mib;
  coding.probe_output = std::move(probe->output);
  coding.probe_crc = probe->output_crc;
  choices_[s].candidates.push_back(std::move(winner));
}

// Streams that the choice marked as .NET candidates get filter 3 when every
// member survives the filter's round trip.
bool Driver::DotnetCheck() {
  for (std::size_t s = 0; s < streams_.size(); ++s) {
    if (!choices_[s].dotnet_candidate) continue;
    u32 failed = kNoMember;
    const int r = AssembliesRoundTrip(reader_, entries_, streams_[s].members, &failed, planning_threads_);
    if (r < 0) return Fail("cannot read " + entries_[failed].name);
    if (r > 0) streams_[s].filter = kFilterDotnet;
  }
  return true;
}

bool Driver::Members() {
  const Clock::time_point start = Clock::now();
  if (!members_.empty() && !EnvironmentSet("MKAV_NO_MEMBER_DEDUP")) {
    const MemberPlan plan{entries_, reader_, recipes_, streams_, coding_};
    if (!MembersPhase(members_, plan, settings_, EnvironmentSet("MKAV_MEMBER_DEBUG"), &error_)) {
      return false;
    }
  }
  Time(kMembers, start);
  return true;
}

bool Driver::Write() {
  // A limit the user gives holds with the forms kept beside the blocks, and
  // for extraction too.
  u64 memory = memory_;
  if (settings_.MemoryGiven()) {
    // Extraction holds the restores beside the blocks; here the part
    // entries and the files kept from planning are, in full, until the
    // blocks that read them are coded. Both hold the files, parts
    // included.
    const u64 held =
        SaturatingAdd(std::max(RestoresHeld(memory_, entries_, streams_), reader_.HeldBytes()),
                      FilesCharge(FilesHeld(entries_), entries_.size(), hand_over_));
    memory -= std::min(held, memory_ - 1);
    const std::unique_ptr<Codec> alternative = AlternativeCodec(settings_);
    FitToMemoryLimit(settings_, worker_count_, memory, alternative.get(), &streams_, &coding_,
                     &choices_);
  }
  const WritePlan plan{settings_, tier_byte_, worker_count_, memory, reader_,
                       entries_,  recipes_,   streams_,      coding_, &speculation_};
  WriteResults results;
  const bool ok = WriteArchive(plan, sink_, &results, &error_);
  seconds_[kReadingBlocks] = results.reading_seconds;
  if (!ok) return false;
  seconds_[kPlanning] = Seconds(planning_start_, results.planning_end);
  blocks_ = std::move(results.blocks);
  tables_unpacked_ = results.tables_unpacked;
  return true;
}

// Filled in a copy first, so that `info` changes only on success.
void Driver::Fill(ArchiveInfo* info) {
  ArchiveInfo out;
  out.tier = settings_.codec.empty() ? settings_.tier->name : "explicit codec";
  out.tables_from_copy = info->tables_from_copy;
  for (const Entry& e : entries_) {
    if (!e.is_dir && !e.part) out.total_size += e.size;
  }
  if (hand_over_) {
    out.entries = std::move(entries_);
    entries_.clear();
  } else {
    out.entries = entries_;
  }
  out.streams = streams_;
  out.blocks = blocks_;
  out.recipes = recipes_;
  out.seconds = seconds_;
  out.tables_unpacked = tables_unpacked_;
  *info = std::move(out);
}


// Compress with `services`; with `hand_over`, the entries move into `info`
// on success.
bool CompressCalled(std::vector<Entry>& entries, EntryReader& reader, const Settings& settings,
                    ArchiveSink& sink, ArchiveInfo* info, std::string* error,
                    const CompressServices& services, bool hand_over) {
  const u64 caller_count = entries.size();
  const u64 start = sink.Tell();
  std::string message;
  bool ok = false;
  // Blocks the coders' threads would keep stay resident beside a limit the
  // user gave; the heap's freed blocks never should.
  kavpages::ReturnFreedHeapBlocks();
  const kavpages::ReturnGivenBlocks returning(settings.MemoryGiven());
  try {
    Driver driver(entries, reader, settings, sink, services, hand_over && info != nullptr);
    ok = driver.Run(info);
    if (!ok) message = driver.error();
  } catch (const std::bad_alloc&) {
    SetMessage(&message, kOutOfMemory);
  } catch (const std::length_error&) {
    SetMessage(&message, kOutOfMemory);
  } catch (const std::system_error&) {
    // A thread that could not start.
    SetMessage(&message, kOutOfMemory);
  } catch (const Cancelled&) {
    SetMessage(&message, kCancelled);
  } catch (const std::exception& e) {
    SetMessage(&message, "unexpected error: ", e.what());
  } catch (...) {
    SetMessage(&message, "unexpected error");
  }
  if (entries.size() > caller_count) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(caller_count), entries.end());
  }
  if (ok) return true;
  // A sink that knows its file and the system's reason says more.
  if (message == kCannotWriteArchive && !sink.Failure().empty()) message = sink.Failure();
  // The caller's sink holds nothing of a failed archive.
  if (sink.Tell() > start) sink.Truncate(start);
  if (error != nullptr) *error = std::move(message);
  return false;
}

}  // namespace

bool CompressWithServices(std::vector<Entry>& entries, EntryReader& reader,
                          const Settings& settings, ArchiveSink& sink, ArchiveInfo* info,
                          std::string* error, const CompressServices& services) {
  return CompressCalled(entries, reader, settings, sink, info, error, services, false);
}

u64 FilesNeed(u64 files_held, u64 tables, u64 count, u64 limit) {
  return LimitForFiles(FilesCharge(files_held, count, true), tables, 0, limit);
}

bool CompressHandingOver(std::vector<Entry>& entries, EntryReader& reader,
                         const Settings& settings, ArchiveSink& sink, ArchiveInfo& info,
                         std::string* error) {
  return CompressCalled(entries, reader, settings, sink, &info, error, CompressServices(), true);
}

bool CompressWithFinders(std::vector<Entry>& entries, EntryReader& reader,
                         const Settings& settings, ArchiveSink& sink, ArchiveInfo* info,
                         std::string* error, const StreamFinders& finders) {
  CompressServices services;
  services.finders = finders;
  return CompressWithServices(entries, reader, settings, sink, info, error, services);
}

bool Compress(std::vector<Entry>& entries, EntryReader& reader, const Settings& settings,
              ArchiveSink& sink, ArchiveInfo* info, std::string* error) {
  return CompressWithServices(entries, reader, settings, sink, info, error, CompressServices());
}

}  // namespace mkav
