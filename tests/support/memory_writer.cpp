/*
 * Records entry writer calls so that a test can inspect them afterwards. A file's bytes gather in
 * open_ under its id from Open through Write and Close; Commit moves them to files, and Abort
 * throws them away. Breaches of that order are noted in faults.
 */
#include "tests/support/memory_writer.h"

namespace kavtest {

using mkav::u64;

// Returns true so that a breach does not stop the caller; the test finds it in faults.
bool MemoryWriter::Fault(const std::string& what) {
  faults.push_back(what);
  return true;
}

bool MemoryWriter::Directory(const mkav::Entry& entry, std::string*) {
  log.push_back("dir " + entry.name);
  if (finish_calls) Fault("directory after finish");
  folders.insert(entry.name);
  return true;
}

bool MemoryWriter::Open(u64 id, const mkav::Entry& entry, std::string*) {
  log.push_back("open " + std::to_string(id));
  if (open_.count(id)) Fault("open twice: " + entry.name);
  open_[id] = OpenFile{entry.name, {}, false};
  return true;
}

bool MemoryWriter::Write(u64 id, const mkav::u8* data, u64 n, std::string* error) {
  ++write_calls;
  auto it = open_.find(id);
  if (it == open_.end() || it->second.closed) return Fault("write to a file not open");
  // Matches by name, not id, and keeps none of the bytes; an empty fail_write_of switches this
  // off.
  if (!fail_write_of.empty() && it->second.name == fail_write_of) {
    *error = "cannot write " + fail_write_of;
    failed = true;
    return false;
  }
  it->second.bytes.insert(it->second.bytes.end(), data, data + n);
  return true;
}

bool MemoryWriter::Close(u64 id, std::string*) {
  log.push_back("close " + std::to_string(id));
  auto it = open_.find(id);
  if (it == open_.end()) return Fault("close of a file not open");
  it->second.closed = true;
  return true;
}

bool MemoryWriter::Commit(u64 id, std::string*) {
  log.push_back("commit " + std::to_string(id));
  auto it = open_.find(id);
  if (it == open_.end() || !it->second.closed) return Fault("commit before close");
  files[it->second.name] = std::move(it->second.bytes);
  open_.erase(it);
  return true;
}

void MemoryWriter::Abort(u64 id) {
  log.push_back("abort " + std::to_string(id));
  aborted.insert(id);
  open_.erase(id);
}

bool MemoryWriter::Link(const mkav::Entry& entry, std::string*) {
  log.push_back("link " + entry.name);
  links[entry.name] = entry.link;
  return true;
}

bool MemoryWriter::Finish(std::string*) {
  log.push_back("finish");
  ++finish_calls;
  // Files neither committed nor aborted by now are still in open_.
  if (!open_.empty()) Fault("finish with files open");
  return true;
}

}  // namespace kavtest
