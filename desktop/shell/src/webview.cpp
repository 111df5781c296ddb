// The web view: the "qor" scheme that serves the built-in page, the scripts
// run before the page's own, the command bridge, and the rules for where the
// view may go and what it may use.

#include <nlohmann/json.hpp>

#include "impl.hpp"
#include "qor/applog/event.hpp"
#include "qor/desktop/shell/assets.hpp"
#include "qor/desktop/shell/commands.hpp"
#include "qor/desktop/shell/opener.hpp"
#include "qor/desktop/shell/rules.hpp"
#include "qor/engine/host/startup_trace.hpp"

namespace qor_desktop::shell {

namespace {

constexpr std::string_view kNotFound = "not found\n";

// Keeps browsers' own menus to the places where one types.
constexpr const char* kContextMenuScript =
    R"(document.addEventListener("contextmenu", function (event) {
  var node = event.target;
  if (node && node.nodeType !== 1) node = node.parentElement;
  for (; node; node = node.parentElement) {
    var tag = node.tagName.toLowerCase();
    if (tag === "input" || tag === "textarea") return;
    var editable = node.getAttribute("contenteditable");
    if (editable === "" || editable === "true") return;
  }
  event.preventDefault();
}, true);
)";

// Sends one whole response and finishes the request. `page` adds the content security policy,
// which serve asks for only when the asset is HTML; a 404 goes out without it.
void answer(WebKitURISchemeRequest* request, int status, std::string_view type, std::string body,
            bool page) {
  // The response reads the body after this returns: it owns it from here.
  auto* owned = new std::string(std::move(body));
  // The bytes hold the string's raw data pointer, and the free function deletes the string when
  // their last reference goes. The string must therefore not be changed or freed anywhere after
  // this.
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // Read before the unref below. The stream keeps its own reference, so the body outlives the one
  // dropped here.
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // A string_view need not end in a zero byte, and the C calls below need one.
  const std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (page) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(kContentSecurityPolicy).c_str());
  }
  // The response takes over the headers, so they are not freed here, unlike the response and the
  // stream.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Looks a request up among the built-in assets. Whatever fails on the way, a missing address, a
// foreign one or an unknown path, ends in the same 404: "/nope" gets it, while "/index.html" is
// found and sent with 200.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  if (uri != nullptr && path != nullptr && is_own_page(uri)) asset = find_asset(path);
  if (!asset) {
    answer(request, 404, "text/plain; charset=utf-8", std::string(kNotFound), false);
    return;
  }
  // Only the start is compared, because the type may carry a charset, as in "text/html;
  // charset=utf-8".
  const bool document = asset->content_type.starts_with("text/html");
  answer(request, 200, asset->content_type, std::move(asset->bytes), document);
}

// TRUE means the decision was made here; FALSE leaves it to WebKit, which then lets the navigation
// go on.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  // Only these two kinds carry a navigation action. A response decision is another class, so it
  // must leave before the cast below.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* impl = static_cast<Shell::Impl*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req != nullptr ? webkit_uri_request_get_uri(req) : nullptr;
  // A new window is never made, not even for the app's own pages; the page
  // opens outside pages through its commands.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
      !impl->own_page(uri)) {
    // The rule asked here is the Impl's own, while serve and command call is_own_page directly. A
    // rule that lets another site load therefore does not give that site the command bridge.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// With no view returned, window.open gives the script null.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Allows the camera and refuses the microphone. Sound is asked about first, so a request for both
// at once is refused as a whole. FALSE leaves any other request to WebKit's default, which is to
// deny.
gboolean permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  if (webkit_user_media_permission_is_for_audio_device(media)) {
    webkit_permission_request_deny(request);
  } else if (webkit_user_media_permission_is_for_video_device(media)) {
    webkit_permission_request_allow(request);
  } else {
    return FALSE;
  }
  return TRUE;
}

// Runs for each load, reloads included, so the log holds one pair of lines per finished load and
// not only those of the start.
void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    qor_engine::startup_trace::log_since_start(*impl->options.clock, "the page started to load");
  } else if (event == WEBKIT_LOAD_FINISHED) {
    qor_engine::startup_trace::log_since_start(*impl->options.clock, "the page was loaded");
  }
}

// The reason is not passed on: a crash and a kill are handled alike.
void process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<Shell::Impl*>(data)->web_content_stopped();
}

// Answers are made in one context of their own, kept for the whole
// process: the message's context belongs to the view and ends with the
// handler's call, and a context per answer would build and tear down a
// whole script engine each time.
JSCContext* answer_context() {
  static JSCContext* context = jsc_context_new();
  return context;
}

// One answer to the page, on the main thread, once.
struct PendingReply {
  // The handler's reply is only lent for the length of its call, while an answer such as a picked
  // folder comes much later; hence the reference. Copying is off because a copy would drop that
  // reference twice.
  explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  WebKitScriptMessageReply* reply;
  void send(const Answer& a) const {
    // No value means failure: the promise on the page is rejected with the error text. A JSON null
    // is still a value and resolves the promise with null.
    if (!a.value) {
      webkit_script_message_reply_return_error_message(reply, a.error.c_str());
      return;
    }
    const std::string json = a.value->dump();
    JSCValue* value = jsc_value_new_from_json(answer_context(), json.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

struct BridgeData {
  // Weak, so that a signal handler does not keep the shell alive.
  std::weak_ptr<Shell::Impl> impl;
  // Not referenced: the view holds the content manager, which holds this data, so a reference back
  // would be a cycle that is never freed.
  WebKitWebView* view;
};

// Handles one message from the page. TRUE tells WebKit that the reply is taken care of, even if it
// is sent only after this returns.
gboolean command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                 gpointer data) {
  auto* bridge = static_cast<BridgeData*>(data);
  auto impl = bridge->impl.lock();
  // A message does not say which page sent it: only a view that shows the
  // app's own page is answered.
  const char* uri = webkit_web_view_get_uri(bridge->view);
  if (!impl || uri == nullptr || !is_own_page(uri)) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "this page may not use the app's commands");
    return TRUE;
  }
  nlohmann::json message;
  // A value with no JSON form, such as undefined, gives no text, and the message then stays null.
  char* text = jsc_value_to_json(value, 0);
  if (text != nullptr) {
    // With exceptions off, text that does not parse gives a discarded value, which is turned into
    // null before run_command sees it.
    message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  // Shared, because std::function needs a callable that can be copied and PendingReply cannot be.
  // The reply is released when the last copy goes.
  auto pending = std::make_shared<PendingReply>(reply);
  CommandEffects effects;
  // The effects may be called after this returns, for instance once a dialog closes, so they look
  // the shell up again each time.
  std::weak_ptr<Shell::Impl> weak = impl;
  effects.page_drawn = [weak] {
    auto i = weak.lock();
    if (!i) return;
    // Only the first report of a window is logged; open_window_here clears the flag for the next
    // one.
    if (!i->page_drawn.exchange(true)) {
      qor_engine::startup_trace::log_since_start(*i->options.clock,
                                                 "the page reported its first screen");
    }
    // The page has drawn, so a window made later starts its watch as an ordinary one, not as one
    // remade by the watch.
    i->recreated_by_watch.store(false);
    i->wake_watch();
  };
  effects.pick_folder = [weak](std::optional<std::string> start,
                               std::function<void(std::optional<std::string>)> done) {
    if (auto i = weak.lock()) {
      i->pick_folder(std::move(start), std::move(done));
    } else {
      // The page is waiting on its promise, so `done` has to be called even when the shell is
      // gone.
      done(std::nullopt);
    }
  };
  effects.open_link = [tool = impl->options.opener](const std::string& link) {
    return open_link(link, tool);
  };
  effects.startup_line = impl->options.startup_line;
  run_command(message.is_discarded() ? nlohmann::json() : message, effects,
              [pending](Answer a) { pending->send(a); });
  return TRUE;
}

}  // namespace

// Runs once, from the first open_window_here; windows made later share this context. Without a
// data folder the web data is ephemeral and nothing of it reaches the disk.
void Shell::Impl::build_context() {
  WebKitWebsiteDataManager* data = nullptr;
  if (options.data_folder) {
    const auto base = (*options.data_folder / "webview").string();
    const auto cache = (*options.data_folder / "webview-cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Must come before a view loads the page, since serve is what answers its address.
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), serve, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Makes the page a secure context, which browsers require before they offer the camera to a
  // script.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
}

// The view comes back with a floating reference, which the container it is added to takes over.
WebKitWebView* Shell::Impl::make_view() {
  // Each view its own content manager: a command handler is seen by every
  // view that shares one.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The scripts below run only on addresses that match; a page of another origin never sees the
  // descriptor.
  const gchar* only_ours[] = {"qor://localhost/*", nullptr};
  if (options.descriptor) {
    const std::string source(options.descriptor->view());
    // Injected at document start, so the descriptor is there before the page's first script runs,
    // and in the top frame only, so that embedded frames do not get it.
    WebKitUserScript* s =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, only_ours, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
    WipedText wipe{std::string(source)};  // the copy goes with zeros
  }
  WebKitUserScript* menu =
      webkit_user_script_new(kContextMenuScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, only_ours, nullptr);
  webkit_user_content_manager_add_script(content, menu);
  webkit_user_script_unref(menu);

  auto* v = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, nullptr));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qor", nullptr);
  // The part after "::" must be the name registered above, which is also the one the page uses in
  // messageHandlers. The last function frees the BridgeData when the handler goes.
  g_signal_connect_data(
      content, "script-message-with-reply-received::qor", G_CALLBACK(command),
      new BridgeData{weak_from_this(), v},
      [](gpointer p, GClosure*) { delete static_cast<BridgeData*>(p); }, GConnectFlags{});
  g_object_unref(content);  // the view holds it
  // These handlers get a bare pointer, so the Impl must outlive the view.
  g_signal_connect(v, "decide-policy", G_CALLBACK(decide_policy), this);
  g_signal_connect(v, "create", G_CALLBACK(refuse_new_window), this);
  g_signal_connect(v, "permission-request", G_CALLBACK(permission), this);
  g_signal_connect(v, "load-changed", G_CALLBACK(load_changed), this);
  g_signal_connect(v, "web-process-terminated", G_CALLBACK(process_terminated), this);
  return v;
}

}  // namespace qor_desktop::shell
