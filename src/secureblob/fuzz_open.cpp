// The sealed-blob framing on arbitrary bytes. First byte even: the rest is
// a blob, opened under a fixed key and context; whatever opens has the
// length its header states. First byte odd: the rest is a plaintext that
// is sealed, then opened whole, with its length field changed, cut short,
// grown, and under another context: only the whole blob under its own
// context opens, and it gives the plaintext back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "base/fuzz_support.h"
#include "secureblob/secureblob.h"

using namespace zelvane;
using namespace zelvane::secureblob;

namespace {

const Key& fuzzKey() {
  static const Key k = [] {
    Key key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 ^ i);
    return key;
  }();
  return k;
}

constexpr std::string_view kContext = "fuzz context";

[[noreturn]] void fail(const char* what) { base::FuzzFail("sealed blob", what); }

void mustRefuse(base::ByteView blob, std::string_view context, const base::Error& want, const char* what) {
  auto r = Open(blob, base::AsBytes(context), fuzzKey());
  if (r.ok() || !base::Is(r.error(), want)) fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    std::vector<base::FuzzSeed> seeds;
    for (std::string_view plain : {std::string_view(""), std::string_view("Zelvane sealed record")}) {
      auto blob = Seal(base::AsBytes(plain), base::AsBytes(kContext), nullptr, fuzzKey());
      if (!blob.ok()) std::exit(1);
      seeds.push_back({"blob-" + std::to_string(plain.size()), base::FuzzSelect(0, base::AsString(*blob))});
      seeds.push_back({"plain-" + std::to_string(plain.size()), base::FuzzSelect(1, plain)});
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  base::ByteView in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto opened = Open(in, base::AsBytes(kContext), fuzzKey());
    if (opened.ok() && (in.size() < kOverhead || opened->size() != base::GetLE32(in.data() + 12) ||
                        opened->size() + kOverhead != in.size())) {
      fail("an opened blob's length disagrees with its header");
    }
    return 0;
  }

  auto sealed = Seal(in, base::AsBytes(kContext), nullptr, fuzzKey());
  if (!sealed.ok()) {
    if (in.size() <= kMaxPlaintext) fail("a plaintext within the limit does not seal");
    return 0;
  }
  base::Bytes blob = std::move(*sealed);
  if (blob.size() != in.size() + kOverhead) fail("a blob is not its plaintext plus the overhead");
  auto opened = Open(blob, base::AsBytes(kContext), fuzzKey());
  if (!opened.ok() || opened->size() != in.size() ||
      (!in.empty() && std::memcmp(opened->data(), in.data(), in.size()) != 0)) {
    fail("a sealed blob does not open to its plaintext");
  }

  mustRefuse(blob, "other context", ErrAuthenticationFailed, "a blob opens under another context");
  mustRefuse(base::ByteView(blob).first(blob.size() - 1), kContext, ErrInvalidFormat, "a cut blob opens");
  base::Bytes grown = blob;
  grown.push_back(0);
  mustRefuse(grown, kContext, ErrInvalidFormat, "a grown blob opens");
  for (std::uint32_t delta : {1u, 0xFFFFFFFFu, 0x80000000u}) {
    base::Bytes relabelled = blob;
    base::PutLE32(relabelled.data() + 12, static_cast<std::uint32_t>(in.size()) + delta);
    mustRefuse(relabelled, kContext, ErrInvalidFormat, "a blob opens with a wrong length field");
  }
  return 0;
}
