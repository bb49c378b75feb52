// The keyword classifier of catalogue entries: the first rule with a keyword anywhere in the
// lower-cased name and description gives the category.
#include <locale>
#include <string>

#include "base/utf8.hpp"
#include "mcpregistry/store.hpp"

namespace corvd::mcpregistry {

namespace {

// One category and the substrings that select it. LowerAll lowers the searched text but not the
// keywords, so a keyword containing a capital letter could not match.
struct Rule {
  // Both fields view string literals, which live as long as the program. A view of a temporary
  // string here would dangle, because the table outlives the call that builds it.
  std::string_view category;
  std::vector<std::string_view> keywords;
};

// The order of the table is its priority: a text with words of several categories takes the one
// listed first. "postgres token viewer" holds "token" from security and "postgres" from
// data-analytics, and becomes security. Moving a rule, or adding a short keyword to an early one,
// can therefore change the category of entries that later rules used to catch.
const std::vector<Rule>& Rules() {
  // Built on the first call and then shared. The language makes the initialisation of a local
  // static run once even when several threads arrive together, and the table is const afterwards,
  // so readers need no lock.
  static const std::vector<Rule> rules = {
      {"ai-ml", {"openai",           "anthropic",       "llm",
                 "language model",   "embedding",       "gpt",
                 "claude",           "gemini",          "mistral",
                 "huggingface",      "hugging face",    "inference",
                 "vector",           "ai assistant",    "machine learning",
                 "neural",           "transformer",     "diffusion",
                 "stable diffusion", "text generation", "image generation"}},
      {"security", {"security",      "authentication",
                    "authorization", "oauth",
                    "jwt",           "token",
                    "encryption",    "vault",
                    "secret",        "password",
                    "credentials",   "firewall",
                    "scan",          "vulnerability",
                    "pentest",       "penetration",
                    "sso",           "saml",
                    "2fa",           "mfa",
                    "certificate",   "tls",
                    "ssl",           "audit",
                    "exploit",       "reverse engineer",
                    "decompil",      "malicious",
                    "malware",       "intrusion",
                    "nmap",          "metasploit",
                    "ghidra",        "wireshark",
                    "tshark"}},
      {"data-analytics",
       {"analytics",      "database", "sql",           "postgres", "postgresql", "mysql",      "sqlite",
        "mongodb",        "redis",    "elasticsearch", "bigquery", "snowflake",  "clickhouse", "duckdb",
        "data warehouse", "etl",      "pipeline",      "spark",    "pandas",     "dataframe",  "tableau",
        "metabase",       "grafana",  "dashboard",     "metrics",  "reporting",  "supabase"}},
      {"finance", {"stripe",     "payment",      "billing", "invoice",      "paypal",     "finance",  "financial",
                   "accounting", "bank",         "banking", "crypto",       "bitcoin",    "ethereum", "wallet",
                   "trading",    "stock market", "revenue", "subscription", "quickbooks", "xero"}},
      {"files-storage",
       {"s3", "storage", "file", "drive", "dropbox", "google drive", "gdrive", "onedrive", "box.com", "blob",
        "object store", "upload", "download", "filesystem", "directory", "bucket"}},
      {"cloud-infra",
       {"aws",        "azure",     "gcp",           "google cloud", "cloud",         "kubernetes", "k8s",
        "docker",     "container", "orchestration", "terraform",    "pulumi",        "ansible",    "infrastructure",
        "serverless", "lambda",    "ec2",           "vpc",          "load balancer", "nginx",      "caddy",
        "traefik",    "ci/cd",     "devops",        "deploy",       "deployment"}},
      {"dev-tools", {"github",          "gitlab",    "bitbucket",       "git",           "repository", "code editor",
                     "vscode",          "jetbrains", "debugger",        "linter",        "formatter",  "testing",
                     "pull request",    "jira",      "linear",          "issue tracker", "npm",        "cargo",
                     "package manager", "nuget",     "language server", "code analysis"}},
      {"communication",
       {"slack", "discord", "teams", "email", "chat", "messaging", "sms", "whatsapp", "telegram", "twilio", "sendgrid",
        "smtp", "notification", "alert", "broadcast", "meeting", "conferencing", "mattermost"}},
      {"design",
       {"figma", "sketch", "adobe", "canva.com", "design", "prototype", "wireframe", "mockup", "svg", "css",
        "animation", "typography", "color palette", "photoshop", "illustrator", "blender", "excalidraw"}},
      {"productivity",
       {"notion",          "obsidian", "roam",     "logseq",         "confluence", "note",     "todo",
        "task management", "calendar", "schedule", "productivity",   "zapier",     "airtable", "trello",
        "asana",           "monday",   "wiki",     "knowledge base", "todoist",    "clickup",  "project management",
        "note-taking",     "reminder"}},
      {"search-web",
       {"search", "web", "crawl", "scrape", "scraper", "browser", "playwright", "puppeteer", "selenium", "http", "api",
        "rest", "graphql", "websocket", "url", "link", "sitemap", "index", "fetch"}},
  };
  return rules;
}

// Decodes one code point at a time, lowers it and encodes it again. The mapping is one to one per
// code point, so "É" becomes "é" where the UTF-8 locale is present.
std::string LowerAll(std::string_view text) {
  // Unicode lower-casing through the C.UTF-8 character classes; ASCII only where that locale is missing.
  static const std::locale loc = [] {
    // The constructor of std::locale throws when the system does not know the name. An exception
    // leaving this initialiser would reach the caller, and the next call would try again.
    try {
      return std::locale("C.UTF-8");
    } catch (...) {
      // With the classic locale accented letters stay as they are. The keywords are plain ASCII,
      // so they are still found in either case of writing.
      return std::locale::classic();
    }
  }();
  // The facet reference is valid while a locale holding it exists, which the static loc
  // guarantees.
  const auto& ct = std::use_facet<std::ctype<wchar_t>>(loc);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = base::utf8::DecodeRune(text, i);
    base::utf8::AppendRune(out, static_cast<char32_t>(ct.tolower(static_cast<wchar_t>(d.rune))));
    // The step is at least one byte, so the loop ends even if the decoder reports a size of zero.
    i += d.size > 0 ? d.size : 1;
  }
  return out;
}

}  // namespace

// Joins name and description with a space and searches them as one text. The space stops a word
// from forming across the seam, but a keyword that itself contains a space can span it: the name
// "Machine" with the description "Learning tools" matches "machine learning" and gives ai-ml.
std::string ClassifyServer(std::string_view name, std::string_view description) {
  const std::string text = LowerAll(std::string(name) + " " + std::string(description));
  // The search is for substrings, not words, so "deploy" is also found in "redeploys". The first
  // hit returns at once, and the number of hits or their place in the text has no influence.
  for (const auto& rule : Rules())
    for (auto kw : rule.keywords)
      if (text.find(kw) != std::string::npos) return std::string(rule.category);
  // Reached when no keyword occurs, which includes an entry whose name and description are both
  // empty.
  return "other";
}

}  // namespace corvd::mcpregistry
