/*
 * Inflates a gzip stream piece by piece: the zlib state and the finished flag carry over between
 * calls, and output goes through the capped append.
 */
#include "quellmor/http_gzip.hpp"

#include "quellmor/http_transport.hpp"

namespace quellmor {
namespace {

constexpr std::size_t kDecodeChunk = 16 * 1024;

}  // namespace

// Adding 16 to the window bits makes zlib accept only the gzip wrapper.
GzipDecoder::GzipDecoder() : ready_(inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK) {}

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&stream_);
}

bool GzipDecoder::decode(std::string& body, std::string_view piece) {
  if (!ready_) return false;
  if (finished_) return true;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  stream_.avail_in = static_cast<uInt>(piece.size());
  char buffer[kDecodeChunk];
  for (;;) {
    stream_.next_out = reinterpret_cast<Bytef*>(buffer);
    stream_.avail_out = sizeof buffer;
    const int status = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - stream_.avail_out;
    if (!appendBodyPiece(body, std::string_view(buffer, produced))) return false;
    if (status == Z_STREAM_END) {
      finished_ = true;
      return true;
    }
    // Z_BUF_ERROR only means no progress, as when the previous round filled the buffer exactly and
    // nothing was left.
    if (status != Z_OK && status != Z_BUF_ERROR) return false;
    // Room left over means the piece is used up; a full buffer may have
    // more waiting.
    if (stream_.avail_out != 0) return true;
  }
}

}  // namespace quellmor
