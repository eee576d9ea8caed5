// An opened protected file as the restore writer's container.
#pragma once

#include "cryptofile/reader.h"
#include "restore/restore.h"

namespace zelvane::restore {

class CryptofileContainer final : public Container {
public:
  // The file must outlive this object.
  explicit CryptofileContainer(const cryptofile::File& f) : file(f) {}

  base::Result<ContainerHeader> Header() const override {
    auto h = file.Header();
    if (!h.ok()) return h.error();
    ContainerHeader out;
    out.PlaintextSize = h->PlaintextSize;
    out.PlaintextSHA256 = h->PlaintextSHA256;
    return out;
  }
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override { return file.ReadAt(buf, off); }

private:
  const cryptofile::File& file;
};

}  // namespace zelvane::restore
