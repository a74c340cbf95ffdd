// What the context menu decides, apart from Windows: how each selected item
// is classified, the titles and states of the four commands, how a path is
// quoted for a Windows command line, and the arguments that start mkav_gui,
// with the list text that replaces the paths when the line would grow too
// long. The same decisions serve the Explorer extension (wide strings,
// separators '\' and '/') and the Linux launcher (UTF-8, separator '/');
// the character type picks the form. Pure functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace shellcmd {

// Command ids: the root menu entry and its four subcommands.
inline constexpr int kRoot = -1;
inline constexpr int kConvert = 0;
inline constexpr int kExtract = 1;
inline constexpr int kTest = 2;
inline constexpr int kCompress = 3;
inline constexpr int kSubcommands = 4;

// Explorer's command states.
inline constexpr int kEnabled = 0;  // ECS_ENABLED
inline constexpr int kHidden = 2;   // ECS_HIDDEN

// Above this many characters the paths go into a list file.
inline constexpr std::size_t kMaxArgumentChars = 30000;

enum class ItemKind { OwnArchive = 0, ForeignArchive = 1, Other = 2 };

template <class C>
struct SelectedItem {
  std::basic_string<C> path;
  bool is_folder = false;
};
template <class C>
using Selection = std::vector<SelectedItem<C>>;

// A folder is Other; a path ending in ".kav" or ".mkav" is our own archive;
// a name that loses an archive or else a compression suffix is foreign.
template <class C>
ItemKind ClassifyItem(const SelectedItem<C>& item);

// The menu text of a command; `selection` null when it could not be read.
template <class C>
std::basic_string<C> CommandTitle(int id, const Selection<C>* selection);

// kEnabled or kHidden for a command over a selection (null when it could
// not be read). `packaged_edition` hides a root made to step aside for the
// packaged product.
template <class C>
int CommandState(int id, bool packaged_edition, const Selection<C>* selection);

// Why a command that CommandState hides for `selection` (read, not empty)
// does not apply to it, naming the first item in its way: for the Linux
// launcher, whose menu entries cannot hide themselves.
std::string RefusalText(int id, const Selection<char>& selection);

// The text quoted so that the Windows command-line rules give it back
// unchanged: always within double quotes, backslashes doubled before a quote
// and at the end, a quote escaped.
template <class C>
std::basic_string<C> QuoteArgument(const std::basic_string<C>& text);

// The arguments after mkav_gui's own name. When they would pass
// kMaxArgumentChars, `*list_text` receives every path followed by a line
// feed and the arguments name `temp_path` after " --list " instead; else
// `*list_text` is left empty. Extract of one archive never uses a list.
template <class C>
std::basic_string<C> BuildArguments(int id, const Selection<C>& selection,
                                    const std::type_identity_t<std::basic_string<C>>& temp_path,
                                    std::basic_string<C>* list_text);

// Splits an argument text by the Windows command-line rules (those that
// QuoteArgument writes for): blanks separate words outside quotes, 2n
// backslashes before a quote give n and the quote opens or closes, 2n+1 give
// n and a literal quote, other backslashes stand for themselves.
template <class C>
std::vector<std::basic_string<C>> SplitArguments(
    const std::type_identity_t<std::basic_string<C>>& line);

// The enumerator of the four subcommands over its cursor `next` (0 to 4).
// How many subcommands Next(count) hands out from `next`.
std::uint32_t SubcommandsToHand(std::uint32_t next, std::uint32_t count);
// Skip(count): moves `*next`; true when all `count` were skipped.
bool SkipSubcommands(std::uint32_t* next, std::uint32_t count);

// The library's live objects plus its server locks: it may be unloaded only
// at zero. An unlock without a lock changes nothing.
class ModuleCount {
 public:
  void AddObject() { count_.fetch_add(1); }
  void RemoveObject() { count_.fetch_sub(1); }
  void Lock(bool lock);
  bool CanUnload() const { return count_.load() == 0; }
  std::int32_t Value() const { return count_.load(); }

 private:
  std::atomic<std::int32_t> count_{0};
  std::atomic<std::int32_t> locks_{0};
};

}  // namespace shellcmd
