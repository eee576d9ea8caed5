/*
 * Exercises address normalising, fingerprint and ID checks, size-limited JSON decoding and the
 * splitting of dial addresses, all without a network. Two fakes stand in for the outside: a
 * resolver that answers from a fixed set of names and records each question, and a reader that
 * hands out a string in pieces. The address tests are tables with one row per accepted or refused
 * form.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "base/io.h"
#include "remoteclient/address.h"
#include "remoteclient/endpoint.h"
#include "remoteclient/errors.h"
#include "remoteclient/probe.h"
#include "servermode/strict_json.h"

namespace zelvane::remoteclient {
namespace {

// Names resolve as this table says; the resolver records what it was
// asked, so literals are seen never to reach it.
struct tableResolver {
  std::vector<std::string> asked;
  // The returned function captures this, so the struct must outlive it.
  Resolver get() {
    return [this](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
      asked.push_back(host);
      // The public address comes first, so the row passes only if the search goes on past it, and
      // two private ones follow to show that the earlier one wins.
      if (host == "mixed.test") return std::vector<std::string>{"8.8.8.8", "192.168.1.20", "10.0.0.1"};
      if (host == "public.test") return std::vector<std::string>{"8.8.8.8"};
      if (host == "mapped.test") return std::vector<std::string>{"::ffff:10.1.2.3"};
      if (host == "six.test") return std::vector<std::string>{"::1"};
      return base::NewError("no such host");
    };
  }
};

TEST(NormaliseAddress, Table) {
  struct Case {
    const char* in;
    const char* base;  // "" when refused
    const char* dial;
    const char* name;
    // Empty for a row that must succeed. Otherwise only this error is compared, not the texts
    // above.
    base::Error err;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", "https://192.168.1.20:43721", "192.168.1.20:43721", "192.168.1.20", {}},
      {"  https://192.168.1.20:8443/ ", "https://192.168.1.20:8443", "192.168.1.20:8443", "192.168.1.20", {}},
      {"HTTPS://10.0.0.2:1", "https://10.0.0.2:1", "10.0.0.2:1", "10.0.0.2", {}},
      {"127.0.0.1:65535", "https://127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1", {}},
      {"172.31.255.1", "https://172.31.255.1:43721", "172.31.255.1:43721", "172.31.255.1", {}},
      {"mixed.test:9000", "https://mixed.test:9000", "192.168.1.20:9000", "mixed.test", {}},
      {"mapped.test", "https://mapped.test:43721", "10.1.2.3:43721", "mapped.test", {}},
      {"[::ffff:10.0.0.9]:5", "https://[::ffff:10.0.0.9]:5", "10.0.0.9:5", "::ffff:10.0.0.9", {}},
      {"https://192.168.1.20/x", "", "", "", ErrInvalidAddress},
      {"https://192.168.1.20/?a", "", "", "", ErrInvalidAddress},
      {"https://192.168.1.20#f", "", "", "", ErrInvalidAddress},
      {"http://192.168.1.20", "", "", "", ErrInvalidAddress},
      {"https://user@192.168.1.20", "", "", "", ErrInvalidAddress},
      {"192.168.1.20:0", "", "", "", ErrInvalidAddress},
      {"192.168.1.20:65536", "", "", "", ErrInvalidAddress},
      {"192.168.1.20:8a", "", "", "", ErrInvalidAddress},
      {"", "", "", "", ErrInvalidAddress},
      {"192.\t168.1.20", "", "", "", ErrInvalidAddress},
      {"192.168.\n1.20", "", "", "", ErrInvalidAddress},
      {"8.8.8.8", "", "", "", ErrInvalidAddress},
      {"169.254.10.1", "", "", "", ErrInvalidAddress},
      {"172.32.0.1", "", "", "", ErrInvalidAddress},
      {"public.test", "", "", "", ErrInvalidAddress},
      {"[::1]", "", "", "", ErrRemoteServerUnavailable},
      {"[::1]:43721", "", "", "", ErrRemoteServerUnavailable},
      {"six.test", "", "", "", ErrRemoteServerUnavailable},
      {"nowhere.test", "", "", "", ErrRemoteServerUnavailable},
      {"a b.test", "", "", "", ErrInvalidAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A new one for each row, so asked holds the questions of this row alone.
    tableResolver r;
    auto got = normaliseAddress(base::Context(), c.in, r.get());
    if (!c.err) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->BaseURL, c.base);
      EXPECT_EQ(got->DialAddress, c.dial);
      EXPECT_EQ(got->ServerName, c.name);
    } else {
      EXPECT_EQ(got.error(), c.err);
    }
    for (const auto& asked : r.asked) {
      // The digits of an IPv4 literal or the colons of an IPv6 one would fail this check. Rows
      // refused before the lookup leave nothing to loop over.
      EXPECT_EQ(asked.find_first_not_of("abcdefghijklmnopqrstuvwxyz."), std::string::npos) << asked;
    }
  }
  EXPECT_EQ(std::string(ErrInvalidAddress.Text()), "remote client: invalid private server address");
  // One character over the limit of 253. No resolver is passed, as the length is refused before
  // any lookup.
  EXPECT_EQ(normaliseAddress(base::Context(), std::string(254, 'a')).error(), ErrInvalidAddress);
}

TEST(Fingerprints, CompareTrimmedAndWithoutCase) {
  const std::string fp = fingerprint(base::AsBytes("x"));
  ASSERT_EQ(fp.size(), 95u);
  std::string lower = fp;
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(sameFingerprint(fp, " " + lower + "\n"));
  EXPECT_FALSE(sameFingerprint(fp, fp.substr(1)));
  EXPECT_FALSE(sameFingerprint(fp, fingerprint(base::AsBytes("y"))));
  // 32 hex digits in mixed case pass; the next two lines try 31 digits, then 32 characters ending
  // in a "g".
  EXPECT_TRUE(validID("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(validID("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(validID("0123456789abcdef0123456789abcdeg"));
}

// Gives at most piece_ bytes per read, so a decoder meets a long text in several short reads. The
// end is reported by a read of its own with zero bytes, never together with data.
class stringReader : public base::Reader {
public:
  explicit stringReader(std::string s, std::size_t piece = 7000) : s_(std::move(s)), piece_(piece) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (pos_ == s_.size()) return {0, base::ErrEOF};
    const std::size_t n = std::min({buf.size(), piece_, s_.size() - pos_});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

private:
  std::string s_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

TEST(DecodeBounded, TakesTwoMebibytesAndNotAByteMore) {
  auto body = [](std::size_t size) {
    std::string s = R"({"s":")";
    // The opening takes 6 bytes and the closing 2, so the filler of size - 8 makes the text
    // exactly size bytes long. A size below 8 would wrap the unsigned subtraction.
    s += std::string(size - s.size() - 2, 'a');
    s += "\"}";
    return s;
  };
  auto decode = [](std::string text) {
    stringReader r(std::move(text));
    std::string s;
    return decodeBounded(r, [&](servermode::StrictReader& sr) {
      // Returning false for a key other than "s" is what makes the unknown member "t" below a
      // failure.
      return sr.Object([&](std::string_view k) { return k == "s" && sr.String(s); });
    });
  };
  // An empty error means success, hence EXPECT_FALSE. 2097152 is 2 * 1024 * 1024, the largest size
  // taken; the next line adds one byte.
  EXPECT_FALSE(decode(body(2097152)));
  EXPECT_EQ(decode(body(2097153)), ErrRemoteServerUnavailable);
  // White space after the value is accepted, while a second value after it, tried below, is not.
  EXPECT_FALSE(decode(R"({"s":"a"}  )" "\n"));
  EXPECT_EQ(decode(""), ErrRemoteServerUnavailable);
  EXPECT_EQ(decode(R"({"s":"a"}{})"), ErrRemoteServerUnavailable);
  EXPECT_EQ(decode(R"({"s":"a","t":1})"), ErrRemoteServerUnavailable);
}

TEST(SplitDialAddress, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"10.77.0.1:43721", true, "10.77.0.1", 43721}, {"127.0.0.1:1", true, "127.0.0.1", 1},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535}, {"127.0.0.1:65536", false, "127.0.0.1", 0},
      {"127.0.0.1:0", false, "127.0.0.1", 0},        {"127.0.0.1:", false, "127.0.0.1", 0},
      {"127.0.0.1:+80", false, "127.0.0.1", 0},      {"127.0.0.1:80x", false, "127.0.0.1", 0},
      {"127.0.0.1", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    // Starts at a value that no row expects, so a refused row shows that the port was really set
    // to 0 and not left alone.
    std::uint16_t port = 7;
    EXPECT_EQ(splitDialAddress(c.in, &host, &port), c.ok) << c.in;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace zelvane::remoteclient
