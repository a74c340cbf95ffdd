// The x64 unwind filter and its C++ exception pass, on byte-built images
// (MSVC's exception table layouts, which no Debian tool writes) and on DLLs
// that Debian's MinGW-w64 compiler builds: which records it replaces, how it
// codes the function table, the exception tables it rewrites, and that every
// image comes back byte for byte, also when damaged.
#include "core/filters/filter_unwind.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/common/leb128.h"
#include "core/filters/filter_stream.h"
#include "core/common/le_bytes.h"
#include "core/filters/unwind_eh.h"
#include "core/filters/unwind_image.h"
#include "tests/support/host.h"
#include "tests/support/mingw_library.h"
#include "tests/support/pe_builder.h"
#include "tests/support/samples.h"
#include "tests/support/temp_folder.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::PeBuilder;
using kavtest::UnwindInfo;
using kavtest::Words;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// push rbp; mov rbp, rsp; sub rsp, 0x20; xor eax, eax; add rsp, 0x20; pop rbp; ret
const Bytes kFrameCode = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20,
                          0x31, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5D, 0xC3};
// Its description: alloc 32 at 8, SET_FPREG at 4, push rbp at 1; rbp, offset 0.
Bytes FrameInfo(u8 flags = 0, const Bytes& tail = {}) {
  return UnwindInfo(flags, 8, 0x05, {0x3208, 0x0304, 0x5001}, tail);
}
// sub rsp, 0x28; call next; add rsp, 0x28; ret
const Bytes kLeafCode = {0x48, 0x83, 0xEC, 0x28, 0xE8, 0, 0, 0, 0, 0x48, 0x83, 0xC4, 0x28, 0xC3};
const Bytes kLeafInfo = UnwindInfo(0, 4, 0, {0x4204});
// mov [rsp+8], rbx; push rdi; sub rsp, 0x20; ...; ret (MSVC's save form)
const Bytes kSaveCode = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x57, 0x48, 0x83, 0xEC, 0x20,
                         0x31, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5F, 0xC3};
const Bytes kSaveInfo = UnwindInfo(0, 10, 0, {0x340A, 0x0006, 0x320A, 0x7006});

// An image with every kind of record: plain and shared ones, MSVC saves, a
// chained repeat, C++ handlers over a fixed-layout table (twice) and a
// compressed one, a handler whose data is code, indirect references, and
// two records the simulation cannot reproduce.
struct MsvcImage {
  Bytes image;
  u32 fixed_table = 0, compressed_table = 0;
  u32 handler_field[3] = {};  // RVAs of the three C++ handler fields
  u32 count = 0;              // function-table entries
  static constexpr u32 kRebuilt = 7, kChained = 1, kKept = 2, kHandlers = 3, kTables = 2;

  MsvcImage() {
    PeBuilder b;
    const u32 handler = b.Code({0x31, 0xC0, 0xC3});  // the language handler
    // Fixed layout: magic 0x19930522, two states, one try block, three
    // IP-to-state entries; the maps follow one another.
    fixed_table = b.NextRdata();
    const u32 unwind_map = fixed_table + 28, try_map = unwind_map + 16, ip_map = try_map + 20;
    b.Rdata(Cat({Words({0x19930522, 2, unwind_map, 1, try_map, 3, ip_map}),
                 Bytes(16 + 20 + 24, 1)}));
    // Compressed layout with a catch funclet: flags, three RVAs, the frame
    // offset; an unwind map of two entries (types 0 and 3), a try map of
    // one, an IP-to-state map of two.
    compressed_table = b.NextRdata();
    const u32 c_unwind = compressed_table + 14, c_try = c_unwind + 7, c_ip = c_try + 8;
    b.Rdata(Cat({{0x19}, Words({c_unwind, c_try, c_ip}), {0x40},
                 {0x04, 0x00, 0x06, 1, 2, 3, 4},
                 {0x02, 0x00, 0x02, 0x04, 5, 6, 7, 8},
                 {0x04, 0x02, 0x04, 0x06, 0x08}}));
    const auto add = [&](const Bytes& code, u32 unwind) {
      const u32 at = b.Code(code);
      b.Function(at, at + static_cast<u32>(code.size()), unwind);
      ++count;
      return at;
    };
    const u32 frame = b.Xdata(FrameInfo());
    add(kFrameCode, frame);
    const u32 leaf = b.Xdata(kLeafInfo);
    add(kLeafCode, leaf);
    add(kLeafCode, leaf);  // shares the record
    add(kSaveCode, b.Xdata(kSaveInfo));
    // The handler field follows the 12 bytes of FrameInfo's header and codes.
    handler_field[0] = b.NextXdata() + 12;
    add(kFrameCode, b.Xdata(FrameInfo(1, Words({handler, fixed_table}))));
    handler_field[1] = b.NextXdata() + 12;
    add(kFrameCode, b.Xdata(FrameInfo(1, Words({handler, fixed_table}))));  // same table
    handler_field[2] = b.NextXdata() + 12;
    const u32 cpp = b.Xdata(FrameInfo(1, Words({handler, compressed_table})));
    const u32 cpp_at = add(kFrameCode, cpp);
    const u32 cpp_end = cpp_at + static_cast<u32>(kFrameCode.size());
    // A funclet whose chained record only repeats the previous entry.
    add(kLeafCode, b.Xdata(Cat({{0x21, 0, 0, 0}, Words({cpp_at, cpp_end, cpp})})));
    // Handler data that is code: not touched.
    add(kFrameCode, b.Xdata(FrameInfo(1, Words({handler, handler}))));
    // Indirect references (odd), twice.
    add(kLeafCode, leaf | 1);
    add(kLeafCode, leaf | 1);
    // A frame register the code never sets, and a non-zero padding slot.
    add({0x55, 0x48, 0x83, 0xEC, 0x20, 0x5D, 0xC3}, b.Xdata(UnwindInfo(0, 5, 5, {0x3205, 0x5001})));
    add(kLeafCode, b.Xdata(Cat({{0x01, 0x04, 0x01, 0x00, 0x04, 0x42, 0xAB, 0xCD}})));
    image = b.Build();
  }
};

// The offset of an RVA in a built image.
u64 At(const Bytes& image, u32 rva) {
  unwind::Pe pe;
  EXPECT_TRUE(pe.Parse(image.data(), image.size()));
  u64 offset = 0;
  EXPECT_TRUE(pe.Map(rva, 4, &offset));
  return offset;
}

// The three streams of an encoded function table.
std::vector<u64> TableNumbers(const Bytes& image, u32 count) {
  const u64 dir = At(image, PeBuilder::kPdata);
  std::vector<u64> numbers(3 * count);
  u64 pos = dir;
  for (u64& v : numbers) EXPECT_TRUE(GetLeb128(image.data(), dir + 12 * count, &pos, &v));
  return numbers;
}

TEST(UnwindFilter, MsvcImageRoundTripsAndReplacesWhatItCan) {
  const MsvcImage m;
  Bytes image = m.image;
  ASSERT_EQ(UnwindCandidate(image.data(), 4096), 1);
  ASSERT_TRUE(UnwindEncodeChecked(image.data(), image.size()));
  const UnwindStats s = LastUnwindStats();
  EXPECT_EQ(s.functions, m.count);
  EXPECT_EQ(s.unwind_infos, 10u);
  EXPECT_EQ(s.rebuilt, m.kRebuilt);
  EXPECT_EQ(s.chained, m.kChained);
  EXPECT_EQ(s.kept, m.kKept);
  EXPECT_EQ(s.eh_handlers, m.kHandlers);
  EXPECT_EQ(s.eh_tables, m.kTables);
  EXPECT_EQ(s.variant, 0u);
  EXPECT_EQ(s.applied, 1u);
  unwind::Pe pe;
  ASSERT_TRUE(pe.Parse(image.data(), image.size()));
  EXPECT_EQ(Le32(image.data() + pe.VersionOffset()), 0x01005755u);
  EXPECT_EQ(UnwindCandidate(image.data(), 4096), -1);

  // The function table: functions follow one another (A = 0 after the
  // first), the shared record is a back-reference (C = 5), the odd value is
  // stored (u * 4 + 2), then referenced back.
  const std::vector<u64> n = TableNumbers(image, m.count);
  const u64* a = n.data();
  const u64* c = n.data() + 2 * m.count;
  for (u32 j = 1; j < m.count; ++j) EXPECT_EQ(a[j], 0u) << j;
  EXPECT_EQ(c[0] & 3, 0u);
  EXPECT_EQ(c[0] >> 2, (u64{PeBuilder::kXdata} << 1));  // zigzag(u) for the first
  EXPECT_EQ(c[2], 5u);
  EXPECT_EQ(c[9] & 3, 2u);
  EXPECT_EQ(c[10], 5u);

  // C++ handlers: marked (bit 31; bit 30 for the fixed layout); the fixed
  // table's maps stored as differences from where they were expected (0).
  for (int h = 0; h < 3; ++h) {
    const u32 field = Le32(image.data() + At(image, m.handler_field[h]));
    EXPECT_EQ(field >> 30, h < 2 ? 3u : 2u) << h;
  }
  const u64 fixed = At(image, m.fixed_table);
  EXPECT_EQ(Le32(image.data() + fixed + 16), 0u);
  EXPECT_EQ(Le32(image.data() + fixed + 24), 0u);
  const u64 compressed = At(image, m.compressed_table);
  for (int f = 0; f < 3; ++f) EXPECT_EQ(Le32(image.data() + compressed + 1 + 4 * f), 0u) << f;

  UnwindDecode(image.data(), image.size());
  EXPECT_EQ(image, m.image);
}

TEST(UnwindFilter, ImagesItLeavesAlone) {
  const MsvcImage m;
  struct Case {
    const char* what;
    Bytes image;
    int candidate;
  };
  unwind::Pe pe;
  ASSERT_TRUE(pe.Parse(m.image.data(), m.image.size()));
  Bytes used = m.image;
  PutLe32(used.data() + pe.VersionOffset(), 0x0A00);
  Bytes eleven = m.image;
  PutLe32(eleven.data() + pe.opt_offset + 140, 11);
  // One entry whose three numbers need 15 bytes.
  PeBuilder wide;
  wide.Function(0x10000000, 0xF0000000, 0xFFFFFFF1);
  Bytes mz100(100, 0);
  mz100[0] = 'M';
  mz100[1] = 'Z';
  mz100[60] = 64;
  const std::vector<Case> cases = {
      {"Win32VersionValue already used", used, 0},
      {"an exception directory of 11 bytes", eleven, 0},
      {"streams longer than the directory", wide.Build(), 1},
      {"100 bytes, e_lfanew 64: the header lies beyond them", mz100, -1},
      {"not an image", kavtest::SampleRandom(5000, 1), 0},
      {"63 bytes", Bytes(m.image.begin(), m.image.begin() + 63), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = c.image;
    EXPECT_EQ(UnwindCandidate(image.data(), std::min<u64>(image.size(), 4096)), c.candidate);
    const Bytes before = image;
    UnwindStepFile(image.data(), image.size());
    EXPECT_EQ(image, before);
    EXPECT_FALSE(UnwindEncodeChecked(image.data(), image.size()));
    EXPECT_EQ(image, before);
    EXPECT_EQ(LastUnwindStats().applied, 0u);
  }
}

// An image whose mark is set already: never encoded again, and a decode of
// an unmarked image changes nothing.
TEST(UnwindFilter, MarkedImagesAreLeftAlone) {
  const MsvcImage m;
  Bytes encoded = m.image;
  ASSERT_TRUE(UnwindEncodeChecked(encoded.data(), encoded.size()));
  Bytes again = encoded;
  EXPECT_FALSE(UnwindEncodeChecked(again.data(), again.size()));
  UnwindStepFile(again.data(), again.size());
  EXPECT_EQ(again, encoded);
  Bytes plain = m.image;
  UnwindDecode(plain.data(), plain.size());
  EXPECT_EQ(plain, m.image);
  // X64PeEncodeFile runs only the x64 filter over a marked image, but
  // X64PeDecodeFile decodes every mark it finds: a file that carries the mark
  // must never go through filter 14, or it comes back changed.
  Bytes x = encoded;
  X64PeEncodeFile(x.data(), x.size());
  Bytes expected = encoded;
  FilterEncode(kFilterX64, expected.data(), expected.size());
  EXPECT_EQ(x, expected);
  X64PeDecodeFile(x.data(), x.size());
  EXPECT_EQ(x, m.image);
  EXPECT_NE(x, encoded);
}

TEST(UnwindFilter, X64PeFileFunctionsRoundTrip) {
  for (const Bytes& original : {MsvcImage{}.image, kavtest::SampleElf(), Bytes{}, Bytes{0x4D}}) {
    Bytes data = original;
    X64PeEncodeFile(data.data(), data.size());
    X64PeDecodeFile(data.data(), data.size());
    EXPECT_EQ(data, original);
  }
}

// Damaged encoded images: decoding reads and writes only inside the buffer
// (the sanitizers check) and never hangs.
TEST(UnwindFilter, DamagedImagesDecodeSafely) {
  const MsvcImage m;
  Bytes encoded = m.image;
  ASSERT_TRUE(UnwindEncodeChecked(encoded.data(), encoded.size()));
  std::mt19937_64 rng(7);
  const u64 dir = At(encoded, PeBuilder::kPdata);
  const u64 xdata = At(encoded, PeBuilder::kXdata);
  const u64 rdata = At(encoded, PeBuilder::kRdata);
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = encoded;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      const u64 region[] = {dir, xdata, rdata, 0x80};
      const u64 at = region[rng() % 4] + rng() % 256;
      damaged[at % damaged.size()] = static_cast<u8>(rng());
    }
    if (round % 10 == 0) damaged.resize(rng() % damaged.size());
    UnwindDecode(damaged.data(), damaged.size());
    unwind::Pe pe;
    if (pe.Parse(damaged.data(), damaged.size())) {
      unwind::DecodeFile(damaged.data(), pe, static_cast<int>(rng() % 3), nullptr);
    }
  }
}

TEST(UnwindEh, ReadUns) {
  struct Case {
    Bytes bytes;
    u64 available;
    int used;
    u32 value;
  };
  const Case cases[] = {
      {{0x0F, 0x01, 0x02, 0x03, 0x04}, 5, 5, 0x04030201},
      {{0x0F, 0x01, 0x02, 0x03, 0x04}, 4, 0, 0},
      {{0x08}, 1, 1, 4},
      {{0x05, 0x01}, 2, 2, 0x41},          // (0x0105) >> 2
      {{0x05, 0x01}, 1, 0, 0},
      {{0x0B, 0x00, 0x01}, 3, 3, 0x2001},  // (0x01000B) >> 3
      {{0x07, 0x00, 0x00, 0x01}, 4, 4, 0x100000},
      {{0xFF, 1, 0, 0, 0}, 5, 5, 1},
      {{0x00}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    u32 value = 0;
    EXPECT_EQ(unwind::ReadUns(c.bytes.data(), c.available, &value), c.used) << int(c.bytes[0]);
    if (c.used != 0) {
      EXPECT_EQ(value, c.value) << int(c.bytes[0]);
    }
  }
}

// C++ code built by MinGW-w64: exceptions, frame pointers, stack probes of
// large frames and saves of XMM registers. Most records are regenerated,
// and the DLL comes back byte for byte.
TEST(UnwindFilter, MingwDllsRoundTrip) {
  if (!kavtest::ShellToolsRun()) GTEST_SKIP() << "the DLLs are made by the Linux mingw-w64 compiler";
  kavtest::TempFolder dir("unwind");
  const std::string cpp = (dir.path() / "lib.cpp").string();
  {
    std::FILE* f = std::fopen(cpp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(kavtest::kMingwLibrarySource, f);
    std::fclose(f);
  }
  for (const char* flags : {"-O2", "-O1 -fno-omit-frame-pointer"}) {
    SCOPED_TRACE(flags);
    const std::string dll = (dir.path() / "lib.dll").string();
    const std::string command =
        std::string("x86_64-w64-mingw32-g++ -shared ") + flags + " -o " + dll + " " + cpp;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const Bytes original = kavtest::ReadFileBytes(dll);
    ASSERT_EQ(UnwindCandidate(original.data(), 4096), 1);
    Bytes data = original;
    X64PeEncodeFile(data.data(), data.size());
    const UnwindStats s = LastUnwindStats();
    EXPECT_EQ(s.applied, 1u);
    EXPECT_GT(s.rebuilt, s.functions / 2);
    EXPECT_EQ(s.rebuilt + s.chained + s.kept, s.unwind_infos);
    X64PeDecodeFile(data.data(), data.size());
    EXPECT_EQ(data, original);
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
