#pragma once
// Cluster-wide exclusion of periodic work through PostgreSQL session
// advisory locks. Each subsystem owns its keys.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

namespace mirvak::db {

class Pool;

// Runs pass only when this process wins the session try-lock on key, held
// on a connection of its own for the whole pass; skips silently when another
// session holds the key. Every failure, the pass's own included, is one log
// line prefixed with name. Never throws.
void withAdvisoryLock(std::stop_token st, Pool& pool, int64_t key, std::string_view name,
                      const std::function<void()>& pass);

}  // namespace mirvak::db
