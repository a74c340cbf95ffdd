#include "core/compress/whole_files.h"

#include <algorithm>
#include <memory>

#include "core/common/byte_buffer.h"
#include "core/common/spare_threads.h"
#include "core/container/archive_format.h"
#include "core/container/restore_tasks.h"
#include "core/container/tiers.h"
#include "core/filters/whole_filter.h"

namespace mkav {

namespace {

struct Pair {
  u32 stream = 0;
  u32 position = 0;  // in the stream's members
};

bool CancelSet(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// Sets the stored form of one member from its file: filtered when the form
// is one the archive can hold, else unchanged (mode 0, size + 1, the
// default). A form is kept in memory while the forms offered so far fit
// `allowance`. Runs on a task of its own.
void FilterMember(const ByteBuffer& file, const WholeFileFilter& whole, u64 allowance,
                  u64 restoring, std::atomic<u64>* offered, SpareThreads* spare, StreamReport* s,
                  u32 m) {
  const u64 size = file.size();
  auto form = std::make_shared<std::vector<u8>>();
  whole.filter_file(file.data(), size, form.get(), spare);
  if ((*form)[0] != 1 || !FilteredSizeFits(form->size(), size)) return;
  if (whole.restore_memory(form->data(), form->size(), size) > restoring) {
    s->filtered[m] = kKeptOverLimit;
    return;
  }
  s->filtered_sizes[m] = form->size();
  s->filtered[m] = 1;
  // The total counts dropped forms too, so that once the allowance has been
  // offered no later form is kept.
  if (offered->fetch_add(form->size()) + form->size() <= allowance) {
    s->filtered_data[m] = std::move(form);
  }
}

}  // namespace

bool FilterWholeFiles(EntryReader& reader, const std::vector<Entry>& entries, int threads,
                      u64 memory, bool limit_given, const std::atomic<bool>* cancel,
                      std::vector<StreamReport>* streams, WholeForms* forms, std::string* error) {
  std::vector<Pair> pairs;
  for (u32 s = 0; s < streams->size(); ++s) {
    StreamReport& stream = (*streams)[s];
    if (WholeFilter(stream.filter) == nullptr) continue;
    const std::size_t n = stream.members.size();
    stream.filtered_sizes.assign(n, 0);
    stream.filtered.assign(n, 0);
    stream.filtered_data.assign(n, nullptr);
    for (u32 m = 0; m < n; ++m) pairs.push_back({s, m});
  }
  // Largest files first, so that the longest filtering does not start last.
  const auto index_of = [&](u64 p) {
    return (*streams)[pairs[p].stream].members[pairs[p].position];
  };
  std::vector<u64> order(pairs.size());
  for (u64 p = 0; p < order.size(); ++p) order[p] = p;
  std::stable_sort(order.begin(), order.end(), [&](u64 a, u64 b) {
    return entries[index_of(a)].size > entries[index_of(b)].size;
  });
  // The files are read here, one after another, and filtered on tasks of
  // their own, as many at once as there are threads and as fit beside each
  // other within the memory budget (the filters' own estimates), as
  // extraction restores them; one that needs more than the budget runs
  // alone. Threads left without a file lend themselves to the filtering
  // still running. Neither changes any stored form.
  SpareThreads spare;
  std::atomic<u64> offered{0};
  u64 unread = kAllOnes;  // the first member that could not be read
  // Under a limit the user gave, the forms kept and the filtering share it.
  const u64 allowance = limit_given ? memory / 4 : kWholeFormsKept;
  const u64 filtering = limit_given ? memory - allowance : memory;
  const u64 restoring = limit_given ? RestoreShare(memory) : kAllOnes;
  std::vector<u64> estimates(pairs.size(), 0);
  {
    RestoreTasks<void> tasks(static_cast<std::size_t>(std::max(threads, 1)), filtering);
    for (u64 k = 0; k < order.size() && !CancelSet(cancel) && unread == kAllOnes; ++k) {
      const u64 p = order[k];
      StreamReport& s = (*streams)[pairs[p].stream];
      const u32 m = pairs[p].position;
      const u64 size = entries[index_of(p)].size;
      s.filtered_sizes[m] = size + 1;
      if (size > kWholeFileLimit) continue;
      // The file and its stored form, the least any filtering holds.
      if (limit_given && size > filtering / 2) {
        s.filtered[m] = kKeptOverLimit;
        continue;
      }
      ByteBuffer file(size);
      if (!reader.ReadAt(index_of(p), 0, file.data(), size)) {
        unread = p;
        break;
      }
      const WholeFileFilter& whole = *WholeFilter(s.filter);
      const u64 estimate = whole.filter_memory(file.data(), size);
      if (limit_given && estimate > filtering) {
        s.filtered[m] = kKeptOverLimit;
        continue;
      }
      estimates[p] = estimate;
      while (!tasks.Fits(estimate)) tasks.TakeOldest();
      tasks.Start(estimate,
                  [&whole, allowance, restoring, &offered, &spare, &s, m, file = std::move(file)] {
                    FilterMember(file, whole, allowance, restoring, &offered, &spare, &s, m);
                  });
    }
    // The threads no task takes any more help those still running.
    if (threads > 1) spare.Give(threads - static_cast<int>(tasks.Count()));
    while (!tasks.Empty()) {
      tasks.TakeOldest();
      if (threads > 1) spare.Give(1);
    }
  }
  if (CancelSet(cancel)) {
    *error = "cancelled";
    return false;
  }
  if (unread != kAllOnes) {
    *error = "cannot read " + entries[index_of(unread)].name;
    return false;
  }
  if (forms != nullptr) *forms = WholeForms{std::vector<u64>(streams->size(), 0)};
  for (u64 p = 0; p < pairs.size(); ++p) {
    const StreamReport& s = (*streams)[pairs[p].stream];
    const u32 m = pairs[p].position;
    if (forms == nullptr || s.filtered[m] != 1 || s.filtered_data[m]) continue;
    // Made again while the stream is read.
    u64& remake = forms->remake[pairs[p].stream];
    remake = std::max(remake, estimates[p]);
  }
  for (StreamReport& s : *streams) {
    if (WholeFilter(s.filter) == nullptr) continue;
    u64 size = 0, filtered = 0;
    for (std::size_t m = 0; m < s.members.size(); ++m) {
      size += s.filtered_sizes[m];
      filtered += s.filtered[m] != 0;
    }
    if (filtered == 0) {
      s.filter = 0;
      std::vector<u64>().swap(s.filtered_sizes);
      std::vector<u8>().swap(s.filtered);
      std::vector<std::shared_ptr<const std::vector<u8>>>().swap(s.filtered_data);
    } else {
      s.size = size;
    }
  }
  return true;
}

}  // namespace mkav
