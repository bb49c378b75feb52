#include "configwriter/place_edits.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/config_file.hpp"
#include "configwriter/document.hpp"
#include "configwriter/writer.hpp"
#include "db/tx.hpp"

namespace fs = std::filesystem;

namespace corvd::configwriter {

void PlaceEdits::Set(const std::string& client, const std::string& path, const std::string& name,
                     boost::json::object entry) {
  edits_.push_back({client, path, name, std::move(entry)});
}

void PlaceEdits::Remove(const std::string& client, const std::string& path, const std::string& name) {
  edits_.push_back({client, path, name, std::nullopt});
}

void PlaceEdits::DropWhenEmpty(const std::string& client, const std::string& path) {
  edits_.push_back({client, path, "", std::nullopt, true});
}

void PlaceEdits::Append(PlaceEdits&& other) {
  for (auto& e : other.edits_) edits_.push_back(std::move(e));
  other.edits_.clear();
}

std::vector<std::string> PlaceEdits::Clients() const {
  std::vector<std::string> out;
  for (const auto& e : edits_)
    if (std::find(out.begin(), out.end(), e.client) == out.end()) out.push_back(e.client);
  return out;
}

namespace {

// Deletes a project file that holds only an empty servers object, then its folder when empty.
base::Status DropIfEmpty(const std::string& client, const std::string& path) {
  const ConfigFile file = ClassifyConfigFile(path);
  if (!file.InProject()) return {};
  auto data = ReadConfigFile(file);
  if (!data) return std::unexpected(data.error());
  if (!*data) return {};
  auto doc = DecodeDocument(**data);
  if (!doc || doc->size() != 1) return {};
  const auto* servers = doc->if_contains(serversKeyForClient(client));
  if (servers == nullptr || !servers->is_object() || !servers->get_object().empty()) return {};
  if (auto st = RemoveConfigFile(file); !st) return st;
  RemoveConfigBackup(file);
  const fs::path folder = fs::path(path).parent_path();
  std::error_code ec;
  if (fs::weakly_canonical(folder, ec) != fs::weakly_canonical(file.projectRoot, ec)) (void)::rmdir(folder.c_str());
  return {};
}

}  // namespace

std::vector<std::string> PlaceEdits::Files() const {
  std::vector<std::string> out;
  for (const auto& e : edits_)
    if (std::find(out.begin(), out.end(), e.path) == out.end()) out.push_back(e.path);
  return out;
}

base::Status PlaceEdits::Apply() {
  before_.clear();
  // Every file is read before the first is written: one that cannot be read changes nothing.
  for (const auto& path : Files()) {
    auto data = ReadConfigFile(ClassifyConfigFile(path));
    if (!data) {
      for (const auto& e : edits_)
        if (e.path == path) return base::Fail(e.client + ": " + data.error().Message());
    }
    before_.push_back({path, std::move(*data)});
  }
  for (const auto& e : edits_) {
    base::Status st = e.dropWhenEmpty ? DropIfEmpty(e.client, e.path)
                      : e.entry       ? InjectServer(e.path, e.name, e.client, *e.entry)
                                      : RemoveServer(e.path, e.name, e.client);
    if (!st) {
      (void)Undo();
      return base::Fail(e.client + ": " + st.error().Message());
    }
  }
  return {};
}

std::vector<std::string> PlaceEdits::Undo() {
  std::vector<std::string> failed;
  for (auto it = before_.rbegin(); it != before_.rend(); ++it) {
    const ConfigFile file = ClassifyConfigFile(it->path);
    auto now = ReadConfigFile(file);
    if (now && *now == it->bytes) continue;  // never written, or already as it was
    base::Status st = it->bytes ? WriteConfigFile(file, *it->bytes) : RemoveConfigFile(file);
    if (!st) {
      base::log::Printf("configwriter: put back {}: {}", it->path, st.error().Message());
      failed.push_back(it->path);
    }
  }
  return failed;
}

base::Status CommitWithFiles(const base::Context& ctx, db::DB& database, PlaceEdits& edits,
                             const std::function<base::Status(db::DBTX&)>& statements) {
  auto tx = database.Write().BeginTx(ctx);
  if (!tx) return base::WrapFail("store: begin transaction", tx.error());
  if (auto st = statements(**tx); !st) {
    const std::string why = st.error().Message();
    return base::Fail(why.starts_with("store: ") ? why : "store: " + why);
  }
  if (auto st = edits.Apply(); !st) return st;  // the transaction rolls back
  if (auto st = (*tx)->Commit(); !st) {
    std::string why = "store: commit: " + st.error().Message();
    if (auto notBack = edits.Undo(); !notBack.empty()) {
      why += "; could not put back " + base::Join(notBack, ", ");
    } else {
      why += "; client files left as they were";
    }
    return base::Fail(std::move(why));
  }
  return {};
}

}  // namespace corvd::configwriter
