// Strict readers of the LAN server's catalogue records, as the client
// decodes them: every key the record declares, and no other.
#pragma once

#include <string_view>

#include "servermode/host.h"

namespace zelvane::servermode {
class StrictReader;
}

namespace zelvane::remoteclient {

bool readRemoteMedia(servermode::StrictReader& r, servermode::RemoteMedia& m);
bool readCataloguePage(servermode::StrictReader& r, servermode::CataloguePage& p);

// The "code" text of an error body that is a well-formed JSON object of
// at most 2 MiB, whatever else it holds; "" otherwise.
std::string errorCode(std::string_view body);

}  // namespace zelvane::remoteclient
