// Inside a network namespace of the test's own: the real LAN inspection
// feeds the firewall check (against the stand-in firewalld), and the
// self-probe reaches a TLS server over the LAN address, coming from that
// same address as the request gate requires.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include "base/process.h"
#include "crypto/x509.h"
#include "httpserver/server.h"
#include "platform/testing/fake_firewalld.h"
#include "platform/testing/fake_logind.h"
#include "servermode/firewall.h"
#include "servermode/health_probe.h"
#include "testsupport/lan_namespace.h"

namespace zelvane::servermode {
namespace {

using ::testing::ElementsAre;

// Process-wide setup hangs on this constant's initialiser, so it runs before main and therefore
// before gtest starts the first test. The returned true only gives the constant a value.
const bool kProcessSetUp = [] {
  base::InitProcess();
  return true;
}();

TEST(FirewallNamespace, InspectionFeedsTheCheck) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  platform::testing::PrivateBus bus;
  platform::testing::FakeFirewallOptions o;
  o.Zones["public"].Interfaces = {testsupport::kLANInterfaceName};
  platform::testing::FakeFirewall fake(bus.address, o);
  ASSERT_TRUE(fake.ok());
  auto client = platform::NewFirewallBus(bus.address);
  firewall::Environment env;
  // Environment holds a plain pointer, so client has to outlive each Check and Repair made with
  // env.
  env.Bus = client.get();
  env.Elevated = [] { return true; };
  auto in = inspectLANInterfaces();
  ASSERT_FALSE(in.Err);
  auto out = firewall::Check(base::Context::Background(), env, 43721, in);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.status.Profile.AdapterName, testsupport::kLANInterfaceName);
  EXPECT_EQ(out.status.Profile.AdapterType, "802.3");
  EXPECT_EQ(out.status.Profile.Category, "public");
  EXPECT_EQ(out.status.Profile.CandidateCount, 1);
  // Nothing needs elevating because Elevated returns true above. With a callback returning false
  // the same kind of check reports RequiresElevation.
  EXPECT_FALSE(out.status.RequiresElevation);
  ASSERT_FALSE(firewall::Repair(base::Context::Background(), env, 43721, in).err);
  EXPECT_THAT(fake.zone("public", true).RichRules,
              ElementsAre(R"(rule family="ipv4" source address="10.77.0.0/24" service name="zelvane" accept)"));
}

TEST(FirewallNamespace, ProbeOverTheLANAddress) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  auto key = std::move(*crypto::GenerateP256PKCS8(nullptr));
  crypto::CertificateRequest req;
  req.CommonName = "probe";
  // Validity starts five minutes back and ends a day ahead, so the handshake falls well inside the
  // window.
  req.NotBeforeUnix = std::time(nullptr) - 300;
  req.NotAfterUnix = std::time(nullptr) + 86400;
  req.IPAddresses = {base::Bytes{10, 77, 0, 1}};
  auto cert = *crypto::IssueSelfSignedCertificate(key.view(), req);

  struct Seen : httpserver::Handler {
    void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) override {
      {
        std::lock_guard<std::mutex> held(mu);
        peer = r.Connection.Remote.Host();
        host = r.Host;
      }
      // The serverId here repeats the srv-ns handed to the probe below; keep the two in step.
      std::string body = R"({"serverId":"srv-ns","state":"Running"})";
      w.Header().Set("Content-Length", std::to_string(body.size()));
      (void)w.Write(base::AsBytes(body));
    }
    std::mutex mu;
    std::string peer, host;
  };
  auto seen = std::make_shared<Seen>();
  auto l = httpserver::Listener::Listen(testsupport::kLANAddress, 0);
  ASSERT_TRUE(l.ok());
  // Listening on port 0 lets the kernel pick a free port, so the real number must be read back
  // before the listener is moved into the server.
  int port = (*l)->Address().Port;
  auto tls = httpserver::TLSConfig::New(cert, key.view());
  ASSERT_TRUE(tls.ok());
  httpserver::Server server(seen, httpserver::Options{});
  ASSERT_TRUE(server.ServeSplit(std::move(*l), *tls).ok());
  // The certificate is self-signed, so no authority vouches for it; the probe is given the very
  // certificate the server presents.
  auto got = ProbeApplicationHealth(base::Context::Background(), {cert, testsupport::kLANAddress, port, "srv-ns"});
  EXPECT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(seen->peer, testsupport::kLANAddress);
  EXPECT_EQ(seen->host, std::string(testsupport::kLANAddress) + ":" + std::to_string(port));
  (void)server.Shutdown(base::Context::Background());
}

}  // namespace
}  // namespace zelvane::servermode
