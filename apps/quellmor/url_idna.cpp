#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quellmor/text_utf8.hpp"
#include "quellmor/url.hpp"

// Internationalized host names in their ASCII-compatible form. Our own, since
// libcurl's conversion depends on the process locale, which an agent started
// by a service manager rarely has set to UTF-8.

namespace quellmor {
namespace {

constexpr std::uint32_t kPunycodeBase = 36;
constexpr std::uint32_t kPunycodeTMin = 1;
constexpr std::uint32_t kPunycodeTMax = 26;
constexpr const char* kTooLong = "label too long for its ASCII-compatible form";

char punycodeDigit(std::uint32_t digit) {
  return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26));
}

std::uint32_t adaptBias(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / 700 : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kPunycodeBase - kPunycodeTMin) * kPunycodeTMax) / 2) {
    delta /= kPunycodeBase - kPunycodeTMin;
    k += kPunycodeBase;
  }
  return k + (kPunycodeBase - kPunycodeTMin + 1) * delta / (delta + 38);
}

// delta += step * factor, false where the counter would overflow: RFC 3492
// (section 6.4) has the conversion fail rather than wrap, which would encode
// a different label.
bool addScaled(std::uint32_t& delta, std::uint32_t step, std::uint32_t factor) {
  if (step > (UINT32_MAX - delta) / factor) return false;
  delta += step * factor;
  return true;
}

// RFC 3492 encoding of one label's code points; fails for a label so long
// that its counter would overflow.
Result<std::string> punycode(const std::vector<std::uint32_t>& input) {
  std::string out;
  for (const std::uint32_t c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80;
  std::uint32_t delta = 0;
  std::uint32_t bias = 72;
  for (std::uint32_t handled = basic; handled < input.size(); ++n) {
    std::uint32_t next = UINT32_MAX;
    for (const std::uint32_t c : input) {
      if (c >= n && c < next) next = c;
    }
    if (!addScaled(delta, next - n, handled + 1)) return failure(kTooLong);
    n = next;
    for (const std::uint32_t c : input) {
      if (c < n && !addScaled(delta, 1, 1)) return failure(kTooLong);
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kPunycodeBase;; k += kPunycodeBase) {
        const std::uint32_t t = k <= bias                   ? kPunycodeTMin
                                : k >= bias + kPunycodeTMax ? kPunycodeTMax
                                                            : k - bias;
        if (q < t) break;
        out += punycodeDigit(t + (q - t) % (kPunycodeBase - t));
        q = (q - t) / (kPunycodeBase - t);
      }
      out += punycodeDigit(q);
      bias = adaptBias(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    if (!addScaled(delta, 1, 1)) return failure(kTooLong);
  }
  return out;
}

// The code points of a label; false for malformed UTF-8.
bool decodeLabel(std::string_view text, std::vector<std::uint32_t>& points) {
  while (!text.empty()) {
    const Utf8Sequence sequence = decodeUtf8(text);
    if (sequence.length == 0) return false;
    points.push_back(sequence.code);
    text.remove_prefix(sequence.length);
  }
  return true;
}

}  // namespace

Result<std::string> asciiHostName(std::string_view host) {
  if (host.starts_with("[")) return std::string(host);  // IPv6 literal, zone and all
  const std::string decoded = percentDecode(host);
  const bool ascii = std::all_of(decoded.begin(), decoded.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(host);
  std::string out;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('.', start);
    if (end == std::string::npos) end = decoded.size();
    std::vector<std::uint32_t> points;
    if (!decodeLabel(std::string_view(decoded).substr(start, end - start), points)) {
      return failure("invalid host name " + quotedBytes(decoded));
    }
    for (std::uint32_t& c : points) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    }
    const bool labelAscii =
        std::all_of(points.begin(), points.end(), [](std::uint32_t c) { return c < 0x80; });
    if (start > 0) out += '.';
    if (labelAscii) {
      for (const std::uint32_t c : points) out += static_cast<char>(c);
    } else {
      const Result<std::string> encoded = punycode(points);
      if (!encoded)
        return failure("invalid host name " + quotedBytes(decoded) + ": " + encoded.error());
      out += "xn--" + *encoded;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace quellmor
