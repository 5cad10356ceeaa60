#pragma once
// Schema migrations from the embedded "migrations" folder.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/embed.h"

namespace mirvak::db {

class Pool;

// Held around the whole migration run, so that processes starting together
// migrate one after the other.
inline constexpr int64_t kLockMigrate = 72650003;

// Brings the schema up to date from the embedded migrations.
void Migrate(Pool& pool);
// The migration files among files: direct children of "migrations/" whose
// names end in ".sql", as bare names in ascending byte order.
std::vector<std::string> migrationNames(std::span<const EmbeddedFile> files);
void applyMigration(Pool& pool, const std::string& name, std::string_view text);

}  // namespace mirvak::db
