// Reading parameters: a value holding a NUL character is refused with a 400
// naming the parameter, wherever a route reads it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "http/router.h"
#include "support/api.h"

namespace mirvak {
namespace {

TEST(Request, ParameterValuesWithNulAreRefusedByName) {
  Router router;
  router.handle("GET", "/items", [](Request& r, Response& w) { w.write(200, "status=" + r.query("status")); });
  router.handle("GET", "/tags", [](Request& r, Response& w) {
    std::string out;
    for (const auto& t : r.queryAll("tag")) out += t + ";";
    w.write(200, out);
  });
  router.handle("GET", "/items/{id}",
                [](Request& r, Response& w) { w.write(200, "id=" + std::string(r.param("id"))); });
  Handler h = router.build();

  struct Case {
    std::string target;
    int status;
    std::string answer;  // the body, or the error message
  };
  const std::vector<Case> cases = {
      {"/items?status=a%00b", 400, "status must not contain NUL characters"},
      {"/items?status=%00", 400, "status must not contain NUL characters"},
      {"/items?status=open&status=a%00b", 200, "status=open"},  // only the first is read
      {"/items?status=open&other=%00", 200, "status=open"},     // nor one the route never reads
      {"/items?status=a+b%20c", 200, "status=a b c"},
      {"/tags?tag=a&tag=b%00", 400, "tag must not contain NUL characters"},
      {"/tags?tag=a&tag=b", 200, "a;b;"},
      {"/items/a%00b", 400, "id must not contain NUL characters"},
      {"/items/a%20b", 200, "id=a b"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Response w = test::anonymous(h).get(tc.target);
    EXPECT_EQ(w.statusOr200(), tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(w.body, tc.answer);
    } else {
      EXPECT_EQ(boost::json::parse(w.body).at("error").as_string(), tc.answer) << w.body;
    }
  }
}

}  // namespace
}  // namespace mirvak
