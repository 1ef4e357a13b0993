/*
 * Feeds gzip streams to GzipDecoder and checks how they end: complete, accepted but unfinished, or
 * refused. decodeInPieces starts a new decoder on each call, passes the pieces in order, lets the
 * decoded text gather in one body and stops at the first refusal. A cut stream shows only in
 * finished(), so accepted alone does not mean that the body is whole.
 */
#include "quellmor/http_gzip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http_test_gzip.hpp"
#include "quellmor/http_transport.hpp"

namespace quellmor {
namespace {

using testing::gzipped;

// Feeds `encoded` to a fresh decoder in pieces of `pieceSize` bytes (0: in
// one piece) and reports whether every piece was taken.
struct Decoded {
  bool accepted = true;
  bool finished = false;
  std::string body;
};
Decoded decodeInPieces(std::string_view encoded, std::size_t pieceSize) {
  GzipDecoder decoder;
  Decoded out;
  // One more than the length covers the input in a single step and is not 0 even for empty input;
  // a step of 0 would never advance the loop.
  if (pieceSize == 0) pieceSize = encoded.size() + 1;
  for (std::size_t at = 0; at < encoded.size() && out.accepted; at += pieceSize) {
    // substr shortens the last piece to what is left, so the length need not be a multiple of
    // pieceSize.
    out.accepted = decoder.decode(out.body, encoded.substr(at, pieceSize));
  }
  out.finished = decoder.finished();
  return out;
}

// With one-byte pieces the trailer arrives in calls made after the stream has ended; these must be
// accepted and add nothing to the body.
TEST(GzipDecoder, DecodesWhateverTheArrivalIgnoringWhatFollowsTheStream) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "heartbeat " + std::to_string(i) + "\n";
  const std::string packed = gzipped(text);
  for (const std::size_t pieceSize :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    for (const std::string& trailer : {std::string(), std::string("trailing bytes")}) {
      const Decoded decoded = decodeInPieces(packed + trailer, pieceSize);
      EXPECT_TRUE(decoded.accepted) << pieceSize;
      EXPECT_TRUE(decoded.finished) << pieceSize;
      EXPECT_EQ(decoded.body, text) << pieceSize;
    }
  }
}

TEST(GzipDecoder, ACutStreamIsUnfinishedAndACorruptOneRefused) {
  const std::string packed = gzipped(std::string(10000, 'x'));
  const Decoded cut = decodeInPieces(std::string_view(packed).substr(0, packed.size() / 2), 0);
  EXPECT_TRUE(cut.accepted);
  EXPECT_FALSE(cut.finished);

  std::string corrupt = packed;
  // XOR with a non-zero value changes the byte whatever it was, so the damage does not depend on
  // the compressor's output.
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0x5a);
  corrupt[13] = static_cast<char>(corrupt[13] ^ 0xa5);
  EXPECT_FALSE(decodeInPieces(corrupt, 0).accepted);
  EXPECT_FALSE(decodeInPieces("not gzip at all", 0).accepted);
}

// A small answer that inflates beyond the cap is refused, not held.
TEST(GzipDecoder, StopsAtTheBodyCap) {
  const Decoded exact = decodeInPieces(gzipped(std::string(kMaxBodyBytes, 'a')), 0);
  EXPECT_TRUE(exact.accepted);
  EXPECT_EQ(exact.body.size(), kMaxBodyBytes);

  const Decoded over = decodeInPieces(gzipped(std::string(kMaxBodyBytes + 1, 'a')), 0);
  EXPECT_FALSE(over.accepted);
  // Output from before the refusal may remain in the body, but not more than the cap.
  EXPECT_LE(over.body.size(), kMaxBodyBytes);
}

}  // namespace
}  // namespace quellmor
