#include "gui/secret_text.h"

#include <algorithm>
#include <cstring>

#include "gui/platform.h"

namespace plat {
namespace {

// Room reserved up front, enough for every password field of the program,
// so that ordinary use never reallocates.
constexpr std::size_t kRoom = 256;

}  // namespace

SecretText::SecretText() { text_.reserve(kRoom); }

SecretText::SecretText(std::string_view text) : SecretText() { assign(text); }

SecretText::SecretText(const SecretText& other) : SecretText(std::string_view(other.text_)) {}

// A short string lives inside the object, so a plain move would copy the
// bytes and leave them in `other`: copy, then wipe the source.
SecretText::SecretText(SecretText&& other) noexcept : SecretText(std::string_view(other.text_)) {
  other.clear();
}

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) assign(other.text_);
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    assign(other.text_);
    other.clear();
  }
  return *this;
}

SecretText& SecretText::operator=(std::string_view text) {
  assign(text);
  return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::clear() {
  wipe();
  text_.clear();
}

void SecretText::assign(std::string_view text) {
  if (text.size() <= text_.capacity()) {
    // `text` may be a view of this object's own bytes (then it is no longer
    // than the text): grow first, move, then wipe the old tail.
    const std::size_t n = text.size();
    if (n > text_.size()) text_.resize(n);
    std::memmove(text_.data(), text.data(), n);
    SecureZero(text_.data() + n, text_.size() - n);
    text_.resize(n);
    return;
  }
  std::string grown;
  grown.reserve(std::max(text.size(), kRoom));
  grown.assign(text);
  wipe();
  text_.swap(grown);
}

void SecretText::wipe() {
  // capacity() bytes plus the terminator are the object's storage.
  SecureZero(text_.data(), text_.capacity() + 1);
}

}  // namespace plat
