// What korvelctl prints on stdout: rows of registers as a table, CSV or JSON Lines.
#pragma once

#include "registers.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace korvel::cli {

enum class Format { Table, Json, Csv };

struct Row {
    int address = 0;
    std::string label; // the grid's Polish label, UTF-8
    std::string value; // the value as the grid shows it, UTF-8
    std::uint16_t raw = 0;
};

// Rows for registers start.. holding `values`, in the grid's formats. A character outside the
// 16-bit range spans two text registers: the first shows it whole, the second nothing.
std::vector<Row> rowsOf(int start, const std::vector<std::uint16_t>& values);
Row rowOf(int address, std::uint16_t value);

// A module's result: its rows, or (ok = false) the error kind and an English reason.
struct Result {
    std::string host;
    int port = 0;
    bool ok = true;
    std::string error;
    std::string reason;
    std::vector<Row> rows;
    bool listRows = true; // false where the rows would only repeat the extra fields
    // Further fields of the JSON object (already JSON text), in order.
    std::vector<std::pair<std::string, std::string>> extra;
};

void print(std::ostream& out, Format format, const Result& result);

// Columns separated by two blanks, padded to their widest cell in characters.
void printAligned(std::ostream& out, const std::vector<std::vector<std::string>>& lines);

// CSV field with RFC 4180 quoting.
std::string csvField(const std::string& text);
// A JSON string literal, UTF-8 kept as it is.
std::string jsonString(const std::string& text);

} // namespace korvel::cli
