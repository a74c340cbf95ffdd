#include "core/container/rebuild_writer.h"

#include <algorithm>
#include <exception>

#include <zlib.h>

#include "core/common/crc32c.h"
#include "core/common/parallel_for.h"
#include "core/filters/deflate_rebuild.h"
#include "core/filters/reflate/preflate.h"
#include "core/filters/stream_rebuild.h"

namespace mkav {
namespace {

// A part's or a piece's buffer is reserved up to this much; beyond it, it
// grows with the bytes that actually arrive, so a size read from a damaged
// archive cannot make it allocate up front.
constexpr u64 kReserveLimit = u64{4} << 20;
constexpr u64 kNoGroup = kAllOnes;

bool CarriesPart(const RecipeSegment& s) {
  const int kind = SegmentKind(s);
  return kind != 0 && kind != 3;
}

// Where each segment reads the base part, and, per part-carrying segment,
// how long its group's output is.
struct Layout {
  std::vector<u64> base_offset;
  std::vector<u64> group_size;
};

// False when the segments would read past the base part's `base_size` bytes,
// a continuation has no group, or a group's length overflows.
bool Plan(const Recipe& recipe, u64 base_size, Layout* layout) {
  const std::size_t count = recipe.segments.size();
  layout->base_offset.assign(count, 0);
  layout->group_size.assign(count, 0);
  u64 offset = 0;
  u64 group = kNoGroup;
  for (std::size_t i = 0; i < count; ++i) {
    const RecipeSegment& s = recipe.segments[i];
    layout->base_offset[i] = offset;
    const int kind = SegmentKind(s);
    const u64 taken = kind == 0 ? s.length : (kind == 1 || kind == 3) ? 0 : s.base_length;
    if (taken > base_size - offset) return false;
    offset += taken;
    if (kind == 0) continue;
    if (kind != 3) group = i;
    if (group == kNoGroup || s.length > kAllOnes - layout->group_size[group]) return false;
    layout->group_size[group] += s.length;
  }
  return true;
}

// True when the recipe replays zlib settings: kind-1 segments, and rebuild
// records that hold settings.
bool ReplaysSettings(const Recipe& recipe, const std::vector<u8>& base) {
  Layout layout;
  if (!Plan(recipe, base.size(), &layout)) return false;
  for (std::size_t i = 0; i < recipe.segments.size(); ++i) {
    const RecipeSegment& s = recipe.segments[i];
    const int kind = SegmentKind(s);
    if (kind == 1) return true;
    if ((kind == 4 || kind == 5) &&
        ReplaysZlibSettings(base.data() + layout.base_offset[i], s.base_length)) {
      return true;
    }
  }
  return false;
}

// The index of the first part entry, or the table's size when it has none.
// An archive's parts come last, after every file.
u64 FirstPart(const std::vector<Entry>& entries) {
  u64 first = 0;
  while (first < entries.size() && !entries[first].part) ++first;
  return first;
}

}  // namespace

RebuildWriter::RebuildWriter(EntryWriter& inner, const std::vector<Entry>& entries,
                             const std::vector<Recipe>& recipes,
                             const std::vector<std::vector<u32>>& duplicates, int threads,
                             std::atomic<u64>* progress, const std::atomic<bool>* cancel)
    : inner_(inner),
      entries_(entries),
      recipes_(recipes),
      duplicates_(duplicates),
      threads_(threads),
      progress_(progress),
      cancel_(cancel),
      parts_begin_(FirstPart(entries)),
      recipe_of_(entries.size() - parts_begin_, kNoRecipe),
      held_(entries.size() - parts_begin_),
      remaining_(recipes.size(), 0),
      dropped_(recipes.size(), 0),
      pool_(PoolToWaitOn(threads, &own_pool_)) {
  for (u64 r = 0; r < recipes.size(); ++r) {
    const Recipe& recipe = recipes[r];
    RecipeOf(recipe.base) = r;
    ++remaining_[r];
    for (const RecipeSegment& s : recipe.segments) {
      if (!CarriesPart(s)) continue;
      if (s.parts.empty()) {
        RecipeOf(s.part) = r;
        ++remaining_[r];
      }
      for (u32 p : s.parts) {
        RecipeOf(p) = r;
        ++remaining_[r];
      }
    }
  }
  u64 part_bytes = 0;
  for (const Entry& e : entries) {
    if (e.part) part_bytes += std::min(e.size, kMaxPartBytes + 1);
    parts_too_large_ = parts_too_large_ || part_bytes > kMaxPartBytes;
  }
}

RebuildWriter::~RebuildWriter() {
  std::unique_lock<std::mutex> lock(mutex_);
  closing_ = true;
  writer_waits_ = true;
  job_done_.wait(lock, [this] { return runners_ == 0; });
}

bool RebuildWriter::Directory(const Entry& entry, std::string* error) {
  return inner_.Directory(entry, error);
}

bool RebuildWriter::Link(const Entry& entry, std::string* error) {
  return inner_.Link(entry, error);
}

bool RebuildWriter::Open(u64 id, const Entry& entry, std::string* error) {
  if (!IsPart(id)) return inner_.Open(id, entry, error);
  if (parts_too_large_) {
    *error = "the parts of rebuilt files exceed 1 GiB";
    return false;
  }
  if (Dropped(id)) return true;
  Release(id);
  Held(id).reserve(std::min(entries_[id].size, kReserveLimit));
  return true;
}

bool RebuildWriter::Write(u64 id, const u8* data, u64 n, std::string* error) {
  if (!IsPart(id)) return inner_.Write(id, data, n, error);
  if (Dropped(id)) return true;
  std::vector<u8>& held = Held(id);
  if (n > entries_[id].size - held.size()) {
    *error = "a part holds more bytes than it should";
    return false;
  }
  held.insert(held.end(), data, data + n);
  return true;
}

bool RebuildWriter::Close(u64 id, std::string* error) {
  if (!IsPart(id)) return inner_.Close(id, error);
  if (!Dropped(id) && Held(id).size() != entries_[id].size) {
    *error = "a part ends early";
    return false;
  }
  return true;
}

bool RebuildWriter::Commit(u64 id, std::string* error) {
  if (!IsPart(id)) return inner_.Commit(id, error);
  const u64 r = RecipeOf(id);
  if (r == kNoRecipe || remaining_[r] == 0) {
    *error = "a part twice";
    return false;
  }
  RecipeOf(id) = kNoRecipe;  // counted once: a second commit is refused
  if (--remaining_[r] > 0 || dropped_[r] != 0) return true;
  ready_.push_back(r);
  return settling_ || Settle(error, std::nullopt);
}

void RebuildWriter::Abort(u64 id) {
  if (IsPart(id)) {
    Release(id);
  } else {
    inner_.Abort(id);
  }
}

bool RebuildWriter::Poll(std::string* error, u64 keep) { return Settle(error, keep); }

// Rebuilds that become ready while another is being finished (a rebuilt file
// that is itself a part of another) are queued and begun here, one after
// another: begun inside the finishing one, a chain of nested recipes in a
// damaged archive could exhaust the stack.
bool RebuildWriter::Settle(std::string* error, std::optional<u64> keep) {
  settling_ = true;
  bool ok = true;
  try {
    for (;;) {
      while (ok && !ready_.empty()) {
        const u64 r = ready_.front();
        ready_.pop_front();
        ok = Begin(r, error);
      }
      if (!ok || !keep) break;
      ok = FinishDone(error, *keep);
      if (!ok || ready_.empty()) break;
    }
  } catch (...) {
    settling_ = false;
    ready_.clear();
    throw;
  }
  settling_ = false;
  if (!ok) ready_.clear();
  return ok;
}

// Up to four rebuilds per remaking thread are in flight, at most `threads` of
// them (one after RemakeOnOneThread) being remade at once; once that many
// are, the writing thread finishes the done ones until half are left.
// Runners take the queued rebuilds one after another, so that neither side
// wakes the other for every small file.
bool RebuildWriter::Begin(u64 recipe, std::string* error) {
  if (threads_ < 2) return RemakeHere(recipe, error);
  const u64 window = 4 * static_cast<u64>(runners_limit_);
  if (!FinishDone(error, jobs_.size() >= window ? window / 2 : kAllOnes)) return false;
  auto job = std::make_unique<Job>();
  job->recipe = recipe;
  Job* j = job.get();
  jobs_.push_back(std::move(job));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(j);
    if (runners_ >= runners_limit_) return true;
    ++runners_;
  }
  try {
    pool_.Submit([this] { Run(); });
    return true;
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--runners_ > 0) return true;  // the running ones take it
    queued_.pop_back();
    jobs_.pop_back();
  }
  return RemakeHere(recipe, error);  // no thread to run it: remake on this one
}

// A runner, on a thread of the pool: remakes queued rebuilds until none is
// left. The exception Remake lets out is thrown again on the writing thread
// when the job is finished.
void RebuildWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!queued_.empty() && !closing_) {
    Job* job = queued_.front();
    queued_.pop_front();
    lock.unlock();
    try {
      job->ok = Remake(job->recipe, &job->pieces);
    } catch (...) {
      job->thrown = std::current_exception();
    }
    lock.lock();
    job->done = true;
    ++done_;
    if (writer_waits_ && done_ >= wake_at_) job_done_.notify_all();
  }
  --runners_;
  if (writer_waits_) job_done_.notify_all();
}

bool RebuildWriter::RemakeHere(u64 recipe, std::string* error) {
  std::vector<std::vector<u8>> pieces;
  if (!Remake(recipe, &pieces)) return CannotMake(recipe, error);
  return Finish(recipe, pieces, error);
}

// Finishes the done rebuilds, oldest begun first; while more than `keep` are
// in flight and none is done, waits until enough are done to leave `keep`.
bool RebuildWriter::FinishDone(std::string* error, u64 keep) {
  for (;;) {
    std::vector<std::unique_ptr<Job>> done;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (done_ == 0) {
        if (jobs_.size() <= keep) return true;
        wake_at_ = jobs_.size() - keep;
        writer_waits_ = true;
        job_done_.wait(lock, [this] { return done_ >= wake_at_; });
        writer_waits_ = false;
      }
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        if ((*it)->done) {
          done.push_back(std::move(*it));
          it = jobs_.erase(it);
        } else {
          ++it;
        }
      }
      done_ = 0;
    }
    for (std::unique_ptr<Job>& job : done) {
      if (job->thrown) std::rethrow_exception(job->thrown);
      if (!job->ok) return CannotMake(job->recipe, error);
      if (!Finish(job->recipe, job->pieces, error)) return false;
    }
  }
}

bool RebuildWriter::Remake(u64 recipe, std::vector<std::vector<u8>>* pieces) const {
  const Recipe& r = recipes_[recipe];
  const std::vector<u8>& base = Held(r.base);
  Layout layout;
  if (!Plan(r, base.size(), &layout)) return false;
  const u64 count = r.segments.size();
  pieces->assign(count, {});
  std::vector<char> failed(count, 0);
  std::mutex thrown_mutex;
  std::exception_ptr thrown;
  // Only the part-carrying segments have work: a file with one compressed
  // stream asks no other thread.
  std::vector<u64> carrying;
  for (u64 i = 0; i < count; ++i) {
    if (CarriesPart(r.segments[i])) carrying.push_back(i);
  }
  // Every segment is attempted; an exception (allocation failure) must not
  // leave a worker thread, so it is carried out and thrown again below.
  ParallelFor(carrying.size(), threads_, [&](u64 c) {
    const u64 i = carrying[c];
    const RecipeSegment& s = r.segments[i];
    std::vector<u8>& piece = (*pieces)[i];
    const u64 expected = layout.group_size[i];
    try {
      bool ok = false;
      const int kind = SegmentKind(s);
      if (kind == 1) {
        const std::vector<u8>& input = Held(s.part);
        piece.reserve(std::min(expected, kReserveLimit));
        ok = Redeflate(input.data(), input.size(), s.params, [&](const u8* bytes, u64 n) {
          if (n > expected - piece.size()) return false;
          piece.insert(piece.end(), bytes, bytes + n);
          return true;
        });
      } else if (kind == 2) {
        ok = PreflateMake(Held(s.part), base.data() + layout.base_offset[i], s.base_length,
                          expected, &piece);
      } else if (kind == 4 || kind == 5) {
        std::vector<u8> joined;  // kind 5: the member parts in order
        for (u32 p : s.parts) joined.insert(joined.end(), Held(p).begin(), Held(p).end());
        ok = RebuildStream(kind == 4 ? Held(s.part) : joined,
                           base.data() + layout.base_offset[i], s.base_length, expected, &piece,
                           cancel_);
      }
      failed[i] = !ok || piece.size() != expected;
    } catch (...) {
      std::lock_guard<std::mutex> lock(thrown_mutex);
      if (!thrown) thrown = std::current_exception();
      failed[i] = 1;
    }
    if (failed[i]) std::vector<u8>().swap(piece);
    return true;
  });
  if (thrown) std::rethrow_exception(thrown);
  return std::none_of(failed.begin(), failed.end(), [](char f) { return f != 0; });
}

bool RebuildWriter::Finish(u64 recipe, std::vector<std::vector<u8>>& pieces,
                           std::string* error) {
  const Recipe& r = recipes_[recipe];
  const std::vector<u8>& base = Held(r.base);
  Layout layout;
  if (pieces.size() != r.segments.size() || !Plan(r, base.size(), &layout)) {
    return CannotMake(recipe, error);
  }
  std::vector<u64> targets{r.entry};
  targets.insert(targets.end(), duplicates_[r.entry].begin(), duplicates_[r.entry].end());
  const auto abort_from = [&](std::size_t first) {
    for (std::size_t t = first; t < targets.size(); ++t) Abort(targets[t]);
    return false;
  };
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (!Open(targets[t], entries_[targets[t]], error)) {
      for (std::size_t u = 0; u < t; ++u) Abort(targets[u]);
      return false;
    }
  }
  u32 crc = 0;
  u64 group = kNoGroup;
  u64 used = 0;  // bytes of the current group's piece already yielded
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const RecipeSegment& s = r.segments[i];
    const int kind = SegmentKind(s);
    const u8* bytes = base.data() + layout.base_offset[i];
    if (kind != 0) {
      if (kind != 3) {
        if (group != kNoGroup) std::vector<u8>().swap(pieces[group]);
        group = i;
        used = 0;
      }
      if (s.length > pieces[group].size() - used) {
        CannotMake(recipe, error);
        return abort_from(0);
      }
      bytes = pieces[group].data() + used;
      used += s.length;
    }
    crc = Crc32c(bytes, s.length, crc);
    for (u64 t : targets) {
      if (!Write(t, bytes, s.length, error)) return abort_from(0);
    }
  }
  pieces.clear();
  for (u64 t : targets) {
    if (!Close(t, error)) return abort_from(0);
  }
  if (crc != r.crc) {
    *error = entries_[r.entry].name + " made again from its parts does not match its checksum";
    *error += ZlibNote(recipe);
    return abort_from(0);
  }
  // Committed targets are never aborted: the caller's writer may already have
  // moved them into place.
  for (std::size_t t = 0; t < targets.size(); ++t) {
    if (!Commit(targets[t], error)) return abort_from(t);
    if (t > 0 && !IsPart(targets[t]) && progress_ != nullptr) {
      progress_->fetch_add(entries_[targets[t]].size);
    }
  }
  ReleaseParts(recipe);
  return true;
}

void RebuildWriter::ReleaseParts(u64 recipe) {
  const Recipe& r = recipes_[recipe];
  Release(r.base);
  for (const RecipeSegment& s : r.segments) {
    if (!CarriesPart(s)) continue;
    if (s.parts.empty()) Release(s.part);
    for (u32 p : s.parts) Release(p);
  }
}

// A chain of recipes, each rebuilt file a part of the next, is followed one
// link at a time, not by recursion: a damaged archive may hold a long one.
void RebuildWriter::Lose(u64 id, std::vector<u32>* files) {
  std::vector<u64> lost{id};
  while (!lost.empty()) {
    const u64 e = lost.back();
    lost.pop_back();
    if (!IsPart(e)) {
      files->push_back(static_cast<u32>(e));
      continue;
    }
    const u64 r = RecipeOf(e);
    if (r == kNoRecipe || dropped_[r] != 0) continue;
    dropped_[r] = 1;
    ReleaseParts(r);
    const u32 rebuilt = recipes_[r].entry;
    lost.push_back(rebuilt);
    lost.insert(lost.end(), duplicates_[rebuilt].begin(), duplicates_[rebuilt].end());
  }
}

bool RebuildWriter::CannotMake(u64 recipe, std::string* error) const {
  *error = "cannot make " + entries_[recipes_[recipe].entry].name + " again from its parts";
  *error += ZlibNote(recipe);
  return false;
}

// A recipe that replays zlib settings fails also when the linked zlib
// deflates differently from the one the settings were matched with: say so.
std::string RebuildWriter::ZlibNote(u64 recipe) const {
  const Recipe& r = recipes_[recipe];
  if (!ReplaysSettings(r, Held(r.base)) || ZlibPinHolds()) return "";
  return std::string(": this build's zlib ") + zlibVersion() +
         " does not deflate as the zlib 1.2.13 whose settings the archive holds";
}

void RebuildWriter::Release(u64 id) { std::vector<u8>().swap(Held(id)); }

bool RebuildWriter::PartsMissing() const {
  for (u64 r = 0; r < remaining_.size(); ++r) {
    if (remaining_[r] > 0 && dropped_[r] == 0) return true;
  }
  return false;
}

}  // namespace mkav
