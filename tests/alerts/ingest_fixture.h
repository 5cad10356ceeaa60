#pragma once
// The API fixture (a fresh database, the real router, the shared seed
// builders) and Alertmanager webhook bodies, for the ingestion tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/json.h"
#include "core/time.h"
#include "core/token.h"
#include "paging/schedule.h"
#include "routes.h"
#include "support/api.h"
#include "support/api_fixture.h"
#include "support/http_client.h"
#include "support/seed.h"
#include "support/testdb.h"
#include "support/webhook_body.h"

namespace mirvak::test {

class IngestTest : public ApiTest {};

}  // namespace mirvak::test
