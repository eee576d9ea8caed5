// Search requests from the page or a remote client on arbitrary bytes: no
// crash; a request that reads is normalised and checked without trouble,
// and writing it out and reading it back gives the same request.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "library/search.h"

using namespace zelvane;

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
