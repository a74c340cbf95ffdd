// The listing of one archive for the screens: its folder tree with sizes,
// its format, tier and total, and whether it is encrypted, needs a password
// or is damaged. The job controller lists it on its preview thread
// (`KavApp::load_preview`) and publishes it whole; after that only the UI
// thread touches it, and only the `open` flags of its folders.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/types.h"

// One name of the tree: a folder (its size the sum of all files below it)
// or a file. A node owns its children.
struct TreeNode {
  std::string name;  // one path component, no '/'
  bool is_dir = false;
  mkav::u64 size = 0;
  // A folder shown expanded: the one thing the UI thread changes in a
  // published preview.
  mutable bool open = false;
  std::vector<std::unique_ptr<TreeNode>> children;  // in display order once sorted
  std::unordered_map<std::string, TreeNode*> by_name;  // the same children, for building
};

struct ArchivePreview {
  std::string path;
  bool listed = false;       // the tree is filled
  std::string error;         // why the listing failed; empty on success
  std::string format;        // "Marvane KAV Archive", or the foreign reader's names
  std::string tier;          // native archives only
  mkav::u64 total = 0;       // bytes of all files
  mkav::u64 files = 0;
  mkav::u64 folders = 0;
  bool encrypted = false;    // sealed with a password, or (foreign) an entry is encrypted
  bool needs_password = false;
  bool damaged = false;      // native archives only
  bool tables_from_copy = false;  // listed from the copy at the end: the start is damaged
  // Listed, though part of the archive is lost: why the blocks past block
  // records that end early cannot be found, then the reason a sealed
  // archive gives for a chunk the listing could not read. Empty when every
  // block was found and no chunk failed.
  std::vector<std::string> lost;
  // Listed with every block found, though what the listing read past is
  // damaged, as the console program's listing tells it (FindSurvivedDamage,
  // but the start's): damage of the archive (`damaged`), or where `intact`
  // is set only what follows its own bytes.
  std::vector<std::string> survived;
  std::string intact;  // KavApp::Survived::intact
  mkav::i32 repair_state = 0;  // as KavApp::repair_state
  std::string record_remains;  // beyond repair, though a record was there: what is left (KavApp::RecordRemains)
  TreeNode root;             // unnamed; its children are the archive's top level
  std::vector<std::string> links;  // the symbolic links' names ('/'-separated), which the tree leaves out
  // Foreign archives: the entries the reader cannot take, each its stored
  // name and why (ForeignReport::skipped); extraction leaves them out.
  std::vector<std::string> skipped;
  // A foreign archive whose listing failed: the files an extraction of it
  // writes none of (mkav::ListedLost), by their stored names.
  std::vector<std::string> lost_files;
};

// One visible line of the tree table.
struct Row {
  const TreeNode* node = nullptr;
  int depth = 0;
};

// Appends `node` at `depth`, then, for an open folder, its children one
// level deeper, depth first.
void FlattenTree(const TreeNode& node, int depth, std::vector<Row>& rows);

// How many files below `node` would replace something on disk that is not
// a folder (a link there counts, followed or not), each at `prefix` + the
// path of names below `node`, joined with the platform's separator (the
// prefix itself is joined to the first name as it is). A name held twice
// counts once: the later entry is written under another name.
int CountExisting(const TreeNode& node, const std::string& prefix);
// The same over the whole listing: its files and its symbolic links, so
// that the count asked about is the count an extraction replaces.
int CountExisting(const ArchivePreview& preview, const std::string& prefix);

// The tree order: folders before files, then names compared bytewise with
// ASCII letters folded to lower case, a prefix first.
bool TreeOrder(const std::unique_ptr<TreeNode>& a, const std::unique_ptr<TreeNode>& b);
