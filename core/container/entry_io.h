// Readers and writers of entry contents, by entry index.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/container/archive_records.h"

namespace mkav {

// The source of entry contents during a compression.
class EntryReader {
 public:
  // Reads from one entry.
  class Handle {
   public:
    virtual ~Handle() = default;
    virtual bool ReadAt(u64 offset, u8* buffer, u64 n) = 0;
  };

  virtual ~EntryReader() = default;
  // Reads n bytes of entry `index` at `offset`; true only when all arrived.
  virtual bool Read(u64 index, u64 offset, u8* buffer, u64 n) = 0;
  // May be called from several threads: by default `Read` under the reader's
  // own mutex, so readers whose `Read` is not thread-safe still serve.
  virtual bool ReadAt(u64 index, u64 offset, u8* buffer, u64 n);
  // The planned (entry index, byte count) read order; a hint only.
  virtual void ReadAhead(std::vector<std::pair<u32, u64>> plan) { (void)plan; }
  // A handle whose reads go to ReadAt(index, ...) unless overridden.
  virtual std::unique_ptr<Handle> OpenFile(u64 index);

 private:
  std::mutex mutex_;
};

// The receiver of extracted entries. `id` is the entry's index in the
// archive's entry table; several files may be open at once, the same contents
// under several ids. Every operation but Abort reports failure by false and a
// message; a writer sets `failed` when the failure is its own (the writing
// side), so that a front end can tell it from archive damage.
class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  // The archive's whole entry table, before any entry is written: the ids
  // of the calls that follow are its indices. For a writer whose choices
  // for one entry depend on the others, so that they do not depend on the
  // order of the calls. By default nothing.
  virtual bool Expect(const std::vector<Entry>& entries, std::string* error) {
    (void)entries, (void)error;
    return true;
  }
  virtual bool Directory(const Entry& entry, std::string* error) = 0;
  virtual bool Open(u64 id, const Entry& entry, std::string* error) = 0;
  virtual bool Write(u64 id, const u8* data, u64 n, std::string* error) = 0;
  virtual bool Close(u64 id, std::string* error) = 0;
  virtual bool Commit(u64 id, std::string* error) = 0;
  virtual void Abort(u64 id) = 0;
  virtual bool Link(const Entry& entry, std::string* error) {
    (void)entry, (void)error;
    return true;
  }
  virtual bool Finish(std::string* error) {
    (void)error;
    return true;
  }
  // Asks the writer to add each file's size to `counter` (may be null) once
  // the file is in place, so that progress counts what is written rather
  // than what is decoded. True when it does: the caller then leaves the
  // counter to it. By default it does not.
  virtual bool CountPlaced(std::atomic<u64>* counter) {
    (void)counter;
    return false;
  }
  // Why this writer cannot make an entry under its name at all (a name its
  // file system refuses, such as "File name too long"), so that a caller
  // that may leave entries out skips it; "" when the entry can be tried.
  virtual std::string Refusal(const Entry& entry) {
    (void)entry;
    return {};
  }

  bool failed = false;
};

// Accepts and discards everything; used to test an archive.
class NullWriter final : public EntryWriter {
 public:
  bool Directory(const Entry&, std::string*) override { return true; }
  bool Open(u64, const Entry&, std::string*) override { return true; }
  bool Write(u64, const u8*, u64, std::string*) override { return true; }
  bool Close(u64, std::string*) override { return true; }
  bool Commit(u64, std::string*) override { return true; }
  void Abort(u64) override {}
  bool Link(const Entry&, std::string*) override { return true; }
  bool Finish(std::string*) override { return true; }
};

// Forwards to an inner writer and counts the bytes written successfully, in
// `total` and atomically in `counter` (which may be null), then calls
// `after_write` (when set) with `total`, on the writing thread.
class CountingWriter final : public EntryWriter {
 public:
  CountingWriter(EntryWriter* inner, std::atomic<u64>* counter)
      : inner(inner), counter(counter) {}

  bool Expect(const std::vector<Entry>& entries, std::string* error) override {
    return inner->Expect(entries, error);
  }
  bool Directory(const Entry& e, std::string* error) override { return inner->Directory(e, error); }
  bool Open(u64 id, const Entry& e, std::string* error) override {
    return inner->Open(id, e, error);
  }
  bool Write(u64 id, const u8* data, u64 n, std::string* error) override;
  bool Close(u64 id, std::string* error) override { return inner->Close(id, error); }
  bool Commit(u64 id, std::string* error) override { return inner->Commit(id, error); }
  void Abort(u64 id) override { inner->Abort(id); }
  bool Link(const Entry& e, std::string* error) override { return inner->Link(e, error); }
  bool Finish(std::string* error) override { return inner->Finish(error); }
  std::string Refusal(const Entry& e) override { return inner->Refusal(e); }

  EntryWriter* inner;
  std::atomic<u64>* counter;
  u64 total = 0;
  std::function<void(u64 total)> after_write;
};

}  // namespace mkav
