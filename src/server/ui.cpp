/*
 * Serves the embedded dashboard under /ui and redirects / and /ui there. mountUI registers the
 * routes, and each request below /ui/ goes through ResolveUIPath, which picks the file name that
 * the embedded file server then answers.
 */
#include "server/ui.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "http/reply.hpp"
#include "http/static_files.hpp"
#include "ui/embedded.hpp"

namespace corvd::server {
namespace {

bool IsFile(const base::EmbeddedFS& fs, std::string_view name) {
  return http::ValidTreePath(name) && fs.Read(name).has_value();
}

}  // namespace

std::string ResolveUIPath(std::string_view p) {
  const auto& fs = embedded::ui_build();
  // "/ui/settings" becomes "/settings", and "/ui" alone becomes empty, which means the index page.
  if (p.size() > 2 && p.starts_with("/ui")) p.remove_prefix(3);
  if (p.empty() || p == "/") return "";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "";
  std::string name(p.substr(1));
  if (IsFile(fs, name)) return name;
  // "/ui/settings" is tried as settings, then as settings.html; a name that matches neither gets
  // the index page.
  if (IsFile(fs, name + ".html")) return name + ".html";
  return "";
}

void mountUI(http::Router& router) {
  const auto& fs = embedded::ui_build();
  // Checked before any route is added, because index.html is the fallback for every unmatched
  // path.
  if (!fs.Read("index.html")) {
    base::log::Line("server: failed to create ui sub-filesystem: index.html missing from the embedded build");
    std::exit(1);
  }
  router.Get("/", [](http::ResponseWriter& w, http::Request& r) { http::Redirect(w, r, "/ui/", 307); });
  router.Get("/ui", [](http::ResponseWriter& w, http::Request& r) { http::Redirect(w, r, "/ui/", 301); });
  // The handler keeps a reference to the tree, so the tree must outlive the router.
  router.Handle("", "/ui/*", [&fs](http::ResponseWriter& w, http::Request& r) {
    // "" serves the tree's root, which answers index.html; a request naming index.html itself
    // gets the file server's redirect to its folder.
    http::ServeEmbeddedFile(w, r, fs, ResolveUIPath(r.path));
  });
}

}  // namespace corvd::server
