#include "store/sqlite.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "store/test_support.hpp"

namespace quillbeck::store {
namespace {

std::unique_ptr<Connection> open_in(const testing::TempDir& dir) {
  auto conn = Connection::open((dir.path() / "t.db").string(), {});
  EXPECT_TRUE(conn) << conn.error().message;
  return conn ? std::move(*conn) : nullptr;
}

// A cached statement goes back to its connection with its bindings cleared, however its borrower
// left it, so the next borrower never runs with the values (or the borrowed texts) of the last.
TEST(StatementTest, ACachedStatementComesBackWithoutTheLastBindings) {
  static const std::string kSql = "SELECT quote(?1) || quote(?2)";
  struct Case {
    const char* name;
    std::function<void(Statement&)> use;
  };
  const Case cases[] = {
      {"bound, not run",
       [](Statement& st) { st.bind(1, std::int64_t{7}).bind_view(2, std::string_view("v")); }},
      {"bound and run",
       [](Statement& st) {
         st.bind(1, std::int64_t{7}).bind_view(2, std::string_view("v"));
         ASSERT_TRUE(st.step());
       }},
      {"reset, then bound",
       [](Statement& st) {
         st.bind(1, std::int64_t{7});
         st.reset();
         st.bind_view(2, std::string_view("v"));
       }},
      {"reset after its run",
       [](Statement& st) {
         st.bind(1, std::int64_t{7}).bind_view(2, std::string_view("v"));
         ASSERT_TRUE(st.step());
         st.reset();
       }},
  };
  testing::TempDir dir;
  auto conn = open_in(dir);
  ASSERT_TRUE(conn);
  for (bool by_address : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_address ? ", found by address" : ", found by text"));
      auto borrow = [&] { return by_address ? conn->cached_static(kSql) : conn->cached(kSql); };
      {
        auto st = borrow();
        ASSERT_TRUE(st) << st.error().message;
        c.use(*st);
      }
      auto st = borrow();
      ASSERT_TRUE(st) << st.error().message;
      auto row = st->step();
      ASSERT_TRUE(row && *row);
      EXPECT_EQ(st->text(0), "NULLNULL");
    }
  }
  // Both ways find the one prepared statement.
  auto a = conn->cached(kSql);
  const auto* handle = a->native();
  a = Statement();
  EXPECT_EQ(conn->cached_static(kSql)->native(), handle);
}

}  // namespace
}  // namespace quillbeck::store
