#pragma once
// Files compiled into the program at build time (the console under "static/"
// and its compressed copies under "static.br/" and "static.gz/", the schema
// migrations under "migrations/").
#include <span>
#include <string_view>

namespace mirvak {

struct EmbeddedFile {
  std::string_view path;  // "static/js/app.js", "migrations/001_schema.sql"
  std::string_view data;
};

std::span<const EmbeddedFile> embeddedFiles();

}  // namespace mirvak
