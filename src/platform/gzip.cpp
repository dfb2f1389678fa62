/*
 * Decompresses gzip data through zlib under an output cap, and compresses bytes as a gzip member
 * or as raw deflate. gunzip grows one output buffer from a size guessed from the trailer and hands
 * zlib at most 1 GiB per call, since zlib's counts are 32-bit. It resets the stream at each member
 * end, so concatenated members come out as one result. Both compressing entries go through
 * deflateBytes and differ only in windowBits.
 */
#include "platform/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace kestrive {

namespace {

// Frees the stream only when inflateInit2 succeeded, and copying is deleted so inflateEnd runs
// once.
struct Inflater {
    z_stream z{};
    bool ready = false;
    Inflater() { ready = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK; }  // gzip wrapper only
    ~Inflater() {
        if (ready) inflateEnd(&z);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

// The length the trailer announces, as a first guess for the output buffer.
std::size_t sizeHint(std::string_view data, std::size_t cap) {
    if (data.size() < 18) return 0;
    auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(data[i])); };
    std::size_t n = data.size();
    // The last four bytes, least significant first, give the last member's size modulo 2^32, so
    // bytes 00 10 00 00 give 4096. It is only a first guess, clamped to cap.
    std::size_t isize = b(n - 4) | b(n - 3) << 8 | b(n - 2) << 16 | b(n - 1) << 24;
    return std::min(isize, cap);
}

}  // namespace

Result<std::string> gunzip(std::string_view data, std::size_t limit) {
    const Error damaged = Error::code("GZIP_DATA");
    Inflater inf;
    if (!inf.ready) return {{}, damaged};
    // One byte past the cap tells "exactly at the cap" from "over it".
    const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    std::string out;
    out.resize(std::max<std::size_t>(sizeHint(data, cap), 4096));
    std::size_t produced = 0;
    std::size_t consumed = 0;
    constexpr std::size_t kChunk = 1u << 30;
    for (;;) {
        // When the buffer is full, it stops with GZIP_LIMIT at cap and otherwise doubles, never
        // past cap. With limit 10000 the cap is 10001, and the buffer goes 4096, 8192, 10001.
        if (produced == out.size()) {
            if (out.size() >= cap) break;
            out.resize(std::min(cap, out.size() * 2));
        }
        std::size_t inLen = std::min(data.size() - consumed, kChunk);
        std::size_t outLen = std::min(out.size() - produced, kChunk);
        inf.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
        inf.z.avail_in = static_cast<uInt>(inLen);
        inf.z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        inf.z.avail_out = static_cast<uInt>(outLen);
        int rc = inflate(&inf.z, Z_NO_FLUSH);
        consumed += inLen - inf.z.avail_in;
        produced += outLen - inf.z.avail_out;
        if (rc == Z_STREAM_END) {
            // Only output past limit counts, so a stream of exactly limit bytes still succeeds.
            if (produced > limit) break;
            if (consumed == data.size()) {
                out.resize(produced);
                return {std::move(out), {}};
            }
            // Another member follows; anything else there fails its header check.
            if (inflateReset(&inf.z) != Z_OK) return {{}, damaged};
            continue;
        }
        // No input is left and there is room to write, yet zlib made no progress, so the stream
        // ended early.
        if (rc == Z_BUF_ERROR && inLen == 0 && inf.z.avail_out != 0) return {{}, damaged};  // truncated
        if (rc != Z_OK && rc != Z_BUF_ERROR) return {{}, damaged};
    }
    return {{}, Error::code("GZIP_LIMIT")};
}

namespace {

// Deflate at the best compression; `windowBits` picks the wrapper (16 + 15 gzip, -15 none).
std::string deflateBytes(std::string_view bytes, int windowBits) {
    // Compresses the whole input in one Z_FINISH call into a buffer of deflateBound plus slack, so
    // one call should finish; any other result gives an empty string.
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace

std::string gzipCompress(std::string_view bytes) {
    return deflateBytes(bytes, 16 + MAX_WBITS);
}

std::string rawDeflate(std::string_view bytes) {
    return deflateBytes(bytes, -MAX_WBITS);
}

}  // namespace kestrive
