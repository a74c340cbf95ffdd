// An entry writer for tests: keeps every file in memory, logs every call, and
// checks the writer contract (no write to a file not open, no commit before
// close, no call after Finish).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/container/entry_io.h"

namespace kavtest {

class MemoryWriter : public mkav::EntryWriter {
 public:
  bool Directory(const mkav::Entry& entry, std::string* error) override;
  bool Open(mkav::u64 id, const mkav::Entry& entry, std::string* error) override;
  bool Write(mkav::u64 id, const mkav::u8* data, mkav::u64 n, std::string* error) override;
  bool Close(mkav::u64 id, std::string* error) override;
  bool Commit(mkav::u64 id, std::string* error) override;
  void Abort(mkav::u64 id) override;
  bool Link(const mkav::Entry& entry, std::string* error) override;
  bool Finish(std::string* error) override;

  // Committed files by name, folders and links as listed.
  std::map<std::string, std::vector<mkav::u8>> files;
  std::set<std::string> folders;
  std::map<std::string, std::string> links;
  std::vector<std::string> log;      // "open 3", "commit 3", "finish", ...
  std::vector<std::string> faults;   // contract violations seen
  std::set<mkav::u64> aborted;
  int write_calls = 0;
  int finish_calls = 0;
  // Fails the first Write whose file has this name.
  std::string fail_write_of;

 private:
  struct OpenFile {
    std::string name;
    std::vector<mkav::u8> bytes;
    bool closed = false;
  };
  bool Fault(const std::string& what);
  std::map<mkav::u64, OpenFile> open_;
};

}  // namespace kavtest
