/*
 * Builds the tools server from a table and runs it over standard input and output. The constructor
 * registers each row with the MCP server through a lambda that calls the row's handler method on
 * this object. Audit submissions run beside the calls in audits_, and WaitAudits and the
 * destructor give them limited time to finish.
 */
#include "mcptools/server.hpp"

#include <chrono>
#include <thread>

#include "http/server.hpp"
#include "mcp/sse_server.hpp"
#include "mcp/stdio_server.hpp"

namespace corvd::mcptools {

namespace {

using Handler = base::Result<mcp::CallToolResult> (Server::*)(const base::Context&, const mcp::CallToolRequest&);

// One tool as listed and as run; the handler is a member pointer, so the table needs no Server to
// exist.
struct ToolRow {
  std::string_view name;
  std::string_view description;
  std::vector<mcp::ToolParam> params;
  Handler handler;
};

// The tools in the order tools/list shows them.
const std::vector<ToolRow>& Rows() {
  // Built once, on the first call, and shared by every Server.
  static const std::vector<ToolRow> rows = {
      {"bash",
       "Execute a bash command",
       {{"command", "string", "The bash command to execute", true}},
       &Server::HandleBash},
      {"read_file",
       "Read the contents of a file",
       {{"path", "string", "Path to the file to read", true}},
       &Server::HandleReadFile},
      {"write_file",
       "Write content to a file, creating it if it does not exist",
       {{"path", "string", "Path to the file to write", true},
        {"content", "string", "Content to write to the file", true}},
       &Server::HandleWriteFile},
      {"edit_file",
       "Edit a file by replacing the first occurrence of old_string with new_string",
       {{"path", "string", "Path to the file to edit", true},
        {"old_string", "string", "The string to replace (first occurrence)", true},
        {"new_string", "string", "The replacement string", true}},
       &Server::HandleEditFile},
      {"glob",
       "Find files matching a glob pattern",
       {{"pattern", "string", "Glob pattern to match", true},
        {"path", "string", "Base directory to search in (optional)", false}},
       &Server::HandleGlob},
      {"grep",
       "Search for a pattern in files",
       {{"pattern", "string", "Regular expression pattern to search for", true},
        {"path", "string", "Directory to search in (optional, defaults to cwd)", false},
        {"include", "string", "File glob filter (e.g. '*.go') to limit which files are searched", false}},
       &Server::HandleGrep},
  };
  return rows;
}

// How long a clean end of the input waits for audit submissions still on their way.
constexpr auto kAuditDrain = std::chrono::seconds(5);

}  // namespace

// Anything but the two names above the last line, an unknown profile included, gets the personal
// ruleset.
std::string_view RulesetForProfile(std::string_view profile) {
  if (profile == "team") return "corvd-team";
  if (profile == "enterprise-compliance") return "corvd-enterprise-compliance";
  return "corvd-personal";
}

// An empty profile becomes "personal" here, so later comparisons and log lines see a name.
Server::Server(std::string version, std::string profile)
    : Profile(profile.empty() ? "personal" : std::move(profile)),
      version_(std::move(version)),
      audits_(std::make_unique<base::TaskGroup>()) {
  mcp_ = std::make_unique<mcp::Server>(mcp::Implementation{std::string(kServerName), version_},
                                       mcp::ServerOptions{.toolsListChanged = true});
  for (const ToolRow& row : Rows()) {
    Handler h = row.handler;
    // The lambda keeps this, so the object must stay at its address; NewToolsServer therefore
    // hands it out on the heap.
    mcp_->AddTool(
        mcp::NewTool(row.name, row.description, row.params),
        [this, h](const base::Context& ctx, const mcp::CallToolRequest& req) { return (this->*h)(ctx, req); });
  }
}

std::unique_ptr<Server> Server::NewToolsServer(std::string version, std::string profile) {
  return std::unique_ptr<Server>(new Server(std::move(version), std::move(profile)));
}

// The order matters: the listener goes first because its router leads into sse_, then sse_, which
// was built on *mcp_. Without StartHTTP both are null and only the wait for audits remains.
Server::~Server() {
  if (http_) (void)http_->Shutdown(std::chrono::seconds(2));
  http_.reset();
  sse_.reset();
  (void)audits_->Wait(kAuditDrain);
}

// Read anew for each request, so a changed GatewayAddr counts from the next one.
std::string Server::gateway() const {
  return GatewayAddr.empty() ? std::string(kDefaultGatewayAddr) : GatewayAddr;
}

base::Status Server::ServeStdio(const base::Context& ctx) {
  return mcp::ServeStdio(ctx, *mcp_, mcp::StdioServerOptions{.workers = 5, .queueSize = 100});
}

// Returns as soon as no submission is running. At the limit it gives up waiting but cancels
// nothing. The steady clock keeps a change of the system time from stretching the wait.
void Server::WaitAudits(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (audits_->Running() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace corvd::mcptools
