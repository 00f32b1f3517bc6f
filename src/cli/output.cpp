#include "output.h"

#include "grid_cells.h"
#include "unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace korvel::cli {
namespace {

bool isHigh(std::uint16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLow(std::uint16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Columns line up by characters, not bytes: the labels hold Polish letters.
std::size_t width(const std::string& utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// A control character read from a text register would break a table's lines and columns: it
// is shown by its Unicode picture (LF as ␊), as a terminal cannot show the thing itself.
std::string visible(const std::string& utf8) {
    if (std::none_of(utf8.begin(), utf8.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return utf8;
    std::string shown;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            const unsigned picture = byte == 0x7F ? 0x2421 : 0x2400 + byte;
            shown += static_cast<char>(0xE0 | picture >> 12);
            shown += static_cast<char>(0x80 | (picture >> 6 & 0x3F));
            shown += static_cast<char>(0x80 | (picture & 0x3F));
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string padded(const std::string& text, std::size_t to) {
    return text + std::string(to - std::min(to, width(text)), ' ');
}

void printTable(std::ostream& out, const Result& result) {
    std::size_t widths[3] = {0, 0, 0};
    for (const Row& row : result.rows) {
        widths[0] = std::max(widths[0], std::to_string(row.address).size());
        widths[1] = std::max(widths[1], width(row.label));
        widths[2] = std::max(widths[2], width(visible(row.value)));
    }
    for (const Row& row : result.rows) {
        const std::string address = std::to_string(row.address);
        out << std::string(widths[0] - address.size(), ' ') << address << "  "
            << padded(row.label, widths[1]) << "  " << padded(visible(row.value), widths[2]) << "  "
            << row.raw << '\n';
    }
}

void printCsv(std::ostream& out, const Result& result) {
    out << "address,label,value,raw\r\n";
    for (const Row& row : result.rows)
        out << row.address << ',' << csvField(row.label) << ',' << csvField(row.value) << ','
            << row.raw << "\r\n";
}

void printJson(std::ostream& out, const Result& result) {
    out << "{\"host\":" << jsonString(result.host) << ",\"port\":" << result.port
        << ",\"ok\":" << (result.ok ? "true" : "false");
    if (!result.ok)
        out << ",\"error\":" << jsonString(result.error)
            << ",\"reason\":" << jsonString(result.reason);
    for (const auto& [key, value] : result.extra)
        out << ',' << jsonString(key) << ':' << value;
    if (result.listRows && (result.ok || !result.rows.empty())) {
        out << ",\"registers\":[";
        for (std::size_t i = 0; i < result.rows.size(); ++i) {
            const Row& row = result.rows[i];
            out << (i ? "," : "") << "{\"address\":" << row.address
                << ",\"label\":" << jsonString(row.label) << ",\"value\":" << jsonString(row.value)
                << ",\"raw\":" << row.raw << '}';
        }
        out << ']';
    }
    out << "}\n";
}

} // namespace

Row rowOf(int address, std::uint16_t value) {
    std::u16string shown = cellText(address, value);
    // A character cell holding code 0 shows as empty.
    if (shown.size() == 1 && shown[0] == 0)
        shown.clear();
    return {address, registerLabel(address), toUtf8(shown), value};
}

std::vector<Row> rowsOf(int start, const std::vector<std::uint16_t>& values) {
    std::vector<Row> rows;
    rows.reserve(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        const int address = start + static_cast<int>(k);
        rows.push_back(rowOf(address, values[k]));
        const bool character = registerInfo(address).format == CellFormat::Character;
        if (character && isHigh(values[k]) && k + 1 < values.size() && isLow(values[k + 1]) &&
            registerInfo(address + 1).format == CellFormat::Character) {
            const std::u16string pair = {static_cast<char16_t>(values[k]),
                                         static_cast<char16_t>(values[k + 1])};
            rows.back().value = toUtf8(pair);
            rows.push_back({address + 1, registerLabel(address + 1), {}, values[k + 1]});
            ++k;
        }
    }
    return rows;
}

void printAligned(std::ostream& out, const std::vector<std::vector<std::string>>& lines) {
    std::vector<std::size_t> widths;
    for (const auto& line : lines) {
        widths.resize(std::max(widths.size(), line.size()));
        for (std::size_t c = 0; c < line.size(); ++c)
            widths[c] = std::max(widths[c], width(visible(line[c])));
    }
    for (const auto& line : lines) {
        std::string text;
        for (std::size_t c = 0; c < line.size(); ++c)
            text +=
                c + 1 < line.size() ? padded(visible(line[c]), widths[c]) + "  " : visible(line[c]);
        out << text << '\n';
    }
}

void print(std::ostream& out, Format format, const Result& result) {
    switch (format) {
    case Format::Table: printTable(out, result); break;
    case Format::Csv: printCsv(out, result); break;
    case Format::Json: printJson(out, result); break;
    }
}

std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string jsonString(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace korvel::cli
