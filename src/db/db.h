#pragma once
// PostgreSQL access, all of it: include the part you need, or this.
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/advisory_lock.h"  // withAdvisoryLock, shared lock keys
#include "db/conn.h"           // Conn: one libpq connection
#include "db/error.h"          // Error, isUniqueViolation, isUnavailable, wrap
#include "db/migrate.h"        // Migrate
#include "db/param.h"          // Param, toParam, sqlArgs
#include "db/pool.h"           // Pool, PooledConn, PoolOptions, Open
#include "db/querier.h"        // querier
#include "db/result.h"         // Result, Row, Cols
#include "db/tx.h"             // Tx
