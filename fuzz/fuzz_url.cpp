// Arbitrary bytes as a URL, as a redirect's Location (which a hostile server
// chooses) and as a host name. None may crash. What would go on the request
// line or into the Host header carries no byte that could end or split it,
// and every ASCII-compatible label decodes, by a decoder written here from
// RFC 3492 independently of the agent's encoder, to the label it came from.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quellmor/url.hpp"

namespace {

using quellmor::Url;

constexpr std::uint64_t kLastCodePoint = 0x10FFFF;

std::uint64_t adapt(std::uint64_t delta, std::uint64_t points, bool first) {
  delta /= first ? 700 : 2;
  delta += delta / points;
  std::uint64_t k = 0;
  for (; delta > 455; k += 36) delta /= 35;  // ((base - tmin) * tmax) / 2
  return k + 36 * delta / (delta + 38);
}

std::optional<std::uint64_t> digitValue(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint64_t>(c - 'a');
  if (c >= '0' && c <= '9') return static_cast<std::uint64_t>(c - '0' + 26);
  return std::nullopt;
}

// RFC 3492 section 6.2, in 64-bit arithmetic with an early stop where a value
// leaves the range of code points; the agent writes lower-case digits only.
std::optional<std::vector<std::uint64_t>> decodePunycode(std::string_view text) {
  std::vector<std::uint64_t> out;
  const std::size_t dash = text.rfind('-');
  if (dash != std::string_view::npos) {
    for (const char c : text.substr(0, dash)) out.push_back(static_cast<unsigned char>(c));
    text.remove_prefix(dash + 1);
  }
  std::uint64_t n = 128, i = 0, bias = 72;
  while (!text.empty()) {
    const std::uint64_t before = i;
    std::uint64_t weight = 1;
    for (std::uint64_t k = 36;; k += 36) {
      if (text.empty()) return std::nullopt;
      const auto digit = digitValue(text.front());
      text.remove_prefix(1);
      if (!digit) return std::nullopt;
      i += *digit * weight;
      const std::uint64_t t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
      if (*digit < t) break;
      weight *= 36 - t;
      // Past these bounds no later digit can bring the value back in range.
      const std::uint64_t bound = kLastCodePoint * (out.size() + 1);
      if (i > bound || weight > 36 * bound) return std::nullopt;
    }
    bias = adapt(i - before, out.size() + 1, before == 0);
    n += i / (out.size() + 1);
    i %= out.size() + 1;
    if (n > kLastCodePoint) return std::nullopt;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), n);
    ++i;
  }
  return out;
}

// The code points of well-formed UTF-8, ASCII capitals lowered as the agent
// lowers them before encoding.
std::vector<std::uint64_t> lowerCodePoints(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = fuzz::wellFormedLength(text.substr(pos));
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[pos + at]); };
    std::uint64_t code = length == 1 ? byte(0) : byte(0) & (0xFF >> (length + 1));
    for (std::size_t at = 1; at < length; ++at) code = (code << 6) | (byte(at) & 0x3F);
    if (code >= 'A' && code <= 'Z') code += 'a' - 'A';
    out.push_back(code);
    pos += length;
  }
  return out;
}

std::vector<std::string_view> labelsOf(std::string_view text) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('.', start);
    labels.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return labels;
    start = end + 1;
  }
}

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A conversion of a host that needed one: label by label, ASCII labels
// lowered, the others in a form that decodes to their code points.
void checkConversion(std::string_view decodedHost, std::string_view ascii) {
  const auto from = labelsOf(decodedHost);
  const auto to = labelsOf(ascii);
  fuzz::check(from.size() == to.size(), "conversion changed the number of labels");
  for (std::size_t i = 0; i < from.size(); ++i) {
    const auto expected = lowerCodePoints(from[i]);
    if (isAscii(from[i])) {
      fuzz::check(lowerCodePoints(to[i]) == expected, "ASCII label not kept as itself lowered");
      continue;
    }
    fuzz::check(to[i].starts_with("xn--"), "non-ASCII label without its prefix");
    const auto decoded = decodePunycode(to[i].substr(4));
    fuzz::check(decoded.has_value(), "encoded label does not decode");
    fuzz::check(*decoded == expected, "encoded label decodes to another label");
  }
}

void checkHostName(std::string_view host) {
  const auto ascii = quellmor::asciiHostName(host);
  if (!ascii) return;
  const std::string decoded = quellmor::percentDecode(host);
  // IPv6 literals are checked by the parser, and passed on as they are.
  if (host.starts_with("[") || isAscii(decoded)) {
    fuzz::check(*ascii == host, "a host without a conversion changed");
    return;
  }
  fuzz::check(isAscii(*ascii), "ASCII form holds other bytes");
  fuzz::check(fuzz::isWellFormed(decoded), "malformed UTF-8 host converted");
  checkConversion(decoded, *ascii);
}

// Bytes that would end the request line or a header, or split one in two.
bool fitsOnOneLine(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// What the agent would send for a URL it accepted.
void checkWireForm(const Url& url) {
  fuzz::check(fitsOnOneLine(url.requestTarget()), "request target would break the request line");
  fuzz::check(isAscii(url.requestTarget()), "request target is not ASCII");
  const auto host = quellmor::asciiHostName(url.host);
  if (host) fuzz::check(fitsOnOneLine(*host), "host would break the Host header");
  checkHostName(url.host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto url = quellmor::parseUrl(input)) checkWireForm(*url);
  static const Url base = *quellmor::parseUrl("https://user:pw@center.example:8443/api/node?x=1");
  if (const auto target = quellmor::resolveUrl(base, input)) checkWireForm(*target);
  checkHostName(input);
  return 0;
}
