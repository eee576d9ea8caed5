// The client's strict readers of every response record, through
// decodeBounded as the client reads them, and the error-code reader; the
// first byte picks the record.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/fuzz_support.h"
#include "base/io.h"
#include "remoteclient/probe.h"
#include "remoteclient/records.h"
#include "servermode/strict_json.h"

namespace {

using namespace zelvane;

// Serves the fuzz input as a response body. It borrows the bytes, so it must not outlive the data
// pointer given to LLVMFuzzerTestOneInput.
class bytesReader : public base::Reader {
public:
  bytesReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  base::IOResult Read(base::MutableByteView buf) override {
    // The end comes as a read of its own with no bytes, after the last piece went out without an
    // error.
    if (n_ == 0) return {0, base::ErrEOF};
    // At most 4096 bytes go out per read, fewer than the 16384 decodeBounded asks for, so a longer
    // input has to be joined there: 5000 bytes arrive as 4096, then 904, then ErrEOF.
    const std::size_t k = std::min({buf.size(), n_, std::size_t{4096}});
    std::memcpy(buf.data(), p_, k);
    p_ += k;
    n_ -= k;
    return {k, {}};
  }

private:
  const std::uint8_t* p_;
  std::size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    // Each seed's first byte selects the reader its JSON is meant for, so these bytes and the case
    // numbers below must change together.
    return std::vector<base::FuzzSeed>{
        {"server", std::string(1, '\0') + R"({"apiMajor":1,"serverId":"0123456789abcdef0123456789abcdef","capabilities":{"directPlay":true},"sharedVaultStatus":{"acceptingDevice":false}})"},
        {"login", std::string(1, '\1') + R"({"accessToken":"a","csrfToken":"c","deviceId":"d","expiresInSeconds":1,"libraryScope":"FULL"})"},
        {"playback", std::string(1, '\2') + R"({"playbackId":"p","streamPath":"/s","mimeType":"video/mp4","seekable":true})"},
        {"media", std::string(1, '\3') + R"({"id":"x","name":"n","tags":["a"],"rating":5,"size":1})"},
        {"page", std::string(1, '\4') + R"({"items":[{"id":"x"}],"total":1,"offset":0,"limit":1,"generation":2})"},
        {"code", std::string(1, '\5') + R"({"code":"rate_limited","error":"slow down","x":[1,2]})"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A further record needs a larger modulus as well as a new case. Byte 7 gives 1, the login
  // reader.
  const std::uint8_t which = data[0] % 6;
  // A one-byte input leaves an empty body, which decodeBounded meets as ErrEOF on its first read.
  bytesReader body(data + 1, size - 1);
  switch (which) {
    case 0: {
      remoteclient::publicServerRecord p;
      (void)remoteclient::decodeBounded(body, [&](servermode::StrictReader& r) { return remoteclient::readPublicServer(r, p); });
      break;
    }
    case 1: {
      remoteclient::loginResponse l;
      (void)remoteclient::decodeBounded(body, [&](servermode::StrictReader& r) { return remoteclient::readLogin(r, l); });
      break;
    }
    case 2: {
      remoteclient::playbackRecord p;
      (void)remoteclient::decodeBounded(body, [&](servermode::StrictReader& r) { return remoteclient::readPlayback(r, p); });
      break;
    }
    case 3: {
      servermode::RemoteMedia m;
      (void)remoteclient::decodeBounded(body, [&](servermode::StrictReader& r) { return remoteclient::readRemoteMedia(r, m); });
      break;
    }
    case 4: {
      servermode::CataloguePage p;
      (void)remoteclient::decodeBounded(body, [&](servermode::StrictReader& r) { return remoteclient::readCataloguePage(r, p); });
      break;
    }
    // Value 5: errorCode takes the text directly, without decodeBounded and its size limit.
    default:
      (void)remoteclient::errorCode(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  }
  return 0;
}
