// korvelctl's output formats: one formatter per format (table, CSV, JSON Lines) renders every
// kind of content, for one module or many, onto the standard output.
#pragma once

#include "kinds.h"
#include "rows.h"
#include "stdout_writer.h"

#include <memory>

namespace korvel::cli {

enum class Format { Table, Json, Csv };

// One module's report: the client layer's result, rendered as it is.
using Report = client::ModuleResult;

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

// One per format, each in a file of its own.
std::unique_ptr<Formatter> makeTableFormatter(Output& out, bool several);
std::unique_ptr<Formatter> makeCsvFormatter(Output& out, const Layout& layout);
std::unique_ptr<Formatter> makeJsonFormatter(Output& out);

} // namespace korvel::cli
