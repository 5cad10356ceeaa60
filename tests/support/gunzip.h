#pragma once
// The bytes of a gzip stream, decoded; a stream that does not end where the
// data does fails the test.
#include <string>

namespace mirvak::test {

std::string gunzip(const std::string& in);

}  // namespace mirvak::test
