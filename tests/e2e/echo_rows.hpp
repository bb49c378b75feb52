#pragma once
// The audit rows of the fixture's echo calls, checked against the calls a test saw answered:
// each answered call has exactly one row, and the chain verifies.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "audit/chain.hpp"
#include "base/json.hpp"
#include "db/db.hpp"
#include "db/typed.hpp"

namespace corvd::testing {

inline std::map<std::string, int> EchoRowsByMessage(db::DB& store) {
  std::map<std::string, int> rows;
  auto q = db::typed::Many<std::string>(store.Read(), base::Context::Background(),
                                        "SELECT COALESCE(arguments,'') FROM audit_log WHERE tool_name = 'echo'");
  EXPECT_TRUE(q) << q.error().Message();
  if (!q) return rows;
  for (const auto& args : *q) {
    auto v = base::json::Parse(args);
    if (v && v->is_object() && v->as_object().contains("message"))
      ++rows[std::string(v->as_object().at("message").as_string())];
  }
  return rows;
}

// Returns how many echo rows the store holds.
inline std::size_t ExpectEachAnsweredCallOnce(db::DB& store, const std::set<std::string>& answered) {
  const auto rows = EchoRowsByMessage(store);
  std::size_t missing = 0;
  for (const auto& m : answered)
    if (!rows.contains(m)) ++missing;
  EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered calls";
  for (const auto& [marker, n] : rows) EXPECT_EQ(n, 1) << marker << " was written more than once";
  auto chain = audit::VerifyChain(base::Context::Background(), store.Read());
  EXPECT_TRUE(chain) << chain.error().Message();
  if (chain) {
    EXPECT_TRUE(chain->ok()) << chain->detail;
  }
  return rows.size();
}

}  // namespace corvd::testing
