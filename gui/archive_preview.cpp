// The preview thread's listing of an archive and the tree walks the screens
// make over it.
#include "gui/archive_preview.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>

#include "core/container/archive_format.h"
#include "core/container/archive_reader.h"
#include "core/container/crypt.h"
#include "core/files/archive_damage.h"
#include "core/files/archive_file.h"
#include "core/foreign/foreign.h"
#include "gui/job_controller.h"
#include "gui/platform.h"

namespace {


// Only ASCII capitals change ('A', 65, becomes 'a', 97). Bytes from 128 up, as in UTF-8 names,
// pass through as they are and sort after ASCII because the type is unsigned.
unsigned char Folded(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// The foreign reader's listing.
void ListForeignInto(ArchivePreview& preview, const std::atomic<bool>* stop, const std::string& password) {
  std::vector<mkav::Entry> entries;
  mkav::ForeignReport report;
  // On failure the entries and report are still used, to work out which files are lost, while
  // listed keeps its false state and no tree is built.
  if (!mkav::ListForeign(preview.path, &entries, &report, &preview.error, stop, password)) {
    preview.needs_password = KavApp::PasswordError(preview.error);
    preview.lost_files = mkav::ListedLost(preview.error, entries, report);
    return;
  }
  preview.listed = true;
  preview.format = report.format;
  if (!report.filters.empty()) preview.format += ", " + report.filters;
  preview.total = report.bytes;
  preview.encrypted = report.encrypted > 0;
  preview.skipped = std::move(report.skipped);
  KavApp::BuildTree(preview, entries);
}

void MarkDamaged(ArchivePreview& preview) {
  preview.damaged = true;
  preview.repair_state = KavApp::RepairStateOf(preview.path);
  // State 1 leaves record_remains untouched. ListKav reads both fields afterwards, so they are
  // filled in here together.
  if (preview.repair_state != 1) preview.record_remains = KavApp::RecordRemains(preview.path);
}

}  // namespace

// Folders come before files, then names compare without ASCII case. "A.txt" and "a.txt" count as
// equal here, so their order is left to the sort.
bool TreeOrder(const std::unique_ptr<TreeNode>& a, const std::unique_ptr<TreeNode>& b) {
  if (a->is_dir != b->is_dir) return a->is_dir;
  const std::string& x = a->name;
  const std::string& y = b->name;
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
    return Folded(static_cast<unsigned char>(p)) < Folded(static_cast<unsigned char>(q));
  });
}

// Appends the node itself, then its children only if it is an open folder. Rows keep the node's
// address, so the tree must outlive them, and the caller clears the vector if it wants a fresh
// list.
void FlattenTree(const TreeNode& node, int depth, std::vector<Row>& rows) {
  rows.push_back({&node, depth});
  if (!node.is_dir || !node.open) return;
  for (const auto& child : node.children) FlattenTree(*child, depth + 1, rows);
}

// Counts files whose target name is taken; an existing folder adds nothing itself, only what lies
// in it. The prefix must already end in a separator, since the names are appended directly. Closed
// folders are walked too.
int CountExisting(const TreeNode& node, const std::string& prefix) {
  int n = 0;
  // A name the archive holds twice replaces what is there once: the later
  // entry is written under another name.
  std::unordered_set<std::string> seen;
  for (const auto& child : node.children) {
    if (!seen.insert(child->name).second) continue;
    const std::string path = prefix + child->name;
    if (child->is_dir) {
      n += CountExisting(*child, path + plat::kSep);
    } else if (plat::NameTaken(path)) {
      ++n;
    }
  }
  return n;
}

// Links are kept out of the tree by BuildTree, so they are checked here from their own list, with
// each '/' in the stored name turned into the platform's separator.
int CountExisting(const ArchivePreview& preview, const std::string& prefix) {
  int n = CountExisting(preview.root, prefix);
  for (const std::string& name : preview.links) {
    std::string path = prefix;
    for (const char c : name) path += c == '/' ? std::string(plat::kSep) : std::string(1, c);
    n += plat::NameTaken(path) ? 1 : 0;
  }
  return n;
}

// Splits each name at '/' and walks down from the root, making the nodes that are missing.
// "a/b.txt" alone gives a folder "a" holding "b.txt", though the archive has no entry for "a".
void KavApp::BuildTree(ArchivePreview& preview, const std::vector<mkav::Entry>& entries) {
  preview.root.is_dir = true;
  for (const mkav::Entry& entry : entries) {
    if (!entry.part && !entry.link.empty()) preview.links.push_back(entry.name);
    if (entry.part || !entry.link.empty()) continue;
    TreeNode* node = &preview.root;
    const std::string& name = entry.name;
    std::size_t at = 0;
    while (at < name.size()) {
      std::size_t end = name.find('/', at);
      if (end == std::string::npos) end = name.size();
      // Empty components are skipped, so "a//b" and "a/b" lead to the same node.
      if (end > at) {
        const std::string component = name.substr(at, end - at);
        // Trailing slashes do not count as more path: in "docs/" the component "docs" is already
        // the last.
        const bool last = name.find_first_not_of('/', end) == std::string::npos;
        auto found = node->by_name.find(component);
        // A file whose path an earlier file holds is an entry of its own,
        // as extraction writes it (under another name): it gets a row of
        // its own, so that the rows add up to the counts and the total.
        const bool again = found != node->by_name.end() && last && !entry.is_dir && !found->second->is_dir;
        if (found == node->by_name.end() || again) {
          auto child = std::make_unique<TreeNode>();
          child->name = component;
          child->is_dir = !last || entry.is_dir;
          TreeNode* made = child.get();
          node->children.push_back(std::move(child));
          // The map keeps the first file of a name; a repeated one is reachable only through
          // children.
          if (!again) node->by_name.emplace(component, made);
          node = made;
        } else {
          node = found->second;
        }
        if (last && !entry.is_dir) node->size = entry.size;
      }
      at = end + 1;
    }
    // Entries are counted, not nodes: "a/b.txt" alone makes one file and no folders.
    ++(entry.is_dir ? preview.folders : preview.files);
  }
  // Sorting moves the owning pointers and not the nodes, so the raw pointers in by_name stay
  // valid.
  SortTree(preview.root);
  SumTree(preview.root);
}

void KavApp::SortTree(TreeNode& node) {
  std::stable_sort(node.children.begin(), node.children.end(), TreeOrder);
  for (const auto& child : node.children) SortTree(*child);
}

// Works from the bottom up and overwrites each folder's size with the sum below it: a 5-byte file
// beside a folder holding 10 bytes gives 15. An empty folder gets 0.
mkav::u64 KavApp::SumTree(TreeNode& node) {
  mkav::u64 sum = 0;
  for (const auto& child : node.children) sum += child->is_dir ? SumTree(*child) : child->size;
  node.size = sum;
  return sum;
}

void KavApp::ListKav(ArchivePreview& preview, const std::string& password) {
  mkav::FileArchiveSource file(preview.path);
  if (!file.is_open()) {
    const bool there = plat::FileExists(preview.path) || plat::IsFolder(preview.path);
    preview.error = there ? "Cannot read " + preview.path : preview.path + " does not exist";
    return;
  }
  std::unique_ptr<mkav::DecryptingSource> sealed;
  if (mkav::IsEncryptedArchive(file)) {
    bool protected_by_password = false;
    mkav::ReadProtection(file, &protected_by_password);
    // Set before Open, so the flag stands even when the password is missing or wrong. An encrypted
    // archive without a password leaves it false.
    preview.encrypted = protected_by_password;
    sealed = std::make_unique<mkav::DecryptingSource>(file);
    if (!sealed->Open(password, &preview.error)) {
      preview.needs_password = PasswordError(preview.error);
      // A failure to open can come from the password rather than the file, so the error text
      // decides whether damage is reported.
      if (!NotDamage(preview.error)) MarkDamaged(preview);
      return;
    }
  }
  // From here on, plain and encrypted archives are read through the same interface.
  mkav::ArchiveSource& source = sealed ? static_cast<mkav::ArchiveSource&>(*sealed) : file;
  mkav::ArchiveInfo info;
  std::string error;
  if (mkav::List(source, &info, &error)) {
    const mkav::u64 found = mkav::BlocksFound(info);
    // kAllOnes means there is no count to report; any other value becomes a line in lost.
    if (found != mkav::kAllOnes) preview.lost.push_back(mkav::BlocksNotFound(found));
    // A chunk that failed while listing loses what it holds even when every
    // block record was read before it (only the end marker and index in it).
    if (sealed && !sealed->error().empty()) preview.lost.push_back(sealed->error());
    preview.tables_from_copy = info.tables_from_copy;
    if (preview.lost.empty()) {
      Survived survived = SurvivedOf(preview.path, file.recovery_percent, info, sealed.get());
      preview.survived = std::move(survived.damage);
      preview.intact = std::move(survived.intact);
    }
    // Survived damage alone does not mark the archive if intact has something to say. The listing
    // is still shown in each of these cases.
    if (info.tables_from_copy || !preview.lost.empty() || (!preview.survived.empty() && preview.intact.empty())) {
      MarkDamaged(preview);
    }
    preview.listed = true;
    preview.format = "Marvane KAV Archive";
    preview.tier = info.tier;
    preview.total = info.total_size;
    BuildTree(preview, info.entries);
    return;
  }
  preview.error = error;
  // The decrypting layer's own error takes precedence over the reader's, and the general text is
  // used only when both are empty. NotDamage must see the final choice.
  if (sealed && !sealed->error().empty()) preview.error = sealed->error();
  if (preview.error.empty()) preview.error = "Not a Marvane KAV archive";
  if (NotDamage(preview.error)) return;
  // Marked first and possibly taken back below, because that test needs the repair state and
  // record remains found here.
  MarkDamaged(preview);
  // A file without a record that the engine does not know as an archive is
  // simply something else.
  if (preview.error == mkav::kNotAnArchive && preview.repair_state == 2 && preview.record_remains.empty()) {
    preview.damaged = false;
    preview.repair_state = 0;
  }
}

// Replaces the current preview: stops and joins the old thread, clears the result, then lists on a
// new thread. An empty path only clears. It must not be called from the preview thread, which
// would be joining itself.
void KavApp::load_preview(const std::string& path, const std::string& password) {
  preview_stop.exchange(true);
  if (preview_thread.joinable()) preview_thread.join();
  // Lowered only after the join, or the old thread could miss the request to stop. ListKav is not
  // handed the flag, so the join waits for it to finish.
  preview_stop.exchange(false);
  const mkav::i32 g = generation.fetch_add(1) + 1;
  std::shared_ptr<ArchivePreview> old;
  {
    std::lock_guard<std::mutex> lock(preview_mutex);
    old = std::move(preview);  // released outside the lock
    preview.reset();
  }
  if (path.empty()) {
    loading.exchange(false);
    return;
  }
  // Raised before the thread starts; a quick listing could otherwise clear it first and leave it
  // raised for good.
  loading.exchange(true);
  plat::SecretText secret(password);
  try {
    // The path is copied and the secret moved in, since the thread outlives this call's arguments.
    preview_thread = std::thread([this, path, secret = std::move(secret), g] {
      auto made = std::make_shared<ArchivePreview>();
      made->path = path;
      made->root.is_dir = true;
      try {
        if (list_archive) {
          list_archive(*made, secret.str());
        } else if (mkav::IsForeignArchive(path)) {
          ListForeignInto(*made, &preview_stop, secret.str());
        } else if (std::string damage = mkav::ForeignArchiveDamage(path); !damage.empty()) {
          // A damaged foreign file is that, not something else than an
          // archive of ours: asked first, as the console program does.
          made->error = std::move(damage);
        } else {
          ListKav(*made, secret.str());
        }
      } catch (...) {
        // The exception may come after listed was set, for example while the tree was being built.
        // Letting it leave the thread would end the program.
        made->listed = false;
        made->error = "cannot list the archive";
      }
      {
        std::lock_guard<std::mutex> lock(preview_mutex);
        // If the generation has moved on, the result is dropped and both preview and loading are
        // left alone.
        if (generation != g) return;
        // Stored before loading is cleared, so whoever sees loading end can find the result.
        preview = std::move(made);
        loading.exchange(false);
      }
      // Runs on the preview thread with the mutex released, so a handler may call get_preview.
      changed();
    });
  } catch (...) {
    loading.exchange(false);
  }
}

// Null when nothing is loaded or a listing is still running. The shared pointer keeps the tree,
// and any rows pointing into it, alive after a later load replaces the preview.
std::shared_ptr<ArchivePreview> KavApp::get_preview() {
  std::lock_guard<std::mutex> lock(preview_mutex);
  return preview;
}
