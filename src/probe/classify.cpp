/*
 * Sorts a tool into a class and reports what the answer rests on. A boolean read-only annotation
 * settles it; otherwise the lower-cased name is tried against three prefix lists, and a name
 * matching none is left for review.
 */
#include "probe/classify.hpp"

#include <array>
#include <boost/json/object.hpp>

#include "base/strings.hpp"

namespace corvd::probe {
namespace {

// Entries must be lower case, as they are compared with a lowered name: "Get_User" becomes
// "get_user" and reads as "read".
constexpr std::array kReadPrefixes = {"get_", "list_", "search_", "fetch_", "read_", "show_"};
constexpr std::array kWritePrefixes = {"create_", "write_",  "update_", "set_",  "put_",   "add_",    "edit_",
                                       "modify_", "delete_", "remove_", "drop_", "purge_", "destroy_"};
constexpr std::array kAdminPrefixes = {"manage_", "admin_", "configure_", "control_"};

template <std::size_t N>
bool AnyPrefix(std::string_view name, const std::array<const char*, N>& prefixes) {
  for (const char* p : prefixes)
    if (base::HasPrefix(name, p)) return true;
  return false;
}

}  // namespace

std::pair<std::string, std::string> ClassifyTool(std::string_view name, const boost::json::object* annotations) {
  if (annotations != nullptr) {
    // A hint that is not a boolean is ignored, so the name decides.
    if (const auto* ro = annotations->if_contains("readOnlyHint"); ro && ro->is_bool()) {
      return {ro->get_bool() ? "read" : "write", "annotation"};
    }
  }
  std::string lower = base::ToLower(name);
  if (AnyPrefix(lower, kReadPrefixes)) return {"read", "heuristic"};
  if (AnyPrefix(lower, kWritePrefixes)) return {"write", "heuristic"};
  if (AnyPrefix(lower, kAdminPrefixes)) return {"admin", "heuristic"};
  return {"needs_review", "unclassified"};
}

}  // namespace corvd::probe
