#include "core/compress/member_dedup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/compress/compress.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "core/filters/filter_ids.h"
#include "tests/support/files_reader.h"
#include "tests/support/samples.h"
#include "tests/support/scoped_env.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

// Tests give different seeds to pieces that must not match, and reuse a value of this function
// where a duplicate is wanted.
Bytes Noise(u64 n, u64 seed) { return kavtest::SampleRandom(n, seed); }

// Reading wraps round at the end of the sample, so `n` may exceed its size, but an empty sample
// would divide by zero.
Bytes Cut(const Bytes& sample, u64 from, u64 n) {
  Bytes out(n);
  for (u64 i = 0; i < n; ++i) out[i] = sample[(from + i) % sample.size()];
  return out;
}

// Pieces are laid end to end, so a member's offset in a test is the sum of the sizes before it: in
// {Noise(512), a, ...}, `a` starts at 512.
Bytes Join(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A codec object that only stands for a stream's choice.
class Named final : public Codec {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  // Every Named gives the same id whatever its name, so tests tell codecs apart by address.
  u8 Id() const override { return kCodecZstd; }
  const std::string& Name() const override { return name_; }
  // Coding fails both ways: the phase may move these pointers about, but it can get no output
  // through them.
  bool Encode(const u8*, u64, const BlockHint&, std::vector<u8>&) const override { return false; }
  bool Decode(const u8*, u64, u8*, u64, Progress*) const override { return false; }

 private:
  std::string name_;
};

// A plan for the phase: the caller's files, then per parent a base part and
// the content part whose recipe remakes a caller's file through its own
// rebuild record; streams over any of them.
struct Plan {
  // Files must precede parts because an entry's index decides where its bytes are: below
  // files.size() it is a file, from there on parts[index - files.size()].
  u32 File(std::string name, Bytes bytes) {
    EXPECT_TRUE(parts.empty()) << "the caller's files come first";
    Entry e;
    e.name = std::move(name);
    e.size = bytes.size();
    entries.push_back(e);
    files.push_back(std::move(bytes));
    return static_cast<u32>(entries.size() - 1);
  }
  // Adds one entry and one bytes vector together, which keeps parts aligned with the entries after
  // the caller's files.
  u32 Part(std::string name, Bytes bytes) {
    Entry e;
    e.name = std::move(name);
    e.size = bytes.size();
    e.part = true;
    entries.push_back(e);
    parts.push_back(std::move(bytes));
    return static_cast<u32>(entries.size() - 1);
  }
  // The content of caller's file `file`, cut by `list`; `rebuild` false makes
  // a content remade by zlib settings instead.
  u32 Parent(u32 file, Bytes content, std::vector<ContentMember> list, bool rebuild = true) {
    // Two parts are added, the base first, so with n entries beforehand the base is entry n and
    // the returned content part is n + 1. With four files that gives base 4 and parent 5.
    Recipe r;
    r.entry = file;
    // The base part's 20 bytes match the base_length a rebuild segment states below.
    r.base = Part(entries[file].name, Bytes(20, 7));
    RecipeSegment s;
    s.from_part = true;
    s.rebuild = rebuild;
    s.base_length = rebuild ? 20 : 0;
    s.length = files[file].size();
    s.part = Part(entries[file].name + ".tar", std::move(content));
    r.segments.push_back(s);
    recipes.push_back(r);
    // The member list is keyed by the content part's entry index, which is how the phase finds the
    // parents to consider.
    members[s.part] = std::move(list);
    return s.part;
  }
  // Each call adds to streams and coding alike, so the same index names a stream and its codec in
  // both. The size is summed from the entries here, so they must exist already. The default codec
  // is a pointer to this Plan's own member, so a Plan must stay where it is once it has streams.
  void Stream(std::vector<u32> list, u8 filter = 0, const Codec* codec = nullptr) {
    StreamReport s;
    s.members = std::move(list);
    s.filter = filter;
    for (u32 m : s.members) s.size += entries[m].size;
    streams.push_back(s);
    StreamCoding c;
    c.codec = codec != nullptr ? codec : &plain;
    coding.push_back(c);
  }
  // Part bytes come from the reader, not from `parts`, so this shows the state after the phase and
  // needs Run to have been called.
  const Bytes& Held(u32 index) const {
    return index < files.size() ? files[index] : reader->parts[index - files.size()];
  }
  // Runs the phase; `lines` receives what it printed.
  bool Run(bool debug = false, std::string* lines = nullptr) {
    // The reader gets copies of the files and parts, and `before` a copy of the entries. The phase
    // then edits the live ones, while `parts` and `before` keep the starting state for Unchanged
    // and the tests to compare with.
    inner = std::make_unique<kavtest::FilesReader>(files);
    inner->fail_index = fail_index;
    reader = std::make_unique<PartsReader>(inner.get());
    reader->entry_count = files.size();
    reader->parts = parts;
    before = entries;
    Settings settings;
    settings.threads = 2;
    const MemberPlan plan{entries, *reader, recipes, streams, coding};
    if (lines != nullptr) testing::internal::CaptureStderr();
    const bool ok = MembersPhase(members, plan, settings, debug, &error);
    if (lines != nullptr) *lines = testing::internal::GetCapturedStderr();
    // Holds on failure too: the reader must have exactly one bytes vector per entry after the
    // caller's files, or later indices would read the wrong part.
    EXPECT_EQ(reader->parts.size(), entries.size() - files.size());
    return ok;
  }
  // Comparing counts is enough to notice a cut into two or more pieces, since one parent is
  // replaced by at least two entries. It does not notice changed contents.
  bool Unchanged() const {
    return entries.size() == before.size() && reader->parts.size() == parts.size();
  }

  std::vector<Bytes> files;
  std::vector<Entry> entries;
  std::vector<Bytes> parts;
  std::vector<Recipe> recipes;
  ContainerMembers members;
  std::vector<StreamReport> streams;
  std::vector<StreamCoding> coding;
  Named plain{"plain"};
  // An index no file has, so reads succeed unless a test sets it before Run.
  u64 fail_index = kAllOnes;
  std::unique_ptr<kavtest::FilesReader> inner;
  std::unique_ptr<PartsReader> reader;
  std::vector<Entry> before;
  std::string error;
};

// Lets a test name stream members by size, without working out the indices the pieces were given.
std::vector<u32> Sizes(const std::vector<Entry>& entries, const std::vector<u32>& list) {
  std::vector<u32> out;
  for (u32 i : list) out.push_back(static_cast<u32>(entries[i].size));
  return out;
}

// Members at 512 and 2048 in 3000 bytes give five pieces; both members repeat
// files stored anyway, so the parent gives way to its pieces everywhere.
TEST(MembersPhase, AParentGivesWayToItsPieces) {
  Plan p;
  const Bytes a = Noise(1000, 1);
  const Bytes b = Noise(100, 2);
  p.File("a.bin", a);
  p.File("b.bin", b);
  const u32 tgz = p.File("x.tgz", Noise(50, 3));
  const u32 notes = p.File("notes.txt", Noise(2000, 4));
  const Bytes content = Join({Noise(512, 5), a, Noise(536, 6), b, Noise(852, 7)});
  // The gaps become pieces too: 0 to 512, 1512 to 2048 (536 bytes) and 2148 to 3000 (852 bytes).
  // The second member's name loses its leading "./" when it becomes an entry.
  const u32 parent = p.Parent(tgz, content, {{512, 1000, "dir/a.bin"}, {2048, 100, "./b.bin"}});
  p.Stream({0, 1});
  p.Stream({notes, parent});
  std::string lines;
  ASSERT_TRUE(p.Run(true, &lines)) << p.error;
  // raw is the whole stream, 2000 of notes plus 3000 of content; copies is 1000 + 100. That passes
  // the selection rule, as 1100 exceeds 1023 and is far above a sixteenth of 5000.
  EXPECT_EQ(lines, "members: parent 5 stream 1 group 0 raw 5000 copies 1100 fixed 0 selected 1\n");

  // The parent (5) is gone; its pieces follow, and the caller's entries and
  // the base part keep their indices.
  ASSERT_EQ(p.entries.size(), 10u);
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(p.entries[i].name, p.before[i].name);
  const std::vector<std::string> names = {"stream metadata", "dir/a.bin", "stream metadata",
                                          "b.bin", "stream metadata"};
  const std::vector<u64> offsets = {0, 512, 1512, 2048, 2148};
  const std::vector<u64> sizes = {512, 1000, 536, 100, 852};
  for (u32 k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    const Entry& e = p.entries[5 + k];
    EXPECT_EQ(e.name, names[k]);
    EXPECT_EQ(e.size, sizes[k]);
    EXPECT_TRUE(e.part);
    const auto from = content.begin() + static_cast<std::ptrdiff_t>(offsets[k]);
    EXPECT_TRUE(p.Held(5 + k) == Bytes(from, from + static_cast<std::ptrdiff_t>(sizes[k])));
  }
  EXPECT_EQ(p.entries[6].duplicate_of, 0u);
  EXPECT_EQ(p.entries[8].duplicate_of, 1u);
  for (u32 k : {5u, 7u, 9u}) EXPECT_EQ(p.entries[k].duplicate_of, kNotDuplicate);
  // The stream holds the pieces that are stored.
  ASSERT_EQ(p.streams.size(), 2u);
  // Duplicated pieces 6 and 8 remain entries, because the recipe needs them to remake the content,
  // but they leave the stream since their bytes are stored with files 0 and 1.
  EXPECT_EQ(p.streams[1].members, (std::vector<u32>{notes, 5, 7, 9}));
  EXPECT_EQ(p.streams[1].size, 2000u + 512 + 536 + 852);
  EXPECT_EQ(p.streams[0].members, (std::vector<u32>{0, 1}));
  // The rebuild record works on all pieces joined.
  const RecipeSegment& s = p.recipes[0].segments[0];
  // A rebuild segment that lists several parts is kind 5; one still naming a single content part
  // is kind 4, as later tests check. `part` is kept equal to the first piece.
  EXPECT_EQ(SegmentKind(s), 5);
  EXPECT_EQ(s.parts, (std::vector<u32>{5, 6, 7, 8, 9}));
  EXPECT_EQ(s.part, 5u);
  EXPECT_EQ(p.recipes[0].base, 4u);
  EXPECT_EQ(p.recipes[0].entry, tgz);
}

// Parents that are left whole, each beside a control that is cut.
TEST(MembersPhase, ParentsLeftWhole) {
  struct Case {
    const char* what;
    u8 filter;
    std::vector<ContentMember> members;
    bool duplicated = false;   // another entry duplicates the parent
    bool by_settings = false;  // the content is remade by zlib settings
    bool cut;
  };
  // In 3000 bytes this member leaves a gap of 500 on either side, giving three pieces.
  const std::vector<ContentMember> usual = {{500, 2000, "m.bin"}};
  // The malformed lists miss by little: the overlapping member starts at 2400, before the first
  // one ends at 2500, and 500 + 2501 is 3001, one past the content's 3000 bytes. A parent must
  // have members in order, apart, not empty and inside the content, or it is not proposed.
  const Case cases[] = {
      {"no filter", kFilterNone, usual, false, false, true},
      {"x86 filter", kFilterX86, usual, false, false, true},
      {".NET filter", kFilterDotnet, usual, false, false, false},
      {"spreadsheet filter", kFilterXlsx, usual, false, false, false},
      {"JPEG filter", kFilterJpeg, usual, false, false, false},
      {"unwind filter", kFilterX64Unwind, usual, false, false, false},
      {"one member covering it all", kFilterNone, {{0, 3000, "all"}}, false, false, false},
      {"an empty member", kFilterNone, {{500, 0, "e"}, {500, 2000, "m.bin"}}, false, false, false},
      {"overlapping members",
       kFilterNone,
       {{500, 2000, "m.bin"}, {2400, 100, "o"}},
       false,
       false,
       false},
      {"members out of order",
       kFilterNone,
       {{2600, 100, "o"}, {500, 2000, "m.bin"}},
       false,
       false,
       false},
      {"a member past the end", kFilterNone, {{500, 2501, "m.bin"}}, false, false, false},
      {"another entry duplicates the parent", kFilterNone, usual, true, false, false},
      {"remade by zlib settings", kFilterNone, usual, false, true, false},
  };
  const Bytes m = Noise(2000, 1);
  const Bytes content = Join({Noise(500, 2), m, Noise(500, 3)});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Plan p;
    p.File("m.bin", m);
    const u32 tgz = p.File("x.tgz", Noise(50, 4));
    const u32 copy = p.File("copy.tgz", Noise(60, 5));
    const u32 parent = p.Parent(tgz, content, k.members, !k.by_settings);
    // The twin has the same content and points at the parent. Cutting the parent would remove the
    // entry that the twin's bytes are taken from.
    if (k.duplicated) {
      const u32 twin = p.Parent(copy, content, k.members);
      p.entries[twin].duplicate_of = parent;
    }
    p.Stream({parent}, k.filter);
    std::string lines;
    ASSERT_TRUE(p.Run(true, &lines)) << p.error;
    EXPECT_EQ(!p.Unchanged(), k.cut);
    // A parent ruled out here prints no line at all, unlike a proposal that is considered and not
    // selected, which prints "selected 0".
    EXPECT_EQ(!lines.empty(), k.cut);
    // When cut, the two gaps stay in the stream and the middle piece, a duplicate of m.bin, drops
    // out.
    EXPECT_EQ(p.streams[0].members.size(), k.cut ? 2u : 1u);
  }
}

// Selected when the duplicated bytes exceed 1023 and reach a sixteenth of
// the streams' bytes, (total + 15) / 16.
TEST(MembersPhase, SelectionNeedsEnoughCopiedBytes) {
  struct Case {
    u64 copies;
    u64 total;
    bool selected;
  };
  // The first case has far more than the 125 bytes a sixteenth requires but is not above 1023. For
  // the others the sixteenth rounds up: 16368 needs 1023, 16384 needs 1024, and 16385 needs 1025,
  // one more than the 1024 copied.
  const Case cases[] = {
      {1023, 2000, false},
      {1024, 16368, true},
      {1024, 16384, true},
      {1024, 16385, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.copies << " of " << k.total);
    Plan p;
    const Bytes m = Noise(k.copies, 1);
    p.File("m.bin", m);
    const u32 tgz = p.File("x.tgz", Noise(50, 2));
    // The member starts at offset 0, so there is no leading gap and the parent, entry 3, yields
    // two pieces: the duplicate at 3 and the rest at 4.
    const u32 parent =
        p.Parent(tgz, Join({m, Noise(k.total - k.copies, 3)}), {{0, k.copies, "m.bin"}});
    p.Stream({parent});
    std::string lines;
    ASSERT_TRUE(p.Run(true, &lines)) << p.error;
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "members: parent 3 stream 0 group 0 raw %llu copies %llu fixed 0 selected %d\n",
                  static_cast<unsigned long long>(k.total),
                  static_cast<unsigned long long>(k.copies), k.selected ? 1 : 0);
    EXPECT_EQ(lines, expected);
    if (k.selected) {
      // The parent is gone, the duplicated piece is no stream member.
      EXPECT_EQ(p.entries.size(), 5u);
      EXPECT_EQ(p.entries[3].duplicate_of, 0u);
      EXPECT_EQ(p.streams[0].members, (std::vector<u32>{4}));
    } else {
      // A proposal that is not selected must leave entries, parts and the stream as they were.
      EXPECT_TRUE(p.Unchanged());
      EXPECT_EQ(p.streams[0].members, (std::vector<u32>{parent}));
    }
  }
}

// Proposals of one stream, and proposals whose pieces duplicate each other's,
// form one group whose root the join order decides: the later stream's
// proposal takes the earlier group under it.
TEST(MembersPhase, GroupsJoinByStreamAndByDuplicatedPieces) {
  Plan p;
  const u32 x0 = p.File("x0.tgz", Noise(50, 1));
  const u32 x1 = p.File("x1.tgz", Noise(51, 2));
  const u32 x2 = p.File("x2.tgz", Noise(52, 3));
  const Bytes shared = Noise(3000, 4);
  // p0 and p1 hold the same 3000-byte member and sit in different streams; p2 has no duplicate of
  // its own and is drawn in only by sharing p0's stream.
  const u32 p0 = p.Parent(x0, Join({Noise(100, 5), shared, Noise(100, 6)}), {{100, 3000, "s"}});
  const u32 p1 = p.Parent(x1, Join({Noise(100, 7), shared, Noise(100, 8)}), {{100, 3000, "s"}});
  const u32 p2 =
      p.Parent(x2, Join({Noise(50, 9), Noise(500, 10), Noise(50, 11)}), {{50, 500, "y"}});
  p.Stream({p0, p2});
  p.Stream({p1});
  std::string lines;
  ASSERT_TRUE(p.Run(true, &lines)) << p.error;
  std::string expected;
  // Lines follow stream order, so p1 is the third proposal, number 2, and the group takes that
  // number. raw is 3200 + 600 + 3200 = 7000, and the shared member counts as copied once, 3000,
  // because one copy must be stored.
  for (const auto& [parent, stream] : {std::pair{p0, 0}, std::pair{p2, 0}, std::pair{p1, 1}}) {
    expected += "members: parent " + std::to_string(parent) + " stream " + std::to_string(stream) +
                " group 2 raw 7000 copies 3000 fixed 0 selected 1\n";
  }
  EXPECT_EQ(lines, expected);
  // Three parents gone, nine pieces in; the second copy of the shared member
  // is stored once.
  EXPECT_EQ(p.entries.size(), p.before.size() - 3 + 9);
  // The first copy of the shared member stays in stream 0 with p0's gaps, followed by p2's pieces;
  // stream 1 keeps only p1's gaps. p2 is cut although it saves nothing, since a group is selected
  // as a whole.
  EXPECT_EQ(Sizes(p.entries, p.streams[0].members),
            (std::vector<u32>{100, 3000, 100, 50, 500, 50}));
  EXPECT_EQ(Sizes(p.entries, p.streams[1].members), (std::vector<u32>{100, 100}));
}

// A piece that duplicates another proposal's parent keeps that parent whole:
// the other group is never selected, while the piece's own group may be.
TEST(MembersPhase, APieceDuplicatingAParentKeepsItWhole) {
  Plan p;
  const Bytes m = Noise(2000, 1);
  p.File("m.bin", m);
  const u32 x = p.File("x.tgz", Noise(50, 2));
  const u32 y = p.File("y.tgz", Noise(51, 3));
  // The same bytes are a's whole content and b's middle member, so b's 2600-byte piece duplicates
  // the parent a itself.
  const Bytes inner = Join({Noise(300, 4), m, Noise(300, 5)});
  const u32 a = p.Parent(x, inner, {{300, 2000, "m.bin"}});
  const u32 b = p.Parent(y, Join({Noise(100, 6), inner, Noise(100, 7)}), {{100, 2600, "x.tar"}});
  p.Stream({a});
  p.Stream({b});
  std::string lines;
  ASSERT_TRUE(p.Run(true, &lines)) << p.error;
  // a's 2000 copied bytes of 2600 would pass the size rule, so "fixed 1" alone holds it back. The
  // two proposals keep separate groups, 0 and 1, which lets b be selected without a.
  EXPECT_EQ(lines, "members: parent " + std::to_string(a) +
                       " stream 0 group 0 raw 2600 copies 2000 fixed 1 selected 0\n"
                       "members: parent " +
                       std::to_string(b) +
                       " stream 1 group 1 raw 2800 copies 2600 fixed 0 selected 1\n");
  // a stays, with its stream; b's middle piece is a duplicate of a.
  EXPECT_EQ(p.entries[a].name, p.before[a].name);
  EXPECT_EQ(p.streams[0].members, (std::vector<u32>{a}));
  ASSERT_EQ(p.streams[1].members.size(), 2u);
  // b's pieces have consecutive indices, so the duplicate, which is no longer a stream member, is
  // the one after the first.
  const u32 first = p.streams[1].members[0];
  EXPECT_EQ(p.entries[first + 1].duplicate_of, a);
  EXPECT_EQ(p.recipes[1].segments[0].parts, (std::vector<u32>{first, first + 1, first + 2}));
  EXPECT_EQ(SegmentKind(p.recipes[0].segments[0]), 4) << "a's recipe is unchanged";
}

// A stream left empty is dropped and the values of later streams move along;
// a changed stream the math codec had taken over gets its previous codec
// back, an unchanged one keeps the math codec.
TEST(MembersPhase, StreamValuesFollowTheirStreams) {
  Plan p;
  const Bytes a = Noise(1500, 1);
  const Bytes b = Noise(1500, 2);
  const Bytes c = Noise(3000, 3);
  p.File("a", a);
  p.File("b", b);
  p.File("c", c);
  const u32 t = p.File("t.txt", Noise(4000, 4));
  const u32 u = p.File("u.txt", Noise(4001, 8));
  const u32 x = p.File("x.tgz", Noise(50, 5));
  const u32 y = p.File("y.tgz", Noise(51, 6));
  // Two members cover this content with no gap and both duplicate files, so none of its pieces
  // need storing and its stream ends up empty.
  const u32 all_copies = p.Parent(x, Join({a, b}), {{0, 1500, "a"}, {1500, 1500, "b"}});
  // The 10 bytes before the member are its only new data, so its stream shrinks to that piece and
  // t.txt, 10 + 4000 bytes.
  const u32 some = p.Parent(y, Join({Noise(10, 7), c}), {{10, 3000, "c"}});
  const Named first("first"), math("math"), previous("previous");
  p.Stream({0, 1, 2});
  p.Stream({all_copies}, 0, &first);
  p.Stream({some, t}, 0, &math);
  p.Stream({u}, 0, &math);
  // Both streams are set up as taken over by the math codec, so the only difference between them
  // is that stream 2 changes and stream 3 does not.
  for (u64 s : {2u, 3u}) {
    p.coding[s].alternative = true;
    p.coding[s].previous = &previous;
    p.coding[s].expected_per_mib = 1000;
    p.coding[s].probe_output = {1, 2, 3};
  }
  ASSERT_TRUE(p.Run()) << p.error;
  ASSERT_EQ(p.streams.size(), 3u);
  ASSERT_EQ(p.coding.size(), 3u);
  EXPECT_EQ(p.coding[0].codec, &p.plain);
  // Stream 1 was dropped, so old stream 2 is now at 1 and old stream 3 at 2. The changed stream
  // also loses its probe output, which was made for bytes it no longer holds.
  EXPECT_EQ(p.coding[1].codec, &previous);
  EXPECT_FALSE(p.coding[1].alternative);
  EXPECT_TRUE(p.coding[1].probe_output.empty());
  EXPECT_EQ(p.coding[2].codec, &math);
  EXPECT_TRUE(p.coding[2].alternative);
  EXPECT_EQ(Sizes(p.entries, p.streams[1].members), (std::vector<u32>{10, 4000}));
  EXPECT_EQ(p.streams[1].size, 4010u);
  EXPECT_EQ(p.streams[2].members, (std::vector<u32>{u}));
}

TEST(MembersPhase, AnUnreadableFileFailsTheDuplicateRun) {
  Plan p;
  const Bytes m = Noise(2000, 1);
  p.File("m.bin", m);
  const u32 tgz = p.File("x.tgz", Noise(50, 2));
  const u32 parent = p.Parent(tgz, Join({Noise(500, 3), m}), {{500, 2000, "m.bin"}});
  p.Stream({parent});
  // File 0 is m.bin, the one the member would duplicate. A failed read must fail the phase with an
  // error, not pass for "no duplicate".
  p.fail_index = 0;
  EXPECT_FALSE(p.Run());
  EXPECT_EQ(p.error, "cannot read m.bin");
}

// Stream finders that report one stream with its own rebuild record, and
// the members of its content, inside the file `file`.
StreamFinders FindersOf(const Bytes& file, const DeflateStream& stream) {
  // Only find_rebuild_streams reports anything, and its stream comes with a record already, so the
  // other finders can all decline. The lambda captures copies of `file` and `stream`, so the
  // finders stay valid after the arguments are gone.
  StreamFinders f;
  f.find_deflate_streams = [](const u8*, u64, u64, std::vector<DeflateStream>*, bool,
                              const std::atomic<bool>*) { return false; };
  f.find_rebuild_streams = [file, stream](const u8* bytes, u64 size, u64,
                                          std::vector<DeflateStream>* out,
                                          const std::atomic<bool>*) {
    // Other inputs, such as the plain source file in the same run, must report no stream, so the
    // whole input is compared.
    if (Bytes(bytes, bytes + size) != file) return false;
    *out = {stream};
    return true;
  };
  f.match_params = [](const u8*, u64, const u8*, u64, bool, const DeflateParams&, DeflateParams*,
                      u8) { return false; };
  f.preflate_split = [](const u8*, u64, const std::vector<u8>&, std::vector<u8>*) { return false; };
  f.deflate_rebuild_record = [](const DeflateParams*, const std::vector<u8>&, const u8*, u64) {
    return std::vector<u8>();
  };
  return f;
}

// The driver runs the phase on the members the embedded-stream phase found,
// unless MKAV_NO_MEMBER_DEDUP is set, and prints its lines with
// MKAV_MEMBER_DEBUG.
TEST(Compress, MembersOfExpandedStreamsAreCutUnlessSwitchedOff) {
  const Bytes m = Cut(kavtest::SampleSource(), 0, 5000);
  const Bytes content = Join({Noise(512, 1), m, Noise(488, 2)});
  const Bytes file = Join({Noise(10, 3), Noise(3000, 4), Noise(10, 5)});
  DeflateStream stream;
  // The stream lies between 10 plain bytes on each side, which is why the test looks for its
  // recipe segment at index 1. Its content is 512 + 5000 + 488 = 6000 bytes, the middle being the
  // other input file.
  stream.offset = 10;
  stream.length = 3000;
  stream.label = "gzip content";
  stream.content = content;
  stream.rebuilt = true;
  stream.record = {4, 1, 0, 0};
  stream.members = {{512, 5000, "src/m.c"}};
  CompressServices services;
  services.finders = FindersOf(file, stream);
  std::vector<Entry> given(2);
  given[0].name = "src/m.c";
  given[0].size = m.size();
  given[1].name = "src.tgz";
  given[1].size = file.size();
  Settings settings;
  settings.tier = FindTier("fast");
  settings.threads = 2;
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "MKAV_NO_MEMBER_DEDUP" : "cut");
    kavtest::ScopedEnv env("MKAV_NO_MEMBER_DEDUP", off ? kavtest::PresentValue() : nullptr);
    // Debug output is on in both rounds, so an empty stderr in the second shows that the phase did
    // not run.
    kavtest::ScopedEnv debug("MKAV_MEMBER_DEBUG", "1");
    kavtest::FilesReader reader({m, file});
    std::vector<Entry> entries = given;
    MemoryArchive sink;
    ArchiveInfo info;
    std::string error;
    testing::internal::CaptureStderr();
    const bool ok = CompressWithServices(entries, reader, settings, sink, &info, &error, services);
    const std::string lines = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << error;
    // The caller's list keeps its two entries; the parts appear only in info.entries.
    EXPECT_EQ(entries.size(), 2u);
    ASSERT_EQ(info.recipes.size(), 1u);
    const RecipeSegment& s = info.recipes[0].segments[1];
    if (off) {
      EXPECT_EQ(lines, "");
      EXPECT_EQ(SegmentKind(s), 4);
      EXPECT_EQ(info.entries.size(), 4u) << "the base and the content part";
      continue;
    }
    // The line is matched in two places because its stream number, group and raw total depend on
    // how the driver arranges the streams, which this test leaves open.
    EXPECT_EQ(lines.rfind("members: parent 3 stream ", 0), 0u) << lines;
    EXPECT_NE(lines.find(" copies 5000 fixed 0 selected 1\n"), std::string::npos) << lines;
    EXPECT_GT(info.seconds[7], 0.0);
    EXPECT_EQ(SegmentKind(s), 5);
    // Entries 0 and 1 are the given files and 2 is the base, so the content part was 3 and its
    // three pieces take 3 to 5, six entries in all against four when switched off.
    EXPECT_EQ(s.parts, (std::vector<u32>{3, 4, 5}));
    ASSERT_EQ(info.entries.size(), 6u);
    EXPECT_EQ(info.entries[3].name, "stream metadata");
    EXPECT_EQ(info.entries[4].name, "src/m.c");
    EXPECT_EQ(info.entries[4].duplicate_of, 0u);
    EXPECT_EQ(info.entries[5].size, 488u);
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
