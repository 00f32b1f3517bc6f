#include "output.h"

#include "grid_cells.h"
#include "unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <cerrno>
#include <cstdio>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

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

std::string registerTable(const std::vector<Row>& rows) {
    std::size_t widths[3] = {0, 0, 0};
    for (const Row& row : rows) {
        widths[0] = std::max(widths[0], std::to_string(row.address).size());
        widths[1] = std::max(widths[1], width(row.label));
        widths[2] = std::max(widths[2], width(visible(row.value)));
    }
    std::string out;
    for (const Row& row : rows) {
        const std::string address = std::to_string(row.address);
        out += std::string(widths[0] - address.size(), ' ') + address + "  " +
               padded(row.label, widths[1]) + "  " + padded(visible(row.value), widths[2]) + "  " +
               std::to_string(row.raw) + '\n';
    }
    return out;
}

// The names a report gives the two sides of its differences.
std::pair<const char*, const char*> sides(const Report& report) {
    if (report.content == Report::Content::Differences)
        return {"file", "module"};
    return {"written", "read"};
}

class TableFormatter : public Formatter {
public:
    TableFormatter(Output& out, bool several) : out_(out), several_(several) {}

    void report(const Report& report) override {
        if (report.content == Report::Content::Scan) {
            scan_.emplace_back(report.index, std::vector<std::string>{
                                                 report.target.host,
                                                 std::to_string(report.target.port),
                                                 report.version, report.text});
            return;
        }
        const std::string body = bodyOf(report);
        if (body.empty())
            return;
        // A one-line report that names its module ("Saved registers ... of HOST:PORT") needs
        // no heading of its own.
        if (!several_ || report.content == Report::Content::Document ||
            (std::count(body.begin(), body.end(), '\n') == 1 &&
             body.find(report.where()) != std::string::npos))
            out_.write(body);
        else
            out_.write("== " + report.where() + " ==\n" + body + '\n');
    }

    void finish() override {
        if (scan_.empty())
            return;
        std::stable_sort(scan_.begin(), scan_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::vector<std::string>> lines = {{"host", "port", "version", "text"}};
        for (auto& entry : scan_)
            lines.push_back(std::move(entry.second));
        scan_.clear();
        out_.write(aligned(lines));
    }

private:
    static std::string bodyOf(const Report& report) {
        using Content = Report::Content;
        if (!report.differences.empty() || report.content == Content::Differences) {
            if (report.differences.empty())
                return "No differences between " + report.where() + " and " + report.file + ".\n";
            const auto [expected, actual] = sides(report);
            std::vector<std::vector<std::string>> lines = {{"address", "label", expected, actual}};
            for (const Difference& d : report.differences) {
                const Row e = rowOf(d.address, d.expected), a = rowOf(d.address, d.actual);
                lines.push_back({std::to_string(d.address), e.label,
                                 e.value + " (" + std::to_string(d.expected) + ")",
                                 a.value + " (" + std::to_string(d.actual) + ")"});
            }
            return aligned(lines);
        }
        if (!report.ok())
            return {};
        switch (report.content) {
        case Content::Registers: return registerTable(report.rows);
        case Content::Frames: {
            std::string out;
            for (const std::string& frame : report.frames)
                out += "Send: " + frame + " \n";
            return out;
        }
        case Content::Saved:
            return "Saved registers 0..254 of " + report.where() + " to " + report.file + '\n';
        case Content::Restored:
            return "Restored " + std::to_string(report.rows.size()) + " registers in " +
                   std::to_string(report.frameCount) + " frames to " + report.where() +
                   "; read back and verified.\n";
        case Content::Document: return report.document;
        case Content::None:
        case Content::Differences:
        case Content::Scan: break;
        }
        return {};
    }

    Output& out_;
    bool several_;
    std::vector<std::pair<std::size_t, std::vector<std::string>>> scan_;
};

class CsvFormatter : public Formatter {
public:
    CsvFormatter(Output& out, bool several) : out_(out), several_(several) {}

    void start(bool scan) override {
        if (scan)
            out_.write("host,port,version,text\r\n");
    }

    void report(const Report& report) override {
        using Content = Report::Content;
        if (report.content == Content::Scan) {
            out_.write(csvField(report.target.host) + ',' + std::to_string(report.target.port) +
                       ',' + csvField(report.version) + ',' + csvField(report.text) + "\r\n");
            return;
        }
        if (report.content == Content::Document) {
            out_.write(report.document);
            return;
        }
        std::string header;
        std::vector<std::string> lines;
        if (!report.differences.empty() || report.content == Content::Differences) {
            const auto [expected, actual] = sides(report);
            header = std::string("address,label,") + expected + ',' + actual + ',' + expected +
                     "_raw," + actual + "_raw";
            for (const Difference& d : report.differences) {
                const Row e = rowOf(d.address, d.expected), a = rowOf(d.address, d.actual);
                lines.push_back(std::to_string(d.address) + ',' + csvField(e.label) + ',' +
                                csvField(e.value) + ',' + csvField(a.value) + ',' +
                                std::to_string(d.expected) + ',' + std::to_string(d.actual));
            }
        } else if (!report.ok()) {
            return;
        } else if (report.content == Content::Registers || report.content == Content::Restored) {
            header = "address,label,value,raw";
            for (const Row& row : report.rows)
                lines.push_back(std::to_string(row.address) + ',' + csvField(row.label) + ',' +
                                csvField(row.value) + ',' + std::to_string(row.raw));
        } else if (report.content == Content::Frames) {
            header = "frame";
            lines = report.frames;
        } else {
            return;
        }
        // With several modules every row starts with its module, under one header.
        const std::string prefix =
            several_ ? csvField(report.target.host) + ',' + std::to_string(report.target.port) + ','
                     : std::string();
        std::string text;
        if (!several_ || header != shownHeader_) {
            text += (several_ ? "host,port," : "") + header + "\r\n";
            shownHeader_ = header;
        }
        for (const std::string& line : lines)
            text += prefix + line + "\r\n";
        out_.write(text);
    }

private:
    Output& out_;
    bool several_;
    std::string shownHeader_;
};

class JsonFormatter : public Formatter {
public:
    explicit JsonFormatter(Output& out) : out_(out) {}

    void report(const Report& report) override {
        using Content = Report::Content;
        if (report.content == Content::Document) {
            out_.write(report.document);
            return;
        }
        nlohmann::ordered_json line;
        line["host"] = report.target.host;
        line["port"] = report.target.port;
        line["ok"] = report.ok();
        if (!report.ok()) {
            line["error"] = info(report.kind).name;
            line["reason"] = report.reason;
        }
        if (!report.differences.empty() || report.content == Content::Differences) {
            const auto [expected, actual] = sides(report);
            auto& list = line["differences"] = nlohmann::ordered_json::array();
            for (const Difference& d : report.differences) {
                const Row e = rowOf(d.address, d.expected), a = rowOf(d.address, d.actual);
                list.push_back({{"address", d.address},
                                {"label", e.label},
                                {expected, e.value},
                                {actual, a.value},
                                {std::string(expected) + "Raw", d.expected},
                                {std::string(actual) + "Raw", d.actual}});
            }
        }
        if (report.ok()) {
            switch (report.content) {
            case Content::Frames:
                line["dryRun"] = true;
                line["frames"] = report.frames;
                break;
            case Content::Saved: line["file"] = report.file; break;
            case Content::Scan:
                line["version"] = report.version;
                line["text"] = report.text;
                break;
            default: break;
            }
        }
        std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (report.content == Content::Registers || report.content == Content::Restored) {
            // The register list comes last; its rows are rendered once per register and value
            // and reused, as a fleet's modules mostly hold the same settings.
            text.pop_back();
            text += ",\"registers\":[";
            for (std::size_t k = 0; k < report.rows.size(); ++k) {
                if (k > 0)
                    text += ',';
                appendRow(text, report.rows[k]);
            }
            text += "]}";
        }
        text += '\n';
        out_.write(text);
    }

private:
    static std::string render(const Row& row) {
        const nlohmann::ordered_json object = {
            {"address", row.address}, {"label", row.label}, {"value", row.value}, {"raw", row.raw}};
        return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    void appendRow(std::string& text, const Row& row) {
        // Bounded: a register whose value keeps changing (a counter) renders afresh.
        constexpr std::size_t kKeptPerRegister = 64;
        auto& kept = rendered_[static_cast<std::size_t>(row.address) & 0xFF];
        const auto found = kept.find(row.raw);
        // The second register of a character beyond 16 bits shows nothing: not the usual text.
        if (found != kept.end() && found->second.value == row.value) {
            text += found->second.json;
            return;
        }
        std::string json = render(row);
        text += json;
        if (found == kept.end() && kept.size() < kKeptPerRegister)
            kept.emplace(row.raw, Rendered{row.value, std::move(json)});
    }

    struct Rendered {
        std::string value;
        std::string json;
    };
    std::array<std::unordered_map<std::uint16_t, Rendered>, 256> rendered_;
private:
    Output& out_;
};

} // namespace

Row rowOf(int address, std::uint16_t value) {
    // Made once: a fleet's output asks for them for every module.
    static const std::array<std::string, kRegisterCount> labels = [] {
        std::array<std::string, kRegisterCount> all;
        for (int reg = 0; reg < kRegisterCount; ++reg)
            all[static_cast<std::size_t>(reg)] = registerLabel(reg);
        return all;
    }();
    std::u16string shown = cellText(address, value);
    // A character cell holding code 0 shows as empty.
    if (shown.size() == 1 && shown[0] == 0)
        shown.clear();
    return {address, labels.at(static_cast<std::size_t>(address)), toUtf8(shown), value};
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

std::string aligned(const std::vector<std::vector<std::string>>& lines) {
    std::vector<std::size_t> widths;
    for (const auto& line : lines) {
        widths.resize(std::max(widths.size(), line.size()));
        for (std::size_t c = 0; c < line.size(); ++c)
            widths[c] = std::max(widths[c], width(visible(line[c])));
    }
    std::string out;
    for (const auto& line : lines) {
        for (std::size_t c = 0; c < line.size(); ++c)
            out +=
                c + 1 < line.size() ? padded(visible(line[c]), widths[c]) + "  " : visible(line[c]);
        out += '\n';
    }
    return out;
}

std::unique_ptr<Formatter> makeFormatter(Format format, Output& out, bool several) {
    switch (format) {
    case Format::Csv: return std::make_unique<CsvFormatter>(out, several);
    case Format::Json: return std::make_unique<JsonFormatter>(out);
    case Format::Table: break;
    }
    return std::make_unique<TableFormatter>(out, several);
}

bool Output::write(std::string_view text) {
    if (error_ != 0 || interrupted_)
        return false;
    pending_ += text;
    // Past this much the reader gets it now, whatever else is ready.
    constexpr std::size_t kGathered = 64 * 1024;
    return pending_.size() < kGathered || flush();
}

bool Output::flush() {
    if (error_ != 0 || interrupted_) {
        pending_.clear();
        return false;
    }
    std::string_view text = pending_;
#ifdef _WIN32
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        error_ = errno != 0 ? errno : EIO;
#else
    // A pipe that says it has room takes this much without blocking.
    constexpr std::size_t kChunk = 4096;
    while (!text.empty()) {
        pollfd ready{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&ready, 1, -1) < 0) {
            if (errno == EINTR)
                interrupted_ = true;
            else
                error_ = errno;
            break;
        }
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), std::min(text.size(), kChunk));
        if (written < 0) {
            if (errno == EAGAIN)
                continue;
            if (errno == EINTR)
                interrupted_ = true;
            else
                error_ = errno;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
#endif
    pending_.clear();
    return error_ == 0 && !interrupted_;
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

} // namespace korvel::cli
