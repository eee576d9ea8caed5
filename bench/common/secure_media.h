// The media a streaming bench serves: a file of random bytes and the same
// bytes as a Secure Mode container under a fresh random key.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/random.h"
#include "cryptofile/writer.h"

namespace zelvane::benchsupport {

// Writes size bytes that no block repeats, readable by every user (nginx's
// workers read it). An empty answer is success, else what failed.
inline std::string WriteRandomFile(const std::filesystem::path& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(4 * 1048576);
  std::mt19937_64 rng(7);
  for (auto& c : block) c = static_cast<char>(rng());
  for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(block.size())) {
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(size - done, block.size())));
    block[0]++;
  }
  out.close();
  if (!out) return "cannot write the plain file";
  ::chmod(path.c_str(), 0644);
  return "";
}

// Encrypts plain into container under a new random key, kept in key. An
// empty answer is success, else what failed.
inline std::string EncryptFile(const std::filesystem::path& plain, const std::filesystem::path& container,
                               std::int64_t size, cryptofile::Key& key) {
  if (!base::ReadRandom(nullptr, key.span()).ok()) return "no random key";
  auto in = base::File::Open(plain.string(), O_RDONLY);
  auto out = base::File::Open(container.string(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!in.ok() || !out.ok()) return "cannot open the bench files";
  cryptofile::EncryptOptions eo;
  eo.Key = key.Clone();
  eo.Header.MIMEType = "video/mp4";
  auto done = cryptofile::Encrypt(base::Context::Background(), &*in, &*out, static_cast<std::uint64_t>(size), eo);
  if (!done.ok() || !out->Sync().ok()) return "cannot encrypt";
  return "";
}

}  // namespace zelvane::benchsupport
