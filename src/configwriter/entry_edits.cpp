/*
 * Turns one requested change to a client's server list into new bytes held in memory. Each edit
 * parses the staged text, changes a single member and stores the resulting text back, so several
 * edits of the same file build on one another. Nothing is written to disk here. Notes on how the
 * client's own entry looked are queued in onWritten, which the batch runs once its files are in
 * place, so a failed or repeated attempt records nothing about a change that did not happen.
 */
#include "configwriter/entry_edits.hpp"

#include "configwriter/document.hpp"
#include "configwriter/entry_layouts.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/writer.hpp"

namespace corvd::configwriter {
std::vector<std::string> ServersPath(const std::string& clientID) {
  std::vector<std::string> path = WriteServersKeyPath(clientID);
  // When no path is given for the client, its single key becomes a path of one element, so the
  // result is never empty.
  if (path.empty()) path = {serversKeyForClient(clientID)};
  return path;
}

// The client's own entry: not one the gateway wrote.
bool IsOwn(const boost::json::value* v) {
  // Null, or a value that is not an object, counts as not own: no layout is recorded for it.
  return v != nullptr && v->is_object() && !IsGatewayEntry(v->get_object());
}

base::Status InjectInto(StagedFile& staged, const std::string& name, const std::string& clientID,
                        const boost::json::object& entry) {
  const std::string content = staged.bytes.value_or("{}");
  // An absent file is treated as the two bytes {}, which hold nothing worth a copy.
  if (content.size() > 2) staged.keepBackup = true;
  auto doc = Document::Parse(content, CommentsAllowed(clientID));
  if (!doc) return base::WrapFail("configwriter: unmarshal config", doc.error());
  const std::vector<std::string> path = ServersPath(clientID);
  const boost::json::object* servers = doc->ObjectAt(path);
  const boost::json::value* old = servers ? servers->if_contains(name) : nullptr;
  const boost::json::object merged = MergeEntry(old, entry);
  const std::string& file = staged.file->path;
  MemberPlacement place;
  if (!IsGatewayEntry(merged)) {
    // The client's own entry given back: as it was written, where it was.
    if (auto kept = RecallLayout(file, path, name); kept && !IsOwn(old))
      place = {kept->after, kept->layout, kept->htmlEscapes, kept->asciiOnly, kept->escapes, kept->colon};
    // Queued, not done now: if the write fails, the layout is still there for the next attempt.
    staged.onWritten.push_back([file, path, name] { ForgetLayout(file, path, name); });
  } else if (IsOwn(old)) {
    // Read before Set replaces the text. A gateway entry written over another gateway entry takes
    // neither branch, so the layout recorded for the client's own entry survives repeated
    // injections.
    auto raw = doc->RawAt(path, name);
    auto layout = LayoutOf(raw.value_or(""), doc->PrecedingMember(path, name).value_or(""), doc->ColonAt(path, name));
    staged.onWritten.push_back([file, path, name, layout] { RememberLayout(file, path, name, layout); });
  }
  if (auto st = doc->Set(path, name, merged, place); !st)
    return base::WrapFail("configwriter: marshal config", st.error());
  staged.bytes = doc->Text();
  return {};
}

base::Status RemoveFrom(StagedFile& staged, const std::string& name, const std::string& clientID) {
  if (!staged.bytes) return {};
  auto doc = Document::Parse(*staged.bytes, CommentsAllowed(clientID));
  if (!doc) return base::WrapFail("configwriter: unmarshal config", doc.error());
  const std::vector<std::string> path = ServersPath(clientID);
  const boost::json::object* servers = doc->ObjectAt(path);
  if (servers != nullptr && IsOwn(servers->if_contains(name))) {
    // Taken out of its file (to be put back later, perhaps): where and how it was is kept.
    const std::string& file = staged.file->path;
    // Must come before Remove, after which the document no longer holds the entry's text or
    // neighbours.
    auto layout = LayoutOf(doc->RawAt(path, name).value_or(""), doc->PrecedingMember(path, name).value_or(""),
                           doc->ColonAt(path, name));
    staged.onWritten.push_back([file, path, name, layout] { RememberLayout(file, path, name, layout); });
  }
  // The only member of its object: what framed it (a trailing comma, say) comes back with it.
  if (auto frame = doc->AloneFrame(path, name)) {
    const std::string& file = staged.file->path;
    staged.onWritten.push_back([file, path, name, frame = *frame] { RememberAloneFrame(file, path, name, frame); });
  }
  auto removed = doc->Remove(path, name);
  if (!removed) return base::WrapFail("configwriter: marshal config", removed.error());
  // With no such entry, the staged bytes stay exactly as they were and no copy is asked for.
  if (!*removed) return {};
  staged.keepBackup = true;
  staged.bytes = doc->Text();
  return {};
}

base::Status RestoreFromBackup(StagedFile& staged) {
  const std::string& path = staged.file->path;
  const std::string backup = path + ".bak";
  auto data = ReadConfigBackup(*staged.file);
  if (!data) return base::WrapFail("configwriter: read backup " + backup, data.error());
  if (!*data) {
    return base::Failf(
        "configwriter: no backup found at {} — cannot restore automatically; manually remove the gateway entry from "
        "{}",
        backup, path);
  }
  staged.bytes = std::move(**data);
  // Clears a request left by an earlier edit of the same file, which would have the batch write
  // the discarded bytes into the copy it is about to delete.
  staged.keepBackup = false;
  staged.dropBackup = true;
  return {};
}

}  // namespace corvd::configwriter
