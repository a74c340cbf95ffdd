#include "gui/archive_preview.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/container/archive_records.h"
#include "core/container/recovery.h"
#include "core/files/archive_file.h"
#include "core/foreign/foreign.h"
#include "gui/job_controller.h"
#include "tests/support/temp_folder.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

mkav::Entry File(const std::string& name, mkav::u64 size) {
  mkav::Entry e;
  e.name = name;
  e.size = size;
  return e;
}

mkav::Entry Folder(const std::string& name) {
  mkav::Entry e;
  e.name = name;
  e.is_dir = true;
  return e;
}

// The tree as "name/" for folders and "name=size" for files, depth first,
// indented by depth.
void Describe(const TreeNode& node, int depth, Names* out) {
  for (const auto& child : node.children) {
    out->push_back(std::string(std::size_t(depth) * 2, ' ') + child->name +
                   (child->is_dir ? "/" + std::to_string(child->size) : "=" + std::to_string(child->size)));
    Describe(*child, depth + 1, out);
  }
}

TEST(ArchivePreview, BuildTreeMakesFoldersCountsAndSums) {
  mkav::Entry part = File("part0", 7);
  part.part = true;
  mkav::Entry link = File("a/link", 0);
  link.link = "d.txt";
  struct Case {
    const char* name;
    std::vector<mkav::Entry> entries;
    Names tree;
    mkav::u64 files, folders, root_size;
  };
  const Case cases[] = {
      {"folders implied by names", {File("a/b/c.txt", 3), File("a/d.txt", 4)},
       {"a/7", "  b/3", "    c.txt=3", "  d.txt=4"}, 2, 0, 7},
      {"an explicit folder entry counts", {Folder("a"), File("a/d.txt", 4)}, {"a/4", "  d.txt=4"}, 1, 1, 4},
      {"parts and links stay out", {part, link, File("a/d.txt", 4)}, {"a/4", "  d.txt=4"}, 1, 0, 4},
      {"empty components, and a later file of the same path in a row of its own",
       {File("x//y", 1), File("x/y", 9), Folder("z/"), Folder("z")},
       {"x/10", "  y=1", "  y=9", "z/0"}, 2, 2, 10},
      {"a name without a component still counts", {File("", 0), File("f", 2)}, {"f=2"}, 2, 0, 2},
  };
  for (const Case& c : cases) {
    ArchivePreview preview;
    KavApp::BuildTree(preview, c.entries);
    Names tree;
    Describe(preview.root, 0, &tree);
    EXPECT_EQ(tree, c.tree) << c.name;
    EXPECT_EQ(preview.files, c.files) << c.name;
    EXPECT_EQ(preview.folders, c.folders) << c.name;
    EXPECT_EQ(preview.root.size, c.root_size) << c.name;
    EXPECT_TRUE(preview.root.is_dir) << c.name;
  }
}

// A tar that holds one name twice (appended with tar -r): the preview shows
// both entries, so that its rows agree with the counts and the total the
// side panel gives, and warns once before replacing the file it names.
TEST(ArchivePreview, ATarHoldingOneNameTwiceShowsBothEntries) {
  const kavtest::TempFolder root("gui-preview-twice");
  std::ofstream(root.path() / "notes.txt") << "first notes 14";
  std::ofstream(root.path() / "other.txt") << "others";
  const std::string cd = "cd '" + root.path().string() + "' && ";
  ASSERT_EQ(std::system((cd + "tar cf twice.tar notes.txt other.txt").c_str()), 0);
  std::ofstream(root.path() / "notes.txt") << "the second notes, of 31 bytes.";
  ASSERT_EQ(std::system((cd + "tar rf twice.tar notes.txt").c_str()), 0);

  ArchivePreview preview;
  std::vector<mkav::Entry> entries;
  mkav::ForeignReport report;
  ASSERT_TRUE(mkav::ListForeign((root.path() / "twice.tar").string(), &entries, &report, &preview.error, nullptr, ""))
      << preview.error;
  KavApp::BuildTree(preview, entries);
  Names tree;
  Describe(preview.root, 0, &tree);
  EXPECT_EQ(tree, (Names{"notes.txt=14", "notes.txt=30", "other.txt=6"}));
  EXPECT_EQ(preview.files, 3u);
  EXPECT_EQ(preview.root.size, report.bytes);

  const std::string prefix = root.path().string() + "/";
  EXPECT_EQ(CountExisting(preview, prefix), 2) << "notes.txt once, other.txt";
  fs::remove(root.path() / "other.txt");
  EXPECT_EQ(CountExisting(preview, prefix), 1);
}

TEST(ArchivePreview, SortTreeOrder) {
  struct Case {
    std::vector<mkav::Entry> entries;
    Names order;
  };
  const Case cases[] = {
      {{File("B", 1), File("a", 1), File("C", 1), Folder("d"), Folder("E")}, {"d", "E", "a", "B", "C"}},
      {{File("abc", 1), File("ab", 1)}, {"ab", "abc"}},
      {{File("b_", 1), File("bA", 1), File("b[", 1)}, {"b[", "b_", "bA"}},  // only ASCII letters fold
      {{Folder("s/z"), Folder("s/Y"), File("s/a", 1)}, {"Y", "z", "a"}},     // every level
  };
  for (const Case& c : cases) {
    ArchivePreview preview;
    KavApp::BuildTree(preview, c.entries);
    const TreeNode& level = preview.root.children.size() == 1 && preview.root.children[0]->name == "s"
                                ? *preview.root.children[0]
                                : preview.root;
    Names order;
    for (const auto& child : level.children) order.push_back(child->name);
    EXPECT_EQ(order, c.order);
  }
  // "AB" and "ab" are equivalent: either order, both kept.
  for (const auto& names : {Names{"AB", "ab"}, Names{"ab", "AB"}}) {
    ArchivePreview preview;
    KavApp::BuildTree(preview, {File(names[0], 1), File(names[1], 2), File("a", 3)});
    ASSERT_EQ(preview.root.children.size(), 3u);
    EXPECT_EQ(preview.root.children[0]->name, "a");
    Names rest = {preview.root.children[1]->name, preview.root.children[2]->name};
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (Names{"AB", "ab"}));
  }
}

TEST(ArchivePreview, SumTreeAndFlattenTree) {
  ArchivePreview preview;
  KavApp::BuildTree(preview, {File("a/b/c", 5), File("a/d", 6), File("e", 1), Folder("f")});
  EXPECT_EQ(KavApp::SumTree(preview.root), 12u);
  const auto names = [&] {
    std::vector<Row> rows;
    FlattenTree(preview.root, 0, rows);
    Names out;
    for (const Row& row : rows) out.push_back(std::to_string(row.depth) + row.node->name);
    return out;
  };
  EXPECT_EQ(names(), (Names{"0"}));  // a closed root shows alone
  preview.root.open = true;
  EXPECT_EQ(names(), (Names{"0", "1a", "1f", "1e"}));
  preview.root.children[0]->open = true;
  preview.root.children[0]->children[1]->open = true;  // a file's flag means nothing
  EXPECT_EQ(names(), (Names{"0", "1a", "2b", "2d", "1f", "1e"}));
}

TEST(ArchivePreview, CountExistingJoinsWithTheSeparator) {
  const kavtest::TempFolder root("gui-count");
  fs::create_directories(root.path() / "a/b");
  std::ofstream(root.path() / "a/b/c") << "x";
  std::ofstream(root.path() / "e") << "x";
  fs::create_directories(root.path() / "a/d");  // a folder where a file would go
  ArchivePreview preview;
  KavApp::BuildTree(preview, {File("a/b/c", 5), File("a/d", 6), File("e", 1), File("g", 1)});
  EXPECT_EQ(CountExisting(preview.root, root.path().string() + "/"), 2);
  EXPECT_EQ(CountExisting(preview.root, root.path().string()), 0);  // the prefix is taken as it is
}

// The count asked about before replacing is what the disk writer replaces:
// links of the archive too, and a link on disk as itself, whatever it
// points to; a folder is never replaced.
TEST(ArchivePreview, CountExistingCountsLinksAsTheExtractionReplacesThem) {
  const kavtest::TempFolder root("gui-count-links");
  const fs::path d = root.path();
  fs::create_directories(d / "sub/dir");
  std::ofstream(d / "a") << "x";
  fs::create_symlink("sub/dir", d / "b");         // a link to a folder where file b goes
  fs::create_symlink("nowhere", d / "sub/c");     // a dangling link where file sub/c goes
  std::ofstream(d / "l1") << "x";                 // a file where link l1 goes
  fs::create_symlink("gone", d / "sub/l2");       // a link where link sub/l2 goes
  fs::create_directory(d / "l3");                 // a folder where link l3 goes
  mkav::Entry l1 = File("l1", 0), l2 = File("sub/l2", 0), l3 = File("l3", 0), l4 = File("l4", 0);
  l1.link = l2.link = l3.link = l4.link = "a";
  ArchivePreview preview;
  KavApp::BuildTree(preview, {File("a", 1), File("b", 1), File("sub/c", 1), File("sub/e", 1), l1, l2, l3, l4});
  EXPECT_EQ(preview.links, (Names{"l1", "sub/l2", "l3", "l4"}));
  EXPECT_EQ(CountExisting(preview.root, d.string() + "/"), 3);
  EXPECT_EQ(CountExisting(preview, d.string() + "/"), 5);
}

// A sink's bytes committed as a file, with a recovery record when asked.
void WriteFile(const std::string& path, const std::string& bytes, int percent) {
  mkav::FileArchiveSink sink(path);
  ASSERT_TRUE(sink.is_open());
  ASSERT_TRUE(sink.Write(reinterpret_cast<const mkav::u8*>(bytes.data()), bytes.size()));
  std::string error;
  if (percent > 0) {
    ASSERT_TRUE(mkav::recovery::Append(sink, percent, &error)) << error;
  }
  ASSERT_TRUE(sink.Commit());
}

TEST(ArchivePreview, ListKavOnFilesThatAreNoArchives) {
  const kavtest::TempFolder root("gui-listkav");
  const std::string text(50000, 'q');
  WriteFile((root.path() / "plain").string(), text, 0);
  WriteFile((root.path() / "guarded").string(), text, 5);
  // Bytes inserted before the record: it is there, but cannot be placed.
  {
    std::ifstream in(root.path() / "guarded", std::ios::binary);
    std::string shifted((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    shifted.insert(100, 10, 'x');
    std::ofstream(root.path() / "shifted", std::ios::binary) << shifted;
    // Cut inside the record's first descriptor: what is left tells of it.
    std::ofstream(root.path() / "cut", std::ios::binary) << shifted.erase(100, 10).substr(0, text.size() + 30);
  }
  fs::create_directory(root.path() / "folder");
  struct Case {
    const char* name;
    std::string error;
    bool damaged;
    int repair_state;
    std::string record_remains;
  };
  const Case cases[] = {{"plain", "not a Marvane KAV archive", false, 0, ""},
                        {"guarded", "not a Marvane KAV archive", true, 1, ""},
                        {"shifted", "not a Marvane KAV archive", true, 2, mkav::recovery::kRecordUnusable},
                        {"cut", "not a Marvane KAV archive", true, 2, "its recovery record is cut off"},
                        {"missing", (root.path() / "missing").string() + " does not exist", false, 0, ""},
                        {"folder", "Cannot read " + (root.path() / "folder").string(), false, 0, ""}};
  for (const Case& c : cases) {
    ArchivePreview preview;
    preview.path = (root.path() / c.name).string();
    KavApp::ListKav(preview, "");
    EXPECT_FALSE(preview.listed) << c.name;
    EXPECT_EQ(preview.error, c.error) << c.name;
    EXPECT_EQ(preview.damaged, c.damaged) << c.name;
    EXPECT_EQ(preview.repair_state, c.repair_state) << c.name;
    EXPECT_EQ(preview.record_remains, c.record_remains) << c.name;
    EXPECT_FALSE(preview.needs_password) << c.name;
  }
}

class PreviewRequests : public ::testing::Test {
 protected:
  void TearDown() override {
    g_app.load_preview("", "");
    g_app.list_archive = nullptr;
  }
};

TEST_F(PreviewRequests, TheNewestRequestWins) {
  // Slow listings that never look at the stop flag, each its own length.
  g_app.list_archive = [](ArchivePreview& preview, const std::string& password) {
    const int ms = preview.path == "first" ? 60 : preview.path == "second" ? 5 : 30;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    preview.listed = true;
    preview.tier = password;
  };
  g_app.load_preview("first", "");
  g_app.load_preview("second", "pw");
  g_app.load_preview("third", "");
  EXPECT_TRUE(g_app.loading);
  EXPECT_EQ(g_app.get_preview(), nullptr);  // the older results never show
  while (g_app.loading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto preview = g_app.get_preview();
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->path, "third");
  EXPECT_EQ(preview->tier, "");

  g_app.load_preview("second", "pw");
  g_app.load_preview("", "");
  EXPECT_FALSE(g_app.loading);
  EXPECT_EQ(g_app.get_preview(), nullptr);
  if (g_app.preview_thread.joinable()) g_app.preview_thread.join();
  EXPECT_EQ(g_app.get_preview(), nullptr);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
