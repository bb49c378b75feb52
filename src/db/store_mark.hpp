#pragma once
// What one process found wrong with the store, for every process that opens it after: a file
// beside the store ("corvd.db.refused"), written by whoever finds the store damaged, and read by
// every opening before it touches the store. A marked store is opened by nothing for writing.
//
// The mark names the file it was written for (its device and inode): once the store is moved
// aside, or another file (a backup) put in its place, the mark no longer applies and the next
// opening takes it away. A backup copied over the damaged file in place keeps the file, so the
// way out says to remove the mark then.
#include <optional>
#include <string>

#include "base/error.hpp"

namespace corvd::db {

// "<store>.refused".
std::string RefusedMarkPath(const std::string& store);

struct Refusal {
  std::string reason;  // what was found ("database disk image is malformed ...")
};

// Writes the mark (0600, by a rename, so a reader never sees half of it) for the file at store as
// it is now. The first finding is kept: a mark already there for this file is left as it is.
base::Status WriteRefusedMark(const std::string& store, const Refusal& refusal);

// The mark for the file at store as it is now; nullopt when there is none, or when the one there
// was written for another file (the store was moved aside or replaced since).
std::optional<Refusal> ReadRefusedMark(const std::string& store);

// Takes away a mark that no longer applies to the file at store (ReadRefusedMark gives nullopt);
// a mark that does apply is left.
void ClearStaleRefusedMark(const std::string& store);

// What every opener says of a marked store: the file, what was found, and that nothing more is
// written to it. The way out follows in MarkedStoreWayOut.
std::string RefusedStoreMessage(const std::string& store, const Refusal& refusal);

// The way out of a marked (damaged) store, as indented lines: move the store, its log and the mark
// aside to start afresh, or put a backup in its place and remove the mark.
std::string MarkedStoreWayOut(const std::string& store);

}  // namespace corvd::db
