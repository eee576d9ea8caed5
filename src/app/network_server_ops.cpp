/*
 * Answers the page's calls about a remote server by handing them to the library service and
 * packing the outcome into an Answer, as JSON text beside an error. Each handler asks app.ready()
 * first and returns before using the service when that gives an error. Handlers with a record type
 * then send an empty record, and the others send the error alone. Arguments are read from Args by
 * position, and the handlers keep no state between calls.
 */
#include "app/network_server_ops.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "library/network_client.h"
#include "library/service.h"
#include "remoteclient/client.h"
#include "servermode/host.h"

namespace zelvane::app {

namespace {

using json = nlohmann::ordered_json;

// The value is written whatever err says, so a failed call still carries JSON of the shape its
// reader expects.
template <class T>
Answer valueAnswer(const T& value, const base::Error& err) {
  Answer a;
  json j = value;
  a.value = j.dump();
  a.err = err;
  return a;
}

Answer remoteStatusAnswer(const library::RemoteConnectionAnswer& r) { return valueAnswer(r.status, r.err); }

// A failed result is answered with a default-constructed T, and r is dereferenced only after ok()
// has been checked.
template <class T>
Answer resultAnswer(const base::Result<T>& r) {
  if (!r.ok()) return valueAnswer(T{}, r.error());
  return valueAnswer(*r, {});
}

Answer errorAnswer(const base::Error& err) {
  Answer a;
  a.err = err;
  return a;
}

}  // namespace

}  // namespace zelvane::app

namespace zelvane::discovery {
// Argument-dependent lookup finds this overload because it sits in DiscoveredServer's own
// namespace. It lets nlohmann convert the type, and containers of it, through the type's own
// toJson.
inline void to_json(nlohmann::ordered_json& j, const DiscoveredServer& d) { j = d.toJson(); }
}  // namespace zelvane::discovery

namespace zelvane::app {

Answer bindGetRemoteConnectionStatus(App& app, Args&) {
  if (auto err = app.ready()) return valueAnswer(library::RemoteConnectionStatus{}, err);
  return valueAnswer(app.service()->RemoteConnectionStatus(), {});
}

Answer bindDiscoverNetworkServers(App& app, Args& a) {
  // A refused list is null, which the page reads as empty.
  if (auto err = app.ready()) return errorAnswer(err);
  const std::int64_t s = a[0].i64;
  // Values from 1 to 30 pass through and anything else becomes 4: 30 stays 30, while 0, -1 and 31
  // all give 4. The range is tested on the 64-bit value, so the cast to int cannot truncate.
  auto found = app.service()->DiscoverRemoteServers(app.context(), s >= 1 && s <= 30 ? static_cast<int>(s) : 4);
  return valueAnswer(found.servers, found.err);
}

Answer bindProbeNetworkServer(App& app, Args& a) {
  if (auto err = app.ready()) return valueAnswer(remoteclient::Endpoint{}, err);
  return resultAnswer(app.service()->ProbeRemoteServer(app.context(), a[0].str));
}

Answer bindConnectNetworkServer(App& app, Args& a) {
  if (auto err = app.ready()) return valueAnswer(library::RemoteConnectionStatus{}, err);
  return remoteStatusAnswer(
      app.service()->ConnectRemoteServer(app.context(), a[0].str, a[1].str, a[2].str, a[3].secret.view(), a[4].boolean));
}

Answer bindReconnectNetworkServer(App& app, Args& a) {
  if (auto err = app.ready()) return valueAnswer(library::RemoteConnectionStatus{}, err);
  return remoteStatusAnswer(app.service()->ReconnectRemoteServer(app.context(), a[0].str));
}

Answer bindDisconnectNetworkServer(App& app, Args&) {
  if (auto err = app.ready()) return valueAnswer(library::RemoteConnectionStatus{}, err);
  return remoteStatusAnswer(app.service()->DisconnectRemoteServer(app.context()));
}

Answer bindForgetNetworkServer(App& app, Args& a) {
  if (auto err = app.ready()) return valueAnswer(library::RemoteConnectionStatus{}, err);
  // Takes no context, unlike connect, reconnect and disconnect, so a cancelled app context is not
  // passed on to it.
  return remoteStatusAnswer(app.service()->ForgetRemoteServer(a[0].str));
}

Answer bindBrowseNetworkMedia(App& app, Args& a) {
  if (auto err = app.ready()) return valueAnswer(servermode::CataloguePage{}, err);
  return resultAnswer(app.service()->BrowseRemoteCatalogue(app.context(), a[0].str, a[1].i64, a[2].i64));
}

Answer bindGetNetworkMedia(App& app, Args& a) {
  if (auto err = app.ready()) return valueAnswer(servermode::RemoteMedia{}, err);
  return resultAnswer(app.service()->RemoteMediaDetail(app.context(), a[0].str));
}

Answer bindStartNetworkPlayback(App& app, Args& a) {
  if (auto err = app.ready()) return valueAnswer(remoteclient::Playback{}, err);
  return resultAnswer(app.service()->StartRemotePlayback(app.context(), a[0].str));
}

Answer bindStopNetworkPlayback(App& app, Args& a) {
  if (auto err = app.ready()) return errorAnswer(err);
  // The result is reduced to its error, and the value stays at Answer's default.
  return errorAnswer(app.service()->StopRemotePlayback(app.context(), a[0].str).error());
}

Answer bindHeartbeatNetworkPlayback(App& app, Args& a) {
  if (auto err = app.ready()) return errorAnswer(err);
  return errorAnswer(app.service()->HeartbeatRemotePlayback(app.context(), a[0].str).error());
}

}  // namespace zelvane::app
