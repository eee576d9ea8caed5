// The container reader past authentication: the target writes a valid
// container under a known key, then moves, copies, drops and truncates
// byte ranges of it (chunk records and their lengths included) as the
// input says, and reads it back at the offsets the input gives. Whatever
// the reader returns must be the plaintext: a container that opens has
// the plaintext's size, a read never comes back short without an error,
// and an untouched container reads and verifies whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/context.h"
#include "base/fuzz_support.h"
#include "base/io.h"
#include "cryptofile/reader.h"
#include "cryptofile/test_support.h"
#include "cryptofile/writer.h"

using namespace zelvane;

namespace {

constexpr std::string_view kProgram = "cryptofile_fuzz_container";

const cryptofile::Key& vaultKey() {
  static const cryptofile::Key key = cryptofile::testing::KeyFromByte(11);
  return key;
}

base::Bytes makeContainer(const base::Bytes& plain, std::uint32_t chunkSize) {
  cryptofile::testing::SourceReader src(plain);
  cryptofile::testing::MemFile out;
  cryptofile::testing::DeterministicRandom random("fuzz container");
  cryptofile::EncryptOptions o;
  o.Key = vaultKey().Clone();
  o.ChunkSize = chunkSize;
  o.Random = &random;
  o.Header.OriginalName = "clip.mp4";
  auto res = cryptofile::Encrypt(base::Context::Background(), &src, &out, plain.size(), o);
  if (!res.ok()) base::FuzzFail(kProgram, "a valid container could not be written");
  return std::move(out.data);
}

// One edit of the container's bytes; false when it changed nothing.
bool edit(FuzzedDataProvider& in, base::Bytes& c) {
  if (c.empty()) return false;
  const std::size_t a = in.ConsumeIntegralInRange<std::size_t>(0, c.size() - 1);
  const std::size_t len = in.ConsumeIntegralInRange<std::size_t>(1, c.size() - a);
  const std::size_t b = in.ConsumeIntegralInRange<std::size_t>(0, c.size() - 1);
  const base::Bytes before = c;
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:  // truncate
      c.resize(a);
      break;
    case 1: {  // copy a range over another place
      const std::size_t n = std::min(len, c.size() - b);
      base::Bytes piece(c.begin() + static_cast<std::ptrdiff_t>(a), c.begin() + static_cast<std::ptrdiff_t>(a + n));
      std::copy(piece.begin(), piece.end(), c.begin() + static_cast<std::ptrdiff_t>(b));
      break;
    }
    case 2: {  // duplicate a range in place (a chunk record twice)
      base::Bytes piece(c.begin() + static_cast<std::ptrdiff_t>(a), c.begin() + static_cast<std::ptrdiff_t>(a + len));
      c.insert(c.begin() + static_cast<std::ptrdiff_t>(b), piece.begin(), piece.end());
      break;
    }
    case 3:  // drop a range (a chunk record gone)
      c.erase(c.begin() + static_cast<std::ptrdiff_t>(a), c.begin() + static_cast<std::ptrdiff_t>(a + len));
      break;
    default:  // one byte changed, as a length field would be
      c[a] = static_cast<std::uint8_t>(c[a] ^ in.ConsumeIntegralInRange<std::uint8_t>(1, 255));
      break;
  }
  return c != before;
}

void checkReads(FuzzedDataProvider& in, const cryptofile::File& f, const base::Bytes& plain) {
  const std::int64_t size = static_cast<std::int64_t>(plain.size());
  base::Bytes buf;
  for (int i = in.ConsumeIntegralInRange<int>(1, 6); i > 0 && in.remaining_bytes() > 0; --i) {
    const std::int64_t off = in.ConsumeIntegralInRange<std::int64_t>(0, size + 2);
    buf.assign(in.ConsumeIntegralInRange<std::size_t>(0, plain.size() + 2), 0);
    const base::IOResult r = f.ReadAt(buf, off);
    const std::int64_t want = std::max<std::int64_t>(0, std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size - off));
    if (r.n > buf.size()) base::FuzzFail(kProgram, "a read reports more bytes than asked");
    if (r.n > 0 && std::memcmp(buf.data(), plain.data() + off, r.n) != 0) {
      base::FuzzFail(kProgram, "a read returned bytes that are not the plaintext");
    }
    if (static_cast<std::int64_t>(r.n) < want && !r.err) base::FuzzFail(kProgram, "a short read came without an error");
    if (r.err && base::Is(r.err, base::ErrEOF) && off + static_cast<std::int64_t>(r.n) < size) {
      base::FuzzFail(kProgram, "the plaintext ended early as if it were whole");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    std::vector<base::FuzzSeed> seeds;
    const char* shapes[] = {"\x10\x00\x40\x00", "\x01\x00\x00\x10\x03", "\xff\x0f\x00\x90\x01\x02\x03",
                            "\x20\x00\x00\x00\x04\x00\x00\x00\x10"};
    int n = 0;
    for (const char* s : shapes) seeds.push_back({"seed" + std::to_string(n++), std::string(s, std::strlen(s) + 1)});
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Small chunks, so that a short input still makes many chunk records.
  const std::uint32_t chunkSize = in.ConsumeIntegralInRange<std::uint32_t>(1, 4096);
  const std::size_t plainSize =
      in.ConsumeIntegralInRange<std::size_t>(0, std::min<std::size_t>(65536, std::size_t{chunkSize} * 12));
  const base::Bytes plain = cryptofile::testing::Pattern(plainSize, chunkSize);
  base::Bytes c = makeContainer(plain, chunkSize);
  bool changed = false;
  for (int i = in.ConsumeIntegralInRange<int>(0, 4); i > 0; --i) changed = edit(in, c) || changed;

  base::BytesReader reader(c);
  auto f = cryptofile::Open(&reader, static_cast<std::int64_t>(c.size()), vaultKey());
  if (!f.ok()) {
    if (!changed) base::FuzzFail(kProgram, "an untouched container does not open");
    return 0;
  }
  auto got = (*f)->Size();
  if (got.ok() && *got != plain.size()) base::FuzzFail(kProgram, "an opened container has another size");
  checkReads(in, **f, plain);
  const base::Status verified = (*f)->Verify(base::Context::Background());
  if (!changed) {
    if (!verified.ok()) base::FuzzFail(kProgram, "an untouched container does not verify");
    base::Bytes whole(plain.size());
    const base::IOResult r = (*f)->ReadAt(whole, 0);
    if (r.n != plain.size() || whole != plain) base::FuzzFail(kProgram, "an untouched container does not read whole");
  }
  return 0;
}
