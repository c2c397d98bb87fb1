// Fixed-column text output and free-form (list-directed) text input, the two
// text layouts every part of the system writes or reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace th {

// ---- Fixed-column output -------------------------------------------------

// A w-column integer, right-aligned; asterisks fill the field when it does
// not fit.
std::string formatInteger(long long value, int width);

// A w.d fixed-point real: rounded to d decimals, right-aligned, a 0 before the
// point below 1 in magnitude; asterisks fill the field when it does not fit.
// With 0 decimals the value still ends in its point ("125.").
std::string formatFixed(double value, int width, int decimals);

// A text item right-aligned in w columns (the text itself when it is longer).
std::string formatText(std::string_view text, int width);

// ---- Free-form output ----------------------------------------------------
// Items follow each other without separators; a line that begins with a text
// item starts with one blank (the caller adds it with listText).

// A 4-byte integer in its 12-column field.
std::string listInteger(int32_t value);

// An 8-byte real in its 24-column field: fixed form with 15 significant digits
// followed by five blanks when its rounded magnitude lies in [0.1, 1e15),
// otherwise exponent form with 16 digits and a three-digit exponent.
std::string listReal(double value);

// A text item as it begins a free-form line: one blank, then the text.
std::string listText(std::string_view text);

// The same 12- and 24-column fields written at out, for writers of many
// lines; each returns the end of the field (out needs 24 characters).
char* appendListInteger(char* out, int32_t value);
char* appendListReal(char* out, double value);

// ---- Free-form input -----------------------------------------------------

// Read status of a text read: 0 success, negative end of file, positive any
// other read error.
constexpr int readOk = 0;
constexpr int readEndOfFile = -1;
constexpr int readError = 1;

// A source of text lines without their line ends.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line, valid until the following call; returns a read status.
  virtual int readLine(std::string_view& line) = 0;
};

// One field of a free-form read: exactly one of the two targets is set.
struct FreeFormField {
  int32_t* integer = nullptr;
  double* real = nullptr;
};

// Reads the fields in order, starting at the next unread line and going on to
// further lines while fields are missing; the rest of the last line used is
// skipped. Separators are blanks, tabs, or one comma with optional blanks.
// Each field is stored as soon as it is read, so fields before a failure keep
// their new values. Returns a read status.
int readFreeForm(LineSource& source, std::span<const FreeFormField> fields);

// readFreeForm with a fast path for the common line, the one that holds
// every field by itself in plain form (readPlainFields): such a line is read
// in one pass; any other goes to readFreeForm from its start. The same
// status, values and lines read as readFreeForm, for readers of many lines.
int readFreeFormFast(LineSource& source, std::span<const FreeFormField> fields);

// The one pass of that fast path. True, with every field stored, when line
// alone holds all the fields, each an integer or a real of the plain shape
// (a sign, digits with at most one point, an exponent of E or D), with
// blanks, tabs or one comma between them; these are then exactly the values
// readFreeForm reads from this line, and the rest of the line is skipped as
// it skips it. False for any other line, having stored at most some of the
// first fields, each with the value readFreeForm stores there.
bool readPlainFields(std::string_view line, std::span<const FreeFormField> fields);

// The parsers of single free-form fields (no separators inside).
bool parseFreeFormInteger(std::string_view text, int32_t& value);
bool parseFreeFormReal(std::string_view text, double& value);

}  // namespace th
