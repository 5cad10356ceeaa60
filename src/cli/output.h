#pragma once
// What the client prints: aligned columns that fit the terminal, colours
// only on a terminal (never with NO_COLOR or TERM=dumb), times as ages.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace mirvak::cli {

struct Style {
  bool color = false;
  size_t width = 0;  // columns of the terminal; 0 when not a terminal (no cut)
};
// The style for standard output as it is now.
Style stdoutStyle();

enum class Tone { none, red, yellow, green, dim, bold };
std::string paint(const Style& s, std::string_view text, Tone tone);

// Columns of a character sequence (code points; control characters and
// broken UTF-8 are replaced by "?" beforehand with printable()).
size_t displayWidth(std::string_view s);
// The text with control characters (terminal escapes a server could send in
// a title) replaced by "?", so printing it cannot steer the terminal.
std::string printable(std::string_view s);
// At most width columns; "…" marks a cut.
std::string fit(std::string_view s, size_t width);

struct Cell {
  std::string text;
  Tone tone = Tone::none;
};
using Row = std::vector<Cell>;
// The header and rows with every column padded to its widest cell; the
// last column is cut so that a line fits style.width (when known).
std::vector<std::string> renderTable(const Style& style, const std::vector<std::string>& header,
                                     const std::vector<Row>& rows);

// "45s", "12m", "3h", "5d": how long ago an RFC 3339 time was ("" when unreadable).
std::string age(std::string_view rfc3339Time, int64_t now);
// "2026-03-01 10:00 UTC", or the text as it came when unreadable.
std::string when(std::string_view rfc3339Time);

// The fields of an incident the lists show, in order: ID, STATUS, SEV, TEAM,
// AGE, ASSIGNEE, TITLE.
std::vector<std::string> incidentHeader();
Row incidentRow(const json::object& inc, int64_t now);

// A JSON text member, or "" when absent or not a text.
std::string text(const json::object& o, std::string_view key);

}  // namespace mirvak::cli
