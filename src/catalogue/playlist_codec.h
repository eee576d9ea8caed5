// The JSON form of a playlist's sealed record, for the passes that reseal
// playlists inside their own transactions.
#pragma once

#include "catalogue/json_codec.h"
#include "catalogue/playlists.h"

namespace zelvane::catalogue {

json::Writer encodePlaylistPrivate(const PlaylistPrivate& p);

}  // namespace zelvane::catalogue
