/*
 * Puts RebuildWriter between a simulated stream and a recording writer and checks that part
 * entries are held back while whole files come out byte for byte. Tests describe an archive in
 * Tables, where FileBuilder lays out a recipe and the bytes expected from it together; Index() has
 * to follow the last added entry, since the duplicates table is passed to the writer's
 * constructor. Deliver() then feeds the parts, and the log and bytes in RecordingWriter are
 * compared with Tables::expected. With one thread a file is finished inside a part's commit, while
 * with more it may wait for Poll(), so tests run at several thread counts call Poll() before they
 * look.
 */
#include "core/container/rebuild_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/common/crc32c.h"
#include "core/common/leb128.h"
#include "core/filters/deflate_rebuild.h"
#include "core/filters/reflate/preflate.h"
#include "core/filters/stream_rebuild.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using Log = std::vector<std::string>;

// Records every call as one line ("open 3", "write 3", ...) and every file's
// bytes; fails the named operation on the named id with "refused".
class RecordingWriter final : public EntryWriter {
 public:
  // Directories and links arrive without an id, so they are logged by name and bypass Call();
  // fail_op therefore has no effect on them.
  bool Directory(const Entry& e, std::string*) override { return Log("dir " + e.name); }
  bool Link(const Entry& e, std::string*) override { return Log("link " + e.name); }
  bool Open(u64 id, const Entry&, std::string* error) override {
    return Call("open", id, error);
  }
  bool Write(u64 id, const u8* data, u64 n, std::string* error) override {
    // The data is stored before Call() decides the outcome, so a refused write still leaves its
    // bytes here, and even a write of zero bytes creates the key. The size of the map is thus the
    // number of ids that were written to.
    bytes[id].insert(bytes[id].end(), data, data + n);
    return Call("write", id, error);
  }
  bool Close(u64 id, std::string* error) override { return Call("close", id, error); }
  bool Commit(u64 id, std::string* error) override { return Call("commit", id, error); }
  void Abort(u64 id) override { Log("abort " + std::to_string(id)); }

  // Compares whole lines, so "commit 1" does not also count "commit 10".
  long Count(const std::string& line) const { return std::count(log.begin(), log.end(), line); }

  std::vector<std::string> log;
  std::map<u64, Bytes> bytes;
  std::string fail_op;
  u64 fail_id = kAllOnes;

 private:
  // Returns true so that a caller can log and succeed in one statement. Inside the class this name
  // hides the Log alias for a vector of strings.
  bool Log(const std::string& line) {
    log.push_back(line);
    return true;
  }
  bool Call(const std::string& op, u64 id, std::string* error) {
    // Logging comes before the check, so the refused call is itself the last line before whatever
    // the writer does in response. Operation and id must both match: with "write" and 3 set,
    // "write 0" still succeeds.
    Log(op + " " + std::to_string(id));
    if (op != fail_op || id != fail_id) return true;
    *error = "refused";
    failed = true;
    return false;
  }
};

// zlib's deflate in one call, as a compressor that wrote the file would.
Bytes ZlibDeflate(const Bytes& content, const DeflateParams& p) {
  z_stream z{};
  // zlib takes a negative window size as a request for raw deflate, without the zlib header and
  // trailer; 15 with p.zlib false becomes -15.
  const int bits = p.zlib ? p.window_bits : -int{p.window_bits};
  EXPECT_EQ(deflateInit2(&z, p.level, Z_DEFLATED, bits, p.mem_level, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound() gives the worst-case size, which lets one Z_FINISH call reach Z_STREAM_END. The
  // buffer is cut to the bytes really produced only afterwards, through total_out.
  Bytes out(deflateBound(&z, content.size()));
  z.next_in = const_cast<Bytef*>(content.data());
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Copies n bytes starting at `from`. The range is not checked, so from + n must not exceed
// b.size().
Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + from, b.begin() + from + n);
}

// An archive's tables in memory: entries, recipes, duplicates, and the bytes
// each part entry receives from its stream.
struct Tables {
  std::vector<Entry> entries;
  std::vector<Recipe> recipes;
  std::vector<std::vector<u32>> duplicates;
  std::map<u32, Bytes> part_bytes;
  std::map<u32, Bytes> expected;  // each rebuilt file's bytes

  // The returned id is the entry's index, so the order in which a test adds entries fixes the ids
  // it later expects in the log.
  u32 Add(const std::string& name, u64 size, bool part, u32 duplicate_of = kNotDuplicate) {
    Entry e;
    e.name = name;
    e.size = size;
    e.part = part;
    e.duplicate_of = duplicate_of;
    entries.push_back(e);
    return static_cast<u32>(entries.size() - 1);
  }
  // Keeps the content next to the entry because Deliver() looks it up by id; a part made with
  // plain Add() has no bytes there and cannot go through Deliver().
  u32 AddPart(const std::string& name, const Bytes& bytes) {
    const u32 id = Add(name, bytes.size(), true);
    part_bytes[id] = bytes;
    return id;
  }
  // Fills `duplicates` from the entries' duplicate_of.
  void Index() {
    // Every entry gets a list, empty for those without copies, so the table can be indexed by any
    // id. Walking the ids upwards leaves each list in ascending order, which is the order the
    // duplicates test expects in its log.
    duplicates.assign(entries.size(), {});
    for (u32 i = 0; i < entries.size(); ++i) {
      if (entries[i].duplicate_of != kNotDuplicate) duplicates[entries[i].duplicate_of].push_back(i);
    }
  }
};

// Builds one rebuilt file piece by piece: literals go to its base part, each
// deflate stream's content to a part entry of its own.
class FileBuilder {
 public:
  // The file's entry is added before its parts, with size 0 until Done() knows the length. For a
  // lone file with one stream the ids come out as 0 for the file, 1 for the stream's part and 2
  // for the base part.
  FileBuilder(Tables& t, const std::string& name) : t_(t) {
    recipe_.entry = t.Add(name, 0, false);
    t.entries[recipe_.entry].rebuilt = true;
  }
  FileBuilder& Literal(const std::string& text) {
    const Bytes b(text.begin(), text.end());
    // Base bytes carry no offset in the segment: they are appended in segment order, and records
    // from Rebuilt() go into the same sequence. Adding to base_ in another order than to the
    // recipe would make the segments read the wrong bytes.
    base_.insert(base_.end(), b.begin(), b.end());
    return Take(RecipeSegment{}, b);
  }
  // A deflate stream of `content`, of which the first `first` bytes (all
  // when 0) come here and the rest through Continue().
  FileBuilder& Stream(const Bytes& content, const DeflateParams& params, u64 first = 0) {
    // Replaces the stream that Continue() draws from, so a split stream must be continued before
    // the next one starts. With first = 1000, this segment covers bytes 0 to 999 and used_ stays
    // at 1000 for the continuation.
    stream_ = ZlibDeflate(content, params);
    used_ = first == 0 ? stream_.size() : first;
    RecipeSegment s;
    s.from_part = true;
    // The part holds the uncompressed content in full, even when this segment covers only the
    // start of the deflated stream.
    s.part = t_.AddPart(t_.entries[recipe_.entry].name + ".part", content);
    s.params = params;
    return Take(s, Slice(stream_, 0, used_));
  }
  // A stream remade by its rebuild record, which goes to the base part: kind
  // 4 over one part, or kind 5 over the content cut into `members` parts.
  FileBuilder& Rebuilt(const Bytes& content, const Bytes& record, const Bytes& stored,
                       u64 first = 0, u64 members = 1) {
    stream_ = stored;
    used_ = first == 0 ? stream_.size() : first;
    base_.insert(base_.end(), record.begin(), record.end());
    RecipeSegment s;
    s.from_part = true;
    s.rebuild = true;
    // Counts the record's bytes in the base part, whereas the segment's length, set in Take(),
    // counts the bytes of the file that it yields.
    s.base_length = record.size();
    const std::string name = t_.entries[recipe_.entry].name + ".part";
    if (members == 1) {
      s.part = t_.AddPart(name, content);
    } else {
      // The last member takes the remainder of the division: 10 bytes over 3 members are cut into
      // 3, 3 and 4, and 90000 bytes into three times 30000. Joined in the order of s.parts they
      // give the content back.
      const u64 step = content.size() / members;
      for (u64 m = 0; m < members; ++m) {
        const u64 from = m * step;
        const u64 n = m + 1 == members ? content.size() - from : step;
        s.parts.push_back(t_.AddPart(name + std::to_string(m), Slice(content, from, n)));
      }
      s.part = s.parts.front();
    }
    return Take(s, Slice(stream_, 0, used_));
  }
  // A raw stream remade from its reconstruction data, which goes to the base
  // part (kind 2).
  FileBuilder& Reconstructed(const Bytes& content, const Bytes& data, const Bytes& stored,
                             u64 first = 0) {
    // The layout is the same as for a record, with the data in the base part and base_length as
    // its size, so only the flags of the segment just added are switched.
    Rebuilt(content, data, stored, first);
    recipe_.segments.back().rebuild = false;
    recipe_.segments.back().preflate = true;
    return *this;
  }
  FileBuilder& Continue(u64 n = 0) {
    // Zero means all that is left of the stream. After a first piece of 1000 bytes from a stream
    // of 50000, n becomes 49000 and the slice starts again at 1000, because used_ is moved on
    // before it is subtracted.
    if (n == 0) n = stream_.size() - used_;
    RecipeSegment s;
    s.continued = true;
    used_ += n;
    return Take(s, Slice(stream_, used_ - n, n));
  }
  // Adds the base part and the recipe; returns the recipe's index.
  u64 Done() {
    // The base part can only be added now, as later segments may still extend it. That gives it
    // the highest id of the file's entries, and it is added even when it is empty.
    recipe_.base = t_.AddPart(t_.entries[recipe_.entry].name + ".base", base_);
    recipe_.crc = Crc32c(file_.data(), file_.size());
    // The checksum, the entry's size and the expected bytes all come from file_, so the recipe
    // agrees with itself unless a test alters it afterwards.
    t_.entries[recipe_.entry].size = file_.size();
    t_.expected[recipe_.entry] = file_;
    t_.recipes.push_back(recipe_);
    return t_.recipes.size() - 1;
  }
  const Bytes& stream() const { return stream_; }

 private:
  // Every segment passes through here, which keeps the recipe and the expected file in step: the
  // length is the number of bytes appended to file_.
  FileBuilder& Take(RecipeSegment s, const Bytes& bytes) {
    s.length = bytes.size();
    recipe_.segments.push_back(s);
    file_.insert(file_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  Tables& t_;
  Recipe recipe_;
  Bytes base_;
  Bytes file_;
  Bytes stream_;
  u64 used_ = 0;
};

// Delivers one part entry as a stream writer would: open, two writes, close
// and commit.
bool Deliver(RebuildWriter& w, const Tables& t, u32 id, std::string* error) {
  const Bytes& b = t.part_bytes.at(id);
  // Two writes make the writer join pieces of a part. An odd size puts the extra byte in the
  // second write, and an empty part gets two writes of zero bytes. The chain stops at the first
  // failure, leaving its message in *error.
  const std::size_t half = b.size() / 2;
  return w.Open(id, t.entries[id], error) && w.Write(id, b.data(), half, error) &&
         w.Write(id, b.data() + half, b.size() - half, error) && w.Close(id, error) &&
         w.Commit(id, error);
}

// Every part of a recipe, base last.
std::vector<u32> PartsOf(const Recipe& r) {
  std::vector<u32> ids;
  for (const RecipeSegment& s : r.segments) {
    // A segment over several members also has `part` set, to the first of them, so it is taken
    // from the list alone; otherwise that member would be delivered twice.
    if (s.from_part && s.parts.empty()) ids.push_back(s.part);
    ids.insert(ids.end(), s.parts.begin(), s.parts.end());
  }
  // With the base last, its commit completes the recipe, which the one-thread test relies on to
  // know when the file appears.
  ids.push_back(r.base);
  return ids;
}

// n bytes of real text and source code, from a place chosen by `seed`.
Bytes Content(std::size_t n, u64 seed) {
  // Built once, on the first call, and shared by the tests. The same n and seed give the same
  // bytes on each call in a run.
  static const Bytes pool = [] {
    Bytes all = kavtest::SampleText();
    all.insert(all.end(), kavtest::SampleSource().begin(), kavtest::SampleSource().end());
    return all;
  }();
  // n has to stay below the pool's size, since the next line divides by the difference. Taking the
  // remainder by that difference keeps the slice inside the pool.
  EXPECT_LT(n, pool.size());
  const std::size_t from = static_cast<std::size_t>(seed * 7919) % (pool.size() - n);
  return Slice(pool, from, n);
}

// Each row is level, memory level, window bits and whether the zlib wrapper is present. The third
// covers a wrapped stream with a 4 KiB window, the last a raw stream with a window of 512 bytes.
const DeflateParams kSettings[] = {{6, 8, 15, false}, {9, 9, 15, false}, {1, 8, 12, true},
                                   {4, 9, 9, false}};

TEST(RebuildWriter, RemakesLiteralDeflateLiteralContinuationLiteral) {
  for (int threads : {1, 4}) {
    for (const DeflateParams& params : kSettings) {
      SCOPED_TRACE("threads " + std::to_string(threads) + " level " +
                   std::to_string(params.level));
      Tables t;
      FileBuilder file(t, "doc.pdf");
      // The stream is cut at byte 1000 with a literal in between, as a chunk header would cut it,
      // so the rest of the remade stream has to be kept until the continuation. The recipe gets
      // five segments.
      file.Literal("%PDF header ").Stream(Content(150000, params.level), params, 1000)
          .Literal(" chunk header ").Continue().Literal(" trailer");
      file.Done();
      FileBuilder whole(t, "whole.gz");  // one stream, empty base part
      whole.Stream(Content(70000, 3), params);
      whole.Done();
      t.Index();
      RecordingWriter inner;
      RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, threads, nullptr, nullptr);
      std::string error;
      for (const Recipe& r : t.recipes) {
        for (u32 id : PartsOf(r)) ASSERT_TRUE(Deliver(w, t, id, &error)) << error;
      }
      ASSERT_TRUE(w.Poll(&error, 0)) << error;
      for (const auto& [id, bytes] : t.expected) {
        EXPECT_EQ(inner.bytes[id], bytes) << t.entries[id].name;
        EXPECT_EQ(inner.Count("commit " + std::to_string(id)), 1);
      }
      // The comparisons above can add keys only for the two rebuilt files, so a third key would
      // have to come from a part or another entry that was written through.
      EXPECT_EQ(inner.bytes.size(), 2u) << "parts never reach the caller's writer";
    }
  }
}

TEST(RebuildWriter, OneThreadWritesTheFileDuringItsLastPartsCommit) {
  Tables t;
  FileBuilder(t, "a.zip").Literal("PK").Stream(Content(5000, 1), {}).Literal("end").Done();
  t.Index();
  RecordingWriter inner;
  RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, 1, nullptr, nullptr);
  std::string error;
  const std::vector<u32> parts = PartsOf(t.recipes[0]);
  ASSERT_TRUE(Deliver(w, t, parts[0], &error));
  // The stream's part alone is not enough: the base part with "PK" and "end" is still to come, and
  // the caller's file is not even opened before that.
  EXPECT_TRUE(inner.log.empty());
  ASSERT_TRUE(Deliver(w, t, parts[1], &error));
  // One write for each of the three segments: "PK", the remade stream and "end".
  EXPECT_EQ(inner.log, (Log{"open 0", "write 0", "write 0", "write 0", "close 0", "commit 0"}));
  EXPECT_EQ(inner.bytes[0], t.expected[0]);
}

TEST(RebuildWriter, ManyThreadsRemakeOnTasksFinishedByPoll) {
  Tables t;
  for (int i = 0; i < 9; ++i) {
    FileBuilder(t, "f" + std::to_string(i)).Stream(Content(100000, i), {9, 9, 15, false}).Done();
  }
  t.Index();
  RecordingWriter inner;
  RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, 2, nullptr, nullptr);
  std::string error;
  const auto finished = [&] {
    // rfind() with position 0 looks only at the start of the line, so this counts lines that begin
    // with "commit". One line per file makes that the number of finished files.
    return std::count_if(inner.log.begin(), inner.log.end(),
                         [](const std::string& l) { return l.rfind("commit", 0) == 0; });
  };
  for (int i = 0; i < 8; ++i) {
    for (u32 id : PartsOf(t.recipes[i])) ASSERT_TRUE(Deliver(w, t, id, &error)) << error;
  }
  for (u32 id : PartsOf(t.recipes[8])) ASSERT_TRUE(Deliver(w, t, id, &error)) << error;
  // A lower bound, as only the waiting forced by the ninth rebuild is certain.
  EXPECT_GE(finished(), 4)
      << "two threads keep eight rebuilds in flight: the ninth finishes them down to four";
  ASSERT_TRUE(w.Poll(&error, 0)) << error;
  EXPECT_EQ(finished(), 9);
  for (const auto& [id, bytes] : t.expected) EXPECT_EQ(inner.bytes[id], bytes);

  // A single recipe is finished by Poll only, never during its commit.
  RecordingWriter inner2;
  // The same tables serve again, but only the first recipe gets its parts. Poll() still succeeds
  // although eight recipes are waiting for theirs.
  RebuildWriter w2(inner2, t.entries, t.recipes, t.duplicates, 2, nullptr, nullptr);
  for (u32 id : PartsOf(t.recipes[0])) ASSERT_TRUE(Deliver(w2, t, id, &error));
  // Looking before Poll() is the point here: with two threads, committing the last part must leave
  // the caller's writer untouched.
  EXPECT_TRUE(inner2.log.empty());
  ASSERT_TRUE(w2.Poll(&error, 0));
  EXPECT_EQ(inner2.bytes[t.recipes[0].entry], t.expected[t.recipes[0].entry]);
}

TEST(RebuildWriter, DuplicatesOfARebuiltFileGetTheSameBytes) {
  for (int threads : {1, 3}) {
    Tables t;
    FileBuilder(t, "a.gz").Literal("hdr").Stream(Content(20000, 5), {}).Done();  // entry 0
    const u64 size = t.entries[0].size;
    const u32 d1 = t.Add("copy1.gz", size, false, 0);
    const u32 d2 = t.Add("copy2.gz", size, false, 0);
    t.Index();
    RecordingWriter inner;
    std::atomic<u64> progress{0};
    RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, threads, &progress, nullptr);
    std::string error;
    for (u32 id : PartsOf(t.recipes[0])) ASSERT_TRUE(Deliver(w, t, id, &error));
    ASSERT_TRUE(w.Poll(&error, 0));
    // Each step runs over the file and both copies before the next begins, so the three targets
    // grow together, one round of writes per segment. Ids 1 and 2 are the stream's part and the
    // base part, which is why the copies are 3 and 4.
    EXPECT_EQ(inner.log, (Log{"open 0", "open 3", "open 4", "write 0", "write 3", "write 4",
                              "write 0", "write 3", "write 4", "close 0", "close 3", "close 4",
                              "commit 0", "commit 3", "commit 4"}));
    EXPECT_EQ(inner.bytes[d1], t.expected[0]);
    EXPECT_EQ(inner.bytes[d2], t.expected[0]);
    EXPECT_EQ(progress.load(), 2 * size) << "the duplicates' sizes only";
  }
}

TEST(RebuildWriter, DamagedPartsFail) {
  Tables t;
  FileBuilder(t, "a.gz").Literal("0123456789").Stream(Content(3000, 2), {}).Done();
  const u32 stray = t.Add("stray", 4, true);  // a part no recipe uses
  t.Index();
  const u32 base = t.recipes[0].base;  // 10 bytes
  // Segment 0 is the literal, so the deflate stream is segment 1.
  const u32 part = t.recipes[0].segments[1].part;
  // Zeros will do in place of the real content, because these cases fail on counts or on a commit
  // before any checksum of the file matters.
  const u8 bytes[12] = {};
  struct Case {
    const char* name;
    std::function<bool(RebuildWriter&, std::string*)> run;
    std::string message;
  };
  const Case cases[] = {
      {"closed one byte short",
       [&](RebuildWriter& w, std::string* e) {
         return w.Open(base, t.entries[base], e) && w.Write(base, bytes, 9, e) && w.Close(base, e);
       },
       "a part ends early"},
      {"an eleventh byte",
       [&](RebuildWriter& w, std::string* e) {
         return w.Open(base, t.entries[base], e) && w.Write(base, bytes, 10, e) &&
                w.Write(base, bytes, 1, e);
       },
       "a part holds more bytes than it should"},
      {"the same part twice, recipe still waiting",
       [&](RebuildWriter& w, std::string* e) {
         return Deliver(w, t, base, e) && w.Commit(base, e);
       },
       "a part twice"},
      {"the same part twice, recipe finished",
       [&](RebuildWriter& w, std::string* e) {
         return Deliver(w, t, base, e) && Deliver(w, t, part, e) && w.Commit(part, e);
       },
       "a part twice"},
      {"a part of no recipe",
       [&](RebuildWriter& w, std::string* e) {
         return w.Open(stray, t.entries[stray], e) && w.Write(stray, bytes, 4, e) &&
                w.Close(stray, e) && w.Commit(stray, e);
       },
       "a part twice"},
  };
  // A new writer for each case, since a part already taken in one case would change the result of
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter inner;
    RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, 1, nullptr, nullptr);
    std::string error;
    EXPECT_FALSE(c.run(w, &error));
    EXPECT_EQ(error, c.message);
    // The ids in this test run from 0 to 3, so the last character of a line is the whole id, and 0
    // is the rebuilt file.
    for (const std::string& line : inner.log) {
      EXPECT_EQ(line.back(), '0') << "only the rebuilt file reaches the caller: " << line;
    }
  }
}

// The re-deflated output and the recipe disagree: the file is never opened
// (wrong length) or is aborted before its commit (wrong checksum).
TEST(RebuildWriter, RemadeFileThatDoesNotMatchFails) {
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    for (bool one_byte_long : {true, false}) {
      Tables t;
      FileBuilder(t, "x.gz").Literal("magic").Stream(Content(40000, 9), {}).Done();
      t.Index();
      Log expected_log;
      std::string message;
      if (one_byte_long) {
        // The segment and the entry shrink together, so the recipe's lengths still add up to the
        // file's size. Only the stream that comes out of the remaking disagrees, by one byte.
        t.recipes[0].segments[1].length -= 1;  // the stream is one byte longer
        t.entries[0].size -= 1;
        message = "cannot make x.gz again from its parts";
      } else {
        // The lengths still fit here, so both segments are written and the file is closed before
        // the mismatch shows; an abort then takes the place of the commit.
        t.recipes[0].crc ^= 1;
        expected_log = {"open 0", "write 0", "write 0", "close 0", "abort 0"};
        message = "x.gz made again from its parts does not match its checksum";
      }
      RecordingWriter inner;
      RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, threads, nullptr, nullptr);
      std::string error;
      const std::vector<u32> parts = PartsOf(t.recipes[0]);
      // With one thread the second Deliver() fails, with two the failure comes out of Poll().
      // Joining them with && accepts either place and keeps the first message.
      bool ok = Deliver(w, t, parts[0], &error) && Deliver(w, t, parts[1], &error) &&
                w.Poll(&error, 0);
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, message);
      EXPECT_EQ(inner.log, expected_log);
    }
  }
}

// Delivers every part of every recipe, then finishes; false with the first
// error.
bool DeliverAll(RebuildWriter& w, const Tables& t, std::string* error) {
  for (const Recipe& r : t.recipes) {
    for (u32 id : PartsOf(r)) {
      if (!Deliver(w, t, id, error)) return false;
    }
  }
  return w.Poll(error, 0);
}

// Streams with rebuild records: settings with a prefix that the part does not
// hold (a git object header), settings over member parts joined (kind 5), and
// a record of pieces split around a literal by a continuation.
TEST(RebuildWriter, RebuildRecordsRemakeTheirStreams) {
  const DeflateParams settings{9, 8, 15, false};
  const Bytes header = {'b', 'l', 'o', 'b', ' ', '6', '0', '0', '0', '0', 0};
  const Bytes object = Content(60000, 5);
  // The stream is deflated from the header and the object together, while the part delivered later
  // holds the object alone. The header can then come only from the record.
  Bytes headed = header;
  headed.insert(headed.end(), object.begin(), object.end());
  const Bytes with_header = ZlibDeflate(headed, settings);
  const Bytes tar = Content(90000, 6);
  const Bytes tar_stream = ZlibDeflate(tar, settings);
  const Bytes plain = DeflateRebuildRecord(&settings, {}, nullptr, 0);
  // The length of `plain` is stored in a single byte, so this hand-made record works only while
  // that record stays short. The stream's size is much larger and goes through PutLeb128().
  Bytes pieces = {3, 1, static_cast<u8>(plain.size())};
  pieces.insert(pieces.end(), plain.begin(), plain.end());
  pieces.push_back(1);
  PutLeb128(pieces, 0);
  PutLeb128(pieces, tar_stream.size());
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Tables t;
    FileBuilder(t, "objects/ab/cdef")
        .Literal("x")
        .Rebuilt(object, DeflateRebuildRecord(&settings, {}, header.data(), header.size()),
                 with_header)
        .Literal("adler")
        .Done();
    // The stream was deflated from the whole 90000 bytes, so the three parts of 30000 must be
    // joined in order before deflating; deflating them one by one would give other bytes.
    FileBuilder(t, "t.tar.gz").Literal("gzip header").Rebuilt(tar, plain, tar_stream, 0, 3).Done();
    // The first 700 bytes of the remade stream come before the literal and all the others after
    // it.
    FileBuilder(t, "split.gz")
        .Rebuilt(tar, pieces, tar_stream, 700)
        .Literal(" between ")
        .Continue()
        .Done();
    t.Index();
    RecordingWriter inner;
    RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, threads, nullptr, nullptr);
    std::string error;
    ASSERT_TRUE(DeliverAll(w, t, &error)) << error;
    for (const auto& [id, bytes] : t.expected) EXPECT_EQ(inner.bytes[id], bytes) << id;
  }
}

// A raw stream that no zlib setting reproduces (level 2) comes back from its
// reconstruction data: as a segment of its own, split by a chunk header, and
// inside rebuild records over one part and over member parts. Data this
// build cannot read fails as a remaking failure.
TEST(RebuildWriter, ReconstructionDataRemakesItsStreams) {
  const Bytes content = Content(60000, 9);
  const Bytes stored = ZlibDeflate(content, {2, 8, 15, false});
  Bytes data;
  ASSERT_TRUE(PreflateSplit(stored.data(), stored.size(), content, &data));
  // No settings are passed, only the reconstruction data, so the record cannot fall back on a
  // plain zlib replay.
  const Bytes record = DeflateRebuildRecord(nullptr, data, nullptr, 0);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Tables t;
    FileBuilder(t, "image.png")
        .Literal("IDAT")
        .Reconstructed(content, data, stored, 5000)
        .Literal("crc IDAT")
        .Continue()
        .Literal("IEND")
        .Done();
    FileBuilder(t, "a.zip").Literal("member").Rebuilt(content, record, stored).Done();
    FileBuilder(t, "b.zip").Rebuilt(content, record, stored, 0, 3).Done();
    t.Index();
    RecordingWriter inner;
    RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, threads, nullptr, nullptr);
    std::string error;
    ASSERT_TRUE(DeliverAll(w, t, &error)) << error;
    for (const auto& [id, bytes] : t.expected) EXPECT_EQ(inner.bytes[id], bytes) << id;
  }
  Bytes unknown = data;
  // The first byte of the data holds its version; one above the current version stands for data
  // from a format this build does not know.
  unknown[0] = kPreflateVersion + 1;
  Tables t;
  FileBuilder(t, "image.png").Reconstructed(content, unknown, stored).Done();
  t.Index();
  RecordingWriter inner;
  RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, 1, nullptr, nullptr);
  std::string error;
  EXPECT_FALSE(DeliverAll(w, t, &error));
  EXPECT_EQ(error, "cannot make image.png again from its parts");
  // An empty log shows that the stream is remade before the caller's file is opened, so a failure
  // at that stage leaves nothing to abort.
  EXPECT_TRUE(inner.log.empty());
}

TEST(RebuildWriter, DamagedRecordsFailCleanly) {
  const Bytes content = Content(1000, 4);
  // An ordinary deflate stream that only gives the segment its length; the records in the cases
  // are what must make the remaking fail.
  const Bytes stored = ZlibDeflate(content, {});
  struct Case {
    const char* name;
    Bytes record;
    u64 members;
  };
  const Case cases[] = {
      {"zstd frame", {2, 1, 1, 0}, 1},
      {"cabinet folder", {1, 1, 0}, 1},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + " threads " + std::to_string(threads));
      Tables t;
      FileBuilder(t, "y.zst").Literal("frame").Rebuilt(content, c.record, stored, 0, c.members)
          .Done();
      t.Index();
      RecordingWriter inner;
      RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, threads, nullptr, nullptr);
      std::string error;
      EXPECT_FALSE(DeliverAll(w, t, &error));
      EXPECT_EQ(error, "cannot make y.zst again from its parts");
      EXPECT_TRUE(inner.log.empty());
    }
  }
}

// A stream replayed from zlib settings that fails, when the linked zlib does
// not deflate as the pinned one, says so; with the pin holding it does not.
TEST(RebuildWriter, AZlibThatDeflatesDifferentlyIsNamed) {
  const DeflateParams settings{6, 8, 15, false};
  const Bytes content = Content(30000, 8);
  const Bytes stored = ZlibDeflate(content, settings);
  const std::string note = std::string(": this build's zlib ") + zlibVersion() +
                           " does not deflate as the zlib 1.2.13 whose settings the archive holds";
  // Settings can reach the writer in the recipe's segment or inside a record in the base part, and
  // the note about zlib is expected on both paths.
  for (bool record : {false, true}) {
    for (bool pin : {true, false}) {
      SCOPED_TRACE(std::string(record ? "record" : "settings") + (pin ? " pin holds" : ""));
      Tables t;
      FileBuilder file(t, "a.zip");
      if (record) {
        file.Rebuilt(content, DeflateRebuildRecord(&settings, {}, nullptr, 0), stored);
      } else {
        file.Stream(content, settings);
      }
      file.Done();
      t.Index();
      t.recipes[0].segments[0].length -= 1;  // the replay comes out one byte long
      t.entries[0].size -= 1;
      // The override outlives the writer, so it is cleared at the end of each round; left in
      // place, it would carry over into later tests. The checks between are EXPECT and not ASSERT,
      // so a failed one does not skip the clearing.
      OverrideZlibPin(pin);
      RecordingWriter inner;
      RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, 1, nullptr, nullptr);
      std::string error;
      EXPECT_FALSE(DeliverAll(w, t, &error));
      EXPECT_EQ(error, "cannot make a.zip again from its parts" + (pin ? "" : note));
      OverrideZlibPin(std::nullopt);
    }
  }
}

TEST(RebuildWriter, CallerWriterFailureAbortsTargetsNotCommitted) {
  struct Case {
    const char* op;
    u64 id;
    Log tail;  // the log from the failing call on
  };
  // A target is aborted if it was opened and not yet committed. When "open 4" is refused, 4 never
  // opened and only 0 and 3 are aborted; when "commit 3" is refused, 0 is already committed and
  // stays, which leaves 3 and 4.
  const Case cases[] = {
      {"open", 4, {"open 4", "abort 0", "abort 3"}},
      {"write", 3, {"write 3", "abort 0", "abort 3", "abort 4"}},
      {"close", 4, {"close 4", "abort 0", "abort 3", "abort 4"}},
      {"commit", 3, {"commit 3", "abort 3", "abort 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.id));
    Tables t;
    FileBuilder(t, "z.gz").Stream(Content(2000, 8), {}).Done();  // entries 0, 1, 2
    t.Add("copy1.gz", t.entries[0].size, false, 0);
    t.Add("copy2.gz", t.entries[0].size, false, 0);
    t.Index();
    RecordingWriter inner;
    inner.fail_op = c.op;
    inner.fail_id = c.id;
    RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, 1, nullptr, nullptr);
    std::string error;
    const std::vector<u32> parts = PartsOf(t.recipes[0]);
    EXPECT_FALSE(Deliver(w, t, parts[0], &error) && Deliver(w, t, parts[1], &error));
    EXPECT_EQ(error, "refused");
    // The failure hits the first matching call, so the first match in the log is the refused one.
    // Comparing up to the end of the log also proves that nothing follows the aborts.
    const auto from = std::find(inner.log.begin(), inner.log.end(), c.tail.front());
    EXPECT_EQ(Log(from, inner.log.end()), c.tail);
  }
}

// Each rebuilt file is itself the base part of the next one (a part that
// duplicates it): a long chain must neither nest the rebuilds on the stack
// nor lose a link.
TEST(RebuildWriter, LongChainOfNestedRecipes) {
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    // Deep enough to overflow the stack if nested; tasks start a thread per
    // link, so fewer with two threads.
    const u32 kLinks = threads == 1 ? 50000 : 2000;
    Tables t;
    FileBuilder(t, "r0").Literal("<").Stream(Content(500, 1), {}).Literal(">").Done();
    const Bytes bytes = t.expected[0];
    u32 previous = 0;
    for (u32 i = 1; i <= kLinks; ++i) {
      Recipe r;
      r.entry = t.Add("r" + std::to_string(i), bytes.size(), false);
      t.entries[r.entry].rebuilt = true;
      // The base part is declared a duplicate of the previous rebuilt file, so nothing delivers
      // it: the writer has to fill it from that file's bytes. A single literal over the whole part
      // makes every link equal to r0.
      r.base = t.Add("copy of r" + std::to_string(i - 1), bytes.size(), true, previous);
      r.crc = Crc32c(bytes.data(), bytes.size());
      RecipeSegment literal;
      literal.length = bytes.size();
      r.segments = {literal};
      t.recipes.push_back(r);
      previous = r.entry;
    }
    t.Index();
    RecordingWriter inner;
    RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, threads, nullptr, nullptr);
    std::string error;
    // Only r0's parts are delivered; every later link must follow from the one before it.
    for (u32 id : PartsOf(t.recipes[0])) ASSERT_TRUE(Deliver(w, t, id, &error)) << error;
    ASSERT_TRUE(w.Poll(&error, 0)) << error;
    // One key for r0 and one for each link. The "copy of" parts are absent because they stay
    // inside the writer.
    EXPECT_EQ(inner.bytes.size(), kLinks + 1u);
    EXPECT_EQ(inner.bytes[previous], bytes);
    EXPECT_EQ(inner.Count("commit " + std::to_string(previous)), 1);
  }
}

// A lost part takes its rebuilt file with it, the file's duplicate, and the
// file made from that duplicate in turn; the other rebuilt file is still
// made. The lost file's other parts, before or after the loss, are taken
// and dropped, and none of the lost files reaches the caller's writer.
TEST(RebuildWriter, ALostPartLosesTheFilesMadeFromIt) {
  Tables t;
  FileBuilder(t, "a.gz").Literal("hdr").Stream(Content(20000, 5), {}).Literal("end").Done();
  FileBuilder(t, "b.gz").Stream(Content(9000, 6), {9, 9, 15, false}).Done();
  const u32 a = t.recipes[0].entry, b = t.recipes[1].entry;
  const u32 copy = t.Add("copy.gz", t.entries[a].size, false, a);
  // c is a's bytes again, made from a part that copies a.
  Recipe c;
  c.entry = t.Add("c", t.entries[a].size, false);
  t.entries[c.entry].rebuilt = true;
  // Again a part that no stream delivers, filled from a's bytes. It ties c to a, so losing a part
  // of a must reach c through it.
  c.base = t.Add("a as a part", t.entries[a].size, true, a);
  c.crc = Crc32c(t.expected[a].data(), t.expected[a].size());
  RecipeSegment literal;
  literal.length = t.entries[a].size;
  c.segments = {literal};
  t.recipes.push_back(c);
  t.Index();
  const std::vector<u32> parts = PartsOf(t.recipes[0]);
  for (int threads : {1, 3}) {
    for (u32 lost : parts) {
      for (bool first : {true, false}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, part " << lost
                                        << (first ? " lost first" : " lost last"));
        RecordingWriter inner;
        RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, threads, nullptr, nullptr);
        std::string error;
        std::vector<u32> files;
        // Lose() adds the ids of the files that can no longer be made to `files`.
        if (first) w.Lose(lost, &files);
        for (u32 id : parts) {
          if (id == lost) continue;
          ASSERT_TRUE(Deliver(w, t, id, &error)) << error;
        }
        if (!first) w.Lose(lost, &files);
        for (u32 id : PartsOf(t.recipes[1])) ASSERT_TRUE(Deliver(w, t, id, &error)) << error;
        ASSERT_TRUE(w.Poll(&error, 0)) << error;
        // A part reported as lost no longer counts as missing, and neither does the one c was
        // waiting for.
        EXPECT_FALSE(w.PartsMissing());
        std::sort(files.begin(), files.end());
        // The ids were handed out in this order, 0, 6 and 7, so the sorted list can be compared
        // directly. The part that copies a is not listed, as it is not a file of its own.
        EXPECT_EQ(files, (std::vector<u32>{a, copy, c.entry}));
        for (u32 id : files) EXPECT_EQ(inner.Count("open " + std::to_string(id)), 0) << id;
        EXPECT_EQ(inner.bytes[b], t.expected[b]);
        EXPECT_EQ(inner.Count("commit " + std::to_string(b)), 1);
      }
    }
  }
}

TEST(RebuildWriter, PartsOverOneGiBAltogetherAreRefused) {
  Tables t;
  FileBuilder(t, "big.zip").Literal("PK").Stream(Content(100, 1), {}).Done();
  const u32 huge = t.Add("huge", RebuildWriter::kMaxPartBytes, true);
  // The stream's own part of 100 bytes stays in the table, but the recipe now names the huge one.
  t.recipes[0].segments[1].part = huge;  // a declared size nothing delivers
  t.Index();
  RecordingWriter inner;
  std::string error;
  {
    RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, 1, nullptr, nullptr);
    // The refusal comes at Open(), before any byte arrives, so it rests on the sizes the entries
    // declare.
    EXPECT_FALSE(w.Open(huge, t.entries[huge], &error));
    EXPECT_EQ(error, "the parts of rebuilt files exceed 1 GiB");
  }
  t.entries[huge].size -= 2 + 100 + 1;  // now exactly 1 GiB with the others
  RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, 1, nullptr, nullptr);
  const u8 three[3] = {1, 2, 3};
  // Opening succeeds this time, and the three bytes are far fewer than declared, so Close()
  // reports the short part and not the limit.
  EXPECT_TRUE(w.Open(huge, t.entries[huge], &error));
  EXPECT_TRUE(w.Write(huge, three, 3, &error));
  EXPECT_FALSE(w.Close(huge, &error));
  EXPECT_EQ(error, "a part ends early");
}

TEST(RebuildWriter, OrdinaryEntriesPassThrough) {
  Tables t;
  t.Add("dir", 0, false);
  t.entries[0].is_dir = true;
  t.Add("file", 3, false);
  t.Add("link", 0, false);
  t.entries[2].link = "file";
  t.Index();
  RecordingWriter inner;
  // There are no recipes or duplicates here, so each call should reach the caller's writer at
  // once, even with two threads and without Poll().
  RebuildWriter w(inner, t.entries, t.recipes, t.duplicates, 2, nullptr, nullptr);
  std::string error;
  const u8 abc[3] = {'a', 'b', 'c'};
  EXPECT_TRUE(w.Directory(t.entries[0], &error) && w.Link(t.entries[2], &error) &&
              w.Open(1, t.entries[1], &error) && w.Write(1, abc, 3, &error) &&
              w.Close(1, &error) && w.Commit(1, &error));
  // An abort after the commit is passed on as well: for ordinary entries the order of calls is
  // left to the caller.
  w.Abort(1);
  EXPECT_EQ(inner.log, (Log{"dir dir", "link link", "open 1", "write 1", "close 1", "commit 1",
                            "abort 1"}));
  // Set only now, so the calls above succeed; the refusal and its message must come back
  // unchanged.
  inner.fail_op = "write";
  inner.fail_id = 1;
  EXPECT_FALSE(w.Write(1, abc, 3, &error));
  EXPECT_EQ(error, "refused");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
