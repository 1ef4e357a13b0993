/*
 * Turns URL text into a Url, resolves references against a base and writes URLs back as text or as
 * a request target. Parsing cuts the text from the outside in: fragment, scheme, query, authority,
 * then path, each piece leaving a shorter rest for the next. Components are checked but stored
 * still escaped; decoding is a separate step. Failures come back as values, and their text is
 * built from a masked copy of the input so that a password is not quoted. The functions share no
 * mutable state.
 */
#include "quellmor/url.hpp"

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "quellmor/text_ascii.hpp"

namespace quellmor {
namespace {

bool isIn(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}

bool hasControlByte(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass for a control byte
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

std::string escapeError(std::string_view from) {
  // substr stops at the end of the text, so a cut-off escape such as "%4" is quoted as it stands.
  return "invalid URL escape " + quotedBytes(from.substr(0, 3));
}

// Characters a host may carry unescaped besides letters and digits: the
// sub-delimiters, the brackets and colon of IPv6 literals and ports, and a few
// that name resolution copes with.
bool isHostChar(char c) {
  return ascii::isAlnum(c) || isIn(c, "!$&'()*+,;=:[]<>\"-_.~");
}

// Selects how strict checkEscapes is: the host and the zone have character rules of their own,
// while for the other parts only the form of the escapes counts.
enum class Part { kPath, kUserinfo, kHost, kZone, kFragment };

// Checks the percent escapes of one part, and for hosts the characters too.
Status checkEscapes(std::string_view text, Part part) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two digits must follow the percent sign; testing the length first keeps both reads inside
      // the text.
      if (i + 2 >= text.size() || !ascii::isHex(text[i + 1]) || !ascii::isHex(text[i + 2])) {
        return failure(escapeError(text.substr(i)));
      }
      const std::string_view escape = text.substr(i, 3);
      // "%2F" gives 2 * 16 + 15 = 47, the code of "/".
      const int value = ascii::hexValue(text[i + 1]) * 16 + ascii::hexValue(text[i + 2]);
      // In a host only "%25" (the zone separator) and escapes of non-ASCII
      // bytes are meaningful; in a zone anything a host may hold.
      if (part == Part::kHost && value < 0x80 && escape != "%25") {
        return failure(escapeError(escape));
      }
      // In a zone "%20" passes as the space, while "%2F" (47) is refused because "/" is no host
      // character.
      if (part == Part::kZone && escape != "%25" && value != ' ' && value < 0x80 &&
          !isHostChar(static_cast<char>(value))) {
        return failure(escapeError(escape));
      }
      // Skips the two digits; the loop's own increment then moves past the last of the three
      // characters.
      i += 2;
      continue;
    }
    const bool hostLike = part == Part::kHost || part == Part::kZone;
    // Raw bytes from 0x80 up pass, so a host name may hold unescaped UTF-8.
    if (hostLike && static_cast<unsigned char>(c) < 0x80 && !isHostChar(c)) {
      return failure("invalid character " + quotedBytes(std::string_view(&c, 1)) + " in host name");
    }
  }
  return success();
}

bool isValidUserinfo(std::string_view userinfo) {
  for (const char c : userinfo) {
    // "%" is let through here and its digits are left to checkEscapes. "@" is allowed because
    // parseAuthority splits at the last one, so earlier ones land in the user information.
    if (!ascii::isAlnum(c) && !isIn(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

// ":" followed by digits only, or nothing at all.
bool isValidOptionalPort(std::string_view colonPort) {
  // A lone ":" passes too, and the number's range is not looked at; Url::portNumber() does that
  // when the port is needed.
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (const char c : colonPort.substr(1)) {
    if (!ascii::isDigit(c)) return false;
  }
  return true;
}

bool isIpv6LiteralChar(char c) {
  return ascii::isHex(c) || c == ':' || c == '.';
}

Status parseHost(std::string_view text, Url& url) {
  std::string_view host = text;
  std::string_view colonPort;
  if (!text.empty() && text[0] == '[') {
    // "[::1]:80" has its bracket at 4: the host becomes "[::1]", brackets kept, the rest ":80",
    // and the inside the 3 characters "::1".
    const std::size_t close = text.rfind(']');
    if (close == std::string_view::npos) return failure("missing ']' in host");
    host = text.substr(0, close + 1);
    colonPort = text.substr(close + 1);
    const std::string_view inside = text.substr(1, close - 1);
    // A zone starts at the escaped percent sign, as in "fe80::1%25eth0". Without one, zone is npos
    // and the loop below checks the whole inside.
    const std::size_t zone = inside.find("%25");
    for (const char c : inside.substr(0, zone)) {
      if (!isIpv6LiteralChar(c)) return failure("invalid IPv6 host " + quotedBytes(host));
    }
    if (zone != std::string_view::npos) {
      if (Status zoneOk = checkEscapes(inside.substr(zone), Part::kZone); !zoneOk) return zoneOk;
    }
  } else {
    // The last colon starts the port; what precedes it goes through the host check, which itself
    // admits colons.
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      colonPort = text.substr(colon);
    }
    if (Status hostOk = checkEscapes(host, Part::kHost); !hostOk) return hostOk;
  }
  if (!isValidOptionalPort(colonPort)) {
    return failure("invalid port " + quotedBytes(colonPort) + " after host");
  }
  // Assigned only after all checks, so a refused host leaves both fields as they were. "host:" and
  // "host" both end up with an empty port.
  url.host = std::string(host);
  url.port = colonPort.empty() ? std::string() : std::string(colonPort.substr(1));
  return success();
}

Status parseAuthority(std::string_view authority, Url& url) {
  url.hasAuthority = true;
  // The host cannot hold an "@", so the last one is the separator: "a@b@h" has the user
  // information "a@b" and the host "h".
  const std::size_t at = authority.rfind('@');
  const std::string_view hostPort =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (Status hostOk = parseHost(hostPort, url); !hostOk) return hostOk;
  if (at == std::string_view::npos) return success();
  const std::string_view userinfo = authority.substr(0, at);
  if (!isValidUserinfo(userinfo)) return failure("net/url: invalid userinfo");
  if (Status escapesOk = checkEscapes(userinfo, Part::kUserinfo); !escapesOk) return escapesOk;
  url.userinfo = std::string(userinfo);
  return success();
}

// Splits off a scheme: letters first, then letters, digits, "+", "-", "."
// up to a colon. Anything else means the text has no scheme at all.
Result<std::string_view> splitScheme(std::string_view& rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    // Letters are fine at any position; the characters below only after the first, so "1a:b" has
    // no scheme.
    if (ascii::isAlpha(c)) continue;
    if (ascii::isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return failure("missing protocol scheme");
      const std::string_view scheme = rest.substr(0, i);
      // The caller's text is shortened only when a scheme is found; in the other cases it stays
      // whole and is read as a relative reference.
      rest.remove_prefix(i + 1);
      return scheme;
    }
    return std::string_view();
  }
  return std::string_view();
}

Status parseReference(std::string_view text, Url& url) {
  // Runs before anything is cut off, so it covers the query as well, which gets no other check.
  if (hasControlByte(text)) return failure("net/url: invalid control character in URL");
  std::string_view rest = text;
  // The fragment goes first, since a "?", ":" or "/" after the "#" must not count as a separator.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (Status fragmentOk = checkEscapes(fragment, Part::kFragment); !fragmentOk) {
      return fragmentOk;
    }
    url.fragment = std::string(fragment);
  }
  if (rest == "*") {
    url.path = "*";
    return success();
  }
  Result<std::string_view> scheme = splitScheme(rest);
  // Rebuilt from its text because the failed Result holds another value type than Status.
  if (!scheme) return failure(scheme.error());
  for (const char c : *scheme) url.scheme += ascii::toLower(c);

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.hasQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    // hasQuery is kept apart from the query's text, so that "/a?" is written back with its "?" and
    // differs from "/a".
    url.hasQuery = true;
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.path = std::string(rest);  // opaque, as in "mailto:someone"
      return success();
    }
    // "host:port" without a scheme would read as a scheme; refuse the guess.
    const std::size_t colon = rest.find(':');
    const std::size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return failure("first path segment in URL cannot contain colon");
    }
  }
  const bool authorityFollows = rest.substr(0, 2) == "//";
  if (authorityFollows && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      // The slash stays with the path, so after an authority the path is either empty or starts
      // with "/".
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Status authorityOk = parseAuthority(authority, url); !authorityOk) return authorityOk;
  }
  if (Status pathOk = checkEscapes(rest, Part::kPath); !pathOk) return pathOk;
  url.path = std::string(rest);
  return success();
}

// A password may hold "/", "?", "#" or "@" unescaped, which ends the
// authority early for the parser. So the masking looks no further than the
// text: everything between "//" and the last "@" is user information, and
// what follows its first ":" is masked. A text with an "@" in its path or
// query may lose more than the password; it never shows one.
std::string maskedUserinfoText(std::string_view text) {
  const std::size_t separator = text.find("//");
  if (separator == std::string_view::npos) return std::string(text);
  const std::size_t start = separator + 2;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const std::size_t colon = text.substr(start, at - start).find(':');
  // A user name without a password is not masked.
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(at);
  return out;
}

// The parser's cause may quote a piece of the text (a "port" that is really
// the start of a password); with a password in the text, the cause comes from
// the masked text instead, which quotes nothing secret.
std::string parseCause(std::string_view text, const Status& failed) {
  const std::string masked = maskedUserinfoText(text);
  // Nothing was masked, so the first cause can be used as it is.
  if (masked == text) return failed.error();
  Url ignored;
  if (Status maskedParsed = parseReference(masked, ignored); !maskedParsed) {
    return maskedParsed.error();
  }
  return "unescaped \"/\", \"?\", \"#\" or \"@\" in user information";
}

// Removes "." and ".." segments (RFC 3986, section 5.2.4).
std::string removeDotSegments(std::string_view input) {
  // Each round either drops a dot segment from the input or moves one whole segment to the output:
  // "/a/b/../c" has "/a/b" in the output when "/../" is met, falls back to "/a" and ends as
  // "/a/c".
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // Keeps the slash that follows the dots, so the next segment still begins with one; a final
      // "/.." leaves "/".
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const std::size_t lastSlash = output.rfind('/');
      // With nothing left to take back the output stays empty, so "/../a" becomes "/a" and cannot
      // climb above the root.
      output.erase(lastSlash == std::string::npos ? 0 : lastSlash);
    } else if (input == "." || input == "..") {
      input = std::string_view();
    } else {
      // Searching from 1 skips the segment's own leading slash; the length is at least 1, so the
      // loop always advances.
      const std::size_t next = input.find('/', 1);
      const std::size_t length = next == std::string_view::npos ? input.size() : next;
      output += input.substr(0, length);
      input.remove_prefix(length);
    }
  }
  return output;
}

std::string mergePaths(const Url& base, std::string_view relative) {
  // An authority with an empty path counts as the root; without the slash the relative path would
  // run into the host.
  if (base.hasAuthority && base.path.empty()) return "/" + std::string(relative);
  const std::size_t lastSlash = base.path.rfind('/');
  if (lastSlash == std::string::npos) return std::string(relative);
  // The base's last segment is replaced: "/a/b" and "c" give "/a/c".
  return base.path.substr(0, lastSlash + 1) + std::string(relative);
}

bool isOpaque(const Url& url) {
  return !url.scheme.empty() && !url.hasAuthority && !url.path.empty() && url.path[0] != '/';
}

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// `prefix` and the byte's two hex digits ("%2F", "\\x1b").
void appendByteEscape(std::string& out, const char* prefix, unsigned char byte,
                      const char (&hex)[17]) {
  out += prefix;
  out += hex[byte >> 4];
  out += hex[byte & 0xf];
}

// A path as it may go on a request line: bytes that have no place there
// unescaped are percent-encoded, valid escapes are kept.
std::string wirePath(std::string_view path) {
  std::string out;
  for (const char c : path) {
    // "%" is in the set because parsed paths hold only complete escapes; encoding it again would
    // turn "%20" into "%2520".
    if (ascii::isAlnum(c) || isIn(c, "-_.~$&+,/:;=@!'()*[]%")) {
      out += c;
    } else {
      appendByteEscape(out, "%", static_cast<unsigned char>(c), kUpperHex);
    }
  }
  return out;
}

std::string wireQuery(std::string_view query) {
  std::string out;
  for (const char c : query) {
    const auto byte = static_cast<unsigned char>(c);
    // Everything else is kept, "%" included, so the query goes out nearly as it was given. Control
    // bytes are not encoded here; parseReference has refused them.
    if (c == ' ' || byte >= 0x80) {
      appendByteEscape(out, "%", byte, kUpperHex);
    } else {
      out += c;
    }
  }
  return out;
}

std::string writeUrl(const Url& url, std::string_view userinfo) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (url.hasAuthority) {
    out += "//";
    if (!userinfo.empty()) {
      out += userinfo;
      out += '@';
    }
    out += url.hostPort();
    // Keeps a path set without its leading slash from being read as part of the host or port.
    if (!url.path.empty() && url.path[0] != '/') out += '/';
  }
  out += url.path;
  if (url.hasQuery) out += "?" + url.query;
  if (!url.fragment.empty()) out += "#" + url.fragment;
  return out;
}

}  // namespace

Result<std::uint16_t> Url::portNumber() const {
  if (port.empty()) return static_cast<std::uint16_t>(scheme == "https" ? 443 : 80);
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole text must be digits: from_chars stops quietly at the first other character, so the
  // end is compared too. "70000" converts but exceeds 65535.
  if (error != std::errc{} || end != port.data() + port.size() || number > 65535) {
    return failure("invalid port " + quotedBytes(port));
  }
  return static_cast<std::uint16_t>(number);
}

std::string Url::hostPort() const {
  return port.empty() ? host : host + ":" + port;
}

std::string Url::requestTarget() const {
  std::string target = path.empty() ? std::string("/") : wirePath(path);
  if (hasQuery) target += "?" + wireQuery(query);
  return target;
}

// Masked as text, not by field: a fragment or path may still hold the rest
// of a password whose "#" or "/" ended the user information early.
std::string Url::redacted() const {
  return maskedUserinfoText(toString());
}

std::string Url::toString() const {
  // The user information is written in clear; redacted() masks this same text.
  return writeUrl(*this, userinfo);
}

Result<Url> parseUrl(std::string_view text) {
  Url url;
  if (Status parsed = parseReference(text, url); !parsed) {
    // Both the quoted text and the cause must come from the masking path; using the raw text or
    // error here would bring a password back.
    return failure("parse " + quotedBytes(maskedUserinfoText(text)) + ": " +
                   parseCause(text, parsed));
  }
  return url;
}

std::string redactedUrlText(std::string_view text) {
  return maskedUserinfoText(text);
}

Result<Url> resolveUrl(const Url& base, std::string_view reference) {
  Result<Url> parsed = parseUrl(reference);
  if (!parsed) return parsed;
  Url ref = std::move(parsed.value());
  // An opaque reference has no hierarchical path to merge, so the base plays no part.
  if (isOpaque(ref)) return ref;
  // Starting from the reference keeps its own query and fragment; the base's fragment is not taken
  // over.
  Url target = ref;
  if (!ref.scheme.empty() || ref.hasAuthority) {
    target.path = removeDotSegments(ref.path);
  } else {
    target.userinfo = base.userinfo;
    target.hasAuthority = base.hasAuthority;
    target.host = base.host;
    target.port = base.port;
    if (ref.path.empty()) {
      target.path = base.path;
      // An empty reference keeps the base's query, while "?" alone replaces it with an empty one.
      if (!ref.hasQuery) {
        target.hasQuery = base.hasQuery;
        target.query = base.query;
      }
    } else if (ref.path[0] == '/') {
      target.path = removeDotSegments(ref.path);
    } else {
      target.path = removeDotSegments(mergePaths(base, ref.path));
    }
  }
  // Stays empty until here when the reference had none, so "//h/x" takes only the scheme from the
  // base.
  if (target.scheme.empty()) target.scheme = base.scheme;
  return target;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A malformed escape is copied literally instead of failing. The text is decoded once: "%2541"
    // becomes "%41", not "A". A "+" stays a "+".
    if (text[i] == '%' && i + 2 < text.size() && ascii::isHex(text[i + 1]) &&
        ascii::isHex(text[i + 2])) {
      out += static_cast<char>(ascii::hexValue(text[i + 1]) * 16 + ascii::hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string quotedBytes(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable and invalid bytes
        // are passed on.
        if (byte < 0x20 || byte == 0x7f) {
          appendByteEscape(out, "\\x", byte, kLowerHex);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace quellmor
