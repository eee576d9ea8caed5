// The controller's self-probe through the whole server path inside a
// network namespace of the test's own: the gate's peer and Host checks
// pass for the first LAN address, a host that reports itself locked makes
// the public endpoint answer 423, and a certificate other than the one the
// server presents is refused. No packet leaves the namespace.
#include <ctime>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/process.h"
#include "crypto/x509.h"
#include "servermode/controller.h"
#include "servermode/health_probe.h"
#include "servermode/switchable_authority_test_support.h"
#include "testsupport/lan_namespace.h"

namespace zelvane::servermode {
namespace {

const bool kProcessSetUp = [] {
  base::InitProcess();
  return true;
}();

using testing::SwitchableAuthority;

TEST(HealthNamespace, TheProbeGoesThroughTheGateOverTheLANAddress) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  char tmpl[] = "/tmp/zelvane-health-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  {
    SwitchableAuthority authority;
    ControllerOptions options;
    options.HostName = [] { return std::string("deskhost"); };
    auto c = NewController(&authority, dir + "/" + kStateFileName, std::move(options));
    base::SecretArray<32> key;
    ASSERT_TRUE(c->Unlock("Desk Zelvane", key).ok());

    // Not running: unavailable, and no request is made.
    EXPECT_EQ(c->CheckApplicationHealth(base::Context()).error(), ErrUnavailable);

    ASSERT_TRUE(c->Start(base::Context(), 0).ok());
    ASSERT_EQ(c->Status().Addresses, std::vector<std::string>{lan.LANAddress()});
    auto healthy = c->CheckApplicationHealth(base::Context());
    EXPECT_TRUE(healthy.ok()) << healthy.error().Text();

    // The host reports itself locked: the public endpoint answers 423.
    authority.unlocked = false;
    EXPECT_EQ(c->CheckApplicationHealth(base::Context()).error(), ErrHealthResponseFailed);
    authority.unlocked = true;
    EXPECT_TRUE(c->CheckApplicationHealth(base::Context()).ok());

    // A certificate that is not the one the server presents, though it
    // names the same address, is refused in the handshake.
    auto foreignKey = crypto::GenerateP256PKCS8(nullptr);
    ASSERT_TRUE(foreignKey.ok());
    crypto::CertificateRequest req;
    req.CommonName = "deskhost";
    req.Organisation = "Zelvane local server";
    req.NotBeforeUnix = std::time(nullptr) - 300;
    req.NotAfterUnix = std::time(nullptr) + 86400;
    req.IPAddresses = {base::Bytes{10, 77, 0, 1}};
    auto foreign = crypto::IssueSelfSignedCertificate(foreignKey->view(), req);
    ASSERT_TRUE(foreign.ok());
    HealthTarget target;
    target.CertificateDER = *foreign;
    target.Address = lan.LANAddress();
    target.Port = c->Status().Port;
    target.ServerID = c->Status().ServerID;
    EXPECT_EQ(ProbeApplicationHealth(base::Context(), target).error(), ErrHealthRequestFailed);

    ASSERT_TRUE(c->Stop(base::Context()).ok());
    EXPECT_EQ(c->CheckApplicationHealth(base::Context()).error(), ErrUnavailable);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelvane::servermode
