// What korvelctl prints on stdout. Every command makes a typed report per module; one formatter
// per output format (table, CSV, JSON Lines) renders any report, for one module or many, and a
// writer puts it on stdout without letting a reader that stopped reading hold up Ctrl+C.
#pragma once

#include "client.h"
#include "outcomes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

struct Difference {
    int address = 0;
    std::uint16_t expected = 0;
    std::uint16_t actual = 0;
};

// What one module's run came to.
struct Report {
    enum class Content {
        None,        // a failure with nothing else to show
        Registers,   // rows read or written
        Differences, // diff: the file against the module
        Frames,      // a dry run's frames
        Saved,       // a backup saved to `file`
        Restored,    // restore, read back and verified: `rows` written in `frameCount` frames
        Scan,        // a module that answered a scan
        Document,    // a backup for stdout, as it is
    };

    client::Target target;
    std::size_t index = 0; // the module's place in the host list
    Kind kind = Kind::Ok;
    std::string reason; // for failures: what failed, in English
    Content content = Content::None;
    std::vector<Row> rows;
    std::vector<Difference> differences; // also a restore's read-back mismatch
    std::vector<std::string> frames;     // hex
    std::string file;                    // Saved: where; Differences: the file compared
    std::string version, text;           // Scan
    std::string document;                // Document
    int frameCount = 0;                  // Restored

    // Ran to the end; differences found by diff are a result, not a failure.
    bool ok() const { return kind == Kind::Ok || kind == Kind::Differ; }
    std::string where() const { return target.host + ":" + std::to_string(target.port); }
};

// Writes to stdout, gathering what comes between flushes into one system call (a run flushes
// whenever it is about to wait, so lines still come as modules finish). A reader that has gone
// (a closed pipe) is a failure with the system's reason; a signal that arrives while the reader
// is not reading ends the write and drops whatever comes after, so that Ctrl+C is not held up
// by a full pipe.
class Output {
public:
    Output() = default;
    ~Output() { flush(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // False once stdout has failed or been given up.
    bool write(std::string_view text);
    bool flush();
    bool failed() const { return error_ != 0; }
    bool interrupted() const { return interrupted_; }
    int error() const { return error_; }

private:
    std::string pending_;
    int error_ = 0;
    bool interrupted_ = false;
};

class Formatter {
public:
    virtual ~Formatter() = default;
    // Before the first module: a scan's CSV header, which shows even when nobody answers.
    virtual void start(bool /*scan*/) {}
    virtual void report(const Report& report) = 0;
    // After the last module: a scan's table, which lines up and keeps the host list's order.
    virtual void finish() {}
};

// With `several`, every module's output names its module (a heading, a column, its fields).
std::unique_ptr<Formatter> makeFormatter(Format format, Output& out, bool several);

// Columns separated by two blanks, padded to their widest cell in characters.
std::string aligned(const std::vector<std::vector<std::string>>& lines);

// CSV field with RFC 4180 quoting.
std::string csvField(const std::string& text);

} // namespace korvel::cli
