#pragma once
// The writer's edits of one client file, as a batch applies them to the file's staged bytes.
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "configwriter/file_batch.hpp"

namespace corvd::configwriter {

// The member path of the client's servers object in its files.
std::vector<std::string> ServersPath(const std::string& clientID);

// servers[name] = entry (MergeEntry with the entry there); the previous bytes are kept in the
// ".bak" copy when there were more than two. A missing file starts from "{}".
base::Status InjectInto(StagedFile& staged, const std::string& name, const std::string& clientID,
                        const boost::json::object& entry);
// Takes the named entry out; no file, servers object or entry: nothing changes.
base::Status RemoveFrom(StagedFile& staged, const std::string& name, const std::string& clientID);
// The ".bak" copy's bytes in place of the file; the copy is deleted.
base::Status RestoreFromBackup(StagedFile& staged);

}  // namespace corvd::configwriter
