#include "core/compress/write_stage.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/common/crc32c.h"
#include "core/common/leb128.h"
#include "core/common/pipeline.h"
#include "core/compress/block_jobs.h"
#include "core/compress/stream_input.h"
#include "core/compress/table_packing.h"
#include "core/container/archive_format.h"
#include "core/container/tiers.h"

namespace mkav {

namespace {

constexpr u64 kOwnThreadsAbove = 33554432;  // blocks of unbounded codecs beyond 32 MiB

u64 AddCapped(u64 a, u64 b) { return a > kAllOnes - b ? kAllOnes : a + b; }
u64 TimesCapped(u64 a, u64 k) { return a > kAllOnes / k ? kAllOnes : a * k; }

void PutFixed(std::vector<u8>& out, u64 v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

bool TextClass(u8 c) { return c == kClassText || c == kClassCode; }

// The pipeline's job record of one block and its cost.
void AddBlock(i32 worker_count, u64 memory, const Codec* alternative, const StreamReport& report,
              const StreamCoding& coding, Compress::BlockRef ref, BlockPlan* plan) {
  const PlannedCost planned = BlockCost(worker_count, memory, alternative, report, coding, ref.size);
  ref.kind = planned.kind;
  plan->blocks.push_back(ref);
  plan->costs.push_back(planned.cost);
}

// Longest first among the blocks that are their stream's only block and are
// not coded on the writing thread; all others keep block order. Under a
// limit the user gives, blocks move only when the limit holds as many as
// move beside any other block: a block read ahead of its turn stays held
// until the blocks before it are written, and the next block to write is
// admitted whatever is held.
std::vector<u64> ReadOrder(const WritePlan& plan, const BlockPlan& blocks) {
  u64 largest = 0;
  for (const JobCost& c : blocks.costs) largest = std::max(largest, c.memory);
  const bool may_move = !plan.settings.MemoryGiven() ||
                        TimesCapped(largest, static_cast<u64>(plan.worker_count) + 1) <= plan.memory;
  std::vector<u64> per_stream(plan.streams.size(), 0);
  for (const Compress::BlockRef& b : blocks.blocks) ++per_stream[b.stream];
  std::vector<double> costs;
  costs.reserve(blocks.blocks.size());
  for (const Compress::BlockRef& b : blocks.blocks) {
    const bool text = TextClass(plan.streams[b.stream].file_class);
    costs.push_back(static_cast<double>(b.size) / 1e6 / plan.coding[b.stream].codec->Speed(text));
  }
  return LongestFirst(costs, plan.worker_count, [&](u64 i) {
    const Compress::BlockRef& b = blocks.blocks[i];
    return may_move && b.kind != kBlockStreamed && per_stream[b.stream] == 1;
  });
}

// The members of every stream as the pipeline will first need them.
std::vector<std::pair<u32, u64>> ReadAheadPlan(const WritePlan& plan, const BlockPlan& blocks,
                                               const std::vector<u64>& order) {
  std::vector<std::pair<u32, u64>> files;
  for (u64 i : order) {
    const Compress::BlockRef& b = blocks.blocks[i];
    if (b.offset != 0) continue;
    for (u32 m : plan.streams[b.stream].members) files.emplace_back(m, plan.entries[m].size);
  }
  return files;
}

// Each stream names the codec of its first block.
void NameStreamCodecs(std::vector<StreamReport>& streams, const std::vector<BlockReport>& blocks) {
  for (StreamReport& s : streams) {
    std::vector<std::shared_ptr<const std::vector<u8>>>().swap(s.filtered_data);
    s.codec.clear();
  }
  for (const BlockReport& b : blocks) {
    StreamReport& s = streams[b.stream];
    if (s.codec.empty()) s.codec = b.codec;
  }
}

// The archive's front (packed when that is smaller), and what a packed one
// changes in the plain image whose copy opens the index body: its flags byte
// and its last 4 bytes, the packed front's CRC. The image is made again for
// the index rather than held while the blocks are coded: it takes some 50
// bytes a file.
struct Tables {
  std::vector<u8> front;
  bool packed = false;
  bool starved = false;  // plain for want of memory
  std::array<u8, 5> marks{};  // packed: the flags byte, then the CRC's bytes
};

constexpr u64 kFlagsOffset = 5;

// What packing the tables may hold: under a limit the user gives, the
// blocks' share, since no block is held while the tables are packed; else
// no limit (0).
u64 TablesMemory(const WritePlan& plan) {
  return plan.settings.MemoryGiven() ? std::max<u64>(plan.memory, 1) : 0;
}

Tables MakeTables(const WritePlan& plan) {
  Tables t;
  std::vector<u8> image = WriteTables(plan.entries, plan.recipes, plan.streams, plan.tier_byte);
  t.packed = PackFront(image, &t.front, TablesMemory(plan), &t.starved);
  if (!t.packed) {
    t.front = std::move(image);
    return t;
  }
  t.marks[0] = image[kFlagsOffset];
  std::copy(image.end() - 4, image.end(), t.marks.begin() + 1);
  return t;
}

// The plain image as the index body repeats it, made again.
std::vector<u8> IndexImage(const WritePlan& plan, const Tables& tables) {
  std::vector<u8> image = WriteTables(plan.entries, plan.recipes, plan.streams, plan.tier_byte);
  if (tables.packed) {
    image[kFlagsOffset] = tables.marks[0];
    std::copy(tables.marks.begin() + 1, tables.marks.end(), image.end() - 4);
  }
  return image;
}

// Writes the index record (codec byte, LEB128 body length, body: the image,
// then the block list, packed when that is smaller and its packing fits
// `memory`, PackIndex) and the trailer after it, in pieces, so that the
// tables are not copied again into one record: a copy that, for many small
// files, held as much as the tables themselves beside them. `*unpacked`
// grows by the body's length when it is stored for want of `memory`.
bool WriteIndex(ArchiveSink& sink, std::vector<u8> image, const std::vector<BlockReport>& blocks,
                u64 memory, u64* unpacked) {
  const u64 index_offset = sink.Tell();
  std::vector<u8> body = std::move(image);
  PutLeb128(body, blocks.size());
  for (const BlockReport& b : blocks) {
    body.push_back(b.codec_id);
    PutLeb128(body, b.stream);
    PutLeb128(body, b.size);
    PutLeb128(body, b.stored);
    PutFixed(body, b.crc, 4);
    PutLeb128(body, b.file_offset);
  }
  std::vector<u8> packed;
  bool starved = false;
  const u8 codec = PackIndex(body, &packed, memory, &starved);
  if (starved) *unpacked += body.size();
  std::vector<u8> head{codec};
  PutLeb128(head, body.size());
  if (codec != kCodecStore) std::vector<u8>().swap(body);
  const std::vector<u8>& payload = codec == kCodecStore ? body : packed;
  const u32 crc = Crc32c(payload.data(), payload.size(), Crc32c(head.data(), head.size()));
  std::vector<u8> trailer;
  PutFixed(trailer, index_offset, 8);
  PutFixed(trailer, crc, 4);
  trailer.insert(trailer.end(), kIndexMagic, kIndexMagic + 4);
  return sink.Write(head.data(), head.size()) && sink.Write(payload.data(), payload.size()) &&
         sink.Write(trailer.data(), trailer.size());
}

bool Fail(std::string* error, std::string message) {
  *error = std::move(message);
  return false;
}

// Stops a background coding that no block takes and drops what it made.
void CancelSpeculation(Compress::Speculative& x) {
  x.cancel.exchange(true);
  if (x.future.valid()) x.future.wait();
  TakeBackProgress(x.progress);
  std::vector<u8>().swap(x.output);
}

}  // namespace

u64 BlockMemory(const Codec& codec, u64 n) {
  return AddCapped(codec.EncodeMemory(n), TimesCapped(n, 2));
}

PlannedCost BlockCost(i32 worker_count, u64 memory, const Codec* alternative,
                      const StreamReport& report, const StreamCoding& coding, u64 n) {
  const Codec& codec = *coding.codec;
  PlannedCost planned;
  planned.cost.threads = codec.ThreadsFor(n);
  planned.cost.memory = BlockMemory(codec, n);
  // A second coding of the block, held beside the first one's output.
  const auto beside = [&](const Codec& other) {
    planned.cost.memory =
        std::max(planned.cost.memory, AddCapped(other.EncodeMemory(n), TimesCapped(n, 3)));
  };
  if (TriesAlternativeCodec(alternative, report, coding, n)) beside(*alternative);
  if (coding.alternative && coding.previous != nullptr) beside(*coding.previous);
  if (n > kOwnThreadsAbove && codec.MaxBlock() == kAllOnes) {
    if (worker_count > 1 && codec.Id() != kCodecStore && planned.cost.memory <= memory / 4) {
      planned.kind = kBlockEncodeStream;
    } else {
      planned.kind = kBlockStreamed;
      planned.cost.memory = codec.EncodeMemory(n);
    }
  }
  planned.cost.memory = AddCapped(planned.cost.memory, coding.remake_memory);
  planned.cost.memory = AddCapped(planned.cost.memory, coding.working_memory);
  return planned;
}

std::unique_ptr<Codec> AlternativeCodec(const Settings& settings) {
  if (!settings.codec.empty() || settings.tier == nullptr || settings.tier->second_codec.empty()) {
    return nullptr;
  }
  return MakeCodec(settings.tier->second_codec);
}

std::vector<Compress::Speculative*> AdoptSpeculations(SpeculationList& list,
                                                      const BlockPlan& plan,
                                                      const std::vector<StreamReport>& streams,
                                                      const std::vector<StreamCoding>& coding) {
  // The block of each stream that is the whole stream, if any.
  std::vector<u64> whole(streams.size(), kAllOnes);
  for (u64 i = 0; i < plan.blocks.size(); ++i) {
    const Compress::BlockRef& b = plan.blocks[i];
    if (b.offset == 0 && b.size == streams[b.stream].size) whole[b.stream] = i;
  }
  std::vector<Compress::Speculative*> adopted(plan.blocks.size(), nullptr);
  for (const std::unique_ptr<Compress::Speculative>& x : list) {
    const u64 block = x->stream < streams.size() ? whole[x->stream] : kAllOnes;
    const bool matches = block != kAllOnes && adopted[block] == nullptr &&
                         plan.blocks[block].size == x->size &&
                         plan.blocks[block].kind == x->kind &&
                         coding[x->stream].codec == x->codec &&
                         streams[x->stream].filter == x->filter && !coding[x->stream].alternative;
    if (matches) {
      adopted[block] = x.get();
    } else {
      CancelSpeculation(*x);
    }
  }
  return adopted;
}

BlockPlan PlanBlocks(const Settings& settings, i32 worker_count, u64 memory,
                     const std::vector<StreamReport>& streams,
                     const std::vector<StreamCoding>& coding, const Codec* alternative) {
  u64 coded_total = 0;  // bytes of the streams that are not stored
  for (std::size_t s = 0; s < streams.size(); ++s) {
    if (coding[s].codec->Id() != kCodecStore) coded_total += streams[s].size;
  }
  BlockPlan plan;
  for (std::size_t s = 0; s < streams.size(); ++s) {
    const StreamReport& report = streams[s];
    const u64 block = StreamBlockSize(settings, worker_count, memory, report, coding[s], coded_total);
    for (u64 offset = 0; offset < report.size; offset += block) {
      const Compress::BlockRef ref{s, offset, std::min(block, report.size - offset), kBlockEncode};
      AddBlock(worker_count, memory, alternative, report, coding[s], ref, &plan);
    }
  }
  return plan;
}

std::vector<std::unique_ptr<Codec>> SurveyCodecs(const std::string& list) {
  std::vector<std::unique_ptr<Codec>> codecs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    std::unique_ptr<Codec> codec = MakeCodec(list.substr(start, comma - start));
    if (codec) codecs.push_back(std::move(codec));
    if (comma == std::string::npos) return codecs;
    start = comma + 1;
  }
}

bool WriteArchive(const WritePlan& plan, ArchiveSink& sink, WriteResults* out,
                  std::string* error) {
  // The tables describe every stream's filter, so nothing is written for a
  // plan whose blocks could not be read back under it.
  for (const StreamReport& s : plan.streams) {
    std::string refusal = StreamRefusal(s);
    if (!refusal.empty()) return Fail(error, std::move(refusal));
  }
  Tables tables = MakeTables(plan);
  if (!sink.Write(tables.front.data(), tables.front.size())) {
    return Fail(error, kCannotWriteArchive);
  }
  if (tables.starved) out->tables_unpacked = tables.front.size();
  std::vector<u8>().swap(tables.front);

  const std::unique_ptr<Codec> alternative = AlternativeCodec(plan.settings);
  const BlockPlan blocks = PlanBlocks(plan.settings, plan.worker_count, plan.memory, plan.streams,
                                      plan.coding, alternative.get());
  std::vector<Compress::Speculative*> adopted;
  if (plan.speculation != nullptr && !plan.speculation->empty()) {
    adopted = AdoptSpeculations(*plan.speculation, blocks, plan.streams, plan.coding);
  }
  const std::vector<u64> order = ReadOrder(plan, blocks);
  // The reader holds files it reads ahead outside any limit: under one the
  // user gives, blocks read their files as they come.
  if (!plan.settings.MemoryGiven()) plan.reader.ReadAhead(ReadAheadPlan(plan, blocks, order));
  out->planning_end = std::chrono::steady_clock::now();

  const char* survey_list = std::getenv("MKAV_SURVEY");
  const std::vector<std::unique_ptr<Codec>> survey =
      survey_list != nullptr ? SurveyCodecs(survey_list) : std::vector<std::unique_ptr<Codec>>();
  const std::unique_ptr<Codec> store = MakeStoreCodec();
  BlockJobPlan jobs{plan.reader, plan.entries, plan.streams, plan.coding, blocks.blocks,
                    blocks.costs, *store,      alternative.get()};
  jobs.adopted = std::move(adopted);
  jobs.worker_count = plan.worker_count;
  jobs.memory = plan.memory;
  u64 block_bytes = 0;
  for (const Compress::BlockRef& b : blocks.blocks) block_bytes += b.size;
  jobs.weight = ProgressWeight(plan.entries, block_bytes);
  jobs.progress = plan.settings.progress;
  jobs.cancel = plan.settings.cancel;
  for (const std::unique_ptr<Codec>& c : survey) jobs.survey.push_back(c.get());
  if (const char* own = std::getenv("MKAV_SURVEY_OWN")) jobs.survey_own = own;

  BlockJobResults results;
  const bool ok = RunBlockJobs(jobs, order, sink, &results);
  out->reading_seconds = results.reading_seconds;
  if (!ok) return Fail(error, results.error);

  for (const std::string& line : results.survey_lines) {
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
  }
  NameStreamCodecs(plan.streams, results.reports);
  const u8 end_marker = kEndMarker;
  if (!sink.Write(&end_marker, 1)) return Fail(error, kCannotWriteArchive);
  if (!WriteIndex(sink, IndexImage(plan, tables), results.reports, TablesMemory(plan),
                  &out->tables_unpacked)) {
    return Fail(error, kCannotWriteArchive);
  }
  out->blocks = std::move(results.reports);
  return true;
}

}  // namespace mkav
