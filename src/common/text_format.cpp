#include "common/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace th {

namespace {

std::string rightAlign(std::string_view text, int width) {
  if (width <= 0) return std::string();
  if (static_cast<int>(text.size()) > width) return std::string(width, '*');
  std::string out(width - text.size(), ' ');
  out.append(text);
  return out;
}

// Non-finite reals print as words, the way the formatted output of our
// field's numeric codes shows them, shortened when the field is narrow.
std::string nonFinite(double value, int width) {
  if (std::isnan(value)) return rightAlign("NaN", width);
  const bool negative = value < 0;
  std::string word = negative ? "-Infinity" : "Infinity";
  if (static_cast<int>(word.size()) > width) word = negative ? "-Inf" : "Inf";
  return rightAlign(word, width);
}

}  // namespace

std::string formatInteger(long long value, int width) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return rightAlign(std::string_view(buffer, end - buffer), width);
}

std::string formatFixed(double value, int width, int decimals) {
  if (!std::isfinite(value)) return nonFinite(value, width);
  char buffer[400];
  int length = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  if (length < 0 || length >= static_cast<int>(sizeof buffer) - 1) return std::string(width, '*');
  // With no decimals the point is still written: "125." for 125.
  if (decimals == 0) buffer[length++] = '.';
  return rightAlign(std::string_view(buffer, length), width);
}

std::string formatText(std::string_view text, int width) {
  if (static_cast<int>(text.size()) >= width) return std::string(text);
  return std::string(width - text.size(), ' ') + std::string(text);
}

std::string listInteger(int32_t value) { return formatInteger(value, 12); }

std::string listReal(double value) {
  constexpr int fieldWidth = 24;
  if (!std::isfinite(value)) return nonFinite(value, fieldWidth);
  char buffer[64];
  if (value != 0.0) {
    // The decimal exponent after rounding to 15 significant digits decides
    // the form; the rounding may carry into a new leading digit.
    std::snprintf(buffer, sizeof buffer, "%.14e", value);
    const int exponent = std::atoi(std::strchr(buffer, 'e') + 1);
    if (exponent >= -1 && exponent < 15) {
      const int decimals = exponent >= 0 ? 14 - exponent : 15;
      // '#' keeps the point when no decimals follow it.
      int length = std::snprintf(buffer, sizeof buffer, "%#.*f", decimals, value);
      return rightAlign(std::string_view(buffer, length), fieldWidth - 5) + "     ";
    }
  }
  std::snprintf(buffer, sizeof buffer, "%.15E", value);
  std::string text(buffer);
  const auto ePos = text.find('E');
  const char sign = text[ePos + 1];
  const int exponent = std::abs(std::atoi(text.c_str() + ePos + 2));
  char exponentText[16];
  std::snprintf(exponentText, sizeof exponentText, "%c%03d", sign, exponent);
  text = text.substr(0, ePos + 1) + exponentText;
  return rightAlign(text, fieldWidth);
}

std::string listText(std::string_view text) {
  std::string out(" ");
  out.append(text);
  return out;
}

// ---- Free-form input -----------------------------------------------------

bool parseFreeFormInteger(std::string_view text, int32_t& value) {
  if (text.empty()) return false;
  std::size_t start = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    start = 1;
  }
  if (start == text.size()) return false;
  long long magnitude = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > 2147483648LL) return false;
  }
  if (!negative && magnitude > 2147483647LL) return false;
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

bool parseFreeFormReal(std::string_view text, double& value) {
  // Checks the shape first: sign, digits with at most one point, an optional
  // exponent of E or D (either case) with an optional sign and digits.
  char buffer[128];
  if (text.empty() || text.size() >= sizeof buffer) return false;
  std::size_t i = 0, n = 0;
  if (text[i] == '+' || text[i] == '-') {
    if (text[i] == '-') buffer[n++] = '-';
    ++i;
  }
  int digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
    buffer[n++] = c;
  }
  if (digits == 0) return false;
  if (i < text.size()) {
    const char e = text[i];
    if (e != 'e' && e != 'E' && e != 'd' && e != 'D') return false;
    buffer[n++] = 'e';
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) buffer[n++] = text[i++];
    int exponentDigits = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') return false;
      buffer[n++] = c;
      ++exponentDigits;
    }
    if (exponentDigits == 0) return false;
  }
  double parsed = 0;
  auto [end, ec] = std::from_chars(buffer, buffer + n, parsed);
  if (end != buffer + n) return false;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, keeping the sign.
    parsed = std::strtod(std::string(buffer, n).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return false;
  }
  value = parsed;
  return true;
}

namespace {

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int readFreeForm(LineSource& source, std::span<const FreeFormField> fields) {
  std::string_view line;
  std::size_t pos = 0;
  bool haveLine = false;
  // A comma separates only once: a second one would be an empty field,
  // which this reader does not accept.
  bool commaSeen = false;
  for (const FreeFormField& field : fields) {
    // Find the start of the next field, going on to further lines as needed.
    for (;;) {
      if (!haveLine) {
        const int status = source.readLine(line);
        if (status != readOk) return status;
        haveLine = true;
        pos = 0;
        commaSeen = false;
      }
      while (pos < line.size() && isBlank(line[pos])) ++pos;
      if (pos < line.size() && line[pos] == ',') {
        if (commaSeen) return readError;
        commaSeen = true;
        ++pos;
        continue;
      }
      if (pos < line.size()) break;
      haveLine = false;  // a line end separates fields as well
    }
    std::size_t end = pos;
    while (end < line.size() && !isBlank(line[end]) && line[end] != ',') ++end;
    const std::string_view token = line.substr(pos, end - pos);
    pos = end;
    const bool ok = field.integer ? parseFreeFormInteger(token, *field.integer)
                                  : parseFreeFormReal(token, *field.real);
    if (!ok) return readError;
    // Skip the separator that ends this field so that a following comma is
    // not taken for an empty field.
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    commaSeen = false;
    if (pos < line.size() && line[pos] == ',') {
      commaSeen = true;
      ++pos;
    }
  }
  return readOk;
}

}  // namespace th
