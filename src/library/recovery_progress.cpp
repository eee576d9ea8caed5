/*
 * Serialises a recovery progress record one key at a time, in the order of the calls below, since
 * ordered_json keeps insertion order.
 */
#include "library/recovery_progress.h"

#include <nlohmann/json.hpp>

namespace zelvane::library {

void to_json(nlohmann::ordered_json& j, const RecoveryProgress& p) {
  // Starts from an explicit object, so that a record with nothing set becomes {} and not null.
  j = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  // The auto parameter lets one helper take both signed and unsigned counts.
  auto count = [&](const char* key, auto v) {
    if (v != 0) j[key] = v;
  };
  text("operation", p.Operation);
  text("phase", p.Phase);
  text("detail", p.Detail);
  if (p.DetailMessage) j["detailMessage"] = *p.DetailMessage;
  text("name", p.Name);
  text("location", p.Location);
  count("itemIndex", p.ItemIndex);
  count("itemTotal", p.ItemTotal);
  count("bytesProcessed", p.BytesProcessed);
  count("bytesTotal", p.BytesTotal);
  count("directoriesInspected", p.DirectoriesInspected);
  count("filesInspected", p.FilesInspected);
  count("fullyProtectedFound", p.FullyProtectedFound);
  count("fastProtectedFound", p.FastProtectedFound);
  count("otherFiles", p.OtherFiles);
}

}  // namespace zelvane::library
