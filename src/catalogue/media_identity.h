// Media identities of many items under one set-up of the catalogue key: a
// loop over many items asks one hasher item after item (ForEachWithIdentities
// gives each block of a loop across the cores its own). The answers and
// errors are MediaIdentity's.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/parallel.h"
#include "base/result.h"
#include "catalogue/catalogue.h"
#include "crypto/crypto.h"
#include "secureblob/secureblob.h"

namespace zelvane::catalogue {

// A media identity before it is written out: MediaIdentity is these 16
// bytes in lower-case hex.
using MediaIdentityBytes = std::array<std::uint8_t, 16>;

class MediaIdentityHasher {
public:
  base::Result<std::string> MediaIdentity(std::string_view rootID, std::string_view relativePath);
  // The same identity as bytes, with the same checks and errors: for loops
  // that match many identities, which need no text of each.
  base::Result<MediaIdentityBytes> MediaIdentityOf(std::string_view rootID, std::string_view relativePath);
  // The whole keyed hash behind MediaIdentity, unchecked; whose first half
  // is the identity.
  base::Result<std::array<std::uint8_t, 32>> PathToken(std::string_view rootID, std::string_view relativePath);

private:
  friend class Catalogue;
  // Holds its own copy of the key inside the MAC state, wiped when freed.
  explicit MediaIdentityHasher(const secureblob::Key& key);
  crypto::HmacSha256Hasher mac;
  // The last root id found valid; none before the first.
  std::string checkedRoot;
  bool rootChecked = false;
};

// Runs fn(i, hasher) for every i in [0, n), spread over the cores in
// blocks that each set the key up once: setting it up afresh for every item
// costs about as much as opening a catalogue entry.
template <typename F>
void ForEachWithIdentities(const Catalogue& c, std::size_t n, const F& fn) {
  constexpr std::size_t kBlock = 256;
  base::ParallelFor(
      (n + kBlock - 1) / kBlock,
      [&](std::size_t b) {
        MediaIdentityHasher identities = c.MediaIdentities();
        for (std::size_t i = b * kBlock, end = std::min(n, i + kBlock); i < end; ++i) fn(i, identities);
      },
      0, 1);
}

}  // namespace zelvane::catalogue
