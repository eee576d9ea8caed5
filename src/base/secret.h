// Buffers for secrets: page-locked where the system allows, left out of core
// dumps, and wiped when they are released. Move-only. Allocation failure is
// treated like any out-of-memory condition (std::bad_alloc).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace zelvane::base {

class SecretBuffer {
public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size);  // zero-filled
  static SecretBuffer CopyOf(ByteView bytes);
  ~SecretBuffer();
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  MutableByteView span() { return {data_, size_}; }
  ByteView view() const { return {data_, size_}; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  // Zeroes the contents; the size stays.
  void Clear();
  // Shortens the visible size (wiping the tail); never grows.
  void Shrink(std::size_t size);
  SecretBuffer Clone() const { return CopyOf(view()); }

private:
  void release();
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  int pooledClass_ = -1;
};

// A fixed-size secret (a key): always N bytes, zero until filled.
template <std::size_t N>
class SecretArray {
public:
  SecretArray() : buf_(N) {}
  static SecretArray CopyOf(ByteView bytes) {
    SecretArray s;
    std::size_t n = bytes.size() < N ? bytes.size() : N;
    for (std::size_t i = 0; i < n; ++i) s.buf_[i] = bytes[i];
    return s;
  }
  // A moved-from key is still N zero bytes, so every accessor stays valid.
  SecretArray(SecretArray&& other) : buf_(std::move(other.buf_)) { other.buf_ = SecretBuffer(N); }
  SecretArray& operator=(SecretArray&& other) {
    if (this != &other) {
      buf_ = std::move(other.buf_);
      other.buf_ = SecretBuffer(N);
    }
    return *this;
  }
  SecretArray Clone() const { return CopyOf(view()); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return buf_.data(); }
  const std::uint8_t* data() const { return buf_.data(); }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(buf_.data(), N); }
  std::span<const std::uint8_t, N> view() const { return std::span<const std::uint8_t, N>(buf_.data(), N); }
  std::uint8_t& operator[](std::size_t i) { return buf_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return buf_[i]; }
  void Clear() { buf_.Clear(); }
  bool IsZero() const {
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < N; ++i) acc |= buf_[i];
    return acc == 0;
  }
  bool Equal(const SecretArray& other) const { return ConstantTimeEqual(view(), other.view()); }

private:
  SecretBuffer buf_;
};

}  // namespace zelvane::base
