#include "common/text_format.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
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

namespace {

char* rightAligned(char* out, const char* text, std::size_t length, std::size_t width) {
  std::memset(out, ' ', width - length);
  std::memcpy(out + (width - length), text, length);
  return out + width;
}

constexpr double powersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,
                                  1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14};

constexpr std::array<uint64_t, 16> powersOfTenInteger = [] {
  std::array<uint64_t, 16> powers{};
  uint64_t power = 1;
  for (uint64_t& p : powers) {
    p = power;
    power *= 10;
  }
  return powers;
}();

// magnitude x 10^decimals rounded to an integer exactly as printf rounds
// (to nearest, ties to even), for a normal magnitude below 2^53 and decimals
// 0..15: magnitude = m x 2^q exactly, and m x 10^decimals, below 2^103, is an
// exact 128-bit integer, so only the final shift rounds, and it is rounded
// on the exact remainder.
uint64_t roundedScaledMagnitude(double magnitude, int decimals) {
  const auto bits = std::bit_cast<uint64_t>(magnitude);
  const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int shift = 1075 - static_cast<int>(bits >> 52);  // magnitude = mantissa x 2^-shift
  const unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * powersOfTenInteger[decimals];
  if (shift <= 0) return static_cast<uint64_t>(product << -shift);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  const unsigned __int128 remainder = product & ((half << 1) - 1);
  uint64_t rounded = static_cast<uint64_t>(product >> shift);
  if (remainder > half || (remainder == half && (rounded & 1) != 0)) ++rounded;
  return rounded;
}

// scaled / 10^decimals in fixed point: the integer digits (at least "0"),
// the point, exactly decimals digits.
char* appendFixedPoint(char* out, uint64_t scaled, int decimals) {
  const uint64_t power = powersOfTenInteger[decimals];
  out = std::to_chars(out, out + 24, scaled / power).ptr;
  *out++ = '.';
  uint64_t fraction = scaled % power;
  for (int d = decimals - 1; d >= 0; --d) {
    out[d] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return out + decimals;
}

}  // namespace

// Written without printf and strings, the common case in integer arithmetic
// that rounds as printf does: a million lines of output cost a fraction of
// the time.
char* appendListReal(char* out, double value) {
  constexpr std::size_t fieldWidth = 24;
  if (!std::isfinite(value)) {
    const std::string text = nonFinite(value, fieldWidth);
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
  char digits[64];
  const double magnitude = std::fabs(value);
  if (magnitude >= 0.1 && magnitude < 1e14) {
    // The common case, in one conversion: with 10^k <= |value| < 10^(k+1)
    // (the powers are exact), 15 significant digits are 14 - k decimals,
    // unless the rounding carries into a new leading digit, 10^(k+1): then
    // all the digits are zeros and one decimal fewer is the same text less
    // its last zero.
    int k = -1;
    while (k < 13 && magnitude >= powersOfTen[k + 1]) ++k;
    const int decimals = 14 - k;
    const uint64_t scaled = roundedScaledMagnitude(magnitude, decimals);
    char* end = digits;
    if (value < 0.0) *end++ = '-';
    end = appendFixedPoint(end, scaled, decimals);
    const bool carried = scaled >= powersOfTenInteger[15];
    if (carried) --end;
    out = rightAligned(out, digits, static_cast<std::size_t>(end - digits), fieldWidth - 5);
    std::memset(out, ' ', 5);
    return out + 5;
  }
  if (value != 0.0) {
    // The decimal exponent after rounding to 15 significant digits decides
    // the form; the rounding may carry into a new leading digit.
    const char* end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific, 14).ptr;
    const char* e = end;
    while (*--e != 'e') {
    }
    int exponent = 0;
    for (const char* d = e + 2; d < end; ++d) exponent = exponent * 10 + (*d - '0');
    if (e[1] == '-') exponent = -exponent;
    if (exponent >= -1 && exponent < 15) {
      const int decimals = exponent >= 0 ? 14 - exponent : 15;
      char* fixedEnd = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals).ptr;
      if (decimals == 0) *fixedEnd++ = '.';  // the point stays when no decimals follow it
      out = rightAligned(out, digits, static_cast<std::size_t>(fixedEnd - digits), fieldWidth - 5);
      std::memset(out, ' ', 5);
      return out + 5;
    }
  }
  // d.ddddddddddddddde+XX becomes d.dddddddddddddddE+0XX.
  char* end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::scientific, 15).ptr;
  char* e = end;
  while (*--e != 'e') {
  }
  int exponent = 0;
  for (const char* d = e + 2; d < end; ++d) exponent = exponent * 10 + (*d - '0');
  *e = 'E';
  char* p = e + 2;
  *p++ = static_cast<char>('0' + exponent / 100);
  *p++ = static_cast<char>('0' + exponent / 10 % 10);
  *p++ = static_cast<char>('0' + exponent % 10);
  return rightAligned(out, digits, static_cast<std::size_t>(p - digits), fieldWidth);
}

char* appendListInteger(char* out, int32_t value) {
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return rightAligned(out, digits, static_cast<std::size_t>(end - digits), 12);
}

std::string listInteger(int32_t value) {
  char field[16];
  return std::string(field, appendListInteger(field, value));
}

std::string listReal(double value) {
  char field[32];
  return std::string(field, appendListReal(field, value));
}

std::string listText(std::string_view text) {
  std::string out(" ");
  out.append(text);
  return out;
}

// ---- Free-form input -----------------------------------------------------

namespace {

// Reads an optional sign and decimal digits from first; returns the end of
// the digits, or nullptr when there are none or the value leaves 32 bits.
const char* scanInteger(const char* first, const char* last, int32_t& value) {
  const char* p = first;
  bool negative = false;
  if (p != last && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const char* digits = p;
  long long magnitude = 0;
  for (; p != last && static_cast<unsigned char>(*p - '0') < 10; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > 2147483648LL) return nullptr;
  }
  if (p == digits) return nullptr;
  if (!negative && magnitude > 2147483647LL) return nullptr;
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return p;
}

}  // namespace

bool parseFreeFormInteger(std::string_view text, int32_t& value) {
  const char* last = text.data() + text.size();
  int32_t parsed = 0;
  if (scanInteger(text.data(), last, parsed) != last) return false;
  value = parsed;
  return true;
}

namespace {

// The powers of ten that a double holds exactly.
constexpr std::array<double, 23> exactPowersOfTen{
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Exact short cut: a mantissa of at most 53 bits times or divided by an
// exactly held power of ten is one correctly rounded operation, the same
// value the full parser gives. digits counts every digit of the field,
// mantissa holds the first 19 of them; the value is mantissa x 10^scale.
// False, with value unchanged, where the short cut does not hold.
inline bool exactDecimal(uint64_t mantissa, int digits, int scale, bool negative, double& value) {
  if (digits > 19 || mantissa > (uint64_t{1} << 53) || scale < -22 || scale > 22) return false;
  const double m = static_cast<double>(mantissa);
  const double magnitude = scale < 0 ? m / exactPowersOfTen[-scale] : m * exactPowersOfTen[scale];
  value = negative ? -magnitude : magnitude;
  return true;
}

// The longest real field the reader takes.
constexpr std::size_t longestRealField = 127;

}  // namespace

bool parseFreeFormReal(std::string_view text, double& value) {
  // Checks the shape first: sign, digits with at most one point, an optional
  // exponent of E or D (either case) with an optional sign and digits. The
  // digits are gathered on the way for the exact short cut below.
  if (text.empty() || text.size() > longestRealField) return false;
  const std::size_t size = text.size();
  std::size_t i = 0;
  // A plus sign and a D exponent are the forms the number parser does not
  // take; only fields with one of them are rewritten before parsing.
  bool rewrite = false;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    rewrite = text[0] == '+';
    negative = text[0] == '-';
    ++i;
  }
  int digits = 0;
  int fractionDigits = 0;
  uint64_t mantissa = 0;
  bool point = false;
  for (; i < size; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      ++digits;
      fractionDigits += point;
      if (digits <= 19) mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  int exponent = 0;
  if (i < size) {
    const char e = text[i];
    if (e == 'd' || e == 'D') {
      rewrite = true;
    } else if (e != 'e' && e != 'E') {
      return false;
    }
    ++i;
    bool negativeExponent = false;
    if (i < size && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    int exponentDigits = 0;
    for (; i < size; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') return false;
      ++exponentDigits;
      if (exponent < 100000) exponent = exponent * 10 + (c - '0');
    }
    if (exponentDigits == 0) return false;
    if (negativeExponent) exponent = -exponent;
  }

  if (exactDecimal(mantissa, digits, exponent - fractionDigits, negative, value)) return true;

  char buffer[longestRealField + 1];
  const char* first = text.data();
  const char* last = first + size;
  if (rewrite) {
    std::size_t n = 0;
    for (const char c : text.substr(text[0] == '+' ? 1 : 0)) {
      buffer[n++] = (c == 'd' || c == 'D') ? 'e' : c;
    }
    first = buffer;
    last = buffer + n;
  }
  double parsed = 0;
  auto [end, ec] = std::from_chars(first, last, parsed);
  if (end != last) return false;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, keeping the sign.
    parsed = std::strtod(std::string(first, last).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return false;
  }
  value = parsed;
  return true;
}

namespace {

// Character classes of the free-form reader, looked up once per character.
enum : unsigned char { fieldChar = 0, blankChar = 1, commaChar = 2 };

constexpr std::array<unsigned char, 256> freeFormClasses = [] {
  std::array<unsigned char, 256> classes{};
  classes[static_cast<unsigned char>(' ')] = blankChar;
  classes[static_cast<unsigned char>('\t')] = blankChar;
  classes[static_cast<unsigned char>(',')] = commaChar;
  return classes;
}();

inline unsigned char classOf(char c) { return freeFormClasses[static_cast<unsigned char>(c)]; }

inline const char* skipBlanks(const char* p, const char* end) {
  while (p != end && classOf(*p) == blankChar) ++p;
  return p;
}

}  // namespace

int readFreeForm(LineSource& source, std::span<const FreeFormField> fields) {
  std::string_view line;
  const char* pos = nullptr;
  const char* end = nullptr;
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
        pos = line.data();
        end = pos + line.size();
        commaSeen = false;
      }
      pos = skipBlanks(pos, end);
      if (pos != end && *pos == ',') {
        if (commaSeen) return readError;
        commaSeen = true;
        ++pos;
        continue;
      }
      if (pos != end) break;
      haveLine = false;  // a line end separates fields as well
    }
    if (field.integer) {
      // Integers, the most frequent fields, are read in one pass: the digits
      // must run up to a separator or the line end.
      int32_t value = 0;
      const char* digitsEnd = scanInteger(pos, end, value);
      if (digitsEnd == nullptr || (digitsEnd != end && classOf(*digitsEnd) == fieldChar)) {
        return readError;
      }
      *field.integer = value;
      pos = digitsEnd;
    } else {
      const char* tokenEnd = pos;
      while (tokenEnd != end && classOf(*tokenEnd) == fieldChar) ++tokenEnd;
      if (!parseFreeFormReal(std::string_view(pos, static_cast<std::size_t>(tokenEnd - pos)),
                             *field.real)) {
        return readError;
      }
      pos = tokenEnd;
    }
    // Skip the separator that ends this field so that a following comma is
    // not taken for an empty field.
    pos = skipBlanks(pos, end);
    commaSeen = false;
    if (pos != end && *pos == ',') {
      commaSeen = true;
      ++pos;
    }
  }
  return readOk;
}

namespace {

// The fast path reads digits eight at a time, in one 64-bit word: a run of
// digits then costs a few multiplications and no branch per digit, where a
// loop per character mispredicts at the end of nearly every field.
constexpr uint64_t everyByte(uint8_t byte) { return 0x0101010101010101ULL * byte; }

inline uint64_t loadWord(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;  // the byte at p lowest
}

// The bytes of [p, end), at most 8, the one at p lowest; the bytes past end
// are 0, which is no digit. Never reads outside [lineBegin, end): a short
// tail is taken from the word that ends at the line's end, shifted.
inline uint64_t wordAt(const char* p, const char* end, const char* lineBegin) {
  const std::ptrdiff_t left = end - p;
  if (left >= 8) return loadWord(p);
  if (left <= 0) return 0;
  if (end - lineBegin >= 8) return loadWord(end - 8) >> (8 * (8 - left));
  uint64_t word = 0;
  for (std::ptrdiff_t k = 0; k < left; ++k) word |= uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
  return word;
}

// The number of decimal digits the word begins with, 0 to 8. With the
// digits turned into bytes 0 to 9, a byte is no digit when it is 10 or more
// (adding 0x76 to its low 7 bits sets its high bit, and never carries into
// the next byte) or has its high bit set.
inline int leadingDigits(uint64_t word) {
  const uint64_t x = word ^ everyByte('0');
  const uint64_t notDigit = (((x & everyByte(0x7F)) + everyByte(0x76)) | x) & everyByte(0x80);
  return notDigit == 0 ? 8 : std::countr_zero(notDigit) >> 3;
}

// The value of the first n digits of the word, 1 <= n <= 8: shifted to the
// top, behind leading zeros, then combined in pairs, fours and eights.
inline uint64_t digitsValue(uint64_t word, int n) {
  uint64_t x = (word ^ everyByte('0')) << (8 * (8 - n));
  x = (x * (10 * 256 + 1)) >> 8;
  x = ((x & 0x00FF00FF00FF00FFULL) * (100 * 65536 + 1)) >> 16;
  return ((x & 0x0000FFFF0000FFFFULL) * ((10000ULL << 32) + 1)) >> 32;
}

constexpr std::array<uint64_t, 9> wordPowersOfTen{1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// A run of digits from p: its end, its length in count, and in value the
// number they make (modulo 2^64 past 19 digits, where no one uses it).
inline const char* scanDigits(const char* p, const char* end, const char* lineBegin, uint64_t& value, int& count) {
  for (;;) {
    const uint64_t word = wordAt(p, end, lineBegin);
    const int n = leadingDigits(word);
    if (n == 0) return p;
    value = value * wordPowersOfTen[n] + digitsValue(word, n);
    count += n;
    p += n;
    if (n < 8) return p;
  }
}

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// An integer field that the word does not settle (no digit, or 8 digits
// and more), as readFreeForm reads it; kept out of line, off the common path.
[[gnu::noinline]] const char* scanLongInteger(const char* first, const char* end, int32_t& value) {
  int32_t parsed = 0;
  const char* const digitsEnd = scanInteger(first, end, parsed);
  if (digitsEnd == nullptr || (digitsEnd != end && classOf(*digitsEnd) == fieldChar)) return nullptr;
  value = parsed;
  return digitsEnd;
}

// An integer field in plain form at p (p < end), ending at a separator or
// the line end: its end, with value set as readFreeForm sets it, or nullptr
// (value unchanged).
inline const char* scanPlainInteger(const char* p, const char* end, const char* lineBegin, int32_t& value) {
  const char* const first = p;
  // The sign without a branch: it varies from line to line.
  const bool negative = *p == '-';
  p += negative || *p == '+';
  const uint64_t word = wordAt(p, end, lineBegin);
  const int n = leadingDigits(word);
  if (static_cast<unsigned>(n - 1) >= 7) return scanLongInteger(first, end, value);
  // Below 10^7 a value cannot leave 32 bits.
  const auto magnitude = static_cast<int32_t>(digitsValue(word, n));
  p += n;
  if (p != end && classOf(*p) == fieldChar) return nullptr;
  value = negative ? -magnitude : magnitude;
  return p;
}

// A real field in plain form at p (p < end): the shape parseFreeFormReal
// checks, ending at a separator or the line end. Returns the field's end,
// with value set as parseFreeFormReal sets it, or nullptr (value unchanged)
// where the field is not of that form.
inline const char* scanPlainReal(const char* p, const char* end, const char* lineBegin, double& value) {
  const char* const first = p;
  const bool negative = *p == '-';
  p += negative || *p == '+';
  uint64_t mantissa = 0;
  int digits = 0;
  p = scanDigits(p, end, lineBegin, mantissa, digits);
  int fractionDigits = 0;
  if (p != end && *p == '.') {
    p = scanDigits(p + 1, end, lineBegin, mantissa, fractionDigits);
    digits += fractionDigits;
  }
  if (digits == 0) return nullptr;
  int exponent = 0;
  if (p != end && ((*p | 0x20) == 'e' || (*p | 0x20) == 'd')) {
    ++p;
    bool negativeExponent = false;
    if (p != end && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
    const char* const exponentDigits = p;
    for (; p != end && isDigit(*p); ++p) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    }
    if (p == exponentDigits) return nullptr;
    if (negativeExponent) exponent = -exponent;
  }
  if (p != end && classOf(*p) == fieldChar) return nullptr;
  const auto length = static_cast<std::size_t>(p - first);
  if (length > longestRealField) return nullptr;
  // Beyond the short cut, the field goes to the full parser as it is.
  if (!exactDecimal(mantissa, digits, exponent - fractionDigits, negative, value) &&
      !parseFreeFormReal(std::string_view(first, length), value)) {
    return nullptr;
  }
  return p;
}

// The line read first, then the rest of the source.
class ReplayedLine final : public LineSource {
 public:
  ReplayedLine(std::string_view line, LineSource& rest) : line_(line), rest_(rest) {}
  int readLine(std::string_view& line) override {
    if (replayed_) return rest_.readLine(line);
    replayed_ = true;
    line = line_;
    return readOk;
  }

 private:
  std::string_view line_;
  LineSource& rest_;
  bool replayed_ = false;
};

}  // namespace

bool readPlainFields(std::string_view line, std::span<const FreeFormField> fields) {
  const char* const lineBegin = line.data();
  const char* const end = lineBegin + line.size();
  const char* p = lineBegin;
  for (const FreeFormField& field : fields) {
    // Blanks and at most one comma before each field, as readFreeForm
    // takes them at the line's start and between fields.
    p = skipBlanks(p, end);
    if (p != end && *p == ',') p = skipBlanks(p + 1, end);
    if (p == end || *p == ',') return false;
    p = field.integer ? scanPlainInteger(p, end, lineBegin, *field.integer)
                      : scanPlainReal(p, end, lineBegin, *field.real);
    if (p == nullptr) return false;
  }
  return true;
}

int readFreeFormFast(LineSource& source, std::span<const FreeFormField> fields) {
  if (fields.empty()) return readOk;
  std::string_view line;
  const int status = source.readLine(line);
  if (status != readOk) return status;
  if (readPlainFields(line, fields)) return readOk;
  ReplayedLine replayed(line, source);
  return readFreeForm(replayed, fields);
}

}  // namespace th
