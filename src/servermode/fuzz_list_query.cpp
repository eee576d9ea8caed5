// The catalogue listing's query ("q", "offset", "limit") from arbitrary
// text: what is accepted lies inside the paging bounds and reads back the
// same once written again as a client writes it, and any search text a
// client may send (at most 256 bytes) comes through the encoding whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/fuzz_support.h"
#include "servermode/api.h"

using namespace zelvane;

namespace {

[[noreturn]] void fail(const char* what) { base::FuzzFail("fuzz_list_query", what); }


std::string written(const servermode::PageRequest& p) {
  return "q=" + base::FormEncode(p.Query) + "&offset=" + std::to_string(p.Offset) + "&limit=" + std::to_string(p.Limit);
}

bool same(const servermode::PageRequest& a, const servermode::PageRequest& b) {
  return a.Query == b.Query && a.Offset == b.Offset && a.Limit == b.Limit;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    return std::vector<base::FuzzSeed>{
        {"client", "q=summer+holiday&offset=50&limit=50"},
        {"escaped", "q=%C3%A9t%C3%A9%2B%26&offset=0&limit=100"},
        {"defaults", "q="},
        {"repeated", "limit=1&limit=2"},
        {"signed", "offset=+7&limit=-0"},
        {"dropped", "x;y=1&q=a%zz&offset=1000000"},
        {"unknown", "page=2"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto page = servermode::pagination(raw)) {
    if (page->Offset < 0 || page->Offset > 1000000) fail("an offset outside the bounds");
    if (page->Limit < 1 || page->Limit > 100) fail("a limit outside the bounds");
    if (page->Query.size() > 256) fail("a search text over 256 bytes");
    const auto again = servermode::pagination(written(*page));
    if (!again || !same(*again, *page)) fail("an accepted query does not read back the same");
  }
  // The input as the search text of a well-formed request.
  if (size <= 256) {
    servermode::PageRequest sent;
    sent.Query.assign(raw);
    sent.Offset = static_cast<std::int64_t>(size) * 3900;  // at most 998,400
    sent.Limit = 1 + static_cast<std::int64_t>(size % 100);
    const auto got = servermode::pagination(written(sent));
    if (!got || !same(*got, sent)) fail("a client's query is not read as sent");
  }
  for (const auto& [key, value] : servermode::parseQuery(raw)) {
    if (raw.find(';') != std::string_view::npos && (key.find(';') != std::string::npos || value.find(';') != std::string::npos)) {
      // A ";" only reaches a key or value escaped: the raw pair would be dropped.
      if (raw.find("%3B") == std::string_view::npos && raw.find("%3b") == std::string_view::npos) {
        fail("a pair with a raw \";\" was kept");
      }
    }
  }
  return 0;
}
