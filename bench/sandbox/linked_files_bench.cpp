// What the start's look for files linked to places elsewhere costs: a project with an npm-style
// node_modules of 40,000 files in 2,000 packages (no links: every file looked at), and the same
// laid out as pnpm links it to a store (settled at the first file of its store folder).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sandbox/linked_files.hpp"

namespace corvd {
namespace {

namespace fs = std::filesystem;

struct Tree {
  std::string root;
  explicit Tree(bool linked) {
    std::string t = "/tmp/corvd-linked-bench-XXXXXX";
    root = ::mkdtemp(t.data()) ? t : std::string();
    const std::string store = root + "/store", project = root + "/proj";
    fs::create_directories(store);
    for (int pkg = 0; pkg < 2000; ++pkg) {
      const std::string name = "pkg" + std::to_string(pkg);
      const std::string folder = linked ? project + "/node_modules/.pnpm/" + name + "@1.0.0/node_modules/" + name
                                        : project + "/node_modules/" + name;
      fs::create_directories(folder + "/lib");
      for (int f = 0; f < 20; ++f) {
        const std::string file = folder + "/lib/f" + std::to_string(f) + ".js";
        if (linked) {
          const std::string stored = store + "/" + name + "-" + std::to_string(f);
          std::ofstream(stored) << "x";
          fs::create_hard_link(stored, file);
        } else {
          std::ofstream(file) << "x";
        }
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_LinkedFilesWalk(benchmark::State& state) {
  Tree tree(state.range(0) != 0);
  for (auto _ : state) {
    auto found = sandbox::FindLinkedFiles({tree.root + "/proj"}, {}, 2'000'000);
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(state.range(0) != 0 ? "pnpm store links" : "npm, no links");
}
BENCHMARK(BM_LinkedFilesWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvd
