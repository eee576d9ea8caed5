#include "window/host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <clocale>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/format.h"
#include "base/gojson.h"
#include "base/mutex.h"
#include "base/text.h"
#include "window/bridge.h"
#include "window/dialogs.h"
#include "window/opener.h"
#include "window/toolkit.h"

namespace zelvane::window {

namespace {

void runClosure(gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

gboolean runClosureOnce(gpointer data) {
  runClosure(data);
  return G_SOURCE_REMOVE;
}

void deleteClosure(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// A page's number that is a whole number from min up to the largest a
// JavaScript number holds exactly; nothing otherwise.
std::optional<std::uint64_t> wholeNumber(JSCValue* v, double min) {
  if (!jsc_value_is_number(v)) return std::nullopt;
  const double n = jsc_value_to_double(v);
  if (!std::isfinite(n) || n < min || n > 9007199254740991.0 || std::floor(n) != n) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// One dialog a worker waits for; answered once, on the loop or by the close.
struct DialogWait {
  base::Mutex mu;
  base::CondVar cv;
  bool done GUARDED_BY(mu) = false;
  base::Result<std::string> answer GUARDED_BY(mu) = std::string();

  void finish(base::Result<std::string> a) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    if (done) return;
    answer = std::move(a);
    done = true;
    cv.NotifyAll();
  }
};

struct OpenDialog {
  GtkFileChooserNative* chooser = nullptr;
  std::shared_ptr<DialogWait> wait;
};

}  // namespace

struct GtkWindowHost::Impl {
  GtkWindowHost* self = nullptr;
  WindowOptions options;
  app::WindowCallbacks* callbacks = nullptr;

  // Loop-only state.
  GtkApplication* application = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* webContext = nullptr;
  bool built = false;
  std::vector<OpenDialog*> dialogs;

  Outbox outbox;
  Delivery delivery{outbox};
  // The page's ask for the next batch, answered once one is there; at most
  // one is held (the page asks again only after an answer). The engine
  // reads every script message into one shared JavaScript context, expects
  // a reply's value to be made in that same context, and drops the context
  // once no message has come for 10 s, making a new one (a new heap) at the
  // next. An ask held that long is answered with values of a context the
  // engine has let go, and that context (its heap and all) is torn down
  // when the program gives it back, while the engine's new one is in use:
  // that teardown brought the program down. So no ask is held past
  // kAskHold: one still unanswered
  // then is answered with no batch, and the page asks again at once, which
  // keeps the shared context in use. Its context is held with it only for
  // that while, and an ask found older than kAskTrusted (the loop was held
  // up) is answered without any value of that context.
  WebKitScriptMessageReply* ask = nullptr;
  JSCContext* askContext = nullptr;
  gint64 askSince = 0;
  guint askExpiry = 0;
  std::atomic<std::int64_t> longestAskHoldUs{0};
  // No batch goes out between a load's start and its commit: the document
  // that asked is on its way out, and the next one asks for itself.
  bool betweenLoads = false;
  std::atomic<bool> loopRunning{false};
  std::atomic<bool> loopEnded{false};
  std::atomic<bool> closing{false};
  base::Context ctx;
  base::CancelFunc cancel;

  base::Mutex geometryMu;
  std::optional<app::WindowGeometry> geometry GUARDED_BY(geometryMu);

  // The pool of page calls.
  base::Mutex poolMu;
  base::CondVar poolCv;
  std::deque<std::function<void()>> jobs GUARDED_BY(poolMu);
  bool poolStopped GUARDED_BY(poolMu) = false;
  std::vector<std::jthread> workers;

  // Threads of the window's life: startup, each domReady, shutdown.
  base::Mutex lifeMu;
  std::vector<std::jthread> lifeThreads GUARDED_BY(lifeMu);

  // Runs fn on the loop; dropped once the loop has ended.
  void onLoop(std::function<void()> fn) {
    if (loopEnded.load()) return;
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runClosureOnce, new std::function<void()>(std::move(fn)),
                               deleteClosure);
  }

  void startLife(std::function<void()> fn) EXCLUDES(lifeMu) {
    base::MutexLock lock(lifeMu);
    lifeThreads.emplace_back(std::move(fn));
  }

  bool submit(std::function<void()> job) EXCLUDES(poolMu) {
    base::MutexLock lock(poolMu);
    if (poolStopped || static_cast<int>(jobs.size()) >= options.queueLimit) return false;
    jobs.push_back(std::move(job));
    poolCv.NotifyOne();
    return true;
  }

  void workerLoop() EXCLUDES(poolMu) {
    while (true) {
      std::function<void()> job;
      {
        base::MutexLock lock(poolMu);
        while (jobs.empty() && !poolStopped) poolCv.Wait(poolMu);
        if (poolStopped) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  void stopPool() EXCLUDES(poolMu) {
    {
      base::MutexLock lock(poolMu);
      poolStopped = true;
      jobs.clear();
      poolCv.NotifyAll();
    }
    workers.clear();
  }

  void scheduleDrain() {
    onLoop([this] { drain(); });
  }

  // Answers the page's held ask with everything queued, as one numbered
  // batch; the page's next ask acknowledges it.
  void drain() {
    if (ask == nullptr || view == nullptr || betweenLoads) return;
    if (askTooOld()) {
      answerAskWithNothing();
      return;
    }
    auto batch = delivery.next();
    if (!batch) return;
    JSCContext* jsc = askContext;
    JSCValue* answer = jsc_value_new_object(jsc, nullptr, nullptr);
    JSCValue* seq = jsc_value_new_number(jsc, static_cast<double>(batch->seq));
    JSCValue* text = jsc_value_new_string(jsc, batch->text.c_str());
    base::Wipe(batch->text);
    jsc_value_object_set_property(answer, "seq", seq);
    jsc_value_object_set_property(answer, "batch", text);
    webkit_script_message_reply_return_value(ask, answer);
    g_object_unref(text);
    g_object_unref(seq);
    g_object_unref(answer);
    releaseAsk();
  }

  // The page's ask, {applied}: what it names is acknowledged, and the ask
  // waits here until a batch is there.
  void onAsk(JSCValue* message, WebKitScriptMessageReply* reply) {
    std::optional<std::uint64_t> applied;
    if (jsc_value_is_object(message) && jsc_value_object_has_property(message, "applied")) {
      JSCValue* value = jsc_value_object_get_property(message, "applied");
      applied = wholeNumber(value, 0);
      g_object_unref(value);
    }
    if (!applied) {
      webkit_script_message_reply_return_error_message(reply, "bridge: an ask names the last batch applied");
      return;
    }
    delivery.acknowledge(*applied);
    // An ask still held belongs to a document that is gone: letting it go
    // answers it with nothing.
    releaseAsk();
    ask = webkit_script_message_reply_ref(reply);
    askContext = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    askSince = g_get_monotonic_time();
    askExpiry =
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(kAskHold.count()), onAskExpired, this, nullptr);
    drain();
  }

  bool askTooOld() const {
    const auto trusted = std::chrono::duration_cast<std::chrono::microseconds>(kAskTrusted);
    return g_get_monotonic_time() - askSince >= trusted.count();
  }

  // Answers the held ask with no batch. Within kAskTrusted its context is
  // the engine's current one and a null made there is the answer; later,
  // an error message is, which carries no value of any context (the page
  // asks again after either).
  void answerAskWithNothing() {
    if (ask == nullptr) return;
    if (askTooOld()) {
      webkit_script_message_reply_return_error_message(ask, kNoBatch);
    } else {
      JSCValue* none = jsc_value_new_null(askContext);
      webkit_script_message_reply_return_value(ask, none);
      g_object_unref(none);
    }
    releaseAsk();
  }

  static gboolean onAskExpired(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->askExpiry = 0;
    impl->answerAskWithNothing();
    return G_SOURCE_REMOVE;
  }

  void releaseAsk() {
    if (askExpiry != 0) g_source_remove(askExpiry);
    askExpiry = 0;
    if (ask != nullptr) {
      const std::int64_t held = g_get_monotonic_time() - askSince;
      if (held > longestAskHoldUs.load()) longestAskHoldUs = held;
      webkit_script_message_reply_unref(ask);
    }
    ask = nullptr;
    if (askContext != nullptr) g_object_unref(askContext);
    askContext = nullptr;
  }

  // The last geometry of the open window stays for the shutdown: a hidden
  // window reports where it would open, not where it was.
  void updateGeometry() EXCLUDES(geometryMu) {
    if (window == nullptr || closing.load()) return;
    app::WindowGeometry g;
    gint x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    g.x = x;
    g.y = y;
    g.width = w;
    g.height = h;
    if (GdkWindow* gdk = gtk_widget_get_window(window); gdk != nullptr) {
      const GdkWindowState state = gdk_window_get_state(gdk);
      g.maximised = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
      g.minimised = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      g.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    base::MutexLock lock(geometryMu);
    geometry = g;
  }

  // The start of closing, on the loop: hide, answer the dialogs, stop
  // events, then the shutdown callback on a worker while the loop serves;
  // the loop quits when it returned.
  void beginClose() {
    if (closing.load()) return;
    updateGeometry();
    closing = true;
    if (window != nullptr) gtk_widget_hide(window);
    for (OpenDialog* d : dialogs) {
      d->wait->finish(std::string());
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d->chooser));
      g_object_unref(d->chooser);
      delete d;
    }
    dialogs.clear();
    outbox.close();
    startLife([this] {
      callbacks->shutdown(ctx);
      cancel();
      onLoop([this] { g_application_quit(G_APPLICATION(application)); });
    });
  }

  void openDialog(const std::shared_ptr<DialogWait>& wait, const app::FileDialogRequest& request) {
    if (closing.load() || window == nullptr) {
      wait->finish(std::string());
      return;
    }
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Open";
    if (request.kind == app::FileDialogKind::OpenFolder) {
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      accept = "_Select";
    } else if (request.kind == app::FileDialogKind::SaveFile) {
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      accept = "_Save";
    }
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(request.title.c_str(), GTK_WINDOW(window), action, accept, "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    for (const app::FileDialogFilter& f : request.filters) {
      const FilterRule rule = LinuxFilterRule(f);
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.displayName.c_str());
      for (const std::string& p : rule.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      for (const std::string& m : rule.mimeTypes) gtk_file_filter_add_mime_type(filter, m.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    if (request.kind == app::FileDialogKind::SaveFile && !request.defaultFileName.empty()) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.defaultFileName.c_str());
    }
    auto* open = new OpenDialog{chooser, wait};
    dialogs.push_back(open);
    g_signal_connect(chooser, "response", G_CALLBACK(onDialogResponse), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static void onDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    for (auto it = impl->dialogs.begin(); it != impl->dialogs.end(); ++it) {
      OpenDialog* d = *it;
      if (GTK_NATIVE_DIALOG(d->chooser) != dialog) continue;
      base::Result<std::string> answer = std::string();
      if (response == GTK_RESPONSE_ACCEPT) {
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d->chooser));
        if (name == nullptr) {
          answer = base::NewError("the chosen item is not a local file");
        } else if (!base::ValidUTF8(name)) {
          answer = base::NewError("the chosen path is not valid UTF-8 text");
        } else {
          answer = std::string(name);
        }
        g_free(name);
      }
      d->wait->finish(std::move(answer));
      impl->dialogs.erase(it);
      gtk_native_dialog_destroy(dialog);
      g_object_unref(d->chooser);
      delete d;
      return;
    }
  }

  // A page call from the bridge script: {callId, target, body}.
  void onMessage(JSCValue* message) {
    if (!jsc_value_is_object(message)) return;
    JSCValue* idValue = jsc_value_object_get_property(message, "callId");
    JSCValue* targetValue = jsc_value_object_get_property(message, "target");
    JSCValue* bodyValue = jsc_value_object_get_property(message, "body");
    std::int64_t callId = 0;
    std::string target;
    std::string body;
    const std::optional<std::uint64_t> id = wholeNumber(idValue, 1);
    bool valid = id && jsc_value_is_string(targetValue) && jsc_value_is_string(bodyValue);
    if (valid) callId = static_cast<std::int64_t>(*id);
    if (valid) {
      char* t = jsc_value_to_string(targetValue);
      target = t;
      g_free(t);
      char* b = jsc_value_to_string(bodyValue);
      body = b;
      base::Wipe(b, std::char_traits<char>::length(b));
      g_free(b);
    }
    g_object_unref(idValue);
    g_object_unref(targetValue);
    g_object_unref(bodyValue);
    if (!valid) return;
    auto shared = std::make_shared<std::string>(std::move(body));
    const bool queued = submit([this, callId, target = std::move(target), shared] {
      std::string reply;
      if (target == kTargetTestSwitch && options.testHooks) {
        reply = options.testHooks->call(*self, *shared);
        base::Wipe(*shared);
      } else {
        reply = RouteCall(*callbacks, target, *shared);
      }
      if (outbox.pushReply(callId, reply)) scheduleDrain();
      base::Wipe(reply);
    });
    if (!queued) {
      base::Wipe(*shared);
      if (outbox.pushReply(callId, ErrorReply("bridge: too many calls are waiting"))) scheduleDrain();
    }
  }

  void build();
};

namespace {

using Impl = GtkWindowHost::Impl;

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  static_cast<Impl*>(data)->onMessage(webkit_javascript_result_get_js_value(result));
}

gboolean onBatchAsk(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<Impl*>(data)->onAsk(message, reply);
  return TRUE;
}

void finishNotFound(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const auto path = SchemePath(webkit_uri_scheme_request_get_uri(request));
  if (!path || !impl->options.content) {
    finishNotFound(request);
    return;
  }
  auto bytes = impl->options.content->read(*path);
  if (!bytes) {
    finishNotFound(request);
    return;
  }
  const gsize size = bytes->size();
  GBytes* held = g_bytes_new(bytes->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(held);
  g_bytes_unref(held);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const std::string type(MimeType(*path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Why the web engine's sandbox cannot start here, or nothing when it can:
// its two helper programs are there and bubblewrap makes the namespaces it
// makes for the web process.
std::string SandboxUnusable() {
  for (const char* tool : {"bwrap", "xdg-dbus-proxy"}) {
    gchar* found = g_find_program_in_path(tool);
    const bool there = found != nullptr;
    g_free(found);
    if (!there) return base::Sprintf("%s is not installed", tool);
  }
  gchar* argv[] = {const_cast<gchar*>("bwrap"), const_cast<gchar*>("--ro-bind"), const_cast<gchar*>("/"),
                   const_cast<gchar*>("/"), const_cast<gchar*>("--unshare-pid"), const_cast<gchar*>("--unshare-net"),
                   const_cast<gchar*>("--unshare-uts"), const_cast<gchar*>("--dev"), const_cast<gchar*>("/dev"),
                   const_cast<gchar*>("--tmpfs"), const_cast<gchar*>("/tmp"), const_cast<gchar*>("true"), nullptr};
  gint status = 0;
  gchar* err = nullptr;
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL);
  const gboolean ran = g_spawn_sync(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &err, &status, &error);
  std::string why;
  if (!ran) {
    why = base::Sprintf("bwrap cannot run: %s", error->message);
    g_error_free(error);
  } else if (!g_spawn_check_wait_status(status, nullptr)) {
    const std::string said(base::TrimSpace(err != nullptr ? err : ""));
    why = base::Sprintf("bwrap cannot make the namespaces: %s", said.c_str());
  }
  g_free(err);
  return why;
}

bool allowedNavigation(std::string_view uri) {
  return IsAppURI(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !allowedNavigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    impl->betweenLoads = true;
    return;
  }
  // A load that committed, or one that failed and left the document as it
  // was, takes batches again.
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
    impl->betweenLoads = false;
    impl->drain();
  }
  if (event != WEBKIT_LOAD_FINISHED || impl->closing.load()) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !IsAppURI(uri)) return;
  impl->startLife([impl] { impl->callbacks->domReady(impl->ctx); });
}

// window.close() from the page and automation's Close Window end the window
// as its close button does.
void onViewClose(WebKitWebView*, gpointer data) { static_cast<Impl*>(data)->beginClose(); }

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Impl*>(data)->beginClose();
  return TRUE;
}

// SIGTERM and SIGINT (a session ending, Ctrl+C in a terminal) end the
// program as closing the window does: the library locked and the state
// saved. Later signals while the close runs change nothing.
gboolean onTerminationSignal(gpointer data) {
  static_cast<Impl*>(data)->beginClose();
  return G_SOURCE_CONTINUE;
}

gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Impl*>(data)->updateGeometry();
  return FALSE;
}

void onDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (uris == nullptr) return;
  std::vector<std::string> list;
  for (gchar** u = uris; *u != nullptr; ++u) list.emplace_back(*u);
  g_strfreev(uris);
  impl->self->dropURIs(list);
}

WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer data) { return static_cast<Impl*>(data)->view; }

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Zelvane");
  guint64 parts[3] = {0, 0, 0};
  const std::string& v = impl->options.version;
  std::size_t pos = 0;
  for (int i = 0; i < 3 && pos < v.size(); ++i) {
    parts[i] = g_ascii_strtoull(v.c_str() + pos, nullptr, 10);
    const std::size_t dot = v.find('.', pos);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  webkit_application_info_set_version(info, parts[0], parts[1], parts[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateWebView), impl);
}

void onStartup(GApplication*, gpointer) {
  // GTK set the locale from the environment; numbers are never written
  // through it, and no library below us may read a decimal comma.
  std::setlocale(LC_NUMERIC, "C");
  g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
}

void onActivate(GApplication*, gpointer data) { static_cast<Impl*>(data)->build(); }

}  // namespace

void GtkWindowHost::Impl::build() {
  if (built) return;
  built = true;
  const bool testing = static_cast<bool>(options.testHooks);

  WebKitWebsiteDataManager* data =
      options.webViewDataFolder.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", options.webViewDataFolder.c_str(),
                                            "base-cache-directory", options.webViewDataFolder.c_str(), nullptr);
  webContext = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  webkit_web_context_set_cache_model(webContext, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The web process runs in the engine's sandbox: a mount namespace of its
  // own whose /tmp and /var/tmp are a private tmpfs. The engine's media
  // player keeps a download buffer of what it plays in a file under
  // /var/tmp, which no setting of this engine turns off; inside the sandbox
  // that file is in memory the process alone sees, gone with it, and the
  // process can write no other folder of the machine either.
  // Where the sandbox's tools are missing or cannot make namespaces the
  // engine would abort at the web process's start, so the window then runs
  // without it and says so.
  if (const std::string why = SandboxUnusable(); why.empty()) {
    webkit_web_context_set_sandbox_enabled(webContext, TRUE);
  } else {
    g_printerr("zelvane: the web engine runs without its sandbox: %s\n", why.c_str());
  }
  webkit_web_context_register_uri_scheme(webContext, std::string(kScheme).c_str(), onSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(webContext);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  if (testing) {
    webkit_web_context_set_automation_allowed(webContext, TRUE);
    g_signal_connect(webContext, "automation-started", G_CALLBACK(onAutomationStarted), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBatchHandler).c_str(),
                   G_CALLBACK(onBatchAsk), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBatchHandler, nullptr);
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
               "javascript-can-access-clipboard", TRUE, "enable-fullscreen", TRUE,
               "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout",
               testing ? TRUE : FALSE, nullptr);

  // The page starts media only when the user has asked it to play, once the
  // library has answered. The engine's default lets media with sound start
  // only within a short while of the user's last input, so on a busy
  // machine the Play the user pressed was refused when the answer came late.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext, "user-content-manager",
                                      content, "settings", settings, "website-policies", policies,
                                      "is-controlled-by-automation", testing ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_object_unref(policies);
  webkit_web_view_set_zoom_level(view, 1.0);
  const GdkRGBA background{options.backgroundRed / 255.0, options.backgroundGreen / 255.0,
                           options.backgroundBlue / 255.0, options.backgroundAlpha != 0 ? 1.0 : 0.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view, "close", G_CALLBACK(onViewClose), this);
  // Dropped files reach the page as "file-drop" from the window, never
  // through the web view's own drop handling.
  gtk_drag_dest_unset(GTK_WIDGET(view));

  window = gtk_application_window_new(application);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.minWidth;
  hints.min_height = options.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = base::Sprintf("window { background-color: rgb(%d, %d, %d); }", options.backgroundRed,
                                         options.backgroundGreen, options.backgroundBlue);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  static const GtkTargetEntry kUriList[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, kUriList, 1, GDK_ACTION_COPY);
  g_signal_connect(window, "drag-data-received", G_CALLBACK(onDragData), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(onConfigure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(onConfigure), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  updateGeometry();

  webkit_web_view_load_uri(view, std::string(kAppOrigin).append(kEntryPage).c_str());
}

GtkWindowHost::GtkWindowHost() : impl_(std::make_unique<Impl>()) { impl_->self = this; }

GtkWindowHost::~GtkWindowHost() = default;

base::Error GtkWindowHost::run(const WindowOptions& options, app::WindowCallbacks& callbacks) {
  Impl& m = *impl_;
  if (m.callbacks != nullptr) return base::NewError("window: the window host runs once");
  m.options = options;
  if (!m.options.content) m.options.content = BuiltInFrontend();
  m.callbacks = &callbacks;
  if (auto err = InitToolkit()) return err;

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  m.ctx = ctx;
  m.cancel = cancel;
  for (int i = 0; i < std::max(1, m.options.workers); ++i) m.workers.emplace_back([&m] { m.workerLoop(); });

  m.application = gtk_application_new("org.zelvane.Zelvane", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(m.application, "startup", G_CALLBACK(onStartup), &m);
  g_signal_connect(m.application, "activate", G_CALLBACK(onActivate), &m);
  m.loopRunning = true;
  const guint terminated = g_unix_signal_add(SIGTERM, onTerminationSignal, &m);
  const guint interrupted = g_unix_signal_add(SIGINT, onTerminationSignal, &m);
  m.startLife([&m] { m.callbacks->startup(m.ctx); });
  char program[] = "zelvane";
  char* argv[] = {program, nullptr};
  const int status = g_application_run(G_APPLICATION(m.application), 1, argv);
  g_source_remove(terminated);
  g_source_remove(interrupted);
  m.loopRunning = false;
  m.loopEnded = true;
  m.closing = true;
  m.outbox.close();
  m.delivery.clear();
  m.releaseAsk();
  m.cancel();
  m.stopPool();
  {
    std::vector<std::jthread> threads;
    {
      base::MutexLock lock(m.lifeMu);
      threads.swap(m.lifeThreads);
    }
    threads.clear();
  }
  if (m.window != nullptr) gtk_widget_destroy(m.window);
  m.window = nullptr;
  m.view = nullptr;
  if (m.webContext != nullptr) g_object_unref(m.webContext);
  m.webContext = nullptr;
  g_object_unref(m.application);
  m.application = nullptr;
  if (status != 0) return base::Errorf("window: the application ended with status %d", status);
  return base::Error();
}

void GtkWindowHost::emit(std::string_view name, std::string payloadJson) {
  if (!impl_->loopRunning.load() || impl_->closing.load()) return;
  if (impl_->outbox.pushEvent(name, payloadJson)) impl_->scheduleDrain();
}

base::Result<std::string> GtkWindowHost::showFileDialog(const app::FileDialogRequest& request) {
  Impl& m = *impl_;
  if (m.options.testHooks) return m.options.testHooks->dialogAnswer(request);
  if (!m.loopRunning.load() || m.closing.load()) return std::string();
  auto wait = std::make_shared<DialogWait>();
  m.onLoop([&m, wait, request] { m.openDialog(wait, request); });
  base::MutexLock lock(wait->mu);
  while (!wait->done) {
    // A loop that ended before the dialog opened answers as a close does.
    if (!wait->cv.WaitFor(wait->mu, std::chrono::milliseconds(200)) && m.loopEnded.load()) return std::string();
  }
  return wait->answer;
}

base::Error GtkWindowHost::openExternal(std::string_view uriOrPath) {
  if (impl_->options.testHooks) return impl_->options.testHooks->openExternal(uriOrPath);
  return OpenWithDefaultProgram(uriOrPath);
}

base::Result<app::WindowGeometry> GtkWindowHost::geometry() {
  base::MutexLock lock(impl_->geometryMu);
  if (!impl_->geometry) return base::NewError("window: the window does not exist");
  return *impl_->geometry;
}

void GtkWindowHost::setSize(int64_t width, int64_t height) {
  const gint w = static_cast<gint>(std::clamp<int64_t>(width, 1, G_MAXINT));
  const gint h = static_cast<gint>(std::clamp<int64_t>(height, 1, G_MAXINT));
  impl_->onLoop([m = impl_.get(), w, h] {
    if (m->window == nullptr) return;
    gtk_window_resize(GTK_WINDOW(m->window), w, h);
    m->updateGeometry();
  });
}

void GtkWindowHost::setPosition(int64_t x, int64_t y) {
  const gint px = static_cast<gint>(std::clamp<int64_t>(x, G_MININT, G_MAXINT));
  const gint py = static_cast<gint>(std::clamp<int64_t>(y, G_MININT, G_MAXINT));
  impl_->onLoop([m = impl_.get(), px, py] {
    if (m->window == nullptr) return;
    gtk_window_move(GTK_WINDOW(m->window), px, py);
    m->updateGeometry();
  });
}

void GtkWindowHost::maximise() {
  impl_->onLoop([m = impl_.get()] {
    if (m->window != nullptr) gtk_window_maximize(GTK_WINDOW(m->window));
  });
}

void GtkWindowHost::show() {
  impl_->onLoop([m = impl_.get()] {
    if (m->window == nullptr || m->closing.load()) return;
    gtk_window_present(GTK_WINDOW(m->window));
    m->updateGeometry();
  });
}

void GtkWindowHost::quit() {
  impl_->onLoop([m = impl_.get()] { m->beginClose(); });
}

std::chrono::milliseconds GtkWindowHost::longestAskHold() const {
  const std::chrono::microseconds held(impl_->longestAskHoldUs.load());
  return std::chrono::duration_cast<std::chrono::milliseconds>(held);
}

void GtkWindowHost::dropURIs(const std::vector<std::string>& uris) {
  const std::vector<std::string> paths = DroppedPaths(uris);
  if (!paths.empty()) emit("file-drop", FileDropPayload(paths));
}

std::vector<std::string> DroppedPaths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    gchar* host = nullptr;
    gchar* name = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = host == nullptr || std::string_view(host) == "localhost";
    g_free(host);
    if (name == nullptr) continue;
    std::string path(name);
    g_free(name);
    if (!local) continue;
    if (!path.empty() && path[0] == '/' && base::ValidUTF8(path)) paths.push_back(std::move(path));
  }
  return paths;
}

std::string FileDropPayload(const std::vector<std::string>& paths) {
  std::string out = R"({"paths":[)";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    base::AppendGoJSONString(out, paths[i]);
  }
  out += "]}";
  return out;
}

}  // namespace zelvane::window
