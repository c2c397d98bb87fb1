#include "common/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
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
  EXPECT_EQ(listInteger(7) + listReal(0.0), blanks(11) + "7" + blanks(2) + "0.000000000000000E+000");
  EXPECT_EQ(listText("SUBROUTINE loadGrid: ") + "Problem reading node #" + listInteger(1),
            " SUBROUTINE loadGrid: Problem reading node #" + blanks(11) + "1");
}

// The list layout of a real, spelled out with printf: the reference the
// fast writer must match for every value.
std::string referenceListReal(double value) {
  if (!std::isfinite(value)) return listReal(value);  // words, checked in the table above
  char buffer[64];
  if (value != 0.0) {
    std::snprintf(buffer, sizeof buffer, "%.14e", value);
    const int exponent = std::atoi(std::strchr(buffer, 'e') + 1);
    if (exponent >= -1 && exponent < 15) {
      const int decimals = exponent >= 0 ? 14 - exponent : 15;
      const int length = std::snprintf(buffer, sizeof buffer, "%#.*f", decimals, value);
      return std::string(19 - length, ' ') + std::string(buffer, length) + "     ";
    }
  }
  std::snprintf(buffer, sizeof buffer, "%.15E", value);
  std::string text(buffer);
  const auto e = text.find('E');
  char exponentText[16];
  std::snprintf(exponentText, sizeof exponentText, "%c%03d", text[e + 1], std::abs(std::atoi(text.c_str() + e + 2)));
  text = text.substr(0, e + 1) + exponentText;
  return std::string(24 - text.size(), ' ') + text;
}

TEST(FreeFormOutput, RealsMatchThePrintfReferenceForEveryValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> heights = {0.0, -0.0, 0.1, 0.09999999999999999, 0.099999999999999995, -0.1,
                                 0.99999999999999989, 9.9999999999999995, 999999999999999.5, 999999999999999.4,
                                 1e15, -1e15, 123456789012345.0, 1e-300, 4.9e-324, 1.7976931348623157e308,
                                 -1.7976931348623157e308, 0.5, -3.25, 17.5, 0.00025, nan, inf, -inf,
                                 // exact ties at the 16th digit: printf rounds them to even
                                 10000000000000.25, -10000000000000.75, 1000000000000.125, 1000000000000.375,
                                 99999999999999.5, 0.1000000000000000055511151231257827};
  std::mt19937_64 random(99);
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
        const double base = std::pow(10.0, static_cast<int>(unit(random) * 16.0));
        heights.push_back(std::nextafter(base * (1.0 - 5e-16 * (random() % 3)), unit(random) * 1e300));
        break;
      }
    }
  }
  for (std::size_t i = 0; i < heights.size(); ++i) {
    ASSERT_EQ(listReal(heights[i]), referenceListReal(heights[i]))
        << std::hexfloat << heights[i] << " (case " << i << ")";
    const int32_t n = static_cast<int32_t>(random()) >> (random() % 31);
    char line[40];
    ASSERT_EQ(std::string(line, appendListReal(appendListInteger(line, n), heights[i])),
              formatInteger(n, 12) + listReal(heights[i]));
  }
}



// Lines served from memory.
class Lines final : public LineSource {
 public:
  explicit Lines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  int readLine(std::string_view& line) override {
    if (next_ >= lines_.size()) return readEndOfFile;
    line = lines_[next_++];
    return readOk;
  }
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
    std::size_t linesUsed;
  };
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
    const FreeFormField fields[] = {{&a, nullptr}, {nullptr, &b}};
    EXPECT_EQ(readFreeForm(source, fields), row.status) << row.label;
    EXPECT_EQ(a, row.a) << row.label;
    EXPECT_EQ(b, row.b) << row.label;
    EXPECT_EQ(source.consumed(), row.linesUsed) << row.label;
  }
}

TEST(FreeFormInput, EachReadStartsOnTheNextLine) {
  Lines source({"1 2 3", "4"});
  int32_t value = 0;
  const FreeFormField field[] = {{&value, nullptr}};
  ASSERT_EQ(readFreeForm(source, field), readOk);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(readFreeForm(source, field), readOk);
  EXPECT_EQ(value, 4);
  EXPECT_EQ(readFreeForm(source, field), readEndOfFile);
}

}  // namespace
}  // namespace th
