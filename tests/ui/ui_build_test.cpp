// Checks the dashboard tree compiled into the program: the fixed names the daemon and the desktop
// shell rely on, the path forms of the page shells, and the shell pages' texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "ui/embedded.hpp"

namespace {

using corvd::embedded::ui_build;

// A missing file fails the test but does not stop it: the caller goes on with empty text, and its
// own checks then fail as well.
std::string Read(std::string_view path) {
  auto data = ui_build().Read(path);
  EXPECT_TRUE(data.has_value()) << "missing " << path;
  return data ? std::string(*data) : std::string();
}

// Every "_app/..." reference in a page, up to the closing quote.
std::vector<std::string> AppReferences(const std::string& page, std::string_view prefix) {
  std::vector<std::string> refs;
  // Searches on from one character after the last hit until none is left, so a file named twice in
  // a page is listed twice.
  for (size_t at = page.find(prefix); at != std::string::npos; at = page.find(prefix, at + 1)) {
    size_t start = at + prefix.size();
    size_t end = page.find('"', start);
    if (end == std::string::npos) break;
    // The prefix is replaced by "_app/", the form in which the embedded tree names its files: both
    // "/ui/_app/x.js" and "./_app/x.js" in a page become _app/x.js.
    refs.push_back("_app/" + page.substr(start, end - start));
  }
  return refs;
}

// The pages besides index.html that are entry points of their own. A new route needs its shell
// added here and in the list of fixed names below.
constexpr std::string_view kRouteShells[] = {"account.html", "administrator.html", "mcp.html", "settings.html",
                                             "vaults.html"};

TEST(UiBuild, HoldsEveryFixedName) {
  for (std::string_view name :
       {"index.html", "account.html", "administrator.html", "mcp.html", "settings.html", "vaults.html", "crash.html",
        "splashscreen.html", "favicon.png", "_app/env.js", "_app/version.json"}) {
    EXPECT_TRUE(ui_build().Read(name).has_value()) << name;
  }
  // Only the folders are checked under immutable; the files in them are reached through the
  // references in the pages, in the tests further down.
  for (std::string_view dir :
       {"_app/immutable/entry", "_app/immutable/nodes", "_app/immutable/chunks", "_app/immutable/assets"}) {
    EXPECT_TRUE(ui_build().IsDir(dir)) << dir;
  }
  EXPECT_FALSE(ui_build().Read("build/index.html").has_value()) << "paths must be relative to build/";
}

TEST(UiBuild, FaviconIsAPng) {
  std::string png = Read("favicon.png");
  // The eight bytes of the PNG signature, which tell a real image from a text or an error page
  // saved under that name.
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
}

TEST(UiBuild, VersionIsAMillisecondStamp) {
  std::string text = Read("_app/version.json");
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  const std::string_view head = R"({"version":")", tail = R"("})";
  // Has to hold before the digits are cut out, since the cut relies on both ends being there.
  ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
  std::string digits = text.substr(head.size(), text.size() - head.size() - tail.size());
  // A stamp in milliseconds has 13 digits, such as 1700000000000, while one in seconds has 10 and
  // would be caught here.
  EXPECT_GE(digits.size(), 13u) << text;
  EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) << text;
}

// The entry page must name its files from /ui/ on, and a single relative reference fails the test.
// Each file it loads is then looked up in the embedded tree, so a page from one build with chunks
// from another is noticed.
TEST(UiBuild, EntryPageUsesAbsolutePaths) {
  std::string page = Read("index.html");
  EXPECT_NE(page.find(R"(base: "/ui")"), std::string::npos);
  EXPECT_NE(page.find(R"("/ui/favicon.png")"), std::string::npos);
  EXPECT_EQ(page.find("\"./_app/"), std::string::npos);
  auto refs = AppReferences(page, "\"/ui/_app/");
  // Without this check a page with no references at all would pass the loop below untested.
  EXPECT_FALSE(refs.empty());
  for (const auto& ref : refs) EXPECT_TRUE(ui_build().Read(ref).has_value()) << "index.html loads missing " << ref;
}

// The reverse of the entry page: these shells refer to their files relative to themselves, while
// the assets setting still points to /ui.
TEST(UiBuild, RouteShellsUseRelativePaths) {
  for (std::string_view name : kRouteShells) {
    SCOPED_TRACE(name);
    std::string page = Read(name);
    EXPECT_NE(page.find(R"(assets: "/ui")"), std::string::npos);
    EXPECT_EQ(page.find("\"/ui/_app/"), std::string::npos);
    auto refs = AppReferences(page, "\"./_app/");
    EXPECT_FALSE(refs.empty());
    for (const auto& ref : refs) EXPECT_TRUE(ui_build().Read(ref).has_value()) << "loads missing " << ref;
  }
}

// The theme has to be known before the application's scripts load and before the head ends, or the
// page could first be painted in the wrong colours. Dark is the starting value, and the stored
// choice may change it.
TEST(UiBuild, EveryShellReadsTheThemeBeforeItsScripts) {
  std::vector<std::string_view> shells(std::begin(kRouteShells), std::end(kRouteShells));
  shells.push_back("index.html");
  for (std::string_view name : shells) {
    SCOPED_TRACE(name);
    std::string page = Read(name);
    size_t theme = page.find("localStorage.getItem('corvd-theme')");
    // Stops this test when the text is missing, as the order checks below need its position.
    ASSERT_NE(theme, std::string::npos);
    EXPECT_NE(page.find("'light'"), std::string::npos);
    EXPECT_NE(page.find("var theme = 'dark'"), std::string::npos);
    EXPECT_LT(theme, page.find("_app/immutable/"));
    EXPECT_LT(theme, page.find("</head>"));
  }
}

// The page has to show its text without running anything, so the absence of any script tag is part
// of the test.
TEST(UiBuild, SplashPageIsStaticWithStartingText) {
  std::string page = Read("splashscreen.html");
  EXPECT_NE(page.find("<title>Corvendal</title>"), std::string::npos);
  EXPECT_NE(page.find(R"(<div class="logo">Corvendal</div>)"), std::string::npos);
  EXPECT_NE(page.find(R"(class="spinner")"), std::string::npos);
  EXPECT_NE(page.find(R"(<div class="sub">Starting...</div>)"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

// Looks for the texts as they stand in the page's source. The single quotes belong to the script's
// string literals, so 'Retry' is not satisfied by 'Retrying...', and the command names must match
// exactly what the script passes on.
TEST(UiBuild, CrashPageCarriesItsTextsAndCommands) {
  std::string page = Read("crash.html");
  for (std::string_view text :
       {"<title>Corvendal \xE2\x80\x94 Error</title>", R"(<h1 id="heading">Failed to start</h1>)",
        "'Persistent failure'", "The Corvendal gateway could not be started.",
        R"(<pre id="stderr">Loading error details...</pre>)", R"(<div id="buttons"></div>)", "'(no output)'", "'Retry'",
        "'Retrying...'", "'Open in Browser'", "'btn-primary'", "'btn-secondary'", "'Could not load error details: '",
        "'get_crash_info'", "'retry_sidecar'", "'open_in_browser'", "&#x26A0;&#xFE0F;"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // Output lines go in as text, never as markup.
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
}

}  // namespace
