#pragma once
// What the tests of a window with a web view share: a script run in the
// page, and the leaks of the libraries under the view.

#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "display.hpp"

namespace qor_desktop::test {

// GTK, WebKit and the font and graphics libraries under them keep what they
// made until the process ends; those are not this program's leaks. Each
// test program returns this from its `__lsan_default_suppressions`.
inline constexpr const char* kWebViewLeaks =
    "leak:libfontconfig\nleak:libjavascriptcoregtk\nleak:libwebkit2gtk\nleak:libgtk-3\nleak:"
    "libgdk-3\n"
    "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libcairo\nleak:libpango\n"
    "leak:libharfbuzz\nleak:libX11\nleak:libdbus\nleak:libayatana\nleak:libdbusmenu\n"
    "leak:libatk\nleak:libatspi\nleak:libEGL\nleak:libGLX\nleak:libgdk_pixbuf\n";

struct JsResult {
  std::optional<std::string> value;  // as JSON
  std::string error;
};

// Runs `body` as an async function in the page and waits for its promise,
// at most `limit_ms`.
inline JsResult js(WebKitWebView* view, const std::string& body, int limit_ms = 20'000) {
  struct State {
    bool done = false;
    JsResult r;
  } st;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        auto* st = static_cast<State*>(p);
        GError* e = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), res, &e);
        if (v != nullptr) {
          char* s = jsc_value_to_json(v, 0);
          st->r.value = s != nullptr ? s : "undefined";
          g_free(s);
          g_object_unref(v);
        } else {
          st->r.error = e != nullptr ? e->message : "?";
          g_clear_error(&e);
        }
        st->done = true;
      },
      &st);
  pump_until([&] { return st.done; }, limit_ms);
  return st.r;
}

}  // namespace qor_desktop::test
