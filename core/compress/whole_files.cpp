#include "core/compress/whole_files.h"

#include <algorithm>
#include <memory>

#include "core/common/byte_buffer.h"
#include "core/common/parallel_for.h"
#include "core/common/spare_threads.h"
#include "core/container/archive_format.h"
#include "core/filters/whole_filter.h"

namespace mkav {

namespace {

struct Pair {
  u32 stream = 0;
  u32 position = 0;  // in the stream's members
};

bool CancelSet(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// Sets the stored form of one member: unchanged (mode 0, size + 1) unless
// the file can be read and its filtered form is one the archive can hold.
// False when the file cannot be read.
bool FilterMember(EntryReader& reader, const Entry& entry, u32 index, const WholeFileFilter& whole,
                  std::atomic<u64>* offered, SpareThreads* spare, StreamReport* s, u32 m) {
  const u64 size = entry.size;
  s->filtered_sizes[m] = size + 1;
  if (size > kWholeFileLimit) return true;
  ByteBuffer file(size);
  if (!reader.ReadAt(index, 0, file.data(), size)) return false;
  auto form = std::make_shared<std::vector<u8>>();
  whole.filter_file(file.data(), size, form.get(), spare);
  if ((*form)[0] != 1 || !FilteredSizeFits(form->size(), size)) return true;
  s->filtered_sizes[m] = form->size();
  s->filtered[m] = 1;
  // The total counts dropped forms too, so that once the allowance has been
  // offered no later form is kept.
  if (offered->fetch_add(form->size()) + form->size() <= kWholeFormsKept) {
    s->filtered_data[m] = std::move(form);
  }
  return true;
}

}  // namespace

bool FilterWholeFiles(EntryReader& reader, const std::vector<Entry>& entries, int threads,
                      const std::atomic<bool>* cancel, std::vector<StreamReport>* streams,
                      std::string* error) {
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
  // Largest files first, so that the longest filtering does not start last;
  // workers left without files lend themselves to the filtering still
  // running. Neither changes any stored form.
  const auto size_of = [&](u64 p) {
    return entries[(*streams)[pairs[p].stream].members[pairs[p].position]].size;
  };
  std::vector<u64> order(pairs.size());
  for (u64 p = 0; p < order.size(); ++p) order[p] = p;
  std::stable_sort(order.begin(), order.end(), [&](u64 a, u64 b) { return size_of(a) > size_of(b); });
  SpareThreads spare;
  if (threads > 1 && static_cast<u64>(threads) > pairs.size()) {
    spare.Give(threads - static_cast<int>(pairs.size()));
  }
  std::atomic<u64> begun{0};
  std::vector<u8> unread(pairs.size(), 0);
  std::atomic<u64> offered{0};
  const bool ran = ParallelFor(pairs.size(), threads, [&](u64 k) {
    begun.fetch_add(1);
    const u64 p = order[k];
    if (CancelSet(cancel)) return false;
    StreamReport& s = (*streams)[pairs[p].stream];
    const u32 index = s.members[pairs[p].position];
    unread[p] = !FilterMember(reader, entries[index], index, *WholeFilter(s.filter), &offered,
                              &spare, &s, pairs[p].position);
    if (threads > 1 && begun.load() == pairs.size()) spare.Give(1);
    return true;
  });
  if (!ran || CancelSet(cancel)) {
    *error = "cancelled";
    return false;
  }
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    if (unread[p]) {
      *error = "cannot read " + entries[(*streams)[pairs[p].stream].members[pairs[p].position]].name;
      return false;
    }
  }
  for (StreamReport& s : *streams) {
    if (WholeFilter(s.filter) == nullptr) continue;
    u64 size = 0, filtered = 0;
    for (std::size_t m = 0; m < s.members.size(); ++m) {
      size += s.filtered_sizes[m];
      filtered += s.filtered[m];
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
