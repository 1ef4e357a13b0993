/*
 * Builds the text of a log line by appending to a string the caller owns, so pieces follow each
 * other in call order and nothing already there is touched. appendEntry drives the work: time
 * stamp, level, call site, message and fields go out in that order, separated by tabs, with a
 * trace below when there is one. Small digit writers with fixed or free width sit underneath, and
 * both time stamp forms share the same date code. Field keys and text values pass through one
 * escaping routine, while durations and numbers are written directly. No state is kept between
 * calls.
 */
#include "quellmor/log_format.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

#include "quellmor/text_ascii.hpp"
#include "quellmor/text_utf8.hpp"

namespace quellmor::logdetail {

namespace {

// Fills exactly `width` places from the right, padding with zeros and dropping higher digits: 7 at
// width 3 gives 007. The value must not be negative and the width must fit the 20-byte buffer.
void appendDigits(std::string& out, long value, int width) {
  std::array<char, 20> digits{};
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits.data(), width);
}

void appendDate(std::string& out, const CivilTime& time, char dateTimeSeparator) {
  const struct {
    long value;
    int width;
    char separator;  // what follows it
  } parts[] = {{time.year, 4, '-'}, {time.month, 2, '-'},  {time.day, 2, dateTimeSeparator},
               {time.hour, 2, ':'}, {time.minute, 2, ':'}, {time.second, 2, '\0'}};
  for (const auto& part : parts) {
    appendDigits(out, part.value, part.width);
    if (part.separator != '\0') out += part.separator;
  }
}

// The sign is written first, so the division works on the magnitude: -12600 is 210 minutes and
// gives -0330. Seconds beyond a whole minute are dropped.
void appendOffset(std::string& out, long offsetSeconds) {
  out += offsetSeconds < 0 ? '-' : '+';
  long minutes = std::labs(offsetSeconds) / 60;
  appendDigits(out, minutes / 60, 2);
  appendDigits(out, minutes % 60, 2);
}

// Writes value / 10^precision's fractional digits as ".ddd" without trailing
// zeros (nothing at all when they are all zero) and returns the whole part.
std::uint64_t appendFraction(std::string& out, std::uint64_t value, int precision) {
  std::array<char, 10> digits{};
  int kept = 0;
  bool significant = false;
  for (int i = precision - 1; i >= 0; --i) {
    int digit = static_cast<int>(value % 10);
    significant = significant || digit != 0;
    if (significant) {
      digits[i] = static_cast<char>('0' + digit);
      // Set once, at the rightmost non-zero digit, and so the length to append. Zeros left of it
      // are stored: 1050 at precision 3 gives ".05" and returns 1.
      kept = kept == 0 ? i + 1 : kept;
    }
    value /= 10;
  }
  if (kept > 0) {
    out += '.';
    out.append(digits.data(), kept);
  }
  return value;
}

template <class Integer>
void appendDecimal(std::string& out, Integer value) {
  // A 64-bit value takes at most 20 characters, sign included, so the conversion cannot run out of
  // room.
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)ec;
  out.append(digits.data(), end);
}

void appendUnsigned(std::string& out, std::uint64_t value) {
  appendDecimal(out, value);
}

bool copiedAsIs(unsigned char byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

void appendEscapedByte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  if (byte == '"' || byte == '\\') {
    out += static_cast<char>(byte);
  } else if (byte == '\n' || byte == '\r' || byte == '\t') {
    out += ascii::shortEscapeLetter(byte);
  } else {
    out += "u00";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  appendEscaped(out, text);
  out += '"';
}

void appendMember(std::string& out, const LogField& field) {
  appendQuoted(out, field.key);
  out += ": ";
  switch (field.kind) {
    case LogField::Kind::Text:
    case LogField::Kind::Error:
      appendQuoted(out, field.text);
      break;
    case LogField::Kind::Int64:
      appendInteger(out, field.number);
      break;
    case LogField::Kind::Int8:
      // Narrowed to eight bits before printing, so a stored 200 would appear as -56.
      appendInteger(out, static_cast<std::int8_t>(field.number));
      break;
    case LogField::Kind::Duration:
      out += '"';
      appendDuration(out, field.number);
      out += '"';
      break;
  }
}

}  // namespace

std::string_view levelWord(Level level) {
  // Indexed by the enum's value, so the order must match Level; a value outside it reads as INFO.
  static constexpr std::string_view kWords[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  const auto index = static_cast<std::size_t>(level);
  return index < std::size(kWords) ? kWords[index] : "INFO";
}

void appendTimestamp(std::string& out, const CivilTime& time) {
  appendDate(out, time, 'T');
  out += '.';
  // Cut, not rounded: 7999999 ns gives 007, so a stamp never runs ahead of its instant.
  appendDigits(out, time.nanosecond / 1000000, 3);
  if (time.offsetSeconds == 0) {
    out += 'Z';
  } else {
    appendOffset(out, time.offsetSeconds);
  }
}

void appendLongTimestamp(std::string& out, const CivilTime& time) {
  appendDate(out, time, ' ');
  appendFraction(out, static_cast<std::uint64_t>(time.nanosecond), 9);
  out += ' ';
  appendOffset(out, time.offsetSeconds);
  out += ' ';
  out += time.zone;
}

void appendClockReading(std::string& out, std::int64_t nanosSinceStart) {
  out += " m=";
  out += nanosSinceStart < 0 ? '-' : '+';
  // Negated as unsigned, since INT64_MIN has no positive counterpart in the signed type.
  std::uint64_t magnitude = nanosSinceStart < 0 ? 0 - static_cast<std::uint64_t>(nanosSinceStart)
                                                : static_cast<std::uint64_t>(nanosSinceStart);
  appendUnsigned(out, magnitude / 1000000000);
  out += '.';
  // The remainder stays below 10^9, which fits even a 32-bit long.
  appendDigits(out, static_cast<long>(magnitude % 1000000000), 9);
}

void appendCallSite(std::string& out, std::string_view file, int line) {
  auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
  std::size_t nameStart = file.size();
  while (nameStart > 0 && !isSeparator(file[nameStart - 1])) --nameStart;
  if (nameStart == 0) {
    out += file;
  } else {
    // Steps back over the separator before the file name to find where its directory starts:
    // C:\src\app\main.cpp becomes app/main.cpp. For /main.cpp the directory is empty and the slash
    // remains.
    std::size_t dirStart = nameStart - 1;
    while (dirStart > 0 && !isSeparator(file[dirStart - 1])) --dirStart;
    out += file.substr(dirStart, nameStart - 1 - dirStart);
    out += '/';
    out += file.substr(nameStart);
  }
  out += ':';
  appendInteger(out, line);
}

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && copiedAsIs(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      appendEscapedByte(out, byte);
      ++i;
    } else if (std::size_t length = decodeUtf8(text.substr(i)).length; length > 0) {
      out.append(text.data() + i, length);
      i += length;
    } else {
      // Only one byte is skipped, so decoding can pick up again at the next one; two broken bytes
      // in a row give two replacements.
      out += "\\ufffd";
      ++i;
    }
  }
}

void appendDuration(std::string& out, std::int64_t nanoseconds) {
  if (nanoseconds == 0) {
    out += "0s";
    return;
  }
  // Unsigned arithmetic keeps the magnitude of INT64_MIN representable.
  std::uint64_t magnitude = nanoseconds < 0 ? 0 - static_cast<std::uint64_t>(nanoseconds)
                                            : static_cast<std::uint64_t>(nanoseconds);
  if (nanoseconds < 0) out += '-';
  std::string tail;
  if (magnitude < 1000) {
    appendUnsigned(out, magnitude);
    out += "ns";
    return;
  }
  // Below a second: the largest unit that keeps a whole part, with the
  // fraction's digits of that unit.
  static constexpr struct {
    std::uint64_t below;
    int fractionDigits;
    std::string_view unit;
  } kSubSecond[] = {{1000000, 3, "\xC2\xB5s"}, {1000000000, 6, "ms"}};
  for (const auto& unit : kSubSecond) {
    if (magnitude < unit.below) {
      // The inner call runs first, filling `tail` and returning the whole part. For 1500000 ns the
      // ms row applies: tail is ".5", the whole part 1, giving 1.5ms.
      appendUnsigned(out, appendFraction(tail, magnitude, unit.fractionDigits));
      out += tail;
      out += unit.unit;
      return;
    }
  }
  std::uint64_t seconds = appendFraction(tail, magnitude, 9);
  std::uint64_t minutes = seconds / 60;
  std::uint64_t hours = minutes / 60;
  if (hours > 0) {
    appendUnsigned(out, hours);
    out += 'h';
  }
  // `minutes` is still the total, not the remainder, so it is non-zero whenever there are hours:
  // 3600 s is 60 minutes and writes 1h0m0s.
  if (minutes > 0) {
    appendUnsigned(out, minutes % 60);
    out += 'm';
  }
  appendUnsigned(out, seconds % 60);
  out += tail;
  out += 's';
}

void appendInteger(std::string& out, std::int64_t value) {
  appendDecimal(out, value);
}

void appendMembers(std::string& out, LogFields fields) {
  bool first = true;
  for (const LogField& field : fields) {
    if (!first) out += ", ";
    first = false;
    appendMember(out, field);
  }
}

void appendEntry(std::string& out, const Entry& entry) {
  appendTimestamp(out, entry.time);
  out += '\t';
  out += levelWord(entry.level);
  // Without a file the tab goes too, leaving no empty column.
  if (entry.file != nullptr) {
    out += '\t';
    appendCallSite(out, entry.file, entry.line);
  }
  out += '\t';
  out += entry.message;
  if (entry.fields.size() > 0) {
    out += "\t{";
    appendMembers(out, entry.fields);
    out += '}';
  }
  // The trace needs both a level that carries one and some text. The LF goes before it, and the
  // final LF below closes the entry either way.
  if (carriesTrace(entry.level) && !entry.trace.empty()) {
    out += '\n';
    out += entry.trace;
  }
  out += '\n';
}

}  // namespace quellmor::logdetail
