/*
 * Serves the page's files from the GResource bundle linked into the program, looking each one up
 * by its relative path under a fixed prefix.
 */
#include <gio/gio.h>

#include <string>

#include "window/host.h"

extern "C" GResource* zelvane_frontend_get_resource(void);

namespace zelvane::window {

namespace {

constexpr const char* kPrefix = "/zelvane/frontend/";

class ResourceSource final : public ContentSource {
public:
  std::optional<std::string> read(const std::string& path) const override {
    GResource* resource = zelvane_frontend_get_resource();
    if (resource == nullptr) return std::nullopt;
    GBytes* bytes = g_resource_lookup_data(resource, (std::string(kPrefix) + path).c_str(),
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // GLib may give null data for a zero-length entry, so an empty file comes back as an empty
    // string, unlike a missing one, which is nullopt.
    std::string out(data == nullptr ? "" : std::string(data, size));
    g_bytes_unref(bytes);
    return out;
  }
};

}  // namespace

std::shared_ptr<const ContentSource> BuiltInFrontend() { return std::make_shared<ResourceSource>(); }

}  // namespace zelvane::window
