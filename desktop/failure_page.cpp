/*
 * Builds one self-contained script that rewrites the document as a failure page. The template's
 * placeholders are replaced by JSON texts, which serve as JavaScript literals, so quotes and line
 * breaks in the values cannot end a string early. In the page, heading and output are set through
 * textContent, and the buttons send retry_sidecar and open_in_browser, which DispatchCommand
 * handles.
 */
#include "desktop/failure_page.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"

namespace corvd::desktop {
namespace {

// Ends up in a JavaScript string and from there in a style element. The ids and class names have
// to match the markup in the template.
constexpr std::string_view kStyle =
    "*{margin:0;padding:0;box-sizing:border-box}"
    "body{height:100vh;background:#0f0f0f;color:#e5e5e5;font-family:system-ui,-apple-system,sans-serif;"
    "display:flex;flex-direction:column;align-items:center;justify-content:center;gap:16px;padding:24px}"
    ".icon{font-size:36px}h1{font-size:18px;font-weight:700}"
    ".sub{font-size:12px;color:#888;text-align:center;max-width:380px}"
    "#corvd-err{background:#1a1a1a;border:1px solid #2a2a2a;border-radius:6px;padding:10px;font-size:10px;"
    "color:#f87171;width:100%;max-width:440px;max-height:100px;overflow:auto;white-space:pre-wrap;"
    "overflow-wrap:anywhere}"
    ".buttons{display:flex;gap:10px;margin-top:4px}"
    "button{font-size:12px;padding:7px 18px;border-radius:6px;cursor:pointer}"
    ".btn-primary{background:#6366f1;color:#fff;font-weight:600;border:none}"
    ".btn-secondary{background:#1f1f1f;color:#aaa;border:1px solid #333}";

// Insertions, in order: heading, retry markup, lines (a JSON array).
constexpr std::string_view kTemplate = R"JS((function () {
  var heading = @HEADING@;
  var retryMarkup = @RETRY@;
  var lines = @LINES@;
  document.documentElement.innerHTML =
    '<head><meta charset="utf-8"><title>Corvendal</title><style>' + @STYLE@ + '</style></head>' +
    '<body><div class="icon">\u26A0\uFE0F</div><h1></h1>' +
    '<p class="sub">The Corvendal gateway could not be started.</p><pre id="corvd-err"></pre>' +
    '<div class="buttons">' + retryMarkup +
    '<button id="corvd-browser" class="btn-secondary">Open in Browser</button></div></body>';
  document.querySelector('h1').textContent = heading;
  var text = lines.join('\n');
  document.getElementById('corvd-err').textContent = text === '' ? '(no output)' : text;
  function invoke(command) {
    return Promise.resolve()
      .then(function () { return window.corvendal.core.invoke(command); })
      .catch(function () {});
  }
  var retry = document.getElementById('corvd-retry');
  if (retry) {
    retry.addEventListener('click', function () {
      retry.disabled = true;
      retry.textContent = 'Retrying...';
      invoke('retry_sidecar');
    });
  }
  document.getElementById('corvd-browser').addEventListener('click', function () {
    invoke('open_in_browser');
  });
})();)JS";

}  // namespace

// Lines "a" and "b" appear on two rows; an empty list shows "(no output)". The page's invoke
// starts inside a promise, so a missing window.corvendal ends in its catch instead of an uncaught
// error.
std::string FailurePageScript(const std::vector<std::string>& lines, bool permanent) {
  boost::json::array arr;
  for (const auto& l : lines) arr.emplace_back(l);
  std::string script(kTemplate);
  // QuoteString supplies the quotes around the value; the template has none around its
  // placeholders.
  script = base::ReplaceAll(script, "@STYLE@", base::json::QuoteString(kStyle));
  script = base::ReplaceAll(script, "@HEADING@",
                            base::json::QuoteString(permanent ? "Persistent failure" : "Failed to start"));
  // A permanent failure puts an empty string here. The script then finds no corvd-retry element
  // and skips the click handler.
  script = base::ReplaceAll(
      script, "@RETRY@",
      base::json::QuoteString(permanent ? "" : R"(<button id="corvd-retry" class="btn-primary">Retry</button>)"));
  // Last, so nothing in the lines is taken for a placeholder.
  script = base::ReplaceAll(script, "@LINES@", base::json::Marshal(boost::json::value(std::move(arr))));
  return script;
}

}  // namespace corvd::desktop
