// Gzip (RFC 1952) reading and writing on zlib, with a cap on what inflating may
// produce so that a small hostile file cannot make us allocate without bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kestrive {

// Inflates every member of the stream. More than `limit` bytes of output gives
// "GZIP_LIMIT" (found by reading one byte past the cap, no further); a bad
// header, a damaged or truncated stream, a checksum or length mismatch, or
// trailing bytes that are not another member give "GZIP_DATA".
Result<std::string> gunzip(std::string_view data, std::size_t limit);

// One gzip member at the best compression, with no name and a zero time, so
// the same input always gives the same bytes.
std::string gzipCompress(std::string_view bytes);

// Deflate without any wrapper, as zip stores entries; empty on failure.
std::string rawDeflate(std::string_view bytes);

}  // namespace kestrive
