// The password key rests on libargon2 through crypto::Argon2id; this pins it
// to the published Argon2id version 1.3 vector of RFC 9106, section 5.3.
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "crypto/crypto.h"

namespace zelvane::profile {
namespace {

TEST(Argon2id, MatchesRFC9106Vector) {
  const base::Bytes password(32, 0x01);
  const base::Bytes salt(16, 0x02);
  const base::Bytes secret(8, 0x03);
  const base::Bytes ad(12, 0x04);
  auto tag = crypto::Argon2id(password, salt, crypto::Argon2Params{3, 32, 4}, 32, secret, ad);
  ASSERT_TRUE(tag.ok()) << tag.error().Text();
  EXPECT_EQ(base::HexEncode(tag->view()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

}  // namespace
}  // namespace zelvane::profile
