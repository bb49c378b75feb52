/*
 * Answers page loads of the local scheme from the compiled-in asset table. RegisterLocalScheme
 * ties ServeAsset to a web context and has to run before a page of that scheme is loaded there.
 */
#include "desktop/gtk/local_scheme.hpp"

#include <string>

#include "desktop/app_config.hpp"
#include "desktop/assets.hpp"

namespace corvd::desktop::gtk {
namespace {

void ServeAsset(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string origin = std::string(kLocalOrigin);
  // The "/" in the prefix test matters: without it, a host that merely begins with the origin's
  // text would pass.
  if (uri != origin && !uri.starts_with(origin + "/")) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto resolved = AssetTable::Builtin().Resolve(path ? path : "");
  if (!resolved) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The memory stream does not copy the bytes, so they move to a heap string that is attached to
  // the stream and deleted with it.
  auto* body = new std::string(std::move(resolved->bytes));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "body", body, [](gpointer p) { delete static_cast<std::string*>(p); });
  std::string type(ContentTypeFor(resolved->key));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  auto semi = type.find(';');
  // Passes the bare type: "text/html; charset=utf-8" becomes "text/html". Without a ";" find gives
  // npos and the whole text is kept.
  webkit_uri_scheme_response_set_content_type(response, type.substr(0, semi).c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void RegisterLocalScheme(WebKitWebContext* context) {
  std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), ServeAsset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Makes WebKit treat these pages like https ones, for instance in its mixed-content checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace corvd::desktop::gtk
