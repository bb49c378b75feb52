/*
 * Reads, merges and writes single server entries in the clients' JSON files. Each change to a file
 * is a FileBatch with one operation, whose Commit result is the caller's result; reading decodes
 * the file and walks to the servers object without a batch. Where that object lies, and whether
 * comments are accepted, comes from the client's descriptor. InjectServerMulti runs the
 * single-file call for many targets, in parallel where their paths differ.
 */
#include "configwriter/writer.hpp"

#include <map>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "configwriter/atomic_write.hpp"
#include "configwriter/config_file.hpp"
#include "configwriter/document.hpp"
#include "configwriter/file_batch.hpp"
#include "discovery/descriptor_registry.hpp"

namespace corvd::configwriter {
namespace {

// The file's bytes; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadIfExists(const ConfigFile& file) {
  auto data = ReadConfigFile(file);
  if (data) return data;
  // The path is put into the message because callers pass this error on without adding it.
  return base::WrapFail("configwriter: read " + file.path, data.error());
}

// Members that say how a client launches or reaches a server: the new entry decides them all.
bool IsLaunchMember(std::string_view key) {
  // A launch member left over from the old entry would mix two launches, for example a url beside
  // a new command, so MergeEntry drops those the new entry lacks.
  for (std::string_view k :
       {"command", "args", "env", "envFile", "cwd", "url", "serverUrl", "httpUrl", "headers", "type", "transport"})
    if (key == k) return true;
  return false;
}

}  // namespace

// Old {"command":"npx","env":{},"disabled":true,"type":"stdio"} merged with
// {"command":"shim","args":[]} gives command "shim", disabled true, type "stdio" and then args;
// env goes because the new entry has none.
boost::json::object MergeEntry(const boost::json::value* old, const boost::json::object& entry) {
  if (old == nullptr || !old->is_object()) return entry;
  boost::json::object out;
  for (const auto& kv : old->get_object()) {
    const std::string_view key = kv.key();
    if (const auto* v = entry.if_contains(key)) {
      // The new value is stored while walking the old members, so it takes the old one's position;
      // members only the new entry has are appended afterwards.
      out[key] = *v;
    } else if (!IsLaunchMember(key) || (key == "type" && kv.value() == "stdio" && entry.contains("command"))) {
      // Kept: what is not about launching, and the type of what is still a launched program.
      out[key] = kv.value();
    }
  }
  for (const auto& kv : entry)
    if (!out.contains(kv.key())) out[kv.key()] = kv.value();
  return out;
}

boost::json::object ToJson(const InjectServerResult& r) {
  boost::json::object o;
  o["client"] = r.Client;
  o["config_path"] = r.ConfigPath;
  o["success"] = r.Success;
  if (!r.Error.empty()) o["error"] = r.Error;
  if (!r.Fallback.empty()) o["fallback"] = r.Fallback;
  return o;
}

// Follows the key path one object at a time and gives null as soon as a step is missing or not an
// object. The result points into doc, so it must not outlive doc or a change to it.
const boost::json::object* ServersObject(const boost::json::object& doc, const std::string& clientID) {
  std::vector<std::string> path = WriteServersKeyPath(clientID);
  if (path.empty()) path = {serversKeyForClient(clientID)};
  const boost::json::object* servers = &doc;
  for (const auto& key : path) {
    const boost::json::value* next = servers->if_contains(key);
    if (next == nullptr || !next->is_object()) return nullptr;
    servers = &next->get_object();
  }
  return servers;
}

std::vector<std::string> WriteServersKeyPath(const std::string& clientID) {
  auto d = discovery::GetDescriptor(clientID);
  if (!d) return {};
  return d->serversKeyPath;
}

std::string serversKeyForClient(const std::string& clientID) {
  auto d = discovery::GetDescriptor(clientID);
  // An unknown client and a descriptor without a key are treated alike.
  if (!d || d->serversKey.empty()) return "mcpServers";
  return d->serversKey;
}

bool CommentsAllowed(const std::string& clientID) {
  auto d = discovery::GetDescriptor(clientID);
  return d && d->commentsAllowed;
}

void writeAtNestedPath(boost::json::object& doc, const std::vector<std::string>& path, const std::string& name,
                       const boost::json::object& entry) {
  boost::json::object* cur = &doc;
  for (const auto& key : path) {
    boost::json::value& v = (*cur)[key];
    // Indexing creates a missing member as null, so this one test covers both an absent step and
    // one of the wrong type.
    if (!v.is_object()) v = boost::json::object();
    cur = &v.get_object();
  }
  (*cur)[name] = MergeEntry(cur->if_contains(name), entry);
}

base::Status InjectServer(const std::string& configPath, const std::string& name, const std::string& clientID,
                          const boost::json::object& entry) {
  FileBatch batch;
  batch.InjectServer(configPath, name, clientID, entry);
  return batch.Commit();
}

base::Status RemoveServer(const std::string& configPath, const std::string& name, const std::string& clientID) {
  FileBatch batch;
  batch.RemoveServer(configPath, name, clientID);
  return batch.Commit();
}

base::Result<std::optional<boost::json::object>> ReadServerEntry(const std::string& configPath, const std::string& name,
                                                                 const std::string& clientID) {
  using Found = std::optional<boost::json::object>;
  if (configPath.empty()) return Found();
  auto existing = ReadIfExists(ClassifyConfigFile(configPath));
  if (!existing) return std::unexpected(existing.error());
  // The outer result says whether reading worked, the inner optional whether there was a file; a
  // missing file is an empty answer, not an error.
  if (!*existing) return Found();
  auto doc = DecodeDocument(**existing, CommentsAllowed(clientID));
  if (!doc) return base::WrapFail("configwriter: unmarshal config", doc.error());
  const boost::json::object* cur = ServersObject(*doc, clientID);
  if (cur == nullptr) return Found();
  const auto* entry = cur->if_contains(name);
  if (entry == nullptr || !entry->is_object()) return Found();
  // The entry is copied out because the decoded document ends with this function.
  return Found(entry->get_object());
}

base::Status RestoreDirect(const std::string& configPath) {
  FileBatch batch;
  batch.RestoreBackup(configPath);
  return batch.Commit();
}

std::vector<InjectServerResult> InjectServerMulti(const std::vector<InjectTarget>& targets, const std::string& name,
                                                  const boost::json::object& entry) {
  // The text to paste by hand is rendered once from the entry as passed in, before any target's
  // CORVD_CLIENT is set.
  boost::json::object wrapped;
  wrapped[name] = entry;
  const std::string fallback = base::json::MarshalIndent(wrapped, "", "  ");

  // One slot per target is made up front, so each worker stores by index and the order of
  // finishing does not matter.
  std::vector<InjectServerResult> results(targets.size());
  std::mutex resultsMu;
  // Targets naming one file run one after another, in order; different files in parallel.
  std::map<std::string, std::vector<std::size_t>> byPath;
  // Targets with paths A, B, A give A the indexes 0 and 2 and B the index 1: two threads, with 0
  // done before 2.
  for (std::size_t i = 0; i < targets.size(); ++i) byPath[targets[i].ConfigPath].push_back(i);

  auto runOne = [&](std::size_t i) {
    const InjectTarget& t = targets[i];
    // Each target changes its own copy, since the threads share entry. An entry without an env
    // object gets none added.
    boost::json::object copy = entry;
    if (const auto* env = entry.if_contains("env"); env && env->is_object()) {
      boost::json::object e = env->get_object();
      e["CORVD_CLIENT"] = t.Client;
      copy["env"] = std::move(e);
    }
    InjectServerResult r{t.Client, t.ConfigPath, true, "", ""};
    if (auto st = InjectServer(t.ConfigPath, name, t.Client, copy); !st) {
      r.Success = false;
      r.Error = st.error().Message();
      r.Fallback = fallback;
    }
    std::lock_guard lk(resultsMu);
    results[i] = std::move(r);
  };

  // Declared after everything the threads refer to, so if starting one throws, those already
  // running are joined before that state is destroyed.
  std::vector<std::jthread> workers;
  workers.reserve(byPath.size());
  for (const auto& [path, indexes] : byPath) {
    // The captured index list lives in byPath, which is not changed while the threads run.
    workers.emplace_back([&runOne, &indexes] {
      for (std::size_t i : indexes) runOne(i);
    });
  }
  // The join has to come before the return, or results could be handed over while workers still
  // write to it.
  workers.clear();  // joins
  return results;
}

}  // namespace corvd::configwriter
