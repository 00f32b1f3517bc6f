/*
 * Picks the formatter for a layout's format; CSV gets the whole layout, the table only whether
 * several modules are listed.
 */
#include "formatter.h"

namespace korvel::cli {

std::unique_ptr<Formatter> makeFormatter(const Layout& layout, Output& out) {
    switch (layout.format) {
    case Format::Csv: return makeCsvFormatter(out, layout);
    case Format::Json: return makeJsonFormatter(out);
    case Format::Table: break;
    }
    return makeTableFormatter(out, layout.several);
}

} // namespace korvel::cli
