/*
 * Finds the weight an Accept-Encoding header gives a coding, and compresses a body in memory.
 * acceptance() walks the header one comma-separated entry at a time, remembers the entry naming
 * the coding and the "*" entry, and chooses between them at the end, so their order does not
 * matter. The two functions share no state; compressJSON calls gzip() only when acceptance() gives
 * more than 0.
 */
#include "http/encoding.h"

#include <zlib.h>

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>

namespace mirvak {

double acceptance(std::string_view header, std::string_view coding) {
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  auto lower = [](std::string_view t) {
    std::string out(t);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::optional<double> own, any;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string name = lower(trim(item.substr(0, semi)));
    double q = 1;
    for (std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1); !params.empty();) {
      size_t next = params.find(';');
      std::string_view p = trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
      // Parameters other than q are passed over; params has already moved on, so the loop still
      // advances.
      if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
      // A q-value is "0", "1" or "0." / "1." with up to three digits; anything
      // else makes the entry unusable.
      std::string_view v = p.substr(2);
      bool valid = !v.empty() && v.size() <= 5 && (v[0] == '0' || v[0] == '1') && (v.size() == 1 || v[1] == '.');
      // After "1." only zeros pass, which keeps q between 0 and 1: "0.25" gives 0.25, while "1.5"
      // counts as 0.
      for (size_t i = 2; valid && i < v.size(); ++i) valid = v[i] >= '0' && v[i] <= '9' && (v[0] == '0' || v[i] == '0');
      q = valid ? std::stod(std::string(v)) : 0;
    }
    if (name == coding || (coding == "gzip" && name == "x-gzip")) own = q;
    else if (name == "*") any = q;
  }
  // The coding's own entry wins even at 0: "gzip;q=0, *" refuses gzip.
  return own ? *own : any ? *any : 0;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // 16 + window bits: the gzip wrapper; level 6 is zlib's usual trade of
  // time for size, fine for answers of a few hundred kilobytes at most.
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: deflateInit2 failed");
  // deflateBound covers the worst case, so the single Z_FINISH call below has room to end the
  // stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Comes before the test of rc so that zlib's state is released on the throwing path too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  return out;
}

}  // namespace mirvak
