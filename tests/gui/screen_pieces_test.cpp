#include "gui/screen_pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/container/archive_reader.h"
#include "core/container/crypt.h"
#include "core/container/memory_archive.h"

#include "gui/app.h"
#include "gui/archive_preview.h"
#include "gui/compress_jobs.h"
#include "gui/compress_screen.h"
#include "gui/decompress_screen.h"
#include "gui/imgui_shims.h"
#include "gui/platform.h"
#include "gui/visual_order.h"
#include "tests/gui/headless.h"
#include "tests/support/samples.h"
#include "tests/support/temp_folder.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace fs = std::filesystem;
using guitest::Headless;
using guitest::Rgb;

constexpr ImU32 kStampCol = IM_COL32(110, 190, 255, 255);
constexpr ImU32 kErrorCol = IM_COL32(255, 120, 120, 255);
constexpr ImU32 kDoneCol = IM_COL32(110, 230, 160, 255);
constexpr ImU32 kPlainCol = IM_COL32(150, 215, 255, 255);
constexpr ImU32 kNoticeCol = IM_COL32(255, 200, 110, 255);

TEST(ScreenPieces, LogLineStampAndColour) {
  struct Case {
    const char* line;
    std::size_t stamp, body;
    ImU32 col;
  };
  const Case cases[] = {
      {"[12:00:00] Compressing x", 10, 11, kPlainCol},
      {"[12:00:00] ", 0, 0, kPlainCol},  // exactly 11 bytes: drawn whole, no stamp
      {"[12:00:00] x", 10, 11, kPlainCol},
      {"[12:00:00] Error: cannot write a.kav", 10, 11, kErrorCol},
      {"[12:00:00] Errors are red too", 10, 11, kErrorCol},  // a prefix test
      {"[12:00:00] Done: 1 -> 2", 10, 11, kDoneCol},
      {"[12:00:00] Finished", 10, 11, kDoneCol},
      {"[12:00:00] Notice: a.txt was written as a (2).txt", 10, 11, kNoticeCol},
      {"[12:00:00] The Error is later", 10, 11, kPlainCol},
      {"Error without a stamp", 0, 0, kErrorCol},
      {"Done", 0, 0, kDoneCol},
      {"", 0, 0, kPlainCol},
      {"\tMarvane Kav v1.1.5 - Archival Compressor", 0, 0, kPlainCol},
  };
  for (const Case& c : cases) {
    const LogLineLook look = LogLook(c.line);
    EXPECT_EQ(look.stamp, c.stamp) << c.line;
    EXPECT_EQ(look.body, c.body) << c.line;
    EXPECT_EQ(look.col, c.col) << c.line;
  }
}

TEST(ScreenPieces, ActionRowStatesAndSizeTexts) {
  struct Case {
    const char* name;
    bool busy, finished, ok, cancelled;
    mkav::u64 done, total, output;
    int kind, passes;
    float fraction;
    ImU32 col;
    const char* text;
    const char* size_text;
    bool notices = false;
  };
  const Case cases[] = {
      {"idle", false, false, false, false, 0, 0, 0, 0, 1, 0, ui::kAccent, "0%", ""},
      {"running, total unknown", true, false, false, false, 0, 0, 0, 1, 1, 0.01f, ui::kAccent, "1%", ""},
      // What the archive holds while blocks are coded is not its size yet,
      // and says that more is being coded.
      {"running compress", true, false, false, false, 1048576, 4194304, 524288, 1, 1, 0.25f, ui::kAccent, "25%",
       "1.0 MB / 4.0 MB => 512.0 KB written, more being coded"},
      {"running compress, all coded", true, false, false, false, 4194304, 4194304, 1048576, 1, 1, 1, ui::kAccent,
       "99%", "4.0 MB / 4.0 MB => 1.0 MB written"},
      // Not "100%" until the job has ended.
      {"running past the total", true, false, false, false, 9000, 5000, 0, 3, 1, 1, ui::kAccent, "99%",
       "5000 bytes / 5000 bytes checked"},
      {"running just under the total", true, false, false, false, 19990, 20000, 0, 2, 1, 0.9995f, ui::kAccent,
       "99%", "19.5 KB / 19.5 KB extracted"},
      {"conversion, three passes", true, false, false, false, 3000, 2000, 0, 0, 3, 0.5f, ui::kAccent, "50%", ""},
      {"extract", true, false, false, false, 100, 400, 0, 2, 1, 0.25f, ui::kAccent, "25%",
       "100 bytes / 400 bytes extracted"},
      {"done", false, true, true, false, 10, 400, 99, 1, 1, 1, ui::kGreen, "100%",
       "400 bytes / 400 bytes => 99 bytes compressed"},
      {"done with notices", false, true, true, false, 10, 400, 0, 2, 1, 1, kNoticeColour, "100%",
       "400 bytes / 400 bytes extracted", true},
      {"failed", false, true, false, false, 10, 400, 0, 1, 1, 1, ui::kRed, "Error", ""},
      {"failed, with notices", false, true, false, false, 10, 400, 0, 2, 1, 1, ui::kRed, "Error", "", true},
      {"cancelled", false, true, false, true, 10, 400, 0, 1, 1, 0, ui::kAccent, "Cancelled", ""},
  };
  for (const Case& c : cases) {
    KavApp job;
    job.busy = c.busy;
    job.finished = c.finished;
    job.ok = c.ok;
    job.cancelled = c.cancelled;
    job.done = c.done;
    job.total = c.total;
    job.output_size = c.output;
    job.kind = c.kind;
    job.passes = c.passes;
    if (c.notices) job.notices = {"a.txt was written as a (2).txt"};
    const ActionLook look = ActionRowLook(job);
    EXPECT_FLOAT_EQ(look.fraction, c.fraction) << c.name;
    EXPECT_EQ(look.col, c.col) << c.name;
    EXPECT_EQ(look.text, c.text) << c.name;
    EXPECT_EQ(look.size_text, c.size_text) << c.name;
  }
}

TEST(ScreenPieces, SummaryLines) {
  struct Case {
    mkav::u64 input, archive;
    double seconds;
    const char* line;
  };
  const Case compress[] = {
      {0, 60, 0.0, "Done: 0 bytes -> 60 bytes in 0.00 s"},  // no ratio for empty input, no speed at 0 s
      {0, 60, 0.5, "Done: 0 bytes -> 60 bytes in 0.50 s (0.00 MB/s)"},
      {2097152, 524288, 2.0, "Done: 2.0 MB -> 512.0 KB  (x4.000, 2.000 bpb) in 2.00 s (1.00 MB/s)"},
      {1000, 1000, 0.0, "Done: 1000 bytes -> 1000 bytes  (x1.000, 8.000 bpb) in 0.00 s"},
  };
  for (const Case& c : compress) EXPECT_EQ(CompressSummary(c.input, c.archive, c.seconds), c.line);
  // A conversion claims every file checked only where a checksum covered
  // every file it read.
  Tally checked;
  checked.done = 2;
  Tally unchecked = checked;
  unchecked.unchecked = 2;
  const std::pair<Tally, Case> convert[] = {
      {checked, {0, 70, 1.25, "Done: 0 bytes -> 70 bytes, every file checked, in 1.25 s"}},
      {checked, {2000, 500, 0.004, "Done: 2000 bytes -> 500 bytes (25.0%), every file checked, in 0.00 s"}},
      {unchecked, {2000, 500, 0.004, "Done: 2000 bytes -> 500 bytes (25.0%), 2 files not checked, in 0.00 s"}},
  };
  for (const auto& [tally, c] : convert) EXPECT_EQ(ConvertSummary(tally, c.input, c.archive, c.seconds), c.line);
}

TEST(ScreenPieces, TierNamesAreClamped) {
  const std::pair<int, const char*> cases[] = {{-5, "fast"}, {0, "fast"}, {1, "balanced"}, {2, "max"},
                                               {3, "supermax"}, {4, "supermax"}, {99, "supermax"}};
  for (const auto& [index, name] : cases) EXPECT_STREQ(KavApp::TierName(index), name) << index;
}

TEST(ScreenPieces, OptionsSummaryText) {
  struct Case {
    bool encrypt;
    int recovery;
    const char* text;
  };
  const Case cases[] = {{false, 0, "No password"},
                        {true, 0, "Password"},
                        {false, 5, "No password, recovery 5%"},
                        {true, 3, "Password, recovery 3%"},
                        {true, 10, "Password, recovery 10%"}};
  for (const Case& c : cases) EXPECT_EQ(OptionsSummary(c.encrypt, c.recovery), c.text);
}

TEST(ScreenPieces, TierRadiosShowFourOrMoreAsSupermax) {
  Headless ui;
  for (int start : {4, 7}) {
    int tier = start;
    ui.Frame([&] { TierRadios("tier", 100, 100, 120, &tier); });
    EXPECT_EQ(tier, 3);
  }
  // A click on the first radio chooses it.
  int tier = 2;
  ui.Mouse(ImVec2(110, 112));
  ui.Frame([&] { TierRadios("tier", 100, 100, 120, &tier); });
  ui.Mouse(ImVec2(110, 112), true);
  ui.Frame([&] { TierRadios("tier", 100, 100, 120, &tier); });
  ui.Mouse(ImVec2(110, 112), false);
  ui.Frame([&] { TierRadios("tier", 100, 100, 120, &tier); });
  EXPECT_EQ(tier, 0);
}

TEST(ScreenPieces, PasswordsMustMatchBeforeCompressing) {
  struct Case {
    const char* in;
    const char* out;
    bool encrypt;
    const char* pw;
    const char* again;
    bool ready;
  };
  const Case cases[] = {
      {"", "", false, "", "", false},        {"a", "", false, "", "", false},
      {"", "a.kav", false, "", "", false},   {"a", "a.kav", false, "x", "y", true},  // unticked: not used
      {"a", "a.kav", true, "", "", false},   {"a", "a.kav", true, "x", "y", false},
      {"a", "a.kav", true, "x", "x", true},
  };
  for (const Case& c : cases) {
    CopyPath(g_comp_in, c.in);
    CopyPath(g_comp_out, c.out);
    g_encrypt = c.encrypt;
    std::snprintf(g_pw, sizeof g_pw, "%s", c.pw);
    std::snprintf(g_pw_again, sizeof g_pw_again, "%s", c.again);
    EXPECT_EQ(CompressReady(), c.ready) << c.in << "|" << c.out << "|" << c.encrypt << c.pw << c.again;
  }
  g_encrypt = false;
  g_comp_in[0] = g_comp_out[0] = g_pw[0] = g_pw_again[0] = '\0';
}

// The colours of every vertex of the frame.
std::set<ImU32> FrameColours() {
  std::set<ImU32> cols;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; i < data->CmdListsCount; ++i) {
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) cols.insert(v.col);
  }
  return cols;
}

void FillLog(int n, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_app.log_mutex);
  for (int i = 0; i < n; ++i) g_app.lines.push_back("[12:00:00] " + text + std::to_string(i));
  g_app.log_changed = true;
}

TEST(ScreenPieces, LogDrawsOnlyTheLinesInView) {
  Headless ui;
  // The second frame, once the view has settled at the bottom.
  const auto vertices = [&] {
    ui.Frame([&] { DrawLog(ImVec2(0, 0), 860, 100, 300); });
    ui.Frame([&] { DrawLog(ImVec2(0, 0), 860, 100, 300); });
    return ImGui::GetDrawData()->TotalVtxCount;
  };
  g_app.clear_log();
  FillLog(200, "Compressing a line of the log ");
  const int few = vertices();
  EXPECT_GT(few, 1000);  // the lines in view are drawn
  FillLog(100000 - 200, "Compressing a line of the log ");
  const int many = vertices();
  EXPECT_LT(many, few + few / 5);
  g_app.clear_log();
}

// A line longer than the log is wide goes on below itself on the screens
// of the full window too (the task window's always did), never past the
// panel's right edge nor cut at it.
TEST(ScreenPieces, LongLogLinesWrapInsideThePanel) {
  struct Case {
    const char* name;
    float w, h;
    void (*draw)(ImVec2, float, float);
  };
  const Case cases[] = {
      {"compress", 860, 790, DrawCompress},
      {"decompress", 900, 830, DrawDecompress},
  };
  for (const Case& c : cases) {
    Headless ui(ImVec2(c.w, c.h));
    g_app.clear_log();
    g_app.log(std::string("Error: ") + plat::kNoFileDialog);
    ui.Frame([&] { c.draw(ImVec2(0, 0), c.w, c.h); });
    float top = 1e9f, bottom = -1, right = -1;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; i < data->CmdListsCount; ++i) {
      for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
        if (v.col != kErrorCol) continue;
        top = std::min(top, v.pos.y), bottom = std::max(bottom, v.pos.y), right = std::max(right, v.pos.x);
      }
    }
    ASSERT_GE(bottom, 0) << c.name << ": the line is drawn";
    EXPECT_GT(bottom - top, 1.5f * 14) << c.name << ": on more than one row";
    EXPECT_LT(right, c.w - 22 - 4) << c.name << ": inside the panel";
  }
  g_app.clear_log();
}

// Counts take their noun in their number: the decompress screen's line of a
// listing and its question before replacing files.
TEST(ScreenPieces, CountsTakeTheNounInTheirNumber) {
  struct Case {
    mkav::u64 files, folders;
    const char* line;
  };
  const Case cases[] = {{1, 1, "Reading archive structure: 1 file, 1 folder"},
                        {2, 0, "Reading archive structure: 2 files, 0 folders"},
                        {0, 3, "Reading archive structure: 0 files, 3 folders"}};
  Headless ui(ImVec2(900, 830));
  for (const Case& c : cases) {
    g_app.list_archive = [c](ArchivePreview& preview, const std::string&) {
      preview.listed = true;
      preview.files = c.files;
      preview.folders = c.folders;
    };
    g_app.load_preview("a.kav", "");
    g_app.preview_thread.join();
    g_app.clear_log();
    ui.Frame([] { DrawDecompress(ImVec2(0, 0), 900, 830); });
    ASSERT_FALSE(g_app.lines.empty());
    EXPECT_EQ(g_app.lines.front().substr(11), c.line);
  }
  g_app.load_preview("", "");
  g_app.list_archive = nullptr;
  g_app.clear_log();
  EXPECT_EQ(ReplaceQuestion(1, "/d"), "1 file is already in \"/d\". Replace it?");
  EXPECT_EQ(ReplaceQuestion(2, "/d"), "2 files are already in \"/d\". Replace them?");
}

// The log of a listing the preview makes of a damaged archive: block
// records that end early (a cut, a sealed archive's last chunk failing its
// check) leave the files listed, and what is lost is named with what can be
// done, never "Ready for extraction."; a recovery record cut off is told as
// such, and where only it (or other bytes after the archive) is damaged,
// that the archive and its files are intact. Each archive holds two files
// stored as they are, each its own stream and block; their sizes place the
// second block's record in a sealed archive's first 1 MiB chunk ("late",
// the end marker alone in the last) or in its last ("early").
TEST(ScreenPieces, TheListingOfADamagedArchiveNamesWhatIsLost) {
  const kavtest::TempFolder root("gui-listing-damage");
  const auto folder = [&](const std::string& name, std::size_t first, std::size_t second) {
    const fs::path dir = root.path() / name;
    fs::create_directories(dir / "src");
    const kavtest::Bytes a = kavtest::SampleRandom(first, 5);
    const kavtest::Bytes b = kavtest::SampleRandom(second, 6);
    std::ofstream(dir / "src/a.txt", std::ios::binary).write(reinterpret_cast<const char*>(a.data()), a.size());
    std::ofstream(dir / "src/b.bin", std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return dir;
  };
  const auto compress = [&](const fs::path& dir, const std::string& name, const std::string& password,
                            int recovery) {
    const std::string out = (dir / name).string();
    g_app.begin_job();
    g_app.start_compress({(dir / "src").string()}, out, 0, plat::SecretText(password), recovery);
    g_app.job_thread.join();
    EXPECT_TRUE(g_app.ok) << name;
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const fs::path late_folder = folder("late", 300000, 1500000);
  const std::string plain = compress(late_folder, "plain.kav", "", 0);
  const std::string guarded = compress(late_folder, "guarded.kav", "", 5);
  const std::string late = compress(late_folder, "sealed.kav", "pw", 0);
  const std::string early = compress(folder("early", 1200000, 50000), "sealed.kav", "pw", 0);
  ASSERT_TRUE(guarded.size() > plain.size() && guarded.compare(0, plain.size(), plain) == 0);
  mkav::ArchiveInfo info;
  {
    mkav::MemoryArchive archive(kavtest::Bytes(plain.begin(), plain.end()));
    std::string error;
    ASSERT_TRUE(mkav::List(archive, &info, &error)) << error;
  }
  ASSERT_EQ(info.blocks.size(), 2u);
  const mkav::BlockReport& last = info.blocks.back();
  ASSERT_LT(last.file_offset, 1u << 20);  // the layout the comment above tells
  // A byte of a sealed archive's last chunk, before the 46-byte copy of its
  // header that ends it.
  const auto last_chunk_flipped = [](std::string bytes) {
    bytes[bytes.size() - 100] = char(bytes[bytes.size() - 100] ^ 1);
    return bytes;
  };
  std::string header_flipped = guarded;
  header_flipped[10] = char(header_flipped[10] ^ 0x5a);
  const std::string first = "Reading archive structure: 2 files, 1 folder";
  const std::string chunk_failed = std::string("Error: ") + mkav::kChunkFailedError;
  const std::string no_record = "Error: the archive is corrupt and cannot be repaired (no recovery record)";
  struct Case {
    const char* name;
    std::string bytes;
    std::string password;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"sound", plain, "", {first, "Ready for extraction."}},
      {"sealed, sound", late, "pw", {first, "Ready for extraction."}},
      {"cut in its last block", plain.substr(0, std::size_t(last.file_offset + last.stored / 2)), "",
       {first, "Error: " + mkav::BlocksNotFound(1), no_record}},
      {"sealed, the last block's record in the chunk that fails", last_chunk_flipped(early), "pw",
       {first, "Error: " + mkav::BlocksNotFound(1), chunk_failed, no_record}},
      {"sealed, the end marker alone in the chunk that fails", last_chunk_flipped(late), "pw",
       {first, chunk_failed, no_record}},
      {"header damaged, record cut off", header_flipped.substr(0, plain.size() + 30), "",
       {"Error: the archive's header is damaged",
        "Error: the archive is corrupt and cannot be repaired: its recovery record is cut off"}},
      // What the listing reads past, as mkav l tells it: damage of the
      // archive, which may have left every file intact (an extraction
      // tells), or only what follows it, with the archive and its files
      // intact.
      {"end lost", plain.substr(0, plain.size() - 16), "",
       {first, "Error: the archive's end is damaged: no copy of the header",
        "Error: the archive cannot be repaired (no recovery record); extracting it tells whether its files are "
        "intact"}},
      {"record cut off after a whole archive", guarded.substr(0, plain.size() + 30), "",
       {first, "Notice: its recovery record cannot be used",
        "Notice: the archive and its files are intact; its recovery record is cut off", "Ready for extraction."}},
      {"other bytes after it", plain + "\n", "",
       {first, "Notice: the archive is followed by other bytes", "Notice: the archive and its files are intact",
        "Ready for extraction."}},
  };
  Headless ui(ImVec2(900, 830));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (root.path() / "x.kav").string();
    std::ofstream(path, std::ios::binary) << c.bytes;
    g_app.load_preview(path, c.password);
    g_app.preview_thread.join();
    g_app.clear_log();
    ui.Frame([] { DrawDecompress(ImVec2(0, 0), 900, 830); });
    std::vector<std::string> log;
    for (const std::string& line : g_app.lines) log.push_back(line.substr(11));
    EXPECT_EQ(log, c.log);
  }
  g_app.load_preview("", "");
  g_app.clear_log();
}

TEST(ScreenPieces, LogShowsTheNewLinesAfterAClear) {
  Headless ui;
  g_app.clear_log();
  FillLog(3, "Error: bad ");
  ui.Frame([&] { DrawLog(ImVec2(0, 0), 860, 100, 300); });
  std::set<ImU32> cols = FrameColours();
  EXPECT_TRUE(cols.count(kErrorCol));
  EXPECT_TRUE(cols.count(kStampCol));

  g_app.clear_log();
  FillLog(5, "Done: fine ");  // more lines than before the clear
  ui.Frame([&] { DrawLog(ImVec2(0, 0), 860, 100, 300); });
  cols = FrameColours();
  EXPECT_FALSE(cols.count(kErrorCol));
  EXPECT_TRUE(cols.count(kDoneCol));
  g_app.clear_log();
}

// The texture corners of the glyphs the frame drew in `col`, in the order
// drawn, which is left to right.
std::vector<ImVec2> GlyphsIn(ImU32 col) {
  std::vector<ImVec2> uv;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; i < data->CmdListsCount; ++i) {
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
      if (v.col == col) uv.push_back(v.uv);
    }
  }
  return uv;
}

// The glyphs the frame drew in `col` (their texture corners, in the order
// drawn), a row of them wherever the drawing goes back to the left.
std::vector<std::vector<ImVec2>> GlyphRowsIn(ImU32 col) {
  std::vector<std::vector<ImVec2>> rows;
  float last_x = 0;
  std::size_t n = 0;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; i < data->CmdListsCount; ++i) {
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
      if (v.col != col) continue;
      // A glyph is four corners, its first at its left.
      if (n++ % 4 == 0) {
        if (rows.empty() || v.pos.x < last_x) rows.emplace_back();
        last_x = v.pos.x;
      }
      rows.back().push_back(v.uv);
    }
  }
  return rows;
}

bool SameGlyphs(const std::vector<ImVec2>& a, const std::vector<ImVec2>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](ImVec2 p, ImVec2 q) { return p.x == q.x && p.y == q.y; });
}

// A name in Hebrew or Arabic is drawn in the log in the order it reads:
// the glyphs of the line put in visual order, not of the line as stored.
// The number inside the right-to-left run moves to its left, so that the
// two differ even where the letters have not been baked. A line too long
// for the panel wraps where its text, as it reads, breaks, and each row is
// then put in visual order: the Hebrew words on the first row are the
// name's first, read from the right, not the last ones that its mirror
// image would put there.
TEST(ScreenPieces, LogDrawsRightToLeftNamesInVisualOrder) {
  Headless window;
  g_app.clear_log();
  FillLog(1, "Found archive: שלום 12 مرحبا.kav ");
  const std::string visual = "Found archive: \uFE8E\uFE92\uFEA3\uFEAE\uFEE3 12 םולש.kav 0";
  const auto text = [&](const std::string& line) {
    window.Frame([&] { ui::DrawText(ImGui::GetWindowDrawList(), ui::g_mono, 14, ImVec2(0, 0), kPlainCol, line.c_str()); });
    return GlyphsIn(kPlainCol);
  };
  text(visual);  // its characters are baked before the log is drawn
  ui::RebuildFonts(ImGui::GetIO().Fonts);
  window.Frame([&] { DrawLog(ImVec2(0, 0), 860, 100, 300); });
  const std::vector<ImVec2> drawn = GlyphsIn(kPlainCol);
  g_app.clear_log();
  ASSERT_FALSE(drawn.empty());
  EXPECT_TRUE(SameGlyphs(drawn, text(visual)));
  EXPECT_FALSE(SameGlyphs(drawn, text("Found archive: שלום 12 مرحبا.kav 0")));

  // Ten words, each before its number, whose order shows even where the
  // letters are drawn alike (not baked).
  const std::string name = "אחת 1 שתיים 2 שלוש 3 ארבע 4 חמש 5 שש 6 שבע 7 שמונה 8 תשע 9 עשר 10";
  const std::string head = "Found archive: ";
  const std::string body = head + name + " " + name + ".kav 0";
  FillLog(1, head + name + " " + name + ".kav ");
  text(ui::VisualOrder(body));
  ui::RebuildFonts(ImGui::GetIO().Fonts);
  window.Frame([&] { DrawLog(ImVec2(0, 0), 500, 100, 300); });
  const std::vector<std::vector<ImVec2>> rows = GlyphRowsIn(kPlainCol);
  g_app.clear_log();
  ASSERT_GE(rows.size(), 2u);
  // Each row's glyphs are those of the next piece of the text as stored,
  // in visual order: the piece holds as many characters other than blanks
  // as the row has glyphs.
  std::size_t at = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    at = body.find_first_not_of(' ', at);
    ASSERT_NE(at, std::string::npos);
    std::size_t end = at;
    for (std::size_t glyphs = 0; glyphs < rows[r].size() / 4; ++end) {
      ASSERT_LT(end, body.size());
      if (body[end] != ' ' && (body[end] & 0xC0) != 0x80) ++glyphs;
    }
    while (end < body.size() && (body[end] & 0xC0) == 0x80) ++end;
    const std::string piece = body.substr(at, end - at);
    if (r == 0) {
      // The break falls inside the name, so the rows tell the two orders apart.
      ASSERT_GT(piece.size(), head.size());
      ASSERT_LT(piece.size(), head.size() + name.size());
      ASSERT_FALSE(SameGlyphs(text(piece), text(ui::VisualOrder(piece))));
    }
    EXPECT_TRUE(SameGlyphs(rows[r], text(ui::VisualOrder(piece)))) << piece;
    at = end;
  }
  EXPECT_EQ(at, body.size());
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
