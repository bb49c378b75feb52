/*
 * Builds the user script that gives a page its bridge to the shell. Its invoke posts a JSON text
 * with the token and the command, then turns the reply's ok flag into a resolved or a rejected
 * promise.
 */
#include "desktop/gtk/page_interface.hpp"

#include "base/json.hpp"
#include "base/strings.hpp"

namespace corvd::desktop::gtk {
namespace {

// The token stays in the closure; the frozen object exposes invoke and listen but not the token.
// The name messageHandlers.corvendal has to match the handler that window_layer.cpp registers.
constexpr std::string_view kScript = R"JS((function () {
  if (window.corvendal) return;
  var token = @TOKEN@;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.corvendal;
  var post = handler && handler.postMessage.bind(handler);
  function invoke(command, args) {
    if (!post) return Promise.reject('the desktop shell interface is not available');
    var message = JSON.stringify({ token: token, cmd: String(command), args: args === undefined ? {} : args });
    return post(message).then(function (text) {
      var reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }
  function listen(name, handler) {
    return invoke('plugin:event|listen', { event: String(name) }).then(function () {
      return function () {};
    });
  }
  Object.defineProperty(window, 'corvendal', {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }), event: Object.freeze({ listen: listen }) }),
    writable: false,
    configurable: false
  });
})();)JS";

}  // namespace

std::string PageInterfaceScript(const std::string& token) {
  return base::ReplaceAll(kScript, "@TOKEN@", base::json::QuoteString(token));
}

}  // namespace corvd::desktop::gtk
