#pragma once
// Identity tests seed rows with the shared builders and read answers with
// the shared API helpers.
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/time.h"
#include "core/token.h"
#include "db/db.h"
#include "http/request.h"
#include "identity/auth.h"
#include "support/api.h"
#include "support/seed.h"
