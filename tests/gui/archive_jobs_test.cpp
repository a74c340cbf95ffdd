#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/files/archive_file.h"
#include "core/container/archive_reader.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/container/recovery.h"
#include "core/foreign/foreign.h"
#include "gui/archive_preview.h"
#include "gui/job_controller.h"
#include "tests/support/archive_builder.h"
#include "tests/support/samples.h"
#include "tests/support/temp_folder.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    tree[fs::relative(item.path(), root).string()] = item.is_directory() ? "/" : ReadAll(item.path());
  }
  return tree;
}

bool Has(const Lines& log, const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); }

bool HasPrefix(const Lines& log, const std::string& prefix) {
  return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class ArchiveJob : public ::testing::Test {
 protected:
  void TearDown() override {
    if (g_app.job_thread.joinable()) g_app.job_thread.join();
    g_app.set_partial({});
    g_app.clear_log();
  }
  fs::path At(const std::string& name) const { return root_.path() / name; }

  // Runs the job `start` begins to its end; the log without time stamps.
  static Lines Run(const std::function<void()>& start, bool cancel_first = false) {
    g_app.begin_job();
    if (cancel_first) g_app.cancel = true;
    start();
    g_app.job_thread.join();
    Lines texts;
    for (const std::string& line : g_app.lines) {
      texts.push_back(line.size() > 11 && line[0] == '[' ? line.substr(11) : line);
    }
    return texts;
  }

  // A tree of text, source and binary files in two top-level entries.
  fs::path Source() {
    const fs::path dir = At("src");
    const kavtest::Bytes& text = kavtest::SampleText();
    WriteAll(dir / "docs/notes.txt", std::string(text.begin(), text.begin() + std::min<std::size_t>(text.size(), 300000)));
    const kavtest::Bytes random = kavtest::SampleRandom(200000, 3);
    WriteAll(dir / "docs/random.bin", std::string(random.begin(), random.end()));
    WriteAll(dir / "one", "x");
    WriteAll(dir / "empty", "");
    return dir;
  }

  std::string Compress(const fs::path& dir, const std::string& name, const std::string& password, int recovery) {
    const std::string out = At(name).string();
    Lines inputs;
    for (const auto& item : fs::directory_iterator(dir)) inputs.push_back(item.path().string());
    Run([&] { g_app.start_compress(inputs, out, 0, plat::SecretText(password), recovery); });
    EXPECT_TRUE(g_app.ok) << name;
    return out;
  }

  kavtest::TempFolder root_{"gui-archive-job"};
};

TEST_F(ArchiveJob, ExtractRestoresTheTreeAndAsksBeforeReplacing) {
  const fs::path dir = Source();
  const std::string archive = Compress(dir, "a.kav", "", 0);
  const std::string dest = At("out").string();
  Lines log = Run([&] { g_app.start_decompress(archive, dest, 0, plat::SecretText(), false); });
  ASSERT_TRUE(g_app.ok) << log.back();
  EXPECT_EQ(g_app.kind, 2);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].rfind("Extracting " + archive + ": 4 files, ", 0), 0u) << log[0];
  EXPECT_NE(log[0].find(", tier fast"), std::string::npos) << log[0];
  EXPECT_EQ(log[1].rfind("Done: 4 files, ", 0), 0u) << log[1];
  EXPECT_NE(log[1].find(", every block's CRC checked, in "), std::string::npos) << log[1];
  EXPECT_EQ(log[2], "Into " + dest);
  EXPECT_EQ(Tree(dest), Tree(dir));

  // Not replacing: the existing file stays and the failure is the writer's.
  const std::string again = At("again").string();
  WriteAll(fs::path(again) / "one", "mine");
  log = Run([&] { g_app.start_decompress(archive, again, 0, plat::SecretText(), false); });
  EXPECT_FALSE(g_app.ok);
  // The window has no -f: it asks before replacing when started again.
  EXPECT_TRUE(Has(log, "Error: one exists (extract again to replace it)")) << log[1];
  EXPECT_EQ(ReadAll(fs::path(again) / "one"), "mine");
  EXPECT_EQ(g_app.repair_state, 0);
  EXPECT_FALSE(HasPrefix(log, "The archive has") || HasPrefix(log, "Error: the archive is corrupt"));
  fs::remove_all(again);
  WriteAll(fs::path(again) / "one", "mine");
  log = Run([&] { g_app.start_decompress(archive, again, 0, plat::SecretText(), true); });
  EXPECT_TRUE(g_app.ok);
  EXPECT_TRUE(Has(log, "Replaced 1 existing file")) << log.back();
  EXPECT_EQ(Tree(again), Tree(dir));

  // One regular file: " file, " in both lines.
  WriteAll(At("single/only.txt"), "only");
  const std::string single = Compress(At("single"), "s.kav", "", 0);
  log = Run([&] { g_app.start_decompress(single, At("out1").string(), 0, plat::SecretText(), false); });
  EXPECT_NE(log[0].find(": 1 file, "), std::string::npos) << log[0];
  EXPECT_EQ(log[1].rfind("Done: 1 file, ", 0), 0u) << log[1];
}

// An archive holding one name twice: both files are extracted, the later
// under a name of its own; the job is done, with a notice naming each
// renamed file.
TEST_F(ArchiveJob, FilesUnderOtherNamesAreDoneWithNotices) {
  const kavtest::Bytes archive =
      kavtest::BuildArchive(kavtest::SimpleArchive({{"same.txt", {'o', 'n', 'e'}}, {"same.txt", {'t', 'w', 'o'}}}))
          .bytes;
  WriteAll(At("twice.kav"), std::string(archive.begin(), archive.end()));
  const std::string dest = At("out").string();
  const Lines log = Run([&] { g_app.start_decompress(At("twice.kav").string(), dest, 0, plat::SecretText(), false); });
  EXPECT_TRUE(g_app.ok);
  EXPECT_EQ(g_app.outcome(), KavApp::Outcome::kNotices);
  const std::string renamed = "same.txt was written as same (2).txt: the archive holds another entry of that name";
  EXPECT_EQ(g_app.notices, Lines{renamed});
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].rfind("Done: 2 files, 6 bytes, every block's CRC checked, in ", 0), 0u) << log[1];
  EXPECT_TRUE(log[1].ends_with("; 1 written under another name")) << log[1];
  EXPECT_EQ(log[2], "Notice: " + renamed);
  EXPECT_EQ(log[3], "Into " + dest);
  EXPECT_EQ(ReadAll(fs::path(dest) / "same.txt"), "one");
  EXPECT_EQ(ReadAll(fs::path(dest) / "same (2).txt"), "two");
  EXPECT_EQ(g_app.repair_state, 0);

  // The next job starts without them.
  g_app.begin_job();
  EXPECT_TRUE(g_app.notices.empty());
  g_app.end_job(true);
  EXPECT_EQ(g_app.outcome(), KavApp::Outcome::kDone);
}

TEST_F(ArchiveJob, CancelledExtractionLeavesNoStagingNorPartialFile) {
  const fs::path dir = Source();
  const std::string archive = Compress(dir, "a.kav", "", 0);
  const std::string dest = At("out").string();
  const Lines log = Run([&] { g_app.start_decompress(archive, dest, 0, plat::SecretText(), false); }, true);
  EXPECT_FALSE(g_app.ok);
  EXPECT_TRUE(g_app.cancelled);
  EXPECT_EQ(log.back().rfind("Cancelled after ", 0), 0u) << log.back();
  if (fs::exists(dest)) {
    for (const auto& item : fs::recursive_directory_iterator(dest)) {
      EXPECT_EQ(item.path().filename().string().rfind(".mkav-extract-", 0), std::string::npos) << item.path();
      if (item.is_regular_file()) {
        const fs::path rel = fs::relative(item.path(), dest);
        EXPECT_EQ(ReadAll(item.path()), ReadAll(dir / rel)) << rel;
      }
    }
  }
}

TEST_F(ArchiveJob, PasswordsAndUnreadableArchives) {
  const fs::path dir = Source();
  const std::string sealed = Compress(dir, "s.kav", "right", 0);
  struct Case {
    const char* name;
    std::string archive;
    std::string password;
    bool test;
    std::string last;
  };
  const Case cases[] = {
      {"test without a password", sealed, "", true, "Error: the archive is encrypted: it needs a password"},
      {"extract with a wrong one", sealed, "wrong", false, "Error: wrong password"},
      {"a missing archive", At("none.kav").string(), "", false, "Error: cannot read " + At("none.kav").string()},
  };
  for (const Case& c : cases) {
    const Lines log = Run([&] {
      if (c.test) {
        g_app.start_test(c.archive, 0, plat::SecretText(c.password));
      } else {
        g_app.start_decompress(c.archive, At("o").string(), 0, plat::SecretText(c.password), false);
      }
    });
    EXPECT_FALSE(g_app.ok) << c.name;
    EXPECT_EQ(log.back(), c.last) << c.name;
    EXPECT_EQ(g_app.repair_state, 0) << c.name;
  }
  Lines log = Run([&] { g_app.start_decompress(sealed, At("o").string(), 0, plat::SecretText("right"), false); });
  EXPECT_TRUE(g_app.ok) << log.back();
  EXPECT_NE(log[0].find(", encrypted (AES-256)"), std::string::npos) << log[0];
  EXPECT_EQ(Tree(At("o")), Tree(dir));
  log = Run([&] { g_app.start_test(sealed, 0, plat::SecretText("right")); });
  EXPECT_TRUE(g_app.ok);
  EXPECT_EQ(g_app.kind, 3);
  EXPECT_EQ(log.back().rfind("Done: ", 0), 0u);
  EXPECT_NE(log.back().find(" decoded, all OK, in "), std::string::npos) << log.back();
}

// Overwrites `n` bytes in the middle of the file.
void Damage(const std::string& path, std::size_t n) {
  std::string bytes = ReadAll(path);
  for (std::size_t i = 0; i < n; ++i) bytes[bytes.size() / 3 + i] = char(bytes[bytes.size() / 3 + i] ^ 0x5a);
  std::ofstream(path, std::ios::binary) << bytes;
}

// The record's verdict counts the damaged pieces in their number: one piece
// is rebuilt as "it".
TEST_F(ArchiveJob, RecordCheckNamesOneDamagedPieceInTheSingular) {
  const std::string archive = Compress(Source(), "a.kav", "", 5);
  const std::string sound = ReadAll(archive);
  mkav::FileArchiveSource whole(archive, true);
  mkav::recovery::Layout layout;
  ASSERT_TRUE(mkav::recovery::Find(whole, &layout));
  ASSERT_GE(layout.shards, 3u);
  const std::string pieces = " of " + std::to_string(layout.shards) + " pieces damaged: press Repair to rebuild ";
  struct Case {
    std::vector<std::size_t> flipped;  // one byte each, in pieces of their own
    std::string line;
  };
  const std::size_t piece = layout.shard_size;
  const Case cases[] = {
      {{piece / 2}, "Recovery record (5%): 1" + pieces + "it"},
      {{piece / 2, piece + piece / 2}, "Recovery record (5%): 2" + pieces + "them"},
  };
  for (const Case& c : cases) {
    std::string bytes = sound;
    for (const std::size_t at : c.flipped) bytes[at] = char(bytes[at] ^ 0x5a);
    WriteAll(archive, bytes);
    const Lines log = Run([&] { g_app.start_test(archive, 0, plat::SecretText()); });
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1], c.line);
  }
}

TEST_F(ArchiveJob, DamageTestRepairAndNaming) {
  const fs::path dir = Source();
  const std::string archive = Compress(dir, "a.kav", "", 5);
  Damage(archive, 64);
  const std::string before = ReadAll(archive);

  Lines log = Run([&] { g_app.start_test(archive, 0, plat::SecretText()); });
  EXPECT_FALSE(g_app.ok);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1].rfind("Recovery record (5%): ", 0), 0u) << log[1];
  EXPECT_NE(log[1].find(" pieces damaged: press Repair to rebuild "), std::string::npos) << log[1];
  EXPECT_EQ(log.back().rfind("Error: ", 0), 0u);
  EXPECT_EQ(g_app.repair_state, 1);
  EXPECT_EQ(g_app.repair_path, archive);

  log = Run([&] { g_app.start_decompress(archive, At("bad").string(), 0, plat::SecretText(), false); });
  EXPECT_FALSE(g_app.ok);
  EXPECT_EQ(log.back(), "The archive has a recovery record: press Repair to rebuild it");
  EXPECT_EQ(g_app.repair_state, 1);

  WriteAll(At("a.repaired (2).kav"), "taken");
  WriteAll(At("a.repaired.kav"), "taken too");
  log = Run([&] { g_app.start_repair(archive); });
  ASSERT_TRUE(g_app.ok) << log.back();
  const std::string repaired = At("a.repaired (3).kav").string();
  EXPECT_EQ(g_app.repaired, repaired);
  EXPECT_EQ(log.back(), "Wrote " + repaired + " (with a new recovery record; the damaged archive is left as it was)");
  EXPECT_EQ(log[log.size() - 2].rfind("Done: ", 0), 0u);
  EXPECT_EQ(ReadAll(archive), before);
  EXPECT_EQ(ReadAll(At("a.repaired.kav")), "taken too");
  Run([&] { g_app.start_decompress(repaired, At("fixed").string(), 0, plat::SecretText(), false); });
  EXPECT_TRUE(g_app.ok);
  EXPECT_EQ(Tree(At("fixed")), Tree(dir));

  // A sound archive: nothing to repair, nothing written.
  log = Run([&] { g_app.start_repair(repaired); });
  EXPECT_TRUE(g_app.ok);
  EXPECT_EQ(log.back(), "Done: the recovery record finds nothing damaged; nothing to repair");
  EXPECT_FALSE(fs::exists(At("a.repaired (3).repaired.kav")));
  log = Run([&] { g_app.start_test(repaired, 0, plat::SecretText()); });
  EXPECT_TRUE(g_app.ok);
  EXPECT_EQ(log[1], "Recovery record (5%): the archive's pieces are all sound");

  // Without a record: damage that cannot be repaired.
  const std::string bare = Compress(dir, "bare.kav", "", 0);
  Damage(bare, 64);
  log = Run([&] { g_app.start_test(bare, 0, plat::SecretText()); });
  EXPECT_EQ(log.back(), "Error: the archive is corrupt and cannot be repaired (no recovery record)");
  EXPECT_EQ(g_app.repair_state, 2);
  log = Run([&] { g_app.start_repair(bare); });
  EXPECT_EQ(log.back(), "Error: the archive has no recovery record, so it cannot be repaired");

  // A record made after the damage finds every piece sound.
  {
    mkav::FileArchiveSink sink(At("late.kav").string());
    const std::string bytes = ReadAll(bare);
    ASSERT_TRUE(sink.Write(reinterpret_cast<const mkav::u8*>(bytes.data()), bytes.size()));
    std::string error;
    ASSERT_TRUE(mkav::recovery::Append(sink, 5, &error));
    ASSERT_TRUE(sink.Commit());
  }
  log = Run([&] { g_app.start_test(At("late.kav").string(), 0, plat::SecretText()); });
  EXPECT_FALSE(g_app.ok);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1], "Recovery record (5%): the archive's pieces are all sound");
  EXPECT_EQ(log.back(), "Error: the recovery record finds every piece as it was written, so repairing cannot help");
  EXPECT_EQ(g_app.repair_state, 0);
}

std::string Flipped(std::string bytes, std::size_t at) {
  bytes.at(at) = char(bytes[at] ^ 0x5a);
  return bytes;
}

// Damaged blocks lose only the files in them: extraction goes on, writes
// every other file and ends failed with each failed block named first, then
// how many files were written and each file lost, as the engine reports
// them; a test names every failed block. The task window lists the same.
TEST_F(ArchiveJob, DamagedBlocksAreNamedAndOnlyTheirFilesLost) {
  const fs::path dir = Source();
  const std::string sound = ReadAll(Compress(dir, "sound.kav", "", 0));
  mkav::ArchiveInfo layout;
  std::string error;
  {
    mkav::MemoryArchive archive(kavtest::Bytes(sound.begin(), sound.end()));
    ASSERT_TRUE(mkav::List(archive, &layout, &error)) << error;
  }
  ASSERT_GE(layout.blocks.size(), 2u);
  std::vector<std::vector<std::size_t>> cases;
  for (std::size_t k = 0; k < layout.blocks.size(); ++k) cases.push_back({k});
  cases.push_back({0, layout.blocks.size() - 1});
  for (const std::vector<std::size_t>& damaged : cases) {
    SCOPED_TRACE("blocks " + ::testing::PrintToString(damaged));
    std::string bytes = sound;
    for (std::size_t k : damaged) {
      const mkav::BlockReport& block = layout.blocks[k];
      bytes = Flipped(bytes, std::size_t(block.file_offset + block.stored / 2));
    }
    // What the engine reports of it.
    mkav::ArchiveInfo info;
    mkav::NullWriter discard;
    {
      mkav::MemoryArchive archive(kavtest::Bytes(bytes.begin(), bytes.end()));
      ASSERT_FALSE(mkav::Decompress(archive, 1, discard, &info, &error, nullptr, nullptr, 0));
    }
    ASSERT_EQ(info.failed_blocks.size(), damaged.size());
    Lines blocks;
    for (const mkav::BlockFailure& failure : info.failed_blocks) blocks.push_back(failure.message);
    const std::string archive = At("damaged.kav").string();
    WriteAll(archive, bytes);

    const std::string dest = At("out").string();
    fs::remove_all(dest);
    const Lines log = Run([&] { g_app.start_decompress(archive, dest, 0, plat::SecretText(), false); });
    EXPECT_FALSE(g_app.ok);
    EXPECT_EQ(g_app.outcome(), KavApp::Outcome::kFailed);
    Lines listed = {g_app.last_error};
    listed.insert(listed.end(), g_app.losses.begin(), g_app.losses.end());
    Lines expected = blocks;
    std::map<std::string, std::string> written = Tree(dir);
    std::size_t files = 0;
    for (const auto& [name, content] : written) files += content != "/";
    Lines lost;
    for (mkav::u32 id : info.lost) {
      lost.push_back("lost " + info.entries[id].name);
      written.erase(fs::path(info.entries[id].name).make_preferred().string());
      --files;
    }
    const std::string stay = files == 1 ? " file stays in " : " files stay in ";
    expected.push_back(files == 0 ? "no file was written" : std::to_string(files) + stay + dest);
    expected.insert(expected.end(), lost.begin(), lost.end());
    EXPECT_EQ(listed, expected);
    for (const std::string& message : blocks) EXPECT_TRUE(Has(log, "Error: " + message)) << message;
    for (const std::string& line : lost) EXPECT_TRUE(Has(log, "  " + line)) << line;
    EXPECT_EQ(Tree(dest), written);

    const Lines tested = Run([&] { g_app.start_test(archive, 0, plat::SecretText()); });
    EXPECT_FALSE(g_app.ok);
    listed = {g_app.last_error};
    listed.insert(listed.end(), g_app.losses.begin(), g_app.losses.end());
    EXPECT_EQ(listed, blocks);
    EXPECT_FALSE(HasPrefix(tested, "Done: ")) << tested.back();
  }
}

// Damage that every block survives (a copy kept twice is damaged or gone,
// or the recovery record is) fails the test, as it fails mkav t: the job
// names the damaged copy and never ends "all OK". Extraction writes every
// file and names the damage too, as mkav d warns of it, with the same
// advice. A record that cannot be used is told apart from none: out of
// place, cut off inside its first descriptor, or without both descriptors.
// Where only what follows the archive's own bytes is wrong (the remains of
// a record, other bytes), mkav says what and that the archive and its files
// are intact: the window says the same, done with notices (amber), never
// "corrupt" nor an error, in the test, the extraction and the repair.
TEST_F(ArchiveJob, DamageEveryBlockSurvivesIsReported) {
  const fs::path dir = Source();
  const std::string plain = ReadAll(Compress(dir, "plain.kav", "", 0));
  const std::string rr = ReadAll(Compress(dir, "rr.kav", "", 5));
  const std::string sealed = ReadAll(Compress(dir, "sealed.kav", "secret", 0));
  const std::string sealed_rr = ReadAll(Compress(dir, "sealed_rr.kav", "secret", 5));
  mkav::FileArchiveSource whole(At("rr.kav").string(), true);
  mkav::recovery::Layout layout;
  ASSERT_TRUE(mkav::recovery::Find(whole, &layout));
  const std::size_t archive_end = layout.protected_size;
  const std::string before_record = rr.substr(0, archive_end);
  const std::string after_record = rr.substr(archive_end);
  const std::string descriptors_damaged = Flipped(Flipped(rr, archive_end + 20), rr.size() - 64 + 20);
  const auto zeroed = [](std::string bytes, std::size_t at) { return bytes.replace(at, 64, 64, '\0'); };
  const std::size_t sealed_end = sealed_rr.size() - (rr.size() - archive_end);  // the same files, the same record
  // Every block decodes past each case's damage: where the archive's own
  // bytes are damaged, its files are intact all the same, and that is told.
  const std::string files_intact = "its files are intact";
  const std::string no_record =
      "Error: the archive cannot be repaired (no recovery record): copy its files out or make it anew to keep them "
      "safe";
  const std::string unusable_record =
      "its recovery record could not be found or read (it is damaged, or bytes were added or removed before it)";
  const std::string unusable = "Error: the archive cannot be repaired: " + unusable_record;
  const std::string advice = "The archive has a recovery record: press Repair to rebuild it";
  const std::string cannot_be_used = "its recovery record cannot be used";
  const std::string followed = "the archive is followed by other bytes";
  const std::string intact = "the archive and its files are intact";
  const std::string cut_off = intact + "; its recovery record is cut off";
  const std::string first = "its recovery record's first descriptor is damaged";
  const std::string last = "its recovery record's last descriptor is damaged";
  struct Case {
    const char* label;
    std::string bytes;
    std::string error;  // the damage line, empty when there is none
    std::string last;   // how the log begins its last line; an intact archive's words end it
    std::string password = std::string();
    bool intact = false;  // only what follows the archive's own bytes is damaged
  };
  const Case cases[] = {
      {"start", Flipped(plain, 10), "", no_record},
      {"trailer lost", plain.substr(0, plain.size() - 16), "the archive's end is damaged: no copy of the header",
       no_record},
      {"end copy damaged", Flipped(plain, plain.size() - 40),
       "the archive's end is damaged: the copy of the header is damaged", no_record},
      {"record damaged", Flipped(rr, archive_end + (rr.size() - archive_end) / 2), "", "Done: "},
      {"record after 10 more bytes", before_record + "0123456789" + after_record, followed,
       intact + "; " + unusable_record, "", true},
      {"record after 10 bytes fewer", before_record.substr(0, archive_end - 10) + after_record,
       "the archive's end is damaged: no copy of the header", unusable},
      {"both descriptors damaged", descriptors_damaged, cannot_be_used,
       intact + "; both descriptors of its recovery record are damaged", "", true},
      {"record cut short", rr.substr(0, rr.size() - (rr.size() - archive_end) / 2), "its recovery record is cut short",
       advice},
      // What is left of a record after an archive whose end is whole.
      {"record cut inside its first descriptor", rr.substr(0, archive_end + 30), cannot_be_used, cut_off, "", true},
      {"record's descriptors zeroed", zeroed(zeroed(rr, archive_end), rr.size() - 64), cannot_be_used,
       intact + "; both descriptors of its recovery record are lost", "", true},
      {"sealed, record cut inside its first descriptor", sealed_rr.substr(0, sealed_end + 20), cannot_be_used,
       cut_off, "secret", true},
      {"other bytes after it", plain + "\n", followed, intact, "", true},
      {"first descriptor zeroed", zeroed(rr, archive_end), first, "Error: " + first},
      {"first descriptor's table CRC", Flipped(rr, archive_end + 33), first, "Error: " + first},
      {"last descriptor zeroed", zeroed(rr, rr.size() - 64), last, advice},
      {"last descriptor's magic", Flipped(rr, rr.size() - 64 + 2), last, "Error: " + last},
      {"sealed, header damaged", Flipped(sealed, 10),
       "the archive's encryption header is damaged: the copy at its end was used", no_record, "secret"},
      {"sealed, header copy cut off", sealed.substr(0, sealed.size() - 46),
       "the copy of the archive's encryption header at its end is missing", no_record, "secret"},
      {"sealed, header copy damaged", Flipped(sealed, sealed.size() - 46 + 10),
       "the copy of the archive's encryption header at its end is damaged", no_record, "secret"},
  };
  const std::string archive = At("x.kav").string();
  // The verdict's colour: the tone of the log's "Done: " line.
  const auto done_tone = [](const Lines& log) {
    const auto done = std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Done: ", 0) == 0; });
    const std::size_t at = std::size_t(done - log.begin());
    return at < g_app.tones.size() ? g_app.tones[at] : Tone::kWords;
  };
  const auto no_damage_words = [](const Lines& log) {
    for (const std::string& line : log) {
      EXPECT_NE(line.rfind("Error", 0), 0u) << line;
      EXPECT_EQ(line.find("corrupt"), std::string::npos) << line;
      EXPECT_EQ(line.find("damaged and"), std::string::npos) << line;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const bool own = c.last == no_record || c.last == unusable;  // the archive's own bytes are damaged
    WriteAll(archive, c.bytes);
    const Lines log = Run([&] { g_app.start_test(archive, 0, plat::SecretText(c.password)); });
    EXPECT_EQ(g_app.ok, c.intact);
    EXPECT_FALSE(g_app.cancelled);
    EXPECT_TRUE(HasPrefix(log, "Done: ")) << "every block decoded";
    for (const std::string& line : log) EXPECT_EQ(line.find("all OK"), std::string::npos) << line;
    if (c.intact) {
      EXPECT_EQ(g_app.outcome(), KavApp::Outcome::kNotices);
      EXPECT_EQ(done_tone(log), Tone::kNotices) << ::testing::PrintToString(log);
      EXPECT_TRUE(Has(log, "Notice: " + c.error)) << ::testing::PrintToString(log);
      EXPECT_EQ(log.back(), "Notice: " + c.last);
      no_damage_words(log);
    } else {
      EXPECT_EQ(done_tone(log), Tone::kFailed) << ::testing::PrintToString(log);
      if (!c.error.empty()) EXPECT_TRUE(Has(log, "Error: " + c.error)) << ::testing::PrintToString(log);
      EXPECT_EQ(log.back().rfind(c.last, 0), 0u) << ::testing::PrintToString(log);
      EXPECT_EQ(Has(log, "Notice: " + files_intact), own) << ::testing::PrintToString(log);
      EXPECT_NE(g_app.repair_state, 0);
    }

    fs::remove_all(At("out"));
    const Lines extracted =
        Run([&] { g_app.start_decompress(archive, At("out").string(), 0, plat::SecretText(c.password), false); });
    EXPECT_TRUE(g_app.ok) << ::testing::PrintToString(extracted);
    EXPECT_EQ(Tree(At("out")), Tree(dir));
    if (c.intact) {
      EXPECT_EQ(g_app.outcome(), KavApp::Outcome::kNotices);
      EXPECT_EQ(done_tone(extracted), Tone::kNotices) << ::testing::PrintToString(extracted);
      EXPECT_EQ(g_app.notices, (Lines{c.error, c.last}));
      no_damage_words(extracted);
    } else if (!c.error.empty()) {
      // Every file is in place: done, with the damage as a notice.
      EXPECT_EQ(g_app.outcome(), KavApp::Outcome::kNotices);
      EXPECT_TRUE(Has(extracted, "Notice: " + c.error)) << ::testing::PrintToString(extracted);
      EXPECT_EQ(g_app.notices.back(), own ? files_intact : c.error);
      EXPECT_NE(g_app.repair_state, 0);
      if (c.last == advice || own) {
        EXPECT_TRUE(Has(extracted, c.last)) << ::testing::PrintToString(extracted);
      }
    }
  }
  // The record itself damaged: the record says so and Repair is offered.
  WriteAll(archive, cases[3].bytes);
  const Lines log = Run([&] { g_app.start_test(archive, 0, plat::SecretText()); });
  EXPECT_TRUE(Has(log, "Recovery record (5%): the archive's pieces are all sound; the record itself is damaged"))
      << ::testing::PrintToString(log);
  EXPECT_EQ(g_app.repair_state, 1);
  // A repair with what is left of a record: done with the same words where
  // every block decodes and the archive itself is whole; where it is not (its
  // end, a block), or is sealed (a repair asks for no password), the
  // remains are why it cannot be repaired.
  mkav::ArchiveInfo info;
  {
    mkav::MemoryArchive listed(kavtest::Bytes(plain.begin(), plain.end()));
    std::string error;
    ASSERT_TRUE(mkav::List(listed, &info, &error)) << error;
  }
  const mkav::BlockReport& block = info.blocks.back();
  const std::string block_damaged =
      Flipped(rr, std::size_t(block.file_offset + block.stored / 2)).substr(0, archive_end + 30);
  const struct {
    const char* label;
    std::string bytes;
    std::string last;  // the last line of the log
  } repairs[] = {
      {"both descriptors damaged", descriptors_damaged,
       "Notice: " + intact + "; both descriptors of its recovery record are damaged"},
      {"record cut inside its first descriptor", rr.substr(0, archive_end + 30), "Notice: " + cut_off},
      {"record's descriptors zeroed", zeroed(zeroed(rr, archive_end), rr.size() - 64),
       "Notice: " + intact + "; both descriptors of its recovery record are lost"},
      {"record cut off, the end copy damaged", Flipped(rr, archive_end - 40).substr(0, archive_end + 30),
       "Error: the archive cannot be repaired: its recovery record is cut off"},
      {"record cut off, a block damaged", block_damaged,
       "Error: the archive cannot be repaired: its recovery record is cut off"},
      {"sealed, record cut inside its first descriptor", sealed_rr.substr(0, sealed_end + 20),
       "Error: the archive cannot be repaired: its recovery record is cut off"},
  };
  for (const auto& r : repairs) {
    SCOPED_TRACE(std::string("repair: ") + r.label);
    WriteAll(archive, r.bytes);
    const Lines repaired = Run([&] { g_app.start_repair(archive); });
    EXPECT_EQ(repaired.back(), r.last) << ::testing::PrintToString(repaired);
    const bool whole = r.last.rfind("Notice: ", 0) == 0;
    EXPECT_EQ(g_app.outcome(), whole ? KavApp::Outcome::kNotices : KavApp::Outcome::kFailed);
    EXPECT_TRUE(g_app.repaired.empty());
    if (whole) {
      EXPECT_EQ(done_tone(repaired), Tone::kNotices) << ::testing::PrintToString(repaired);
      EXPECT_TRUE(Has(repaired, "Notice: " + cannot_be_used)) << ::testing::PrintToString(repaired);
      no_damage_words(repaired);
    }
  }
}

// Tables read from the copy at the end because the start is damaged, or
// because only the end marker is: the test and the extraction tell which.
TEST_F(ArchiveJob, TablesFromTheEndCopyAreToldWhy) {
  const fs::path dir = Source();
  const std::string plain = ReadAll(Compress(dir, "plain.kav", "", 0));
  std::size_t index = 0;  // the trailer's index offset; the end marker is the byte before it
  for (int i = 7; i >= 0; --i) index = index << 8 | static_cast<unsigned char>(plain[plain.size() - 16 + i]);
  struct Case {
    std::string bytes, why;
  };
  const Case cases[] = {
      {Flipped(plain, 10), "the archive's start is damaged: its tables were read from the copy at its end"},
      {Flipped(plain, index - 1),
       "the archive's end marker is damaged: its blocks were found through the index at its end"},
  };
  const std::string archive = At("x.kav").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WriteAll(archive, c.bytes);
    const Lines tested = Run([&] { g_app.start_test(archive, 0, plat::SecretText()); });
    EXPECT_FALSE(g_app.ok);
    EXPECT_TRUE(Has(tested, static_cast<char>(std::toupper(c.why[0])) + c.why.substr(1)))
        << ::testing::PrintToString(tested);
    fs::remove_all(At("out"));
    const Lines extracted = Run([&] { g_app.start_decompress(archive, At("out").string(), 0, plat::SecretText(), false); });
    EXPECT_EQ(g_app.outcome(), KavApp::Outcome::kNotices);
    EXPECT_TRUE(Has(extracted, "Notice: " + c.why)) << ::testing::PrintToString(extracted);
    EXPECT_EQ(Tree(At("out")), Tree(dir));
  }
}

// Block records moved whole fail the test and the extraction here as in
// mkav: the check is the engine's, and no wrong byte is written.
TEST_F(ArchiveJob, BlocksOutOfPlaceFailTestAndExtraction) {
  const kavtest::Bytes& text = kavtest::SampleText();
  const kavtest::Bytes sound = kavtest::BuildArchive(
      kavtest::SimpleArchive({{"t.txt", kavtest::Bytes(text.begin(), text.begin() + 100000)}}, "zstd-3", 40000))
                                   .bytes;
  const kavtest::Bytes moved = kavtest::SwapBlockRecords(sound, 0, 2);
  const std::string archive = At("moved.kav").string();
  WriteAll(archive, std::string(moved.begin(), moved.end()));
  const std::string error = "Error: block 0 (zstd) does not match the index at the archive's end";
  Lines log = Run([&] { g_app.start_test(archive, 0, plat::SecretText()); });
  EXPECT_FALSE(g_app.ok);
  EXPECT_TRUE(Has(log, error)) << ::testing::PrintToString(log);
  log = Run([&] { g_app.start_decompress(archive, At("out").string(), 0, plat::SecretText(), false); });
  EXPECT_FALSE(g_app.ok);
  EXPECT_TRUE(Has(log, error)) << ::testing::PrintToString(log);
  EXPECT_FALSE(fs::exists(At("out") / "t.txt"));
}

TEST(RepairName, Candidates) {
  const kavtest::TempFolder root("gui-repair-name");
  const std::string r = root.path().string();
  std::ofstream(root.path() / "file");
  fs::create_directories(root.path() / "old.data");
  struct Case {
    std::string archive;
    bool ok;
    std::string output;
  };
  const Case cases[] = {
      {r + "/a.kav", true, r + "/a.repaired.kav"},
      {r + "/old.data/archive", true, r + "/old.data/archive.repaired.kav"},
      {"plain", true, "plain.repaired.kav"},
      {r + "/file/x.kav", false, ""},  // the status query fails: not a folder
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(KavApp::RepairedName(c.archive, &output), c.ok) << c.archive;
    if (c.ok) {
      EXPECT_EQ(output, c.output) << c.archive;
    }
  }
}

TEST(FailureTexts, PasswordErrorAndNotDamage) {
  struct Case {
    const char* text;
    bool password, not_damage;
  };
  const Case cases[] = {
      {"the archive is encrypted: it needs a password", true, true},
      {"wrong password", true, true},
      {"Wrong password", false, false},
      {"cancelled", false, true},
      {"cancelled early", false, false},
      {"the archive was made by a test version of Marvane KAV from before 1.1.1, which this version doesn't read: "
       "open it with the version that made it, and compress it again",
       false, true},
      {"unsupported codec 9", false, true},
      {"an unsupported codec", false, false},
      {"an encrypted archive of a newer version (update Marvane KAV)", false, true},
      {"checksum mismatch", false, false},
      {"truncated archive", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KavApp::PasswordError(c.text), c.password) << c.text;
    EXPECT_EQ(KavApp::NotDamage(c.text), c.not_damage) << c.text;
  }
}

TEST_F(ArchiveJob, RepairStateOf) {
  const fs::path dir = Source();
  const std::string guarded = Compress(dir, "g.kav", "", 3);
  const std::string bare = Compress(dir, "b.kav", "", 0);
  EXPECT_EQ(KavApp::RepairStateOf(guarded), 1);
  EXPECT_EQ(KavApp::RepairStateOf(bare), 2);
  EXPECT_EQ(KavApp::RepairStateOf(At("missing").string()), 2);
  // The record is also found when bytes follow it.
  std::ofstream(guarded, std::ios::app) << "trailing bytes";
  EXPECT_EQ(KavApp::RepairStateOf(guarded), 1);
}

TEST_F(ArchiveJob, ForeignArchivesListExtractAndTest) {
  const fs::path dir = Source();
  const std::string d = root_.path().string();
  ASSERT_EQ(std::system(("cd " + dir.string() + " && zip -q -r " + d + "/f.zip . && tar czf " + d +
                         "/f.tar.gz . && 7z a -bd -bso0 " + d + "/f.7z . >/dev/null")
                            .c_str()),
            0);
  struct Case {
    const char* name;
    const char* format;
  };
  const Case cases[] = {{"f.zip", "ZIP"}, {"f.tar.gz", "tar"}, {"f.7z", "7-Zip"}};
  for (const Case& c : cases) {
    const std::string archive = At(c.name).string();
    g_app.load_preview(archive, "");
    g_app.preview_thread.join();
    const auto preview = g_app.get_preview();
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(preview->listed) << c.name << " " << preview->error;
    EXPECT_NE(preview->format.find(c.format), std::string::npos) << c.name << " " << preview->format;
    EXPECT_EQ(preview->files, 4u) << c.name;
    const std::string out = At(std::string(c.name) + ".out").string();
    Lines log = Run([&] { g_app.start_decompress(archive, out, preview->total, plat::SecretText(), false); });
    EXPECT_TRUE(g_app.ok) << c.name << " " << log.back();
    EXPECT_EQ(log.back(), "Into " + out);
    EXPECT_EQ(Tree(out), Tree(dir)) << c.name;
    log = Run([&] { g_app.start_test(archive, preview->total, plat::SecretText()); });
    EXPECT_TRUE(g_app.ok) << c.name;
    EXPECT_NE(log.back().find(" decoded, all OK"), std::string::npos) << log.back();
    log = Run([&] { g_app.start_decompress(archive, out + "2", 0, plat::SecretText(), false); }, true);
    EXPECT_TRUE(g_app.cancelled) << c.name;
    EXPECT_EQ(log.back().rfind("Cancelled after ", 0), 0u) << log.back();
  }
  g_app.load_preview("", "");
}

// A compressed stream's check comes at its end, after the files it covers:
// a .tar.gz whose stored data were flipped inflates without an error until
// then. Its extraction names the damage and writes none of its files. So
// for every foreign archive whose listing fails (a cut tar): each file the
// listing found is named lost, as mkav d names them, and the extraction
// fails.
TEST_F(ArchiveJob, DamagedCompressedTarWritesNoFile) {
  const kavtest::Bytes random = kavtest::SampleRandom(400000, 5);  // stored as it is
  WriteAll(At("z/a.bin"), std::string(random.begin(), random.end()));
  WriteAll(At("z/b.txt"), "bee");
  WriteAll(At("z/c.txt"), "sea");
  const std::string z = At("z").string();
  ASSERT_EQ(std::system(("cd " + z + " && tar czf ../z.tar.gz a.bin b.txt && tar cf ../z.tar a.bin b.txt c.txt").c_str()),
            0);
  const auto flip = [](const fs::path& path, std::streamoff at) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(at);
    const char byte = static_cast<char>(file.get() ^ 0x20);
    file.seekp(at);
    file.put(byte);
  };
  flip(At("z.tar.gz"), 1000);
  // Cut inside a.bin's data: its header read, b.txt's never.
  fs::resize_file(At("z.tar"), 200000);
  const struct {
    const char* archive;
    std::string error;  // how the error line begins
    Lines lost;
  } cases[] = {
      // The stream ends, failing its check, as b.txt's header is read.
      {"z.tar.gz", "Error: the gzip stream is damaged: incorrect data check", {"a.bin"}},
      {"z.tar", "Error: Truncated input file", {"a.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string out = At(std::string(c.archive) + ".out").string();
    const Lines log = Run([&] { g_app.start_decompress(At(c.archive).string(), out, 0, plat::SecretText(), false); });
    EXPECT_FALSE(g_app.ok);
    EXPECT_EQ(g_app.outcome(), KavApp::Outcome::kFailed);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1].rfind(c.error, 0), 0u) << log[1];
    Lines named(log.begin() + 2, log.end());
    Lines expected;
    Lines losses;
    for (const std::string& name : c.lost) {
      expected.push_back("  lost " + name);
      losses.push_back("lost " + name);
    }
    EXPECT_EQ(named, expected);
    EXPECT_EQ(g_app.losses, losses);
    EXPECT_FALSE(fs::exists(out) && !fs::is_empty(out));
  }
}

// A zip entry whose data fail their CRC, or whose local header cannot be
// read, is lost alone: the window writes the entries after it, names the
// one lost, and neither its extraction nor its test ends as done.
TEST_F(ArchiveJob, AZipEntryThatFailsIsLostAloneAndNamed) {
  for (const char* name : {"f1.txt", "f2.txt", "f3.txt"}) WriteAll(At(std::string("z/") + name), std::string(3000, name[1]));
  ASSERT_EQ(std::system(("cd " + At("z").string() + " && zip -q -X -0 ../z.zip f1.txt f2.txt f3.txt").c_str()), 0);
  const std::string zip = ReadAll(At("z.zip"));
  // 30-byte local headers and names of 6.
  const struct {
    const char* name;
    size_t at;           // the byte damaged
    std::string named;   // the line naming f2.txt
    std::string counted;  // in the test's summary
  } cases[] = {
      {"data.zip", 36 + 3000 + 36 + 1500, "  lost f2.txt", " decoded, 1 file lost, in "},
      {"header.zip", 36 + 3000, "Skipped f2.txt: its headers are damaged", " decoded, 1 entry skipped, in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = zip;
    damaged[c.at] = static_cast<char>(damaged[c.at] ^ 0x01);
    WriteAll(At(c.name), damaged);
    const std::string out = At(std::string(c.name) + ".out").string();
    Lines log = Run([&] { g_app.start_decompress(At(c.name).string(), out, 0, plat::SecretText(), false); });
    EXPECT_FALSE(g_app.ok);
    EXPECT_TRUE(Has(log, c.named)) << log.back();
    EXPECT_EQ(fs::file_size(out + "/f1.txt"), 3000u);
    EXPECT_EQ(fs::file_size(out + "/f3.txt"), 3000u);
    EXPECT_FALSE(fs::exists(out + "/f2.txt"));
    log = Run([&] { g_app.start_test(At(c.name).string(), 0, plat::SecretText()); });
    EXPECT_FALSE(g_app.ok);
    const auto done = std::find_if(log.begin(), log.end(), [](const std::string& line) { return line.rfind("Done: ", 0) == 0; });
    ASSERT_NE(done, log.end()) << log.back();
    EXPECT_NE(done->find(c.counted), std::string::npos) << *done;
  }
}

TEST_F(ArchiveJob, ForeignTestWithSkippedEntriesIsNotAllOk) {
  WriteAll(At("t/a"), "data");
  fs::create_symlink("a", At("t/l"));
  fs::create_symlink("/nowhere", At("t/m"));
  // A tar with a pipe, which holds no file: the reader skips it.
  ASSERT_EQ(std::system(("cd " + At("t").string() + " && mkfifo p && tar cf ../pipe.tar a p").c_str()), 0);
  const Lines log = Run([&] { g_app.start_test(At("pipe.tar").string(), 0, plat::SecretText()); });
  EXPECT_FALSE(g_app.ok);
  EXPECT_TRUE(HasPrefix(log, "Skipped p")) << log.back();
  // A tar keeps no checksum: its one file taken is not called checked either.
  EXPECT_TRUE(HasPrefix(log, "Done: 4 bytes decoded, 1 entry skipped, 1 file not checked, in ")) << log.back();
}

// Foreign contents that no checksum covered (a tar, a zstd stream written
// without one) decode without a fault whatever is wrong with them: the
// test does not call them "all OK" but names them and why, done with a
// notice; converting one says the source could not be checked. A checked
// format is all OK, and its conversion has nothing to tell.
TEST_F(ArchiveJob, ForeignContentsNoChecksumCoveredAreNotCalledChecked) {
  WriteAll(At("src/docs/notes.txt"), "some notes\n");
  WriteAll(At("src/a.txt"), "a");
  WriteAll(At("src/b.txt"), "bb");
  const std::string d = root_.path().string();
  ASSERT_EQ(std::system(("cd " + d + "/src && tar cf ../plain.tar docs a.txt b.txt && tar czf ../checked.tar.gz docs "
                         "a.txt b.txt && zstd -q --no-check ../plain.tar -o ../bare.tar.zst && zstd -q --no-check "
                         "docs/notes.txt -o ../notes.txt.zst")
                            .c_str()),
            0);
  struct Case {
    const char* name;
    std::string files;  // the files the notice names; empty for a checked archive
  };
  const Case cases[] = {
      {"plain.tar", "all 3 files"},
      {"bare.tar.zst", "all 3 files"},
      {"notes.txt.zst", "notes.txt"},
      {"checked.tar.gz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = At(c.name).string();
    // Why no check covered it, as the reader says it.
    mkav::NullWriter discard;
    std::vector<mkav::Entry> entries;
    mkav::ForeignReport report;
    std::string error;
    ASSERT_TRUE(mkav::ReadForeign(archive, discard, &entries, &report, &error, nullptr, "")) << error;
    ASSERT_EQ(report.unchecked.empty(), c.files.empty()) << report.unchecked;

    Lines log = Run([&] { g_app.start_test(archive, 0, plat::SecretText()); });
    EXPECT_TRUE(g_app.ok);
    const std::string notice = "not checked: " + c.files + ": " + report.unchecked;
    if (c.files.empty()) {
      EXPECT_EQ(g_app.outcome(), KavApp::Outcome::kDone);
      EXPECT_NE(log.back().find(" decoded, all OK, in "), std::string::npos) << log.back();
    } else {
      EXPECT_EQ(g_app.outcome(), KavApp::Outcome::kNotices);
      for (const std::string& line : log) EXPECT_EQ(line.find("all OK"), std::string::npos) << line;
      const std::string count = c.files == "notes.txt" ? "1 file" : "3 files";
      EXPECT_TRUE(HasPrefix(log, "Done: " + KavApp::Size(report.bytes) + " decoded, " + count + " not checked, in "))
          << ::testing::PrintToString(log);
      EXPECT_EQ(g_app.notices, Lines{notice});
      EXPECT_EQ(log.back(), "Notice: " + notice);
    }

    const std::string target = At(std::string(c.name) + ".kav").string();
    log = Run([&] { g_app.start_convert(archive, target, 0, plat::SecretText(), 0); });
    ASSERT_TRUE(g_app.ok) << ::testing::PrintToString(log);
    EXPECT_TRUE(fs::exists(target));
    if (c.files.empty()) {
      EXPECT_EQ(g_app.outcome(), KavApp::Outcome::kDone);
      EXPECT_FALSE(HasPrefix(log, "Notice: ")) << ::testing::PrintToString(log);
    } else {
      EXPECT_EQ(g_app.outcome(), KavApp::Outcome::kNotices);
      EXPECT_EQ(g_app.notices, Lines{archive + " could not be checked: " + report.unchecked +
                                     "; its contents went into " + target + " as they were read"});
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
