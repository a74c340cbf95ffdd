// A text that holds a secret (a password): its bytes are wiped whenever it
// is cleared, overwritten, moved from or destroyed, and it never lets a
// growing string leave an unwiped copy behind in freed memory. Copies are
// independent secrets that wipe themselves too. Not thread-safe: one owner
// at a time, as a std::string.
#pragma once

#include <string>
#include <string_view>

namespace plat {

class SecretText {
 public:
  SecretText();
  explicit SecretText(std::string_view text);
  SecretText(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText& operator=(std::string_view text);
  ~SecretText();

  // Wipes the bytes and empties the text.
  void clear();
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  // The text as the engine takes it; valid until the next change.
  const std::string& str() const { return text_; }

 private:
  // Replaces the contents without a reallocation that would free the old
  // bytes unwiped.
  void assign(std::string_view text);
  void wipe();

  std::string text_;
};

}  // namespace plat
