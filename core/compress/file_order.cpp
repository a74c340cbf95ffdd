#include "core/compress/file_order.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <future>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/common/parallel_for.h"
#include "core/compress/embedded_streams.h"

namespace mkav {

namespace {

constexpr u64 kLeafFiles = 8;  // lists and sets this small keep their order
constexpr u64 kMinWordLength = 4;
constexpr u64 kFnvBasis = 0xcbf29ce484222325;
constexpr u64 kFnvPrime = 0x100000001b3;
constexpr u64 kFrequencyFloor = 40;  // a word is kept in at most max(count, 40) / 20 files
constexpr u64 kFrequencyDivisor = 20;
constexpr int kRounds = 20;
constexpr u64 kAsyncFiles = 2048;  // sets this large split one half on another thread

bool IsCancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

std::vector<u32> Identity(u64 count) {
  std::vector<u32> order(count);
  for (u64 i = 0; i < count; ++i) order[i] = static_cast<u32>(i);
  return order;
}

// Calls f(i) for every i in [0, count) on up to `threads` workers, the calling
// thread among them; workers take no new index once the cancel flag is set.
void Each(u64 count, int threads, const std::atomic<bool>* cancel,
          const std::function<void(u64)>& f) {
  ParallelFor(count, threads, [&](u64 i) {
    if (IsCancelled(cancel)) return false;
    f(i);
    return true;
  });
}

// The files' words as a bipartite graph; read-only during the bisection.
struct Graph {
  // count + 1 values: the vocabulary indices of file i are
  // words[offsets[i] .. offsets[i + 1]), ascending.
  std::vector<u64> offsets;
  std::vector<u32> words;
  std::vector<u64> weights;  // per file: its size, at least 1
  // count + 3 values: entry 0 is 0, entry j >= 1 is Log2Fixed(j).
  std::vector<i64> log_table;
  u32 vocabulary_size = 0;
};

// Per bisection thread; both arrays are left as they were found.
struct Scratch {
  explicit Scratch(u32 vocabulary) : use(vocabulary, 0), local(vocabulary, -1) {}
  std::vector<u32> use;    // files of the current set using a word; all 0 between uses
  std::vector<i32> local;  // a word's local number; all -1 between uses
};

// One set split into two sides, with the counts its gains are made of. The
// cost of a split is the sum over the set's local words of
// deg × (L(W) − L(deg + 1)) on each side, deg being the word's files on that
// side and W that side's weight; a gain is the cost's decrease when one file
// changes sides. Side 0 is A, side 1 is B.
class Halves {
 public:
  Halves(const Graph& graph, const std::vector<u32>& set, Scratch& scratch)
      : log_(graph.log_table), side_(set.size()), weight_(set.size()) {
    FindLocalWords(graph, set, scratch);
    const u64 n = set.size();
    for (u64 p = 0; p < n; ++p) {
      side_[p] = p < n / 2 ? 0 : 1;
      weight_[p] = graph.weights[set[p]];
      weight_sum_[side_[p]] += weight_[p];
      edges_[side_[p]] += offsets_[p + 1] - offsets_[p];
      for (u64 k = offsets_[p]; k < offsets_[p + 1]; ++k) ++degree_[side_[p]][words_[k]];
    }
    UpdateLogs();
  }

  u64 Size() const { return side_.size(); }
  int Side(u64 p) const { return side_[p]; }

  // The decrease of the cost when file p alone changes sides, the sides'
  // weights changing with it.
  i64 Gain(u64 p) const {
    const int s = side_[p];
    const int o = 1 - s;
    const i64 ls = log_weight_[s];
    const i64 lo = log_weight_[o];
    i64 gain = 0;
    for (u64 k = offsets_[p]; k < offsets_[p + 1]; ++k) {
      const i64 z = degree_[s][words_[k]];  // at least 1: file p is one of them
      const i64 y = degree_[o][words_[k]];
      const i64 before = z * (ls - log_[z + 1]) + y * (lo - log_[y + 1]);
      const i64 after = (z - 1) * (ls - log_[z]) + (y + 1) * (lo - log_[y + 2]);
      gain += before - after;
    }
    const i64 d = static_cast<i64>(offsets_[p + 1] - offsets_[p]);
    const i64 w_own = Log2Fixed(weight_sum_[s] - weight_[p]);
    const i64 w_other = Log2Fixed(weight_sum_[o] + weight_[p]);
    gain += (ls - w_own) * (static_cast<i64>(edges_[s]) - d) +
            (static_cast<i64>(edges_[o]) + d) * (lo - w_other);
    return gain;
  }

  void Move(u64 p) {
    const int s = side_[p];
    const int o = 1 - s;
    for (u64 k = offsets_[p]; k < offsets_[p + 1]; ++k) {
      --degree_[s][words_[k]];
      ++degree_[o][words_[k]];
    }
    const u64 d = offsets_[p + 1] - offsets_[p];
    edges_[s] -= d;
    edges_[o] += d;
    weight_sum_[s] -= weight_[p];
    weight_sum_[o] += weight_[p];
    side_[p] = static_cast<u8>(o);
    UpdateLogs();
  }

 private:
  // Numbers the words that at least two files of the set use, in the order
  // first met (set order, then each file's ascending words), and lists each
  // file's local words.
  void FindLocalWords(const Graph& graph, const std::vector<u32>& set, Scratch& scratch) {
    std::vector<u32> touched;
    for (u32 file : set) {
      for (u64 k = graph.offsets[file]; k < graph.offsets[file + 1]; ++k) {
        if (scratch.use[graph.words[k]]++ == 0) touched.push_back(graph.words[k]);
      }
    }
    i32 count = 0;
    offsets_.assign(set.size() + 1, 0);
    for (u64 p = 0; p < set.size(); ++p) {
      const u32 file = set[p];
      for (u64 k = graph.offsets[file]; k < graph.offsets[file + 1]; ++k) {
        const u32 word = graph.words[k];
        if (scratch.use[word] < 2) continue;
        if (scratch.local[word] < 0) scratch.local[word] = count++;
        words_.push_back(static_cast<u32>(scratch.local[word]));
      }
      offsets_[p + 1] = words_.size();
    }
    for (u32 word : touched) {
      scratch.use[word] = 0;
      scratch.local[word] = -1;
    }
    degree_[0].assign(static_cast<u64>(count), 0);
    degree_[1].assign(static_cast<u64>(count), 0);
  }

  void UpdateLogs() {
    log_weight_[0] = Log2Fixed(weight_sum_[0]);
    log_weight_[1] = Log2Fixed(weight_sum_[1]);
  }

  const std::vector<i64>& log_;
  std::vector<u64> offsets_;  // set size + 1: file p's local words
  std::vector<u32> words_;
  std::vector<u8> side_;
  std::vector<u64> weight_;
  std::array<std::vector<u32>, 2> degree_;  // per side, per local word: its files there
  std::array<u64, 2> weight_sum_{};
  std::array<u64, 2> edges_{};  // per side: the sum of its words' degrees
  std::array<i64, 2> log_weight_{};
};

// Recursive graph bisection of the files. Results do not depend on which
// thread orders which half: halves are joined in the fixed order A then B.
class Bisector {
 public:
  Bisector(const Graph& graph, int threads, const std::atomic<bool>* cancel)
      : graph_(graph), cancel_(cancel), spare_threads_(std::max(threads, 1) - 1) {}

  std::vector<u32> Split(std::vector<u32> set, Scratch& scratch) {
    const u64 n = set.size();
    if (n <= kLeafFiles || IsCancelled(cancel_)) return set;
    std::vector<u32> a;
    std::vector<u32> b;
    {
      Halves halves(graph_, set, scratch);
      for (int round = 0; round < kRounds; ++round) {
        if (IsCancelled(cancel_)) return set;
        if (!SwapRound(halves)) break;
      }
      for (u64 p = 0; p < n; ++p) (halves.Side(p) == 0 ? a : b).push_back(set[p]);
    }
    std::vector<u32>().swap(set);

    std::vector<u32> order;
    std::future<std::vector<u32>> elsewhere;
    if (n >= kAsyncFiles) elsewhere = SplitElsewhere(&a);
    if (elsewhere.valid()) {
      std::vector<u32> second = Split(std::move(b), scratch);
      order = elsewhere.get();
      spare_threads_.fetch_add(1);
      order.insert(order.end(), second.begin(), second.end());
    } else {
      order = Split(std::move(a), scratch);
      const std::vector<u32> second = Split(std::move(b), scratch);
      order.insert(order.end(), second.begin(), second.end());
    }
    return order;
  }

 private:
  // One round of swaps; false when no swap was made. Each side's files are
  // listed by their gains at the round's start, but every swap is judged on
  // the gains as they stand after the swaps before it. The side whose next
  // file had the higher gain leads: that file moves when its move still pays
  // on its own (else it is passed over), and the first of the other side's
  // remaining files whose move then makes the pair pay moves the other way
  // (those that would not are passed over). Without such a partner the lead
  // file moves back and the round ends. Gains taken once per round would move
  // both files of a related pair at once, so that each lands where the other
  // was and the pair stays split.
  bool SwapRound(Halves& halves) const {
    const u64 n = halves.Size();
    std::vector<i64> gain(n);
    std::array<std::vector<u32>, 2> lists;
    for (u64 p = 0; p < n; ++p) {
      gain[p] = halves.Gain(p);
      lists[halves.Side(p)].push_back(static_cast<u32>(p));
    }
    for (std::vector<u32>& list : lists) {
      std::stable_sort(list.begin(), list.end(),
                       [&](u32 x, u32 y) { return gain[x] > gain[y]; });
    }
    std::array<u64, 2> next{0, 0};
    bool swapped = false;
    while (next[0] < lists[0].size() && next[1] < lists[1].size()) {
      const int lead = gain[lists[0][next[0]]] >= gain[lists[1][next[1]]] ? 0 : 1;
      const int other = 1 - lead;
      const u32 u = lists[lead][next[lead]];
      const i64 gain_u = halves.Gain(u);
      if (gain_u <= 0) {
        ++next[lead];
        continue;
      }
      halves.Move(u);
      bool paired = false;
      while (!paired && next[other] < lists[other].size()) {
        const u32 v = lists[other][next[other]++];
        if (gain_u + halves.Gain(v) > 0) {
          halves.Move(v);
          paired = true;
        }
      }
      if (!paired) {
        halves.Move(u);  // back: the sides keep their sizes
        break;
      }
      ++next[lead];
      swapped = true;
    }
    return swapped;
  }

  // Orders *half on a thread of its own with its own scratch, while a spare
  // thread remains; an invalid future when the caller must order it itself.
  std::future<std::vector<u32>> SplitElsewhere(std::vector<u32>* half) {
    int spare = spare_threads_.load();
    while (spare > 0 && !spare_threads_.compare_exchange_weak(spare, spare - 1)) {
    }
    if (spare <= 0) return {};
    try {
      return std::async(std::launch::async, [this, half] {
        Scratch own(graph_.vocabulary_size);
        return Split(std::move(*half), own);
      });
    } catch (const std::system_error&) {
      spare_threads_.fetch_add(1);  // ordered on this thread instead
      return {};
    }
  }

  const Graph& graph_;
  const std::atomic<bool>* cancel_;
  // Threads the bisection may still start, so that at most `threads`
  // scratches exist at once.
  std::atomic<int> spare_threads_;
};

// The hashes that 2 to max(count, 40) / 20 of the files contain, ascending.
std::vector<u64> Vocabulary(const std::vector<std::vector<u64>>& word_sets, int threads,
                            const std::atomic<bool>* cancel) {
  std::array<std::vector<u64>, 256> buckets;
  for (const std::vector<u64>& set : word_sets) {
    for (u64 h : set) buckets[h >> 56].push_back(h);
  }
  const u64 limit = std::max<u64>(word_sets.size(), kFrequencyFloor);
  std::array<std::vector<u64>, 256> kept;
  Each(buckets.size(), threads, cancel, [&](u64 b) {
    std::vector<u64>& bucket = buckets[b];
    std::sort(bucket.begin(), bucket.end());
    for (u64 start = 0; start < bucket.size();) {
      u64 end = start + 1;
      while (end < bucket.size() && bucket[end] == bucket[start]) ++end;
      const u64 files = end - start;  // word sets hold each word once
      if (files >= 2 && kFrequencyDivisor * files <= limit) kept[b].push_back(bucket[start]);
      start = end;
    }
    std::vector<u64>().swap(bucket);
  });
  std::vector<u64> vocabulary;
  for (const std::vector<u64>& k : kept) vocabulary.insert(vocabulary.end(), k.begin(), k.end());
  return vocabulary;
}

std::vector<u32> Order(const std::vector<u64>& sizes, int threads, const ReadForOrder& read,
                       const KeepForOrder& keep, const std::atomic<bool>* cancel) {
  const u64 count = sizes.size();
  std::vector<std::vector<u64>> word_sets(count);
  Each(count, threads, cancel, [&](u64 i) {
    std::vector<u8> buffer;
    if (!read(static_cast<u32>(i), &buffer)) return;
    word_sets[i] = WordSet(buffer.data(), buffer.size());
    if (keep && buffer.size() == sizes[i]) keep(static_cast<u32>(i), std::move(buffer));
  });
  if (IsCancelled(cancel)) return Identity(count);

  const std::vector<u64> vocabulary = Vocabulary(word_sets, threads, cancel);
  if (IsCancelled(cancel)) return Identity(count);
  // Local word numbers are i32.
  if (vocabulary.size() > static_cast<u64>(std::numeric_limits<i32>::max())) {
    return Identity(count);
  }

  std::vector<std::vector<u32>> file_words(count);
  Each(count, threads, cancel, [&](u64 i) {
    for (u64 h : word_sets[i]) {
      const auto it = std::lower_bound(vocabulary.begin(), vocabulary.end(), h);
      if (it != vocabulary.end() && *it == h) {
        file_words[i].push_back(static_cast<u32>(it - vocabulary.begin()));
      }
    }
    std::vector<u64>().swap(word_sets[i]);
  });
  if (IsCancelled(cancel)) return Identity(count);

  Graph graph;
  graph.vocabulary_size = static_cast<u32>(vocabulary.size());
  graph.offsets.assign(count + 1, 0);
  for (u64 i = 0; i < count; ++i) {
    graph.offsets[i + 1] = graph.offsets[i] + file_words[i].size();
  }
  graph.words.reserve(graph.offsets[count]);
  for (std::vector<u32>& words : file_words) {
    graph.words.insert(graph.words.end(), words.begin(), words.end());
    std::vector<u32>().swap(words);
  }
  graph.weights.resize(count);
  for (u64 i = 0; i < count; ++i) graph.weights[i] = std::max<u64>(sizes[i], 1);
  graph.log_table.resize(count + 3);
  for (u64 j = 0; j < count + 3; ++j) graph.log_table[j] = Log2Fixed(j);

  Bisector bisector(graph, threads, cancel);
  Scratch scratch(graph.vocabulary_size);
  std::vector<u32> order = bisector.Split(Identity(count), scratch);
  if (IsCancelled(cancel)) return Identity(count);
  return order;
}

}  // namespace

bool NameBefore(const std::string& a, const std::string& b) {
  // std::string compares through char_traits<char>, which orders unsigned bytes.
  const int by_extension = Extension(a).compare(Extension(b));
  if (by_extension != 0) return by_extension < 0;
  const int by_base = BaseName(a).compare(BaseName(b));
  if (by_base != 0) return by_base < 0;
  return a < b;
}

i64 Log2Fixed(u64 x) {
  if (x <= 1) return 0;
  const int e = 63 - std::countl_zero(x);
  // m holds x / 2^e with 31 fraction bits; squaring it doubles the
  // logarithm, whose next bit is 1 exactly when the square reaches 2.
  u64 m = e > 31 ? x >> (e - 31) : x << (31 - e);
  i64 r = static_cast<i64>(e) << 16;
  for (i64 bit = 0x8000; bit != 0; bit >>= 1) {
    const u64 square = m * m;
    if (square >> 63) {
      r |= bit;
      m = square >> 32;
    } else {
      m = square >> 31;
    }
  }
  return r;
}

std::vector<u64> WordSet(const u8* data, u64 n) {
  std::vector<u64> hashes;
  u64 h = kFnvBasis;
  u64 run = 0;
  for (u64 j = 0; j <= n; ++j) {
    const u8 folded = j < n ? static_cast<u8>(data[j] | 0x20) : 0;
    if (folded >= 'a' && folded <= 'z') {
      h = (h ^ folded) * kFnvPrime;
      ++run;
      continue;
    }
    if (run >= kMinWordLength) hashes.push_back(h);
    h = kFnvBasis;
    run = 0;
  }
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

std::vector<u32> OrderBySimilarity(const std::vector<u64>& sizes, int threads,
                                   const ReadForOrder& read, const KeepForOrder& keep,
                                   const std::atomic<bool>* cancel) {
  if (sizes.size() <= kLeafFiles) return Identity(sizes.size());
  try {
    return Order(sizes, threads, read, keep, cancel);
  } catch (const std::bad_alloc&) {
    return Identity(sizes.size());  // the order is only an aid; the given one serves
  }
}

bool OrderEntries(std::vector<u32>* list, bool keep, const std::vector<Entry>& entries,
                  PartsReader& reader, int workers, const std::atomic<bool>* cancel,
                  double* order_seconds) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<u32>& indices = *list;
  std::vector<u64> sizes(indices.size());
  for (u64 i = 0; i < indices.size(); ++i) sizes[i] = entries[indices[i]].size;

  const ReadForOrder read = [&](u32 i, std::vector<u8>* buffer) {
    try {
      buffer->resize(sizes[i]);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    return sizes[i] == 0 || reader.ReadAt(indices[i], 0, buffer->data(), sizes[i]);
  };
  KeepForOrder keep_bytes;
  if (keep) {
    keep_bytes = [&](u32 i, std::vector<u8>&& bytes) {
      if (indices[i] < reader.entry_count) reader.Keep(indices[i], std::move(bytes));
    };
  }
  const std::vector<u32> order = OrderBySimilarity(sizes, workers, read, keep_bytes, cancel);
  if (IsCancelled(cancel)) return false;

  std::vector<u32> reordered(order.size());
  for (u64 k = 0; k < order.size(); ++k) reordered[k] = indices[order[k]];
  *list = std::move(reordered);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  *order_seconds += elapsed.count();
  return true;
}

}  // namespace mkav
