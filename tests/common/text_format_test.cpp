/*
 * Checks the number and text formatters and the line readers of text_format.h against fixed tables
 * and a large number of random inputs. The output tests compare whole strings, blanks included,
 * and then hold the list writer for reals against a slower reference built on printf. The input
 * tests feed lines from memory through a small line source that counts what was taken, so a reader
 * that takes a line too many or too few shows up. The last part runs the same lines through the
 * general field reader and the fast path, and requires equal status, line count and bits in each
 * field. Random tests use fixed seeds, so a failing case comes up again when the same build is run
 * again.
 */
#include "common/text_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace th {
namespace {

std::string blanks(int n) { return std::string(n, ' '); }

TEST(FixedColumns, FieldsAsTheReportsPrintThem) {
  struct Row {
    const char* label;
    std::string actual;
    std::string expected;
  };
  // The formatters run while the table is built, so the loop below only compares strings. A value
  // too wide for its field fills the whole width with asterisks instead of widening it: 10000 with
  // 10 decimals needs 5 + 1 + 10 = 16 characters, one more than the 15 columns, while 9999.5 needs
  // exactly 15.
  const std::vector<Row> rows = {
      {"node id 5 in 7 columns", formatInteger(5, 7), blanks(6) + "5"},
      {"x 1.5 as 12.3", formatFixed(1.5, 12, 3), blanks(7) + "1.500"},
      {"y -2.25 as 12.3", formatFixed(-2.25, 12, 3), blanks(6) + "-2.250"},
      {"z 0 as 12.3 keeps its leading 0", formatFixed(0.0, 12, 3), blanks(7) + "0.000"},
      {"below 1 keeps a 0 before the point", formatFixed(0.25, 6, 2), blanks(2) + "0.25"},
      {"125.25 s: 5.25 seconds as 9.6", formatFixed(5.25f, 9, 6), " 5.250000"},
      {"125.25 s as 15.0, point in the last column", formatFixed(125.25f, 15, 0), blanks(11) + "125."},
      {"value rounding to zero as 15.0", formatFixed(0.3, 15, 0), blanks(13) + "0."},
      {"999 minutes still fit 3 columns", formatInteger(999, 3), "999"},
      {"1000 minutes overflow 3 columns", formatInteger(1000, 3), "***"},
      {"rank 9999 fits 4 columns", formatInteger(9999, 4), "9999"},
      {"rank 10000 overflows 4 columns", formatInteger(10000, 4), "****"},
      {"negative integer", formatInteger(-42, 5), "  -42"},
      {"height 10000 overflows 15.10", formatFixed(10000.0, 15, 10), std::string(15, '*')},
      {"height -1000 overflows 15.10", formatFixed(-1000.0, 15, 10), std::string(15, '*')},
      {"height 9999.5 fits 15.10", formatFixed(9999.5, 15, 10), "9999.5000000000"},
      {"rounding to 4 decimals", formatFixed(5.334 * 0.3048006096012192, 10, 4), "    1.6258"},
      {"NaN", formatFixed(std::nan(""), 10, 4), "       NaN"},
      {"text right-aligned", formatText(" cputime = ", 12), "  cputime = "},
  };
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.label;
}

TEST(FreeFormOutput, RealsInBothForms) {
  struct Row {
    double value;
    std::string field;
  };
  // Both forms fill 24 columns. The fixed form shows 15 significant digits right-aligned in the
  // first 19 columns, with five blanks after it; the exponent form shows 16 digits and a
  // three-digit exponent, right-aligned in all 24. So 1.0 is 3 + 16 + 5 characters, and 0.0 is 2 +
  // 22.
  const std::vector<Row> rows = {
      {1.0, blanks(3) + "1.00000000000000" + blanks(5)},
      {17.5, blanks(3) + "17.5000000000000" + blanks(5)},
      {0.5, blanks(2) + "0.500000000000000" + blanks(5)},
      {-3.25, blanks(2) + "-3.25000000000000" + blanks(5)},
      {123456789012345.0, blanks(3) + "123456789012345." + blanks(5)},
      {0.0, blanks(2) + "0.000000000000000E+000"},
      {0.05, blanks(2) + "5.000000000000000E-002"},
      {1e15, blanks(2) + "1.000000000000000E+015"},
      {-0.0025, blanks(1) + "-2.500000000000000E-003"},
      // Rounding to 15 digits carries into a new leading digit.
      {9.9999999999999999, blanks(3) + "10.0000000000000" + blanks(5)},
      {0.09999999999999999, blanks(2) + "0.100000000000000" + blanks(5)},
      // Rounded to 15 digits it reaches 1e15, so the 16-digit exponent form.
      {999999999999999.9, blanks(2) + "9.999999999999999E+014"},
      {1.5e-300, blanks(2) + "1.500000000000000E-300"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(listReal(row.value), row.field) << row.value;
    EXPECT_EQ(listReal(row.value).size(), 24u) << row.value;
  }
  // Fields bring their own padding, so a line is made by plain concatenation: an integer takes 12
  // columns, a real 24. The text gets one leading blank, and nothing is put between it and the
  // string joined on after it.
  EXPECT_EQ(listInteger(7) + listReal(0.0), blanks(11) + "7" + blanks(2) + "0.000000000000000E+000");
  EXPECT_EQ(listText("SUBROUTINE loadGrid: ") + "Problem reading node #" + listInteger(1),
            " SUBROUTINE loadGrid: Problem reading node #" + blanks(11) + "1");
}

// The list layout of a real, spelled out with printf: the reference the
// fast writer must match for every value.
std::string referenceListReal(double value) {
  if (!std::isfinite(value)) return listReal(value);  // words, checked in the table above
  char buffer[64];
  // Zero has to skip this branch: it would print with exponent 0 and pass the range test below,
  // yet its layout is the exponent form.
  if (value != 0.0) {
    // Rounds to 15 digits first and takes the exponent from the result, so that a carry decides
    // the form. 0.09999999999999999 prints as 1.00000000000000e-01 and gets the fixed form,
    // although the value itself lies below 0.1.
    std::snprintf(buffer, sizeof buffer, "%.14e", value);
    const int exponent = std::atoi(std::strchr(buffer, 'e') + 1);
    if (exponent >= -1 && exponent < 15) {
      // Keeps 15 significant digits whatever the size of the number: 17.5 has exponent 1 and gets
      // 13 decimals, a value with exponent 14 gets none. With exponent -1 the 0 before the point
      // is not significant, so 0.5 gets 15 decimals.
      const int decimals = exponent >= 0 ? 14 - exponent : 15;
      // The # flag keeps the point when there are no decimals, as in "123456789012345.". The
      // longest result is a sign, "0." and 15 decimals, 18 characters, so the count of blanks
      // below stays positive.
      const int length = std::snprintf(buffer, sizeof buffer, "%#.*f", decimals, value);
      return std::string(19 - length, ' ') + std::string(buffer, length) + "     ";
    }
  }
  // One digit more than the form was chosen by. 999999999999999.9 rounds to 1e15 at 15 digits and
  // so ends up here, but at 16 digits it still prints as 9.999999999999999E+014.
  std::snprintf(buffer, sizeof buffer, "%.15E", value);
  std::string text(buffer);
  const auto e = text.find('E');
  char exponentText[16];
  // printf pads an exponent to two digits only, while the layout wants three. The sign is copied
  // as a character and the digits after it are printed anew: E-02 becomes E-002, and E-300 stays
  // as it is.
  std::snprintf(exponentText, sizeof exponentText, "%c%03d", text[e + 1], std::abs(std::atoi(text.c_str() + e + 2)));
  text = text.substr(0, e + 1) + exponentText;
  return std::string(24 - text.size(), ' ') + text;
}

TEST(FreeFormOutput, RealsMatchThePrintfReferenceForEveryValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Chosen edge values come first: both zeros, the smallest and largest doubles, neighbours of the
  // points where the form changes, and the non-finite values. The loop below adds random ones.
  std::vector<double> heights = {0.0, -0.0, 0.1, 0.09999999999999999, 0.099999999999999995, -0.1,
                                 0.99999999999999989, 9.9999999999999995, 999999999999999.5, 999999999999999.4,
                                 1e15, -1e15, 123456789012345.0, 1e-300, 4.9e-324, 1.7976931348623157e308,
                                 -1.7976931348623157e308, 0.5, -3.25, 17.5, 0.00025, nan, inf, -inf,
                                 // exact ties at the 16th digit: printf rounds them to even
                                 10000000000000.25, -10000000000000.75, 1000000000000.125, 1000000000000.375,
                                 99999999999999.5, 0.1000000000000000055511151231257827};
  std::mt19937_64 random(99);
  // The exponents run past both ends of the range of a double, so that pow also gives 0 and
  // infinity, and with them zero and non-finite products.
  std::uniform_real_distribution<double> exponent(-330.0, 310.0), unit(-1.0, 1.0);
  for (int i = 0; i < 200000; ++i) {
    switch (i % 3) {
      case 0:  // any magnitude
        heights.push_back(unit(random) * std::pow(10.0, exponent(random)));
        break;
      case 1:  // heights as a run gives them, with 16 or 17 digits
        heights.push_back(unit(random) * 200.0);
        break;
      default: {  // on the rounding edge of the 15th digit and of the form switch
        // The cast cuts toward zero, which gives whole powers of ten on both sides of 1.
        const double base = std::pow(10.0, static_cast<int>(unit(random) * 16.0));
        // Takes the power itself or a value 5e-16 or 1e-15 of it lower, then moves one
        // representable step up or down, as the random sign of the second argument says. With base
        // 10, the middle choice is about 9.999999999999995, halfway between 9.99999999999999 and
        // 10.0000000000000 at 15 digits, so the step picks the side.
        heights.push_back(std::nextafter(base * (1.0 - 5e-16 * (random() % 3)), unit(random) * 1e300));
        break;
      }
    }
  }
  for (std::size_t i = 0; i < heights.size(); ++i) {
    ASSERT_EQ(listReal(heights[i]), referenceListReal(heights[i]))
        << std::hexfloat << heights[i] << " (case " << i << ")";
    // Shifting by 0 to 30 bits spreads the integers over all lengths and both signs; without it
    // nearly all would have nine or ten digits.
    const int32_t n = static_cast<int32_t>(random()) >> (random() % 31);
    char line[40];
    // The writers are chained: each returns where it stopped, and the next one starts there. The
    // string is built from the two ends, so no closing NUL is needed, and the 12 + 24 = 36
    // characters fit the buffer.
    ASSERT_EQ(std::string(line, appendListReal(appendListInteger(line, n), heights[i])),
              formatInteger(n, 12) + listReal(heights[i]));
  }
}



// Lines served from memory.
class Lines final : public LineSource {
 public:
  explicit Lines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  // Hands out a view into the stored string, not a copy. It stays valid as long as this object
  // does, since the vector is not changed after construction. At the end, line is left untouched
  // and next_ stays put, so further calls report the end again.
  int readLine(std::string_view& line) override {
    if (next_ >= lines_.size()) return readEndOfFile;
    line = lines_[next_++];
    return readOk;
  }
  // The number of lines handed out so far, blank ones included; an attempt past the end is not
  // counted.
  std::size_t consumed() const { return next_; }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

TEST(FreeFormInput, FieldsAcrossSeparatorsAndLines) {
  struct Row {
    const char* label;
    std::vector<std::string> lines;
    int status;
    int32_t a;
    double b;
    // Blank lines passed over count too: "3", "" and "1.5 7" make 3, and "next" must stay unread.
    std::size_t linesUsed;
  };
  // A field that is refused or not reached keeps the 0 it started with, while the fields before it
  // keep what was read: "3 1.5x" ends in an error with a = 3 and b = 0. The rest of a line after
  // the last field is not looked at, so "extra" does no harm.
  const std::vector<Row> rows = {
      {"blanks", {"  3   1.5  extra"}, readOk, 3, 1.5, 1},
      {"tabs and commas", {"3\t,\t1.5,9"}, readOk, 3, 1.5, 1},
      {"comma without blanks", {"3,1.5"}, readOk, 3, 1.5, 1},
      {"second field on the next line", {"3", "", "1.5 7", "next"}, readOk, 3, 1.5, 3},
      {"D exponent", {"-4 1.5D+01"}, readOk, -4, 15.0, 1},
      {"lower-case d and e", {"+4 25d-1"}, readOk, 4, 2.5, 1},
      {"exponent e", {"4 1e3"}, readOk, 4, 1000.0, 1},
      {"no digits before the point", {"4 .5"}, readOk, 4, 0.5, 1},
      {"point without decimals", {"4 5."}, readOk, 4, 5.0, 1},
      {"end of file before the second field", {"3"}, readEndOfFile, 3, 0.0, 1},
      {"empty source", {}, readEndOfFile, 0, 0.0, 0},
      {"integer with a point", {"3.0 1.5"}, readError, 0, 0.0, 1},
      {"letters in a real", {"3 1.5x"}, readError, 3, 0.0, 1},
      {"two commas make an empty field", {"3,,1.5"}, readError, 3, 0.0, 1},
      {"integer beyond 32 bits", {"2147483648 1"}, readError, 0, 0.0, 1},
      {"exponent without digits", {"3 1.5e"}, readError, 3, 0.0, 1},
  };
  for (const Row& row : rows) {
    Lines source(row.lines);
    int32_t a = 0;
    double b = 0.0;
    // The pointer that is set gives the type of the field, and the order of the entries is the
    // order on the line: first an integer, then a real.
    const FreeFormField fields[] = {{&a, nullptr}, {nullptr, &b}};
    EXPECT_EQ(readFreeForm(source, fields), row.status) << row.label;
    EXPECT_EQ(a, row.a) << row.label;
    EXPECT_EQ(b, row.b) << row.label;
    EXPECT_EQ(source.consumed(), row.linesUsed) << row.label;
  }
}

TEST(FreeFormInput, EachReadStartsOnTheNextLine) {
  // The first read needs only the 1; the 2 and 3 left on its line must be dropped, or the second
  // read would give 2 instead of 4.
  Lines source({"1 2 3", "4"});
  int32_t value = 0;
  const FreeFormField field[] = {{&value, nullptr}};
  ASSERT_EQ(readFreeForm(source, field), readOk);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(readFreeForm(source, field), readOk);
  EXPECT_EQ(value, 4);
  EXPECT_EQ(readFreeForm(source, field), readEndOfFile);
}

// ---- The fast path against the field reader ---------------------------------

// The two layouts the fast path serves (a grid's node and element lines),
// their fields set to a mark first, so that a field one path leaves alone
// and the other writes shows.
struct Record {
  // Sized for both layouts: a node line fills one integer and three reals, an element line five
  // integers. What a layout does not use keeps its mark, so a stray write there is seen as well.
  int32_t integers[5];
  double reals[3];
  Record() {
    for (int32_t& n : integers) n = -77;
    for (double& x : reals) x = -7.5e-77;
  }
  // Comparing bytes tells -0.0 from 0.0, which == on doubles would not. The arrays are compared
  // one by one because a comparison of the whole struct would take in any padding between them.
  bool operator==(const Record& other) const {
    return std::memcmp(integers, other.integers, sizeof integers) == 0 &&
           std::memcmp(reals, other.reals, sizeof reals) == 0;  // bit for bit
  }
};
// Used by the test library to print a record when a comparison fails. Hexadecimal reals show a
// difference in the last bit that rounded decimals would hide.
std::ostream& operator<<(std::ostream& out, const Record& r) {
  for (const int32_t n : r.integers) out << n << ' ';
  for (const double x : r.reals) out << std::hexfloat << x << std::defaultfloat << ' ';
  return out;
}

enum class Layout { node, element };

// The fields point into r, so r has to outlive them and stay where it is while a reader uses them.
std::vector<FreeFormField> fieldsOf(Layout layout, Record& r) {
  if (layout == Layout::node) return {{&r.integers[0], nullptr}, {nullptr, &r.reals[0]}, {nullptr, &r.reals[1]},
                                      {nullptr, &r.reals[2]}};
  return {{&r.integers[0], nullptr}, {&r.integers[1], nullptr}, {&r.integers[2], nullptr},
          {&r.integers[3], nullptr}, {&r.integers[4], nullptr}};
}

struct Outcome {
  int status;
  std::size_t linesUsed;
  Record record;
};

Outcome readWith(bool fast, Layout layout, const std::vector<std::string>& lines) {
  // The record's constructor sets the marks here, before the reader runs, so both paths start from
  // the same contents.
  Outcome outcome{};
  Lines source(lines);
  const std::vector<FreeFormField> fields = fieldsOf(layout, outcome.record);
  outcome.status = fast ? readFreeFormFast(source, fields) : readFreeForm(source, fields);
  outcome.linesUsed = source.consumed();
  return outcome;
}

// Both paths must give the same status, read the same lines and leave every
// field with the same bits; taken says whether the one-pass reader takes the
// first line itself (the rest of the time it hands it on).
void expectSamePaths(Layout layout, const std::vector<std::string>& lines, const std::string& label, bool taken) {
  const Outcome general = readWith(false, layout, lines);
  const Outcome fast = readWith(true, layout, lines);
  EXPECT_EQ(fast.status, general.status) << label;
  EXPECT_EQ(fast.linesUsed, general.linesUsed) << label;
  EXPECT_EQ(fast.record, general.record) << label;
  // An empty source has no first line to offer, so for such a row taken is not checked.
  if (!lines.empty()) {
    Record record;
    EXPECT_EQ(readPlainFields(lines[0], fieldsOf(layout, record)), taken) << label;
  }
}

TEST(FreeFormInput, TheFastPathReadsEveryLineAsTheFieldReader) {
  // One character more than the longest field the one-pass reader takes: 2 + 126 = 128. The row
  // with 126 nines and a point has 127 and is still taken.
  const std::string digits128 = "0." + std::string(126, '1');
  struct Row {
    Layout layout;
    std::vector<std::string> lines;
    // False only means that the line is handed on, not that it is an error: a node split over two
    // lines is valid, and so is a field of 128 characters.
    bool taken;  // by the one-pass reader
  };
  const Layout node = Layout::node, element = Layout::element;
  const std::vector<Row> rows{
      // Plain lines, in every separator and number form the reader takes.
      {node, {"1 -93.9490740741 29.7509259259 -0.7767"}, true},
      {node, {"  \t7\t0.5  -2.25\t1e3  "}, true},
      {node, {"5,1.0, 2.0 ,3.0"}, true},
      {node, {",5 , 0.0 ,\t1.0 , 4"}, true},
      {node, {"+5 +1.5 -0.0 +.5"}, true},
      {node, {"1 .5 5. -.25"}, true},
      {node, {"1 1e3 2.5E-3 -1d2"}, true},
      {node, {"1 1D+01 2.5d-1 3E+0"}, true},
      {node, {"1 0.0 0.0 1.0 99 words, and / more"}, true},
      {node, {"12345678 0.1000000000000000055511151231257827 9007199254740993 1e22"}, true},
      {node, {"-2147483648 1e400 -1e400 1e-400"}, true},
      {node, {"2147483647 1e99999999 4.9e-324 2.2250738585072011e-308"}, true},
      {node, {"000000000012 123456789012345678901234567890 0.000000000000000000000001 7"}, true},
      {node, {"1 2 3 " + std::string(126, '9') + "."}, true},
      {node, {"1 2 3 4"}, true},
      {element, {"1 3 1 2 3"}, true},
      {element, {"2000522 3 1000003 1000004 999999"}, true},
      {element, {"1,3,1,2,3"}, true},
      {element, {"11 4 1 3 4 and words"}, true},
      {element, {"-5 +0 -1 0 0000007"}, true},
      // Lines the field reader reads on: fields on further lines, blank lines.
      {node, {"1 0.0", "0.0 1.0"}, false},
      {node, {"", "  \t ", "1 2 3 4 5"}, false},
      {element, {"1 3 1 2", "3 9"}, false},
      {node, {"1 2"}, false},
      {node, {}, false},
      // Lines the field reader refuses, at the first field or a later one.
      {node, {"1.0 2 3 4"}, false},
      {node, {"1 abc 2 3"}, false},
      {node, {"1 2 3 4x"}, false},
      {node, {"1 inf 2 3"}, false},
      {node, {"1 2 nan 3"}, false},
      {node, {"1 0x1p3 2 3"}, false},
      {node, {"0x10 1 2 3"}, false},
      {node, {"2147483648 1 2 3"}, false},
      {node, {"-2147483649 1 2 3"}, false},
      {node, {"5,,1 2 3"}, false},
      {node, {"- 1 2 3"}, false},
      {node, {"1 + 2 3"}, false},
      {node, {"1 . 2 3"}, false},
      {node, {"1 1e 2 3"}, false},
      {node, {"1 1e+ 2 3"}, false},
      {node, {"1 1.5.2 2 3"}, false},
      {node, {"1 --1 2 3"}, false},
      {node, {"1 1-2 2 3"}, false},
      {node, {"1 2*3.5 4 5"}, false},
      {node, {"1 2 / 3 4"}, false},
      {node, {"1 '2' 3 4"}, false},
      {node, {"1 2 3 4\r"}, false},
      {node, {std::string("1 2\0 3 4", 9)}, false},
      {node, {"1 2\xc3\xa9 3 4"}, false},
      {node, {"1 2 3 " + digits128}, false},
      {node, {"1 2 3 1e" + std::string(130, '0') + "1"}, false},
      {element, {"1 3 1 2 3.0"}, false},
      {element, {"1 3 1 2 1e2"}, false},
  };
  for (const Row& row : rows) {
    std::string label = row.layout == node ? "node" : "element";
    for (const std::string& line : row.lines) label += " [" + line + "]";
    expectSamePaths(row.layout, row.lines, label, row.taken);
  }
}

TEST(FreeFormInput, TheFastPathReadsRandomNumbersBitForBit) {
  std::mt19937_64 random(21);
  std::uniform_real_distribution<double> unit(-1.0, 1.0), exponent(-330.0, 310.0);
  // None holds more than one comma, since two in a row make an empty field, which the reader
  // refuses.
  const char* const separators[] = {" ", "  ", "\t", ",", " , ", "\t, "};
  auto number = [&](double value) {
    char text[64];
    // Several of these forms round the value, so the text may stand for another double than the
    // one passed in. That is why the check further down takes its expected value from the text.
    switch (random() % 6) {
      case 0: std::snprintf(text, sizeof text, "%.17g", value); break;
      case 1: std::snprintf(text, sizeof text, "%.6f", value); break;
      case 2: std::snprintf(text, sizeof text, "%e", value); break;
      case 3: std::snprintf(text, sizeof text, "%+.10f", value); break;
      case 4: std::snprintf(text, sizeof text, "%.16g", value); break;
      default:
        std::snprintf(text, sizeof text, "%.15E", value);
        if (char* e = std::strchr(text, 'E')) *e = random() % 2 ? 'D' : 'd';  // not in INF or NAN
    }
    return std::string(text);
  };
  for (int i = 0; i < 100000; ++i) {
    std::string line = random() % 8 == 0 ? "  " : "";
    // A shift of up to 31 bits gives integers of every length; at 31 only 0 or -1 is left.
    line += std::to_string(static_cast<int32_t>(random()) >> (random() % 32));
    // The one-pass reader takes every line of finite numbers, unless a field
    // is longer than the reader takes (a wide fixed form of a large value).
    bool plain = true;
    std::string texts[3];
    for (int k = 0; k < 3; ++k) {
      double value = 0.0;
      switch (random() % 4) {
        case 0: value = unit(random) * 200.0; break;                            // heights
        case 1: value = -94.0 + unit(random); break;                            // coordinates
        case 2: value = unit(random) * std::pow(10.0, exponent(random)); break;  // any magnitude
        default: value = std::bit_cast<double>(random());                       // any bits, NaN too
      }
      texts[k] = number(value);
      plain = plain && std::isfinite(value) && texts[k].size() <= 127;
      line += separators[random() % 6] + texts[k];
    }
    expectSamePaths(Layout::node, {line}, line, plain);
    // And both give the correctly rounded value, as the C library reads it.
    Record record;
    // A line that is wrongly refused has already been reported by the call above, so here it is
    // just skipped.
    if (plain && readPlainFields(line, fieldsOf(Layout::node, record))) {
      for (int k = 0; k < 3; ++k) {
        // strtod does not know D as an exponent letter and would stop there, reading 1.5D+01 as
        // 1.5. Plain lines hold no other d, so replacing each one is enough.
        for (char& c : texts[k]) c = c == 'D' || c == 'd' ? 'e' : c;
        const double expected = std::strtod(texts[k].c_str(), nullptr);
        EXPECT_EQ(std::bit_cast<uint64_t>(record.reals[k]), std::bit_cast<uint64_t>(expected)) << texts[k];
      }
    }

    std::string integers = std::to_string(static_cast<int32_t>(random()) >> (random() % 32));
    bool fits = true;
    for (int k = 0; k < 4; ++k) {
      // Now and then just past the 32-bit range.
      const bool past = random() % 64 == 0;
      // One value past the range is enough for the one-pass reader to hand the whole line on, so
      // fits stays false once it has been cleared.
      fits = fits && !past;
      // The value past the range is 2147483648, the smallest that 32 bits cannot hold; it needs
      // the 64-bit type to be formed without overflow.
      const int64_t n = past ? int64_t{INT32_MAX} + 1 : static_cast<int32_t>(random()) >> (random() % 32);
      integers += separators[random() % 6] + std::to_string(n);
    }
    expectSamePaths(Layout::element, {integers}, integers, fits);
    if (::testing::Test::HasFailure()) break;  // one line is enough to tell
  }
}

}  // namespace
}  // namespace th
