// Writes audit rows into a store from a process of its own.
//   audit_writer_helper <db path> <count> <tag>   queue count entries, then drain and exit
//   audit_writer_helper <db path> forever <tag>   queue entries until killed
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "audit/engine.hpp"
#include "db/db.hpp"
#include "migrate/migrate.hpp"

using namespace corvd;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string path = argv[1];
  std::string count = argv[2];
  std::string tag = argv[3];
  auto bg = base::Context::Background();
  auto database = db::Open(bg, path);
  if (!database) return 3;
  if (auto st = migrate::RunMigrations((*database)->Write()); !st) return 4;
  auto engine = audit::NewAuditEngine(&(*database)->Write(), path + "." + tag + ".spill", 10000, {});
  if (!engine) return 5;
  auto [ctx, cancel] = base::WithCancel(bg);
  (*engine)->Start(ctx);
  bool forever = count == "forever";
  long n = forever ? -1 : std::atol(count.c_str());
  for (long i = 0; forever || i < n; ++i) {
    audit::AuditEntry e;
    e.ServerID = tag;
    e.ToolName = "tool-" + std::to_string(i);
    e.Arguments = "{\"i\":" + std::to_string(i) + "}";
    e.Decision = i % 3 == 0 ? "DENY" : "ALLOW";
    e.AccessMode = "full-access";
    (*engine)->LogAsync(std::move(e));
    // Keep the queue from spilling: this helper exercises the table, not the spill file.
    if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel();
  if (auto st = (*engine)->Close(); !st) return 6;
  std::printf("done %ld\n", n);
  return 0;
}
