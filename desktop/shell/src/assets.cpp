#include "qor/desktop/shell/assets.hpp"

#include <array>
#include <utility>

namespace qor_desktop::shell {

namespace {

// A small page that stands in until the real one is built into the
// program: it says it drew its first screen and shows what the engine
// answers about itself.
constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quorrel</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<main>
<h1>Quorrel</h1>
<p id="engine">Asking the engine…</p>
<p><input id="note" type="text" placeholder="Type here"></p>
</main>
</body>
</html>
)";

constexpr std::string_view kScript = R"((function () {
  "use strict";
  const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qor;
  function command(cmd, args) {
    if (!bridge) return Promise.reject(new Error("no shell"));
    return bridge.postMessage({cmd: cmd, args: args || {}});
  }
  window.qorCommand = command;
  const line = document.getElementById("engine");
  const engine = window.__QOR_ENGINE__;
  if (!engine) {
    line.textContent = "The engine is not running.";
  } else {
    fetch(engine.base + "/engine", {headers: {Authorization: "Bearer " + engine.token}})
      .then(function (r) { return r.json(); })
      .then(function (body) { line.textContent = "Engine: " + JSON.stringify(body); })
      .catch(function (e) { line.textContent = "The engine did not answer: " + e; });
  }
  requestAnimationFrame(function () { command("page_drawn").catch(function () {}); });
})();
)";

constexpr std::string_view kStyle =
    R"(body { font-family: sans-serif; margin: 2em; background: #f6f4ef; color: #222; }
h1 { font-weight: 600; }
)";

constexpr std::array<std::pair<std::string_view, Asset>, 3> kAssets{{
    {"/index.html", {"text/html; charset=utf-8", kIndex}},
    {"/app.js", {"text/javascript; charset=utf-8", kScript}},
    {"/app.css", {"text/css; charset=utf-8", kStyle}},
}};

}  // namespace

std::optional<Asset> find_asset(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  for (const auto& [name, asset] : kAssets) {
    if (name == path) return asset;
  }
  return std::nullopt;
}

}  // namespace qor_desktop::shell
