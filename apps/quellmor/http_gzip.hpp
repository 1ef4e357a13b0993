#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace quellmor {

// Decodes a gzip body piece by piece as it arrives, so that neither the
// encoded body nor more of the decoded one than the cap (kMaxBodyBytes) is
// ever held. For a transport whose system library does not decode answers.
class GzipDecoder {
public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes `piece` onto `body`; false when the stream is corrupt or the
  // decoded body would pass the cap. What follows the end of the stream is
  // ignored.
  bool decode(std::string& body, std::string_view piece);

  // Whether the stream ended; a body that stops before is cut short.
  bool finished() const { return finished_; }

private:
  z_stream stream_{};
  bool ready_;
  bool finished_ = false;
};

}  // namespace quellmor
