// Serving the browser client's files: GET and HEAD of the asset table's
// paths, byte for byte, never cached; everything else is the API's 404.
#include "servermode/api.h"
#include "servermode/controller.h"
#include "servermode/web_assets.h"

namespace zelvane::servermode {

void Controller::handleBrowserAsset(ResponseWriter& w, const Request& r) {
  if (r.Method != "GET" && r.Method != "HEAD") return writeAPIError(w, 404);
  // The query is ignored: Path holds none.
  const WebAsset* asset = LookupWebAsset(r.Path);
  if (asset == nullptr || NeedlesslyEscaped(r.RawPath)) return writeAPIError(w, 404);
  httpserver::Headers& h = w.Header();
  h.Set("Content-Type", std::string(asset->ContentType));
  h.Set("Cache-Control", "no-store, private, max-age=0");
  h.Set("Content-Length", std::to_string(asset->Data.size()));
  w.WriteHeader(200);
  if (r.Method == "GET") (void)w.Write(asset->Data);
}

}  // namespace zelvane::servermode
