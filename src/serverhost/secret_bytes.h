// A token or key held in a self-wiping buffer: what the server and casting
// keep their tokens in.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"

namespace zelvane::servermode {

// Bytes that are wiped when they go and copied only on purpose (records
// holding them are changed on a copy, then adopted).
class SecretBytes {
public:
  SecretBytes() = default;
  explicit SecretBytes(base::SecretBuffer b) : buf_(std::move(b)) {}
  static SecretBytes Of(base::ByteView b) { return SecretBytes(base::SecretBuffer::CopyOf(b)); }
  static SecretBytes Of(std::string_view s) { return Of(base::AsBytes(s)); }
  SecretBytes(const SecretBytes& o) : buf_(o.buf_.Clone()) {}
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) buf_ = o.buf_.Clone();
    return *this;
  }
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;

  base::ByteView view() const { return buf_.view(); }
  std::string_view text() const { return {reinterpret_cast<const char*>(buf_.data()), buf_.size()}; }
  bool empty() const { return buf_.empty(); }
  std::size_t size() const { return buf_.size(); }
  // Equal length and bytes, compared in time that depends on the lengths only.
  bool operator==(const SecretBytes& o) const { return base::ConstantTimeEqual(view(), o.view()); }
  bool Equal(std::string_view o) const { return base::ConstantTimeEqual(view(), base::AsBytes(o)); }

private:
  base::SecretBuffer buf_;
};

}  // namespace zelvane::servermode
