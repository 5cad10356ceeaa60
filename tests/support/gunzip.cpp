/*
 * Inflates a whole gzip stream in memory, 16 KiB at a time, reporting problems as test failures
 * instead of exceptions.
 */
#include "support/gunzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace mirvak::test {

std::string gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Truncated input ends the loop too: inflate then returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip stream";
  return out;
}

}  // namespace mirvak::test
