// A token held in a self-wiping buffer; copies are fresh buffers, and
// comparison takes the same time whatever the bytes.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"

namespace zelvane::cast {

class SecretText {
public:
  SecretText() = default;
  explicit SecretText(std::string_view s) : buf_(base::SecretBuffer::CopyOf(base::AsBytes(s))) {}
  SecretText(const SecretText& o) : buf_(o.buf_.Clone()) {}
  SecretText& operator=(const SecretText& o) {
    if (this != &o) buf_ = o.buf_.Clone();
    return *this;
  }
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&&) noexcept = default;

  std::string_view view() const {
    return {reinterpret_cast<const char*>(buf_.data()), buf_.size()};
  }
  bool empty() const { return buf_.empty(); }
  bool Equal(std::string_view other) const { return base::ConstantTimeEqual(buf_.view(), base::AsBytes(other)); }

private:
  base::SecretBuffer buf_;
};

}  // namespace zelvane::cast
