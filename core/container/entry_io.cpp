/*
 * Supplies the default read path, in which a handle forwards to the reader's virtual ReadAt and
 * that calls Read under the mutex, and the write step that counts bytes.
 */
#include "core/container/entry_io.h"

namespace mkav {

namespace {

class ForwardingHandle final : public EntryReader::Handle {
 public:
  ForwardingHandle(EntryReader* reader, u64 index) : reader_(reader), index_(index) {}
  bool ReadAt(u64 offset, u8* buffer, u64 n) override {
    return reader_->ReadAt(index_, offset, buffer, n);
  }

 private:
  // Not owned: the reader must outlive its handles.
  EntryReader* reader_;
  u64 index_;
};

}  // namespace

bool EntryReader::ReadAt(u64 index, u64 offset, u8* buffer, u64 n) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Read(index, offset, buffer, n);
}

std::unique_ptr<EntryReader::Handle> EntryReader::OpenFile(u64 index) {
  return std::make_unique<ForwardingHandle>(this, index);
}

bool CountingWriter::Write(u64 id, const u8* data, u64 n, std::string* error) {
  if (!inner->Write(id, data, n, error)) return false;
  // Only `counter` is atomic; `total` is plain, so Write calls must not overlap.
  total += n;
  if (counter != nullptr) counter->fetch_add(n, std::memory_order_relaxed);
  if (after_write) after_write(total);
  return true;
}

}  // namespace mkav
