// The rebuild writer stands between the stream writers and the caller's entry
// writer during extraction. Ordinary files pass through unchanged. Part
// entries are held in memory; when the last part of a recipe is committed the
// rebuilt file is made again from its parts (re-deflated streams joined with
// the literal bytes of the base part), checked against the recipe's CRC-32C,
// and written with its duplicates to the caller's writer. With two or more
// threads, recipes are remade by up to `threads` runners on the extraction's
// pool of threads (the writing thread's current pool), up to four recipes per
// thread in flight, and finished on the writing thread by Poll() or when the
// next recipe finds that many in flight.
//
// This build remakes segments of kinds 0, 1 and 3, kind 2 from its
// reconstruction data, and kinds 4 and 5 through their rebuild records; a
// record of a kind this build cannot make yet fails with a message that
// names it.
// A recipe that replays zlib settings says so when it fails and the linked
// zlib does not deflate as the one the settings were matched with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/worker_pool.h"
#include "core/container/archive_records.h"
#include "core/container/entry_io.h"

namespace mkav {

class RebuildWriter final : public EntryWriter {
 public:
  static constexpr u64 kNoRecipe = kAllOnes;
  // All part entries of an archive together never pass this (1 GiB): the
  // compressing side stops making rebuilt files there. A larger total is
  // refused, so that held parts stay bounded.
  static constexpr u64 kMaxPartBytes = u64{1} << 30;

  // The tables must have passed the archive reader's checks; `duplicates`
  // holds, per entry, the entries that copy it. `progress` (may be null)
  // grows by the size of every duplicate of a rebuilt file it commits.
  // `cancel` (may be null) stops the running of rebuild records. All
  // references must outlive the writer.
  RebuildWriter(EntryWriter& inner, const std::vector<Entry>& entries,
                const std::vector<Recipe>& recipes,
                const std::vector<std::vector<u32>>& duplicates, int threads,
                std::atomic<u64>* progress, const std::atomic<bool>* cancel);
  // Waits for the rebuilds being remade without finishing them; those not
  // yet begun are dropped.
  ~RebuildWriter() override;
  RebuildWriter(const RebuildWriter&) = delete;
  RebuildWriter& operator=(const RebuildWriter&) = delete;

  // Non-part entries go to the inner writer. A part entry is held: Close
  // fails with "a part ends early" short of its size, Write with "a part
  // holds more bytes than it should" past it; Commit counts down its recipe
  // ("a part twice" when nothing is left to count) and, at zero, remakes the
  // rebuilt file at once (one thread) or queues it for the runners (two or
  // more).
  bool Directory(const Entry& entry, std::string* error) override;
  bool Open(u64 id, const Entry& entry, std::string* error) override;
  bool Write(u64 id, const u8* data, u64 n, std::string* error) override;
  bool Close(u64 id, std::string* error) override;
  bool Commit(u64 id, std::string* error) override;
  void Abort(u64 id) override;
  bool Link(const Entry& entry, std::string* error) override;
  using EntryWriter::Finish;

  // Remakes the part-carrying segments of `recipe` into `pieces` (one buffer
  // per segment; each part-carrying one holds its group's whole output).
  // True when every segment came out at its group's size. Safe to run on a
  // task while the writing thread goes on.
  bool Remake(u64 recipe, std::vector<std::vector<u8>>* pieces) const;
  // Writes the rebuilt file of `recipe` and its duplicates from remade
  // `pieces` (released on the way), checks the recipe's CRC-32C and commits
  // them; every target not committed is aborted on failure.
  bool Finish(u64 recipe, std::vector<std::vector<u8>>& pieces, std::string* error);
  // Finishes every rebuild that is done, starts those that became ready
  // meanwhile, and waits until at most `keep` are still in flight.
  // Poll(error, 0) before the caller's Finish ends all rebuilding.
  bool Poll(std::string* error, u64 keep);
  // True when some recipe still waits for a part that was never committed
  // (and was not lost).
  bool PartsMissing() const;
  // Under a memory limit: rebuilds are remade on one thread, not on every
  // one, since each holds its remade file and its coder while it is made,
  // and until it is written.
  void RemakeOnOneThread() { runners_limit_ = 1; }
  // The entry `id` will never be written whole: its bytes lay in a block
  // that failed. A part takes its recipe with it: the rebuilt file and its
  // duplicates are lost too (and, where one of them is itself a part, the
  // file it goes into), the parts held for it are released, and its parts
  // still to come are taken and dropped. Appends every lost entry that is
  // not a part to `files`.
  void Lose(u64 id, std::vector<u32>* files);

 private:
  struct Job {
    u64 recipe = 0;
    bool ok = false;
    std::vector<std::vector<u8>> pieces;
    std::exception_ptr thrown;  // what Remake let out (an allocation failure)
    bool done = false;          // guarded by mutex_
  };

  bool IsPart(u64 id) const { return entries_[id].part; }
  // The slots of part `id`: only the entries from the first part on have
  // them (an archive's parts come last), so that a table of many files
  // costs nothing here.
  u64& RecipeOf(u64 id) { return recipe_of_[id - parts_begin_]; }
  u64 RecipeOf(u64 id) const { return recipe_of_[id - parts_begin_]; }
  std::vector<u8>& Held(u64 id) { return held_[id - parts_begin_]; }
  const std::vector<u8>& Held(u64 id) const { return held_[id - parts_begin_]; }
  // A part whose recipe was given up: nothing of it is held.
  bool Dropped(u64 id) const { return RecipeOf(id) != kNoRecipe && dropped_[RecipeOf(id)]; }
  void ReleaseParts(u64 recipe);
  bool Settle(std::string* error, std::optional<u64> keep);
  bool Begin(u64 recipe, std::string* error);
  bool RemakeHere(u64 recipe, std::string* error);
  void Run();
  bool FinishDone(std::string* error, u64 keep);
  bool CannotMake(u64 recipe, std::string* error) const;
  std::string ZlibNote(u64 recipe) const;
  void Release(u64 id);

  EntryWriter& inner_;
  const std::vector<Entry>& entries_;
  const std::vector<Recipe>& recipes_;
  const std::vector<std::vector<u32>>& duplicates_;
  const int threads_;
  int runners_limit_ = threads_;  // threads remaking at once
  std::atomic<u64>* const progress_;
  const std::atomic<bool>* const cancel_;
  const u64 parts_begin_;                // the first part entry
  std::vector<u64> recipe_of_;           // per part: the recipe it is a part of
  std::vector<std::vector<u8>> held_;    // per part: its bytes so far
  std::vector<u64> remaining_;           // per recipe: parts not yet committed
  std::vector<u8> dropped_;              // per recipe: given up, a part was lost
  bool parts_too_large_ = false;         // the part entries pass kMaxPartBytes
  std::deque<u64> ready_;                // recipes whose parts are all in
  bool settling_ = false;                // Settle() is running
  std::unique_ptr<WorkerPool> own_pool_;   // when the caller has no pool
  WorkerPool& pool_;                       // runs the runners
  std::deque<std::unique_ptr<Job>> jobs_;  // in flight, oldest first; writing thread only
  std::mutex mutex_;                       // guards the members below and a job's `done`
  std::condition_variable job_done_;
  std::deque<Job*> queued_;  // begun, not yet taken by a runner
  int runners_ = 0;          // runners started and not ended
  u64 done_ = 0;             // jobs done and not yet finished
  bool writer_waits_ = false;  // the writing thread waits for wake_at_ done jobs
  u64 wake_at_ = 0;
  bool closing_ = false;  // runners take no further job
};

}  // namespace mkav
