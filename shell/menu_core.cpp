/*
 * Sorts the selected items into own archives, foreign archives and others, and from that decides
 * which commands show, how they are titled and why one is refused. BuildArguments turns a chosen
 * command and its selection into one command line, quoting paths through QuoteArgument, and
 * SplitArguments takes such a line apart again. Only ModuleCount holds state here, in two atomic
 * counters that both include the server locks.
 */
#include "shell/menu_core.h"

#include "gui/shellmenu.h"

namespace shellcmd {
namespace {

template <class C>
using Text = std::basic_string<C>;

// A text in the caller's form: UTF-8 for narrow, UTF-16 for wide.
template <class C>
Text<C> Lit(const char* narrow, const wchar_t* wide) {
  if constexpr (sizeof(C) == 1) {
    return narrow;
  } else {
    return wide;
  }
}

// Path separators: Windows takes both, the Linux form only '/'.
template <class C>
std::basic_string_view<C> Separators() {
  if constexpr (sizeof(C) == 1) {
    return "/";
  } else {
    return L"\\/";
  }
}

// Folds only ASCII capitals, and only those of the text, so the suffix must be given in lower
// case.
template <class C>
bool EndsWithFolded(const Text<C>& text, const char* suffix) {
  const std::size_t n = std::char_traits<char>::length(suffix);
  if (n > text.size()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    C c = text[text.size() - n + i];
    if (c >= C('A') && c <= C('Z')) c = static_cast<C>(c - C('A') + C('a'));
    if (c != static_cast<C>(suffix[i])) return false;
  }
  return true;
}

template <class C>
bool StripsSuffix(const Text<C>& name, const wchar_t* const* table, std::size_t entries) {
  for (std::size_t i = 0; i < entries; ++i) {
    std::string suffix = ".";
    for (const wchar_t* p = table[i]; *p != 0; ++p) suffix += static_cast<char>(*p);
    // The strict comparison demands something before the dot: with an entry zip, "a.zip" (5
    // characters against 4) matches and a bare ".zip" does not.
    if (suffix.size() < name.size() && EndsWithFolded<C>(name, suffix.c_str())) return true;
  }
  return false;
}

struct Counts {
  std::size_t own = 0, foreign = 0, other = 0;
};

template <class C>
Counts CountKinds(const Selection<C>& selection) {
  Counts counts;
  for (const SelectedItem<C>& item : selection) {
    switch (ClassifyItem(item)) {
      case ItemKind::OwnArchive: ++counts.own; break;
      case ItemKind::ForeignArchive: ++counts.foreign; break;
      case ItemKind::Other: ++counts.other; break;
    }
  }
  return counts;
}

}  // namespace

template <class C>
ItemKind ClassifyItem(const SelectedItem<C>& item) {
  if (item.is_folder) return ItemKind::Other;
  if (EndsWithFolded<C>(item.path, ".kav") || EndsWithFolded<C>(item.path, ".mkav")) {
    return ItemKind::OwnArchive;
  }
  // Matching against the whole path would defeat the length check in StripsSuffix, since the
  // folders in front would count as text before the dot.
  const Text<C> name = shellmenu::BaseName(item.path, Separators<C>());
  if (StripsSuffix<C>(name, shellmenu::kArchiveExtensions,
                      std::size(shellmenu::kArchiveExtensions)) ||
      StripsSuffix<C>(name, shellmenu::kCompressionExtensions,
                      std::size(shellmenu::kCompressionExtensions))) {
    return ItemKind::ForeignArchive;
  }
  return ItemKind::Other;
}

// Without a selection the wording is that for several items, except for Extract. The Linux menu
// installer names its script files by these texts, so a changed title changes those file names
// too.
template <class C>
Text<C> CommandTitle(int id, const Selection<C>* selection) {
  const bool one = selection != nullptr && selection->size() == 1;
  switch (id) {
    case kConvert:
      if (!one) return Lit<C>("Convert each to .kav", L"Convert each to .kav");
      return Lit<C>("Convert to \u201C", L"Convert to \u201C") +
             shellmenu::BaseName(shellmenu::ConvertedPath((*selection)[0].path, Separators<C>()),
                                 Separators<C>()) +
             Lit<C>("\u201D", L"\u201D");
    case kExtract:
      if (one || selection == nullptr) return Lit<C>("Extract\u2026", L"Extract\u2026");
      return Lit<C>("Extract each to its own folder\u2026", L"Extract each to its own folder\u2026");
    case kTest:
      return one ? Lit<C>("Test archive", L"Test archive") : Lit<C>("Test archives", L"Test archives");
    case kCompress:
      return Lit<C>("Compress\u2026", L"Compress\u2026");
    default:
      return Text<C>();
  }
}

template <class C>
int CommandState(int id, bool packaged_edition, const Selection<C>* selection) {
  if (id == kRoot && packaged_edition) return kHidden;
  if (selection == nullptr || selection->empty()) return kHidden;
  if (id == kRoot) return kEnabled;
  // The selection is not empty here, so Compress never shows together with Extract and Test. A zip
  // and a .kav give foreign 1, own 1, other 0: Extract and Test show, Convert and Compress do not.
  const Counts n = CountKinds(*selection);
  bool enabled = false;
  switch (id) {
    case kConvert: enabled = n.foreign > 0 && n.own == 0 && n.other == 0; break;
    case kExtract:
    case kTest: enabled = n.other == 0; break;
    case kCompress: enabled = n.other > 0; break;
    default: break;
  }
  return enabled ? kEnabled : kHidden;
}

std::string RefusalText(int id, const Selection<char>& selection) {
  // Indexed by command id, so the order must follow kConvert, kExtract and kTest.
  constexpr const char* kVerbs[] = {"Convert", "Extract", "Test"};
  constexpr char kConvertsWhat[] = "Convert makes .kav archives of other archives (zip, 7z, tar.gz and more)";
  // For a selection that is not empty, CommandState hides Compress only when no item is Other, so
  // the text can call them all archives without checking.
  if (id == kCompress) {
    const bool one = selection.size() == 1;
    return std::string("Compress does not apply to ") +
           (one ? shellmenu::BaseName(selection[0].path, Separators<char>()) + ": it is an archive already"
                : std::string("these items: they are all archives already")) +
           ". Extract " + (one ? "it" : "them") + ", or convert " + (one ? "it" : "them") + " to .kav.";
  }
  if (id < kConvert || id > kTest) return "This command does not apply to the selected items.";
  for (const SelectedItem<char>& item : selection) {
    const ItemKind kind = ClassifyItem(item);
    if (kind == ItemKind::ForeignArchive || (kind == ItemKind::OwnArchive && id != kConvert)) continue;
    const std::string head =
        std::string(kVerbs[id]) + " does not apply to " + shellmenu::BaseName(item.path, Separators<char>()) + ": ";
    if (kind == ItemKind::OwnArchive) return head + "it is a Marvane KAV archive already. " + kConvertsWhat + ".";
    const std::string what = item.is_folder ? "it is a folder, not an archive" : "it is not an archive";
    return head + what + (id == kConvert ? std::string(". ") + kConvertsWhat + "." : ".");
  }
  return "This command does not apply to the selected items.";
}

template <class C>
Text<C> QuoteArgument(const Text<C>& text) {
  Text<C> out(1, C('"'));
  std::size_t backslashes = 0;
  for (C c : text) {
    if (c == C('\\')) {
      ++backslashes;
    } else {
      // The n backslashes before this quote are already in the output; n+1 more make 2n+1. One
      // backslash and a quote thus become three backslashes and a quote.
      if (c == C('"')) out.append(backslashes + 1, C('\\'));
      backslashes = 0;
    }
    out += c;
  }
  out.append(backslashes, C('\\'));
  out += C('"');
  return out;
}

template <class C>
Text<C> BuildArguments(int id, const Selection<C>& selection,
                       const std::type_identity_t<Text<C>>& temp_path,
                       Text<C>* list_text) {
  list_text->clear();
  if (id == kExtract && selection.size() == 1) {
    return Lit<C>("--extract ", L"--extract ") + QuoteArgument(selection[0].path);
  }
  Text<C> prefix;
  switch (id) {
    case kCompress: prefix = Lit<C>("--compress", L"--compress"); break;
    case kConvert: prefix = Lit<C>("--task convert", L"--task convert"); break;
    case kExtract: prefix = Lit<C>("--task extract-to", L"--task extract-to"); break;
    case kTest: prefix = Lit<C>("--task test", L"--task test"); break;
    default: return Text<C>();
  }
  Text<C> tail;
  for (const SelectedItem<C>& item : selection) tail += C(' ') + QuoteArgument(item.path);
  // Quotes and blanks count too. With "--task test" (11 characters) and paths of 47 plain
  // characters, each costing 50, 599 items make 29961 and stay on the line; 600 make 30011 and go
  // to the list.
  if (prefix.size() + tail.size() <= kMaxArgumentChars) return prefix + tail;
  for (const SelectedItem<C>& item : selection) *list_text += item.path + C('\n');
  return prefix + Lit<C>(" --list ", L" --list ") + QuoteArgument(temp_path);
}

template <class C>
std::vector<Text<C>> SplitArguments(const std::type_identity_t<Text<C>>& line) {
  std::vector<Text<C>> words;
  Text<C> word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < line.size();) {
    const C c = line[i];
    if (!quoted && (c == C(' ') || c == C('\t'))) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    // Set before the character is examined, so that an empty pair of quotes still yields an empty
    // word.
    in_word = true;
    if (c == C('\\')) {
      std::size_t run = 0;
      while (i < line.size() && line[i] == C('\\')) ++run, ++i;
      if (i < line.size() && line[i] == C('"')) {
        word.append(run / 2, C('\\'));
        // After an even run the quote is left unread for the next pass, where it opens or closes.
        // An odd run consumes it as text: three backslashes and a quote give one backslash and a
        // quote.
        if (run % 2 == 1) {
          word += C('"');
          ++i;
        }
      } else {
        word.append(run, C('\\'));
      }
      continue;
    }
    if (c == C('"')) {
      if (quoted && i + 1 < line.size() && line[i + 1] == C('"')) {
        word += C('"');  // a doubled quote inside quotes stands for one
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    word += c;
    ++i;
  }
  if (in_word) words.push_back(word);
  return words;
}

std::uint32_t SubcommandsToHand(std::uint32_t next, std::uint32_t count) {
  // The guard keeps the unsigned subtraction from wrapping when the cursor is past the end.
  const std::uint32_t left = next < kSubcommands ? kSubcommands - next : 0;
  return count < left ? count : left;
}

bool SkipSubcommands(std::uint32_t* next, std::uint32_t count) {
  // Comparing with what is left, rather than adding first, keeps a huge count from overflowing the
  // cursor. From 3, skipping 2 stops at 4 and returns false; skipping 1 also reaches 4 but returns
  // true.
  const std::uint32_t left = *next < kSubcommands ? kSubcommands - *next : 0;
  *next = count < left ? *next + count : kSubcommands;
  return count <= left;
}

void ModuleCount::Lock(bool lock) {
  if (lock) {
    locks_.fetch_add(1);
    count_.fetch_add(1);
    return;
  }
  // A failed compare_exchange_weak reloads held, so the loop ends either with one lock taken off
  // or with none held. A separate test and subtraction would let two concurrent unlocks release
  // the same last lock.
  std::int32_t held = locks_.load();
  while (held > 0 && !locks_.compare_exchange_weak(held, held - 1)) {
  }
  // After a successful exchange held still has the old value, so it is above zero only if this
  // call released a lock.
  if (held > 0) count_.fetch_sub(1);
}

// The header only declares these templates, so both character forms must be instantiated here for
// other files to link.
#define KAV_SHELLCMD_FORMS(C)                                                              \
  template ItemKind ClassifyItem<C>(const SelectedItem<C>&);                               \
  template Text<C> CommandTitle<C>(int, const Selection<C>*);                              \
  template int CommandState<C>(int, bool, const Selection<C>*);                            \
  template Text<C> QuoteArgument<C>(const Text<C>&);                                       \
  template Text<C> BuildArguments<C>(int, const Selection<C>&,                              \
                                     const std::type_identity_t<Text<C>>&, Text<C>*);      \
  template std::vector<Text<C>> SplitArguments<C>(const std::type_identity_t<Text<C>>&);
KAV_SHELLCMD_FORMS(char)
KAV_SHELLCMD_FORMS(wchar_t)
#undef KAV_SHELLCMD_FORMS

}  // namespace shellcmd
