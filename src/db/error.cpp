// Database errors: SQLSTATE look-ups through wrapping.
#include "db/error.h"

namespace mirvak::db {

std::string sqlstateOf(const std::exception& e) {
  if (auto* de = dynamic_cast<const Error*>(&e); de && !de->sqlstate.empty()) return de->sqlstate;
  if (auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr()) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      return sqlstateOf(inner);
    } catch (...) {
    }
  }
  return {};
}

bool isUniqueViolation(const std::exception& e) { return sqlstateOf(e) == "23505"; }

bool isForeignKeyViolation(const std::exception& e) { return sqlstateOf(e) == "23503"; }

bool isUnavailable(const std::exception& e) {
  const std::string st = sqlstateOf(e);
  if (st.size() != 5) return false;
  // 08: connection exceptions; 53: the server is out of resources (too many
  // connections); 57P01-57P03: shut down, crashed, or not accepting yet.
  return st.starts_with("08") || st.starts_with("53") || st == "57P01" || st == "57P02" || st == "57P03";
}

Error wrap(const std::string& prefix, const std::exception& cause) {
  return Error(prefix + ": " + cause.what(), sqlstateOf(cause));
}

void rethrowWrapped(const std::string& prefix) {
  try {
    throw;
  } catch (const BrokenInvariant& e) {
    // A fault stays a fault, whatever step it surfaced in.
    throw BrokenInvariant(prefix + ": " + e.step);
  } catch (const std::exception& e) {
    throw wrap(prefix, e);
  } catch (...) {
    throw Error(prefix + ": unknown error");
  }
}

}  // namespace mirvak::db
