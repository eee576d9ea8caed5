// The HTTP side of the compatible endpoints: the live stream's handler, the
// closer both routes register under the playback token, and the pieces the
// finalised route shares with it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "diagnostics/value.h"
#include "httpserver/server.h"
#include "library/compatible_stream.h"

namespace zelvane::library {

inline constexpr std::chrono::seconds kCompatibleShutdownGrace{2};

// The Service's diagnostics; takes no library lock.
using compatibleDiagnosticRecorder =
    std::function<void(const std::string& category, const std::string& name, const diagnostics::Fields& fields)>;

// FFmpeg's streaming run (mediaconvert::Stream); tests put a fake in.
using compatibilityRunFunc =
    std::function<base::Status(const base::Context& ctx, const std::string& ffmpeg, std::string_view input,
                               const mediacompat::Plan& plan, base::Writer* out, base::Writer* err)>;

// Flushes what was written (the status line and headers when nothing else
// went yet).
base::Status flushCompatibleResponse(httpserver::ResponseWriter& w);
void setCompatibleHeaders(httpserver::Headers& h, bool allowAnyOrigin);
// 404 for another host or path, 405 for a method other than GET and HEAD;
// true when the request is for the endpoint.
bool compatibleRequestRouted(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view path,
                             std::string_view host);
// 5 s for request headers; connections of our own uid only.
httpserver::Options compatibleServerOptions();
// Starts serving; on failure marks the state "failed" ("EndpointServeFailure")
// and answers the error's category.
std::string compatibleServeTask(httpserver::Server& server, std::unique_ptr<httpserver::Listener> listener,
                                compatibleStreamState& state, const compatibleDiagnosticRecorder& record,
                                const std::string& jobID);

struct compatibleEndpointConfig {
  std::string path;
  std::string host;  // "127.0.0.1:<port>", the only Host served
  std::shared_ptr<compatibleStreamState> state;
  compatibleDiagnosticRecorder record;
  base::Context sessionCtx;
  std::shared_ptr<conversionSlots> slots;
  std::string jobID;
  mediacompat::Plan plan;
  compatibilityRunFunc runner;
  std::string ffmpeg;
  std::string input;  // the source session's loopback URL
  std::chrono::nanoseconds stallLimit{std::chrono::seconds(120)};
  std::chrono::nanoseconds watchdogTick{std::chrono::seconds(5)};
};

class compatibleStreamHandler final : public httpserver::Handler {
public:
  explicit compatibleStreamHandler(compatibleEndpointConfig config) : c_(std::move(config)) {}
  void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) override;

private:
  void convert(httpserver::ResponseWriter& w, const httpserver::Request& r);
  const compatibleEndpointConfig c_;
  std::mutex runMu_;
  bool consumed_ = false;
};

// Ends an endpoint once: cancels its session, marks a state that is not
// yet terminal "closed", tells onStop the status before, and shuts the
// server down within 2 s. Later calls do nothing.
class compatibleStreamCloser final : public base::Closer {
public:
  using StopFunc = std::function<void(const CompatiblePlaybackStatus& before)>;
  compatibleStreamCloser(base::CancelFunc cancel, std::shared_ptr<httpserver::Server> server,
                         std::shared_ptr<compatibleStreamState> state, StopFunc onStop)
      : cancel_(std::move(cancel)), server_(std::move(server)), state_(std::move(state)), onStop_(std::move(onStop)) {}
  base::Status Close() override;
  httpserver::Server& server() { return *server_; }

private:
  void closeOnce();
  std::once_flag once_;
  base::CancelFunc cancel_;
  std::shared_ptr<httpserver::Server> server_;
  std::shared_ptr<compatibleStreamState> state_;
  StopFunc onStop_;
};

}  // namespace zelvane::library
