// A protected container made in memory for the playback tests: its
// plaintext, its bytes and the vault key that opens it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/bytes.h"
#include "cryptofile/reader.h"
#include "cryptofile/test_support.h"
#include "cryptofile/writer.h"

namespace zelvane::playback::testing {

struct Container {
  Container(std::size_t size, std::uint32_t chunkSize) : plain(cryptofile::testing::Pattern(size, 39)) {
    cryptofile::testing::SourceReader src(plain);
    cryptofile::testing::MemFile out;
    cryptofile::EncryptOptions o;
    o.Key = vault.Clone();
    o.ChunkSize = chunkSize;
    o.Header.OriginalName = "clip.mp4";
    auto res = cryptofile::Encrypt(base::Context::Background(), &src, &out, size, o);
    EXPECT_TRUE(res.ok());
    file = std::move(out.data);
    reader = std::make_unique<base::BytesReader>(file);
  }

  // Opens the container over its bytes; the Container must outlive it.
  std::shared_ptr<cryptofile::File> open() const {
    auto f = cryptofile::Open(reader.get(), static_cast<std::int64_t>(file.size()), vault);
    EXPECT_TRUE(f.ok());
    return f.ok() ? std::shared_ptr<cryptofile::File>(std::move(*f)) : nullptr;
  }

  base::Bytes plain;
  base::Bytes file;
  cryptofile::Key vault = cryptofile::testing::KeyFromByte(7);
  std::unique_ptr<base::BytesReader> reader;
};

}  // namespace zelvane::playback::testing
