// The .NET metadata filter on a byte-built assembly: the rewritten fields,
// the exact restore, the candidates the scanner must skip, and inputs it
// must leave as they are.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "coders/kavbin/filter_dotnet.h"
#include "core/common/le_bytes.h"
#include "tests/support/dotnet_builder.h"
#include "tests/support/pe_builder.h"
#include "tests/support/samples.h"

namespace kavbin {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;
using kavtest::DotnetImage;
using mkav::PutLe32;
using mkav::u32;

void Put16(Bytes& b, u64 at, u32 v) {
  b[at] = static_cast<u8>(v);
  b[at + 1] = static_cast<u8>(v >> 8);
}

// The image as the filter must write it: method RVAs predicted from the end
// of the previous body (abstract and runtime methods keep theirs), ParamList
// and MethodList delta-coded, the marker set, and for x64 the native stub's
// call made absolute (its image offset 200 + 5).
Bytes Expected(const DotnetImage& d, bool x64) {
  Bytes b = d.bytes;
  const u32 rvas[5] = {0x2100, 0, 0, 0x2300, 0xFFFFFE40};
  const u32 params[5] = {1, 0, 2, 0, 1};
  for (int r = 0; r < 5; ++r) {
    PutLe32(b.data() + d.method_defs + 14 * r, rvas[r]);
    Put16(b, d.method_defs + 14 * r + 12, params[r]);
  }
  Put16(b, d.type_defs + 14 + 12, 2);  // method lists 1, 3
  Put16(b, d.type_defs + 14 + 10, 0);  // field lists 1, 1
  PutLe32(b.data() + d.cli + 16, 0x80000001);
  if (x64) PutLe32(b.data() + d.native + 1, 0x205);
  return b;
}

TEST(KavbinDotnet, RewritesAndRestoresTheAssembly) {
  for (bool x64 : {false, true}) {
    const DotnetImage d = kavtest::BuildDotnetImage(x64);
    Bytes b = d.bytes;
    filter_dotnet_encode(b.data(), b.size());
    EXPECT_EQ(b, Expected(d, x64)) << "x64 " << x64;
    filter_dotnet_decode(b.data(), b.size());
    EXPECT_EQ(b, d.bytes) << "x64 " << x64;
  }
}

TEST(KavbinDotnet, FindsImagesInsideABuffer) {
  const DotnetImage a = kavtest::BuildDotnetImage(true);
  const DotnetImage c = kavtest::BuildDotnetImage(false);
  Bytes buf = {'M', 'Z', 'M'};
  buf.insert(buf.end(), a.bytes.begin(), a.bytes.end());
  buf.insert(buf.end(), 100, 0xE8);
  buf.insert(buf.end(), c.bytes.begin(), c.bytes.end());
  buf.insert(buf.end(), {'M', 'Z', 7});
  Bytes want = {'M', 'Z', 'M'};
  const Bytes ea = Expected(a, true);
  const Bytes ec = Expected(c, false);
  want.insert(want.end(), ea.begin(), ea.end());
  want.insert(want.end(), 100, 0xE8);
  want.insert(want.end(), ec.begin(), ec.end());
  want.insert(want.end(), {'M', 'Z', 7});
  Bytes b = buf;
  filter_dotnet_encode(b.data(), b.size());
  EXPECT_EQ(b, want);
  filter_dotnet_decode(b.data(), b.size());
  EXPECT_EQ(b, buf);
}

struct SkipCase {
  const char* name;
  std::function<void(DotnetImage&)> patch;
};

TEST(KavbinDotnet, CandidatesLeftUnchanged) {
  const SkipCase cases[] = {
      {"e_lfanew 63", [](DotnetImage& d) { d.bytes[0x3C] = 63; }},
      {"e_lfanew 4097", [](DotnetImage& d) { PutLe32(d.bytes.data() + 0x3C, 4097); }},
      {"0 sections", [](DotnetImage& d) { Put16(d.bytes, d.lfanew + 6, 0); }},
      {"97 sections", [](DotnetImage& d) { Put16(d.bytes, d.lfanew + 6, 97); }},
      {"optional header 95", [](DotnetImage& d) { Put16(d.bytes, d.lfanew + 20, 95); }},
      {"magic 10C", [](DotnetImage& d) { Put16(d.bytes, d.lfanew + 24, 0x10C); }},
      {"section past the end",
       [](DotnetImage& d) { PutLe32(d.bytes.data() + d.section_header + 16, 0x601); }},
      {"no CLI directory", [](DotnetImage& d) { PutLe32(d.bytes.data() + d.lfanew + 24 + 112 + 8 * 14, 0); }},
      {"CLI directory under 72",
       [](DotnetImage& d) { PutLe32(d.bytes.data() + d.lfanew + 24 + 112 + 8 * 14 + 4, 71); }},
      {"bad metadata signature", [](DotnetImage& d) { d.bytes[d.metadata] ^= 1; }},
      {"table 2D", [](DotnetImage& d) { d.bytes[d.tilde + 13] |= 0x20; }},
      {"row counts past the stream", [](DotnetImage& d) { PutLe32(d.bytes.data() + d.metadata + 36, 30); }},
      {"rows past the stream", [](DotnetImage& d) { PutLe32(d.bytes.data() + d.tilde + 32, 100); }},
      {"already marked", [](DotnetImage& d) { d.bytes[d.cli + 19] |= 0x80; }},
      {"no #~ stream", [](DotnetImage& d) { d.bytes[d.metadata + 41] = '-'; }},
      {"under 512 bytes", [](DotnetImage& d) { d.bytes.resize(511); }},
  };
  for (const SkipCase& c : cases) {
    DotnetImage d = kavtest::BuildDotnetImage(true);
    c.patch(d);
    Bytes b = d.bytes;
    filter_dotnet_encode(b.data(), b.size());
    EXPECT_EQ(b, d.bytes) << c.name;
  }
}

TEST(KavbinDotnet, MarkedInputIsChangedByDecodingOnly) {
  DotnetImage d = kavtest::BuildDotnetImage(false);
  d.bytes[d.cli + 19] |= 0x80;
  Bytes b = d.bytes;
  filter_dotnet_encode(b.data(), b.size());
  EXPECT_EQ(b, d.bytes);
  filter_dotnet_decode(b.data(), b.size());
  EXPECT_NE(b, d.bytes);
}

TEST(KavbinDotnet, OtherInputsUnchangedAndRestored) {
  std::vector<kavtest::Sample> inputs = kavtest::AllSamples(1 << 19);
  inputs.push_back({"pe without CLI", kavtest::FramePeImage(20)});
  for (const kavtest::Sample& s : inputs) {
    Bytes b = s.data;
    filter_dotnet_encode(b.data(), b.size());
    EXPECT_EQ(b, s.data) << s.name;
    filter_dotnet_decode(b.data(), b.size());
    EXPECT_EQ(b, s.data) << s.name;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavbin
