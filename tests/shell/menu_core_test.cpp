/*
 * Checks the decisions behind the archive submenu as plain function calls, with no file manager
 * running and no files on disk. A selection of paths with folder flags is classified, and from it
 * come the titles and states of the commands, the command line a chosen command starts, and the
 * refusal text for a hidden one. The last two tests cover the counting that a menu enumerator and
 * a loadable module need. Most tests are tables of literal inputs and results, so a change of
 * wording or of a rule shows up as a single failing row.
 */
#include "shell/menu_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KAV_TEST_FILE_SCOPE {
namespace {

using shellcmd::kCompress;
using shellcmd::kConvert;
using shellcmd::kEnabled;
using shellcmd::kExtract;
using shellcmd::kHidden;
using shellcmd::kRoot;
using shellcmd::kTest;
using Item = shellcmd::SelectedItem<wchar_t>;
using Sel = shellcmd::Selection<wchar_t>;

// The folder flag outranks the name, and suffixes match without regard to ASCII case. The last row
// has a Cyrillic letter that looks like an i, so "zip" must not match there.
TEST(ShellMenuCore, ClassifiesItems) {
  struct Case {
    Item item;
    shellcmd::ItemKind kind;
  };
  using K = shellcmd::ItemKind;
  const Case cases[] = {
      {{L"C:\\data\\photos.tar.gz", false}, K::ForeignArchive},
      {{L"C:\\data\\b.KAV", false}, K::OwnArchive},
      {{L"C:\\data\\b.mkav", false}, K::OwnArchive},
      {{L"C:\\data\\x.zip", true}, K::Other},  // a folder, whatever its name
      {{L"C:\\data\\.zip", false}, K::Other},  // the suffix needs a name before it
      {{L"C:\\data\\.gz", false}, K::Other},
      {{L"C:\\data\\a.Z", false}, K::ForeignArchive},
      {{L"C:\\data\\report.dat", false}, K::Other},
      {{L"C:\\data\\x.z\u0456p", false}, K::Other},  // no folding beyond ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(shellcmd::ClassifyItem(c.item), c.kind) << c.item.path;
}

// Titles and states of the four subcommands and the root over a selection.
TEST(ShellMenuCore, TitlesAndStatesPerSelection) {
  // The command ids index both arrays, so kConvert to kCompress have to run from 0 to 3 in the
  // order of the columns: convert, extract, test, compress.
  struct Case {
    const char* what;
    Sel selection;
    std::wstring titles[4];
    int states[4];
    int root;
  };
  // Titles are compared for hidden commands too, which is why a folder still lists a Convert
  // title. The proposed name drops the whole archive suffix, photos.tar.gz giving photos.kav, but
  // .zip has no name before its suffix and becomes .zip.kav. One .kav in the selection hides
  // Convert for all of it, while Extract and Test stay.
  const Case cases[] = {
      {"one foreign archive",
       {{L"C:\\data\\photos.tar.gz", false}},
       {L"Convert to \u201Cphotos.kav\u201D", L"Extract\u2026", L"Test archive", L"Compress\u2026"},
       {kEnabled, kEnabled, kEnabled, kHidden},
       kEnabled},
      {"one folder",
       {{L"C:\\data\\photos", true}},
       {L"Convert to \u201Cphotos.kav\u201D", L"Extract\u2026", L"Test archive", L"Compress\u2026"},
       {kHidden, kHidden, kHidden, kEnabled},
       kEnabled},
      {"a .kav with a .zip",
       {{L"C:\\a.kav", false}, {L"C:\\b.zip", false}},
       {L"Convert each to .kav", L"Extract each to its own folder\u2026", L"Test archives",
        L"Compress\u2026"},
       {kHidden, kEnabled, kEnabled, kHidden},
       kEnabled},
      {"a file named .zip",
       {{L"C:\\data\\.zip", false}},
       {L"Convert to \u201C.zip.kav\u201D", L"Extract\u2026", L"Test archive", L"Compress\u2026"},
       {kHidden, kHidden, kHidden, kEnabled},
       kEnabled},
      {"two foreign archives",
       {{L"C:\\a.7z", false}, {L"C:\\b.tgz", false}},
       {L"Convert each to .kav", L"Extract each to its own folder\u2026", L"Test archives",
        L"Compress\u2026"},
       {kEnabled, kEnabled, kEnabled, kHidden},
       kEnabled},
      {"an empty selection",
       {},
       {L"Convert each to .kav", L"Extract each to its own folder\u2026", L"Test archives",
        L"Compress\u2026"},
       {kHidden, kHidden, kHidden, kHidden},
       kHidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int id = kConvert; id <= kCompress; ++id) {
      EXPECT_EQ(shellcmd::CommandTitle(id, &c.selection), c.titles[id]);
      EXPECT_EQ(shellcmd::CommandState(id, false, &c.selection), c.states[id]);
    }
    EXPECT_EQ(shellcmd::CommandState(kRoot, false, &c.selection), c.root);
    // With the flag set the root is hidden even over selections whose commands are enabled.
    EXPECT_EQ(shellcmd::CommandState(kRoot, true, &c.selection), kHidden);
  }
}

// A null selection is a case apart from an empty one: its Extract title is the short form, whereas
// an empty selection gets the one for several archives. The id 7 belongs to no command and yields
// an empty title.
TEST(ShellMenuCore, MissingSelectionHidesEverything) {
  const Sel* none = nullptr;
  for (int id = kRoot; id <= kCompress; ++id) EXPECT_EQ(shellcmd::CommandState(id, false, none), kHidden);
  EXPECT_EQ(shellcmd::CommandTitle(kConvert, none), L"Convert each to .kav");
  EXPECT_EQ(shellcmd::CommandTitle(kExtract, none), L"Extract\u2026");
  EXPECT_EQ(shellcmd::CommandTitle(kTest, none), L"Test archives");
  EXPECT_EQ(shellcmd::CommandTitle(7, none), L"");
}

// Quoting, and the splitter of the command-line rules giving the text back.
TEST(ShellMenuCore, QuoteArgumentRoundTrips) {
  struct Case {
    std::wstring text;
    std::wstring quoted;
  };
  const Case cases[] = {
      {L"C:\\data\\a.kav", L"\"C:\\data\\a.kav\""},
      {L"plain", L"\"plain\""},
      {L"", L"\"\""},
      {L"C:\\dir\\", L"\"C:\\dir\\\\\""},              // a trailing backslash doubled
      {L"C:\\dir\\\\", L"\"C:\\dir\\\\\\\\\""},        // a trailing run doubled
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},          // a quote escaped
      {L"a\\\"b", L"\"a\\\\\\\"b\""},                  // backslash before a quote: doubled plus one
      {L"with  two  spaces", L"\"with  two  spaces\""},
      {L"tab\there", L"\"tab\there\""},
      {L"\u00E9t\u00E9\\\u65E5\u672C", L"\"\u00E9t\u00E9\\\u65E5\u672C\""},
      {L"\\\\server\\share", L"\"\\\\server\\share\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shellcmd::QuoteArgument(c.text), c.quoted);
    // The words on either side expose a quote that closes too early or too late, since the split
    // would then no longer give exactly three words.
    const auto words = shellcmd::SplitArguments<wchar_t>(L"--x " + shellcmd::QuoteArgument(c.text) + L" y");
    ASSERT_EQ(words.size(), 3u) << c.quoted;
    EXPECT_EQ(words[1], c.text);
  }
}

TEST(ShellMenuCore, BuildsArguments) {
  const Sel two = {{L"C:\\d\\a.kav", false}, {L"C:\\d\\b.zip", false}};
  // Starts with text in it to show that BuildArguments clears the list when the paths fit on the
  // line.
  std::wstring list = L"stale";
  EXPECT_EQ(shellcmd::BuildArguments(kTest, two, L"T", &list),
            L"--task test \"C:\\d\\a.kav\" \"C:\\d\\b.zip\"");
  EXPECT_EQ(list, L"");
  // Extract has two forms: several archives go through the extract-to task, a single one through
  // --extract, as the long path in the next test shows.
  EXPECT_EQ(shellcmd::BuildArguments(kExtract, two, L"T", &list),
            L"--task extract-to \"C:\\d\\a.kav\" \"C:\\d\\b.zip\"");
  EXPECT_EQ(shellcmd::BuildArguments(kConvert, Sel{{L"C:\\x.7z", false}}, L"T", &list),
            L"--task convert \"C:\\x.7z\"");
  EXPECT_EQ(shellcmd::BuildArguments(kCompress, Sel{{L"C:\\dir\\", true}}, L"T", &list),
            L"--compress \"C:\\dir\\\\\"");
  EXPECT_EQ(shellcmd::BuildArguments(kRoot, two, L"T", &list), L"");
}

// Long selections: 2000 long paths go through the list file, raw; one archive
// to extract never does, whatever its length.
TEST(ShellMenuCore, LongSelectionsUseTheListFile) {
  // At about 40 characters a path, the selection comes to some 80,000, far beyond the 32,767 that
  // a Windows command line can hold.
  Sel many;
  std::wstring expected_list;
  for (int i = 0; i < 2000; ++i) {
    const std::wstring path = L"C:\\a folder with a long name\\\u00E9l\u00E9ment " + std::to_wstring(i);
    many.push_back({path, false});
    expected_list += path + L"\n";
  }
  std::wstring list;
  EXPECT_EQ(shellcmd::BuildArguments(kCompress, many, L"C:\\Temp\\kav1A2B.tmp", &list),
            L"--compress --list \"C:\\Temp\\kav1A2B.tmp\"");
  EXPECT_EQ(list, expected_list);

  // Exactly at the bound the paths stay on the line; one more character moves them.
  const std::wstring prefix = L"--task test ";
  // The 2 stands for the quotes around the path. A run of x needs no escaping, so prefix, quotes
  // and path add up to exactly kMaxArgumentChars.
  Sel edge = {{std::wstring(shellcmd::kMaxArgumentChars - prefix.size() - 2, L'x'), false}};
  EXPECT_EQ(shellcmd::BuildArguments(kTest, edge, L"T", &list).size(), shellcmd::kMaxArgumentChars);
  EXPECT_EQ(list, L"");
  edge[0].path += L'x';
  EXPECT_EQ(shellcmd::BuildArguments(kTest, edge, L"T", &list), L"--task test --list \"T\"");
  // The list holds the path without quotes or escapes, ended by a newline; only the name of the
  // list file is quoted on the line.
  EXPECT_EQ(list, edge[0].path + L"\n");

  const Sel huge = {{std::wstring(40000, L'y') + L".kav", false}};
  EXPECT_EQ(shellcmd::BuildArguments(kExtract, huge, L"T", &list),
            L"--extract " + shellcmd::QuoteArgument(huge[0].path));
  EXPECT_EQ(list, L"");
}

// The UTF-8 form the Linux launcher uses gives the same decisions.
TEST(ShellMenuCore, NarrowFormMatches) {
  // The curly quotes in the expected title are narrow literals, so they compare equal only when
  // the compiler encodes such literals as UTF-8.
  const shellcmd::Selection<char> sel = {{"/home/u/photos.tar.gz", false}};
  EXPECT_EQ(shellcmd::CommandTitle(kConvert, &sel), "Convert to \u201Cphotos.kav\u201D");
  EXPECT_EQ(shellcmd::CommandState(kCompress, false, &sel), kHidden);
  std::string list;
  EXPECT_EQ(shellcmd::SplitArguments<char>(shellcmd::BuildArguments(kTest, sel, "T", &list)),
            (std::vector<std::string>{"--task", "test", "/home/u/photos.tar.gz"}));
}

// The refusal names the first item in the command's way, or for Compress
// the archives it was given.
TEST(ShellMenuCore, RefusalNamesWhatIsInTheWay) {
  using Narrow = shellcmd::Selection<char>;
  struct Case {
    int id;
    Narrow selection;
    std::string text;
  };
  // In the first row a.zip suits Test and is passed over, and b.txt goes unmentioned because
  // notes.txt comes before it. Compress over several archives has no single culprit, so its text
  // speaks of them all.
  const Case cases[] = {
      {kTest, {{"/d/a.zip", false}, {"/d/notes.txt", false}, {"/d/b.txt", false}},
       "Test does not apply to notes.txt: it is not an archive."},
      {kCompress, {{"/d/a.zip", false}, {"/d/b.kav", false}},
       "Compress does not apply to these items: they are all archives already. Extract them, or convert them to "
       ".kav."},
      {kConvert, {{"/d/x.tar.gz", false}, {"/d/My Photos", true}},
       "Convert does not apply to My Photos: it is a folder, not an archive. Convert makes .kav archives of other "
       "archives (zip, 7z, tar.gz and more)."},
  };
  for (const Case& c : cases) {
    // A refusal is worded for a command that the menu hides, so each row first confirms that
    // state.
    EXPECT_EQ(shellcmd::CommandState(c.id, false, &c.selection), kHidden) << c.text;
    EXPECT_EQ(shellcmd::RefusalText(c.id, c.selection), c.text);
  }
}

TEST(ShellMenuCore, EnumeratorCounts) {
  // The result is the smaller of what is asked for and what is left of the four subcommands: from
  // position 3, a request for 2 gets 1.
  EXPECT_EQ(shellcmd::SubcommandsToHand(0, 5), 4u);  // Next(5): S_FALSE
  EXPECT_EQ(shellcmd::SubcommandsToHand(0, 0), 0u);  // Next(0): S_OK
  EXPECT_EQ(shellcmd::SubcommandsToHand(3, 2), 1u);
  EXPECT_EQ(shellcmd::SubcommandsToHand(4, 1), 0u);
  struct Case {
    std::uint32_t next, count, after;
    bool ok;
  };
  // A skip past the end fails but still leaves the position at 4. In the last row 1 + 0xFFFFFFFF
  // wraps to 0 in 32 bits, so a bound check on the plain sum would accept it.
  const Case cases[] = {{0, 4, 4, true}, {0, 5, 4, false}, {2, 1, 3, true},
                        {4, 0, 4, true}, {1, 0xFFFFFFFFu, 4, false}};
  for (const Case& c : cases) {
    std::uint32_t next = c.next;
    EXPECT_EQ(shellcmd::SkipSubcommands(&next, c.count), c.ok);
    EXPECT_EQ(next, c.after);
  }
}

// Objects and locks both keep the module loaded, but surplus unlocks must not use up the count of
// a living object, or the module could be unloaded while that object is still in use.
TEST(ShellMenuCore, ModuleCountNeverGoesBelowItsObjects) {
  shellcmd::ModuleCount count;
  EXPECT_TRUE(count.CanUnload());
  count.Lock(false);  // an unlock without a lock changes nothing
  EXPECT_EQ(count.Value(), 0);
  count.AddObject();
  count.Lock(true);
  count.RemoveObject();
  // The object is gone, yet the lock taken while it lived still holds the module.
  EXPECT_FALSE(count.CanUnload());
  count.Lock(false);
  EXPECT_TRUE(count.CanUnload());
  count.AddObject();
  // Neither unlock has a lock to match, so the value stays at 1 for the one object.
  count.Lock(false);
  count.Lock(false);
  EXPECT_EQ(count.Value(), 1);
  count.RemoveObject();
  EXPECT_TRUE(count.CanUnload());
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
