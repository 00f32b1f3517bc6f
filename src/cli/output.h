// What korvelctl prints on stdout. Every command's result per module is a report whose content
// is one of the client layer's typed results; one formatter per output format (table, CSV, JSON
// Lines) renders every kind of content, for one module or many, and a writer puts it on stdout
// without letting a reader that stopped reading hold up Ctrl+C.
#pragma once

#include "fleet.h"
#include "kinds.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

using client::exitCode;
using client::info;
using client::kExitOutputFailed;
using client::kExitRefused;
using client::kExitSuccess;
using client::Kind;
using client::KindInfo;
using client::kinds;

enum class Format { Table, Json, Csv };

// One module's report: the client layer's result, rendered as it is.
using Report = client::ModuleResult;

// "HOST:PORT".
std::string where(const client::Target& target);

struct Row {
    int address = 0;
    std::string label; // the grid's Polish label, UTF-8
    std::string value; // the value as the grid shows it, UTF-8
    std::uint16_t raw = 0;
};

// The label of a register the grid has no row for (155..255).
inline constexpr const char* kUnmappedLabel = "(no row)";

// Rows for registers start.. holding `values`, in the grid's formats. A character outside the
// 16-bit range spans two text registers: the first shows it whole, the second nothing.
std::vector<Row> rowsOf(int start, const std::vector<std::uint16_t>& values);
Row rowOf(int address, std::uint16_t value);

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
    // From any thread, as a signal would: from now on a write that would wait for the reader
    // ends as interrupted instead.
    void abandon() { abandoned_ = true; }

private:
    std::string pending_;
    std::atomic<bool> abandoned_ = false;
    int error_ = 0;
    bool interrupted_ = false;
};

// How a run ended: its code from the modules' outcomes, and the signal that stopped it, if any.
struct Ending {
    int code = kExitSuccess;
    int signal = 0;
};

// The exit code of korvelctl, in one place: the signal that stopped the run (128 + n) before
// anything else, then an output that could not be written (7, said on stderr; help and version
// go through std::cout) over a lower code.
int endOfRun(Ending ending, Output& out);

// What a run lists, known before the first module: a scan's and a watch's CSV header shows even
// when nothing answers.
enum class Listing { Modules, Scan, Watch };

class Formatter {
public:
    virtual ~Formatter() = default;
    virtual void start() {}
    virtual void report(const Report& report) = 0;
    // After the last module: a scan's table, which lines up and keeps the host list's order.
    virtual void finish() {}
};

struct Layout {
    Format format = Format::Table;
    Listing listing = Listing::Modules;
    bool several = false; // every module's output names its module (a heading, a column)
    bool bom = false;     // CSV starts with a UTF-8 byte-order mark
};

std::unique_ptr<Formatter> makeFormatter(const Layout& layout, Output& out);

// Columns separated by two blanks, padded to their widest cell in characters.
std::string aligned(const std::vector<std::vector<std::string>>& lines);

// CSV field with RFC 4180 quoting.
std::string csvField(const std::string& text);

} // namespace korvel::cli
