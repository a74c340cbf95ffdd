// The entry writer that extracts archive members into a folder on disk.
//
// The extraction driver calls it from one thread; file contents go in 1 MiB
// chunks to 1 to 8 background writer threads. No file is ever written in
// place: a file whose whole content is in memory when it is committed (under
// 1 MiB) is made as an unnamed file and gets its final name only when
// complete; every other file is written into a staging folder
// ".mkav-extract-" + number inside the target folder (made when the first
// such file is written) and renamed onto its final name. Nothing is put over
// an existing name unless the writer was made with force.
//
// No file of an archive is ever written over another of the same archive:
// where the target folder cannot tell two of its names apart (names that
// differ only in letter case, in a folder that folds case, or the same name
// twice), the later is written as "stem (n).ext" (a folder's whole subtree
// under "name (n)"), the first n from 2 that names no other entry and
// nothing on disk, and `renamed` says so. Later is in the order of the
// archive's entry table when the writer is given it (Expect), so that every
// run gives the same names whatever order the files come in; else in the
// order of the calls.
//
// Where the target folder takes only names Windows can hold (on Windows), a
// name that is not one (a Linux name holding '\', ':', '?', a device name
// such as CON, ...) is written in the form WindowsName gives, or as
// "stem (n).ext" of that form where another entry of the archive has that
// name or it is taken before; `renamed` says so with the reason. A '\' in
// such a name never separates folders.
//
// Setuid and setgid bits, and a file's sticky bit, are cleared unless the
// writer is told to keep them: an archive from elsewhere must not make
// programs that run with the rights of whoever extracts it.
//
// Nothing is ever written outside the target folder: every file-system call
// is made relative to a descriptor of that folder, walking the name one
// folder at a time without following any symbolic link, so a link already in
// the target (or one the archive made) is never passed through. Links are
// made last, at Finish, and only when their target stays inside the folder.
//
// A failure of the file system names the full path it failed on and the
// system's reason, as "cannot write " + path + ": " + reason.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/name_hash.h"
#include "core/container/entry_io.h"
#include "core/files/name_tree.h"
#include "core/files/windows_names.h"

namespace mkav {

class DiskWriter final : public EntryWriter {
 public:
  // `folder` (UTF-8) is the target folder; it is made when the first entry
  // needs it. With `force`, existing files and links are replaced. The
  // thread count starts at the number of hardware threads, clamped to 1..8.
  DiskWriter(const std::string& folder, bool force);
  // Abandons open files, waits for the writer threads, stops them and
  // removes the staging folder.
  ~DiskWriter() override;
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // Writer threads: n clamped to 1..8 (n <= 0 gives 1); affects threads not
  // yet started. With 1, every file is written on the calling thread.
  void set_threads(int n);

  // The path (UTF-8, as ShownName shows it) of the staging folder: the
  // target folder, then ".mkav-extract-" and a number fixed when the writer
  // is made. It exists only while files are staged; a program that has to
  // end before the writer is destroyed removes it by this path.
  std::string staging() const;

  // Opens the target folder and decides the name every entry is written
  // under. False when the folder cannot be opened.
  bool Expect(const std::vector<Entry>& entries, std::string* error) override;
  // Makes the folder. False with "cannot create folder " + its full path +
  // ": " + the system's reason, or name + ": a folder on its way is a link".
  bool Directory(const Entry& entry, std::string* error) override;
  // Starts a file under the caller's id. Without force an existing name
  // fails with name + " exists (use -f to replace it)" (the name as
  // written, when it had to be another).
  bool Open(u64 id, const Entry& entry, std::string* error) override;
  // Appends bytes; may wait while more than 64 MiB wait to be written.
  bool Write(u64 id, const u8* data, u64 n, std::string* error) override;
  // Ends a file's content.
  bool Close(u64 id, std::string* error) override;
  // Hands a closed file over to be placed under its final name. Placing
  // failures surface at a later call (the one of the earliest-opened file).
  bool Commit(u64 id, std::string* error) override;
  // Drops an open file and its data; unknown ids are ignored.
  void Abort(u64 id) override;
  // "File name too long" when a component of the name, in the form it is
  // written in, is longer than the target folder's file system takes, else
  // "".
  std::string Refusal(const Entry& entry) override;
  // Remembers a symbolic link for Finish; false only when the target folder
  // cannot be opened to learn how it compares names.
  bool Link(const Entry& entry, std::string* error) override;
  // Waits for every file, makes the links (refusing, into `refused`, those
  // that point outside the folder, pass through a link or meet a folder) and
  // applies the folders' permission bits.
  bool Finish(std::string* error) override;
  // Adds each file's size to `counter` (may be null) once the file is in
  // place under its name; true.
  bool CountPlaced(std::atomic<u64>* counter) override;

  // Waits until no file is in flight; false with the kept failure.
  bool Settled(std::string* error);
  // Waits until no file is in flight; files placed (also those made directly).
  int files();
  // Waits until no file is in flight; existing files and links replaced.
  int replaced();
  // Waits until no file is in flight; what a failed or stopped extraction
  // leaves behind: "N files stay in " + the target folder's full path ("1
  // file stays in ..."), empty when no file was placed.
  std::string FilesLeft();

  std::string zone;                  // Mark-of-the-Web text for every file; empty: none
  bool keep_setuid = false;          // restore setuid, setgid and sticky bits as stored
  // Whether the target folder takes names that differ only in letter case
  // for one; asked of its file system (FoldsCase) when the folder is first
  // opened, unless set before.
  std::optional<bool> folds_case;
  // Whether names are written as Windows can hold them (WindowsName): this
  // system's answer, unless set before the first entry.
  bool windows_names = OnlyWindowsNames();
  // One message per entry written under another name: its name + " was
  // written as " + the name written + ": " + why.
  std::vector<std::string> renamed;
  std::vector<std::string> refused;  // one message per link Finish did not make
  int links_replaced = 0;            // existing names removed to make a link
  int links_made = 0;
  int links_skipped = 0;             // links the platform cannot make

 private:
  struct Out;
  class Queue;
  class Tree;

  bool Fail(std::string* error, std::string message);
  // The full path of the member `name`, for messages.
  std::string Full(const std::string& name) const;
  // "cannot write " + the full path of `name`, then ": " + the system's text
  // for `error` unless it is 0.
  std::string CannotWrite(const std::string& name, int error) const;
  // Opens the target folder (making it) for a first operation; false with
  // `message` when it cannot be opened.
  bool Root(std::string* error, const std::string& message);
  std::shared_ptr<Out> Opened(u64 id);
  // Back-pressure, with the queue's mutex held: above 64 MiB waiting, starts
  // every open file's chunks and waits until at most 32 MiB remain.
  void Room(std::unique_lock<std::mutex>& lock);
  bool MakeLink(const std::string& name, const std::string& target, std::string* error);
  void ApplyModes();
  // Where a walk over a name's components stands: the folders taken so far
  // as written, their node and the hash of their key.
  struct Spot {
    std::string written;
    NameTree::Node node = NameTree::kRoot;
    u64 hash = kNameHashStart;
  };
  // The name `name` (safe; of a folder when `folder`) is written under, the
  // names of its folders and its own taken: its own, or another where the
  // target folder cannot tell it from a name taken before (see above).
  std::string Take(const std::string& name, bool folder);
  // Tells in `renamed` that the entry or folder `own` is written as
  // `written`, and why; a folder's whole subtree goes with it.
  void Rename(const std::string& own, const Spot& written, const std::string& why, bool folder);
  // Takes the first "stem (n).ext" in the written folder `parent` that is
  // neither taken, nor an entry's own, nor on disk, for the name `leaf` in
  // the form it is written in, whose node is `node`; where it stands.
  Spot TakeOther(const Spot& parent, NameTree::Node node, const std::string& leaf, bool folder);
  // The node under `parent` (whose key hashes to `hash` with the component)
  // that stands for the component written as `held`, key `held_key`; kNone.
  NameTree::Node Named(NameTree::Node parent, u64 hash, std::string_view held,
                       const std::string& held_key) const;
  // Marks every folder of `name` (and the name) as an entry's own.
  void Own(std::string_view name);
  // Whether the file `name` is written under its own name as Expect decided
  // and no file took it since: then it is taken for this one.
  bool Claim(const std::string& name);
  // The text two names share where the target folder cannot tell them apart.
  std::string Key(const std::string& name) const;
  // The form of the name component `leaf` the target folder holds: its own,
  // or with `windows_names` WindowsName's (with the reason in `why`).
  std::string Held(std::string_view leaf, std::string* why) const;
  // `name` with every component in its Held form; in `kept` (when not null)
  // the length of its first components that stand as they are.
  std::string HeldName(const std::string& name, std::size_t* kept) const;
  // The name `name` of a folder entry, or a folder's own name, is written
  // under, as Expect decided (or Take before).
  std::string Moved(const std::string& name) const;
  // The mode bits an item of the archive is given.
  i32 Mode(i32 stored, bool folder) const;

  std::string folder;  // the full path, UTF-8, for messages
  bool force;
  std::string staging_name;
  long name_limit = 0;  // of one component, asked once
  std::unique_ptr<Tree> tree;
  std::unique_ptr<Queue> queue;
  std::map<u64, std::shared_ptr<Out>> open;
  std::set<std::string, std::less<>> made;  // folders made here ("" for the target)
  std::vector<std::pair<std::string, i32>> modes;
  std::vector<std::pair<std::string, std::string>> links;
  // Every name taken and every entry's own, by their keys (Key): a node
  // says whether an entry owns the name, and what took it (Take). Texts of
  // components, not paths: an archive of millions of files keeps this for
  // all of them.
  NameTree names;
  // Folders written under other names: the name they would have had (their
  // folders' already as written) -> where they are written.
  std::map<std::string, Spot> moved;
  // Where TakeOther's search for a name's "stem (n).ext" goes on: by the
  // node of the name in its folder (and whether a folder).
  std::unordered_map<u64, u64> next_other;
  // Given the entry table (Expect): the names written otherwise than the
  // entry's own, of files by id (with the entry's own name, which the file
  // opened under that id must have) and of links by name.
  bool expected = false;
  std::unordered_map<u64, std::pair<std::string, std::string>> files_as;
  std::map<std::string, std::string> links_as;
};

}  // namespace mkav
