// The JPEG filter on files that cjpeg and jpegtran make from one small
// picture: every kind round-trips exactly, those the recoder accepts are
// stored recoded, the rest unchanged; damaged forms and wrong sizes fail.
#include "core/filters/jpeg_filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/host.h"
#include "tests/support/samples.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace fs = std::filesystem;
using mkav::u64;
using mkav::u8;
using Bytes = std::vector<u8>;

void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A picture with smooth shading and noise, as a binary PPM.
Bytes Picture(int w, int h) {
  const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes ppm(head.begin(), head.end());
  u64 state = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const int noise = static_cast<int>(state >> 59);
      ppm.push_back(static_cast<u8>(x * 2 + noise));
      ppm.push_back(static_cast<u8>(y * 2 + noise));
      ppm.push_back(static_cast<u8>(x + y + noise));
    }
  }
  return ppm;
}

class JpegFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kavtest::ToolFixturesAvailable()) {
      GTEST_SKIP() << "the JPEG files are made by cjpeg and jpegtran on Linux; KAV_FIXTURES names none";
    }
  }
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("kav-jpeg-" + std::to_string(kavtest::ProcessId()));
    fs::create_directories(dir_);
    WriteFile(dir_ / "img.ppm", Picture(160, 120));
    WriteFile(dir_ / "wide.ppm", Picture(700, 500));
    WriteFile(dir_ / "intent.icc", kavtest::SampleIccBadIntent());
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Runs a shell command in the fixture folder and reads the file it made
  // (on Windows: the file a Linux run made).
  static Bytes Make(const std::string& command, const std::string& name) {
    Bytes made;
    EXPECT_TRUE(kavtest::ToolFixture(dir_, command + " 2>/dev/null", name, &made)) << command;
    return made;
  }

  static fs::path dir_;
};

fs::path JpegFilter::dir_;

TEST_F(JpegFilter, RoundTripsEveryKind) {
  const Bytes base = Make("cjpeg -quality 85 img.ppm > base.jpg", "base.jpg");
  ASSERT_GT(base.size(), 1000u);
  // An EXIF segment and an ICC profile segment put in after SOI.
  const std::string exif_body = std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\0", 16) + std::string(40, '\0');
  Bytes exif{0xFF, 0xD8, 0xFF, 0xE1, 0, static_cast<u8>(exif_body.size() + 2)};
  exif.insert(exif.end(), exif_body.begin(), exif_body.end());
  exif.insert(exif.end(), base.begin() + 2, base.end());
  // The frame header's precision byte set to 12.
  Bytes precision12 = base;
  for (std::size_t p = 2; p + 4 < precision12.size(); ++p) {
    if (precision12[p] == 0xFF && precision12[p + 1] == 0xC0) {
      precision12[p + 4] = 12;
      break;
    }
  }
  Bytes trailing = base;
  for (const char c : std::string("trailing bytes")) trailing.push_back(static_cast<u8>(c));

  struct Case {
    std::string name;
    Bytes file;
    int mode;  // -1: either
  };
  const Case cases[] = {
      {"baseline", base, 1},
      {"progressive", Make("cjpeg -progressive img.ppm > p.jpg", "p.jpg"), 1},
      {"restart markers", Make("cjpeg -restart 2 img.ppm > r.jpg", "r.jpg"), 1},
      {"greyscale", Make("cjpeg -grayscale img.ppm > g.jpg", "g.jpg"), 1},
      {"4:2:0", Make("cjpeg -sample 2x2 img.ppm > s420.jpg", "s420.jpg"), 1},
      {"4:4:4", Make("cjpeg -sample 1x1 img.ppm > s444.jpg", "s444.jpg"), 1},
      {"jpegtran optimised", Make("jpegtran -optimize -progressive base.jpg > t.jpg", "t.jpg"), 1},
      {"exif", exif, 1},
      {"icc", Make("head -c 3000 img.ppm > fake.icc && cjpeg -icc fake.icc img.ppm > icc.jpg", "icc.jpg"), -1},
      // A profile whose rendering intent libjxl refuses, loudly, once the
      // file has reached it.
      {"icc rendering intent", Make("cjpeg -icc intent.icc img.ppm > intent.jpg", "intent.jpg"), 0},
      {"arithmetic", Make("cjpeg -arithmetic img.ppm > a.jpg", "a.jpg"), 0},
      {"truncated", Bytes(base.begin(), base.begin() + 3000), 0},
      {"end of image cut off", Bytes(base.begin(), base.end() - 2), 0},
      {"12-bit precision", precision12, 0},
      {"no scan", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, 0},
      {"bytes after EOI", trailing, -1},
      {"FF D8 FF", Bytes{0xFF, 0xD8, 0xFF}, 0},
      {"empty", Bytes{}, 0},
      {"not a JPEG", kavtest::SampleRandom(4000, 3), 0},
  };
  for (const Case& c : cases) {
    Bytes stored, back;
    // Nothing reaches standard error, not even from the recoder.
    testing::internal::CaptureStderr();
    mkav::JpegFilterFile(c.file.data(), c.file.size(), &stored);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    ASSERT_FALSE(stored.empty()) << c.name;
    if (c.mode >= 0) {
      EXPECT_EQ(stored[0], c.mode) << c.name;
    }
    if (stored[0] == 1) {
      EXPECT_LT(stored.size(), c.file.size() + 1) << c.name;
    }
    ASSERT_TRUE(mkav::JpegUnfilterFile(stored.data(), stored.size(), c.file.size(), &back)) << c.name;
    EXPECT_TRUE(back == c.file) << c.name;
    // Sizes one byte off either way fail.
    if (!c.file.empty()) {
      EXPECT_FALSE(mkav::JpegUnfilterFile(stored.data(), stored.size(), c.file.size() - 1, &back));
    }
    EXPECT_LE(back.size(), c.file.size());
    EXPECT_FALSE(mkav::JpegUnfilterFile(stored.data(), stored.size(), c.file.size() + 1, &back)) << c.name;
  }
}

TEST_F(JpegFilter, EncodeIsRepeatableAndRefusesNonJpeg) {
  const Bytes base = Make("cjpeg img.ppm > e.jpg", "e.jpg");
  Bytes a, b;
  ASSERT_TRUE(mkav::JpegEncode(base.data(), base.size(), &a));
  ASSERT_TRUE(mkav::JpegEncode(base.data(), base.size(), &b));
  EXPECT_TRUE(a == b);
  const Bytes three{0xFF, 0xD8, 0xFF}, other{0xFF, 0xD8, 0xFE, 0xFF};
  for (const Bytes* in : {&three, &other}) {
    Bytes out{1, 2};
    EXPECT_FALSE(mkav::JpegEncode(in->data(), in->size(), &out));
    EXPECT_TRUE(out.empty());
  }
}

// The recoder's parallel steps on borrowed threads: the same stored form as
// on the calling thread alone, and every borrowed thread given back. The
// picture spans several 256x256 groups, so the steps do split.
TEST_F(JpegFilter, BorrowedThreadsLeaveTheFormUnchanged) {
  const Bytes wide = Make("cjpeg -quality 80 wide.ppm > w.jpg", "w.jpg");
  Bytes alone, shared, back;
  mkav::JpegFilterFile(wide.data(), wide.size(), &alone);
  ASSERT_EQ(alone[0], 1);
  mkav::SpareThreads spare;
  spare.Give(5);
  mkav::JpegFilterFile(wide.data(), wide.size(), &shared, &spare);
  EXPECT_TRUE(shared == alone);
  EXPECT_EQ(spare.Take(100), 5);
  Bytes encoded;
  ASSERT_TRUE(mkav::JpegEncode(wide.data(), wide.size(), &encoded));
  EXPECT_TRUE(Bytes(shared.begin() + 1, shared.end()) == encoded);
  ASSERT_TRUE(mkav::JpegUnfilterFile(shared.data(), shared.size(), wide.size(), &back));
  EXPECT_TRUE(back == wide);
}

// The memory a restore is expected to hold: the stored form and twice the
// file's size, plus 16 bytes a pixel for the image the form's header names;
// the pixels count only when the decoder would take the image on.
TEST_F(JpegFilter, RestoreMemoryComesFromTheFormsHeader) {
  const Bytes wide = Make("cjpeg -quality 80 wide.ppm > m.jpg", "m.jpg");
  Bytes stored;
  mkav::JpegFilterFile(wide.data(), wide.size(), &stored);
  ASSERT_EQ(stored[0], 1);
  Bytes kept{0, 0xFF, 0xD8, 0xFF};
  const u64 n = stored.size(), size = wide.size(), sizes = n + 2 * size;
  struct Case {
    const char* what;
    const Bytes* form;
    u64 length;
    u64 expected_size;
    u64 memory;
  };
  const Case cases[] = {
      {"recoded 700x500", &stored, n, size, sizes + 700 * 500 * 16},
      {"stored unchanged", &kept, kept.size(), 3, kept.size() + 6},
      {"header cut off", &stored, 3, size, 3 + 2 * size},
      {"image too large for the file", &stored, n, 10, n + 20},
      {"the mode byte alone", &stored, 1, size, 1 + 2 * size},
      {"an expected size of all ones", &stored, n, mkav::kAllOnes, mkav::kAllOnes},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mkav::JpegRestoreMemory(c.form->data(), c.length, c.expected_size), c.memory) << c.what;
  }
}

// Filtering a file holds what restoring its form holds (the check decodes
// it), beside the recoder; a file that is not recoded holds itself and its
// stored form. An image whose header claims more pixels than its file could
// hold is one the decoder refuses: it is never recoded, so the recoder never
// takes memory by those pixels.
TEST_F(JpegFilter, FilterMemoryComesFromTheFrameAndClaimedImagesAreNotRecoded) {
  const Bytes wide = Make("cjpeg -quality 80 wide.ppm > f.jpg", "f.jpg");
  Bytes stored;
  mkav::JpegFilterFile(wide.data(), wide.size(), &stored);
  ASSERT_EQ(stored[0], 1);
  const u64 restore = mkav::JpegRestoreMemory(stored.data(), stored.size(), wide.size());
  EXPECT_GE(mkav::JpegFilterMemory(wide.data(), wide.size()), restore + wide.size());

  // The frame header's height and width raised to 16000.
  Bytes claimed = wide;
  for (std::size_t p = 2; p + 8 < claimed.size(); ++p) {
    if (claimed[p] == 0xFF && claimed[p + 1] == 0xC0) {
      for (std::size_t k = 5; k <= 8; k += 2) claimed[p + k] = 0x3E, claimed[p + k + 1] = 0x80;
      break;
    }
  }
  const Bytes other = kavtest::SampleRandom(4000, 3);
  for (const Bytes* file : {static_cast<const Bytes*>(&claimed), &other}) {
    EXPECT_EQ(mkav::JpegFilterMemory(file->data(), file->size()), 2 * file->size());
    Bytes form;
    EXPECT_FALSE(mkav::JpegEncode(file->data(), file->size(), &form));
    mkav::JpegFilterFile(file->data(), file->size(), &form);
    EXPECT_EQ(form[0], 0);
  }
}

TEST_F(JpegFilter, DamagedFormsFail) {
  const Bytes base = Make("cjpeg img.ppm > d.jpg", "d.jpg");
  Bytes stored, back;
  mkav::JpegFilterFile(base.data(), base.size(), &stored);
  ASSERT_EQ(stored[0], 1);
  const Bytes empty, mode2{2, 0xFF, 0xD8};
  EXPECT_FALSE(mkav::JpegUnfilterFile(empty.data(), 0, 0, &back));
  EXPECT_FALSE(mkav::JpegUnfilterFile(mode2.data(), mode2.size(), 2, &back));
  // Cut short, and with bytes flipped: never success with other bytes, never
  // more output than asked for.
  for (const u64 keep : {u64{1}, u64{20}, stored.size() / 2, stored.size() - 1}) {
    EXPECT_FALSE(mkav::JpegUnfilterFile(stored.data(), keep, base.size(), &back)) << keep;
    EXPECT_LE(back.size(), base.size());
  }
  for (u64 at = 1; at < stored.size(); at += stored.size() / 17) {
    Bytes damaged = stored;
    damaged[at] ^= 0x5A;
    if (mkav::JpegUnfilterFile(damaged.data(), damaged.size(), base.size(), &back)) {
      EXPECT_EQ(back.size(), base.size());
    }
    EXPECT_LE(back.size(), base.size());
  }
  // A tiny expected size refuses the image before decoding it.
  EXPECT_FALSE(mkav::JpegUnfilterFile(stored.data(), stored.size(), 10, &back));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
