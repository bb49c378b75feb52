/*
 * Ties a refusal to one particular file by writing the store's device and inode into a text file
 * beside it and comparing them with a fresh stat when the mark is read. ReadRefusedMark decides
 * for the others: the writer asks it whether a finding already stands, the clearing whether the
 * mark may go. Of the mark's lines, just identity and reason are read back; the rest is for
 * people.
 */
#include "db/store_mark.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/files.hpp"
#include "db/store_check.hpp"

namespace corvd::db {

namespace {

constexpr std::string_view kFirstLine = "corvd: nothing writes to this store until the way out below is taken";
constexpr std::string_view kFileKey = "file: ";
constexpr std::string_view kIdentityKey = "identity: ";
constexpr std::string_view kReasonKey = "reason: ";

// The file's device and inode: what stays while it is the same file, written or not.
std::optional<std::string> IdentityOf(const std::string& store) {
  struct stat st {};
  if (::stat(store.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

struct Mark {
  std::string identity;
  Refusal refusal;
};

// Lines may come in any order, and a repeated key's last line wins. No identity means no result,
// while a missing reason is left empty.
std::optional<Mark> ParseMark(const std::string& text) {
  Mark m;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kIdentityKey)) m.identity = line.substr(kIdentityKey.size());
    if (line.starts_with(kReasonKey)) m.refusal.reason = line.substr(kReasonKey.size());
  }
  if (m.identity.empty()) return std::nullopt;
  return m;
}

// A line break in a reason would let its next line, if it began with the identity key, replace the
// real identity in ParseMark.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

std::string RefusedMarkPath(const std::string& store) {
  return store + ".refused";
}

base::Status WriteRefusedMark(const std::string& store, const Refusal& refusal) {
  auto identity = IdentityOf(store);
  if (!identity) return base::Fail(fmt::format("stat {}: {}", store, base::ErrnoText(errno)));
  // A mark without an identity also counts as standing and is kept; one for another file is
  // replaced below.
  if (ReadRefusedMark(store)) return {};
  std::string text = std::string(kFirstLine) + "\n";
  text += std::string(kFileKey) + store + "\n";
  text += std::string(kIdentityKey) + *identity + "\n";
  text += std::string(kReasonKey) + OneLine(refusal.reason) + "\n";
  text += "way out:\n" + MarkedStoreWayOut(store) + "\n";
  return base::WriteFileAtomic(RefusedMarkPath(store), text, 0600);
}

std::optional<Refusal> ReadRefusedMark(const std::string& store) {
  auto text = base::ReadFile(RefusedMarkPath(store));
  if (!text) return std::nullopt;
  auto mark = ParseMark(*text);
  // A mark that cannot be read still says someone refused the store.
  if (!mark) return Refusal{.reason = "its mark " + RefusedMarkPath(store) + " cannot be read"};
  auto identity = IdentityOf(store);
  // A store that does not exist has no identity, so a mark naming one does not apply to it.
  if (!identity || *identity != mark->identity) return std::nullopt;
  return mark->refusal;
}

void ClearStaleRefusedMark(const std::string& store) {
  const std::string path = RefusedMarkPath(store);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  // A mark without an identity stays even when the store is gone, since it is reported before the
  // identities are compared.
  if (ReadRefusedMark(store)) return;
  (void)::unlink(path.c_str());
}

std::string RefusedStoreMessage(const std::string& store, const Refusal& refusal) {
  return fmt::format(
      "the store {} is damaged ({}), as a process that used it found; nothing more is written to it (its mark: {})",
      store, refusal.reason, RefusedMarkPath(store));
}

std::string MarkedStoreWayOut(const std::string& store) {
  return "       To start afresh with an empty store, move it aside (keep the copy to recover from):\n"
         "         " +
         MoveStoreAsideCommand(store) +
         "\n"
         "       Then run: corvd serve\n"
         "       Or put a backup in its place, remove the mark " +
         RefusedMarkPath(store) + " if there is one, and run: corvd serve";
}

}  // namespace corvd::db
