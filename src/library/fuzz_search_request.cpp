// Search requests from the page or a remote client on arbitrary bytes: no
// crash; a request that reads is normalised and checked without trouble,
// and writing it out and reading it back gives the same request.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fuzz_support.h"
#include "library/search.h"

using namespace zelvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    std::vector<base::FuzzSeed> seeds;
    nlohmann::ordered_json empty = library::SearchRequest{};
    seeds.push_back({"default", empty.dump()});
    seeds.push_back({"fields", R"({"query":"holiday \u00e9t\u00e9","mediaTypes":["video","image"],"sort":"name",)"
                               R"("offset":10,"limit":50,"favoriteOnly":true,"tags":["a","b"]})"});
    seeds.push_back({"wrong-types", R"({"query":5,"limit":-1,"mediaTypes":"video"})"});
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  auto request = library::SearchRequestFromJSON(j);
  if (!request.ok()) return 0;
  library::SearchRequest normalised = library::normaliseSearchRequest(*request);
  (void)library::validateSearchRequest(normalised);
  (void)library::searchFilterSummary(normalised);
  nlohmann::ordered_json out = *request;
  auto again = library::SearchRequestFromJSON(nlohmann::json::parse(out.dump()));
  if (!again.ok() || !(*again == *request)) std::abort();
  return 0;
}
