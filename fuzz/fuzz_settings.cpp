// The settings-file reader. Input: any document. Whatever it accepts must hold only addresses
// 0..255, each once, and values 0..65535, must survive being written and read again unchanged,
// and must restore only settings registers, in runs of consecutive addresses.
#include "settings_file.h"

#include <cstdlib>
#include <string_view>

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    const auto read = settings::fromJson(document);
    if (!read) {
        if (read.error().text.empty())
            std::abort(); // a refusal must say why
        return 0;
    }
    bool seen[kRegisterCount] = {};
    for (const settings::Entry& entry : read->registers) {
        if (entry.address < 0 || entry.address >= kRegisterCount || seen[entry.address])
            std::abort();
        seen[entry.address] = true;
    }

    const auto again = settings::fromJson(settings::toJson(*read));
    if (!again || again->registers.size() != read->registers.size())
        std::abort();
    for (std::size_t i = 0; i < read->registers.size(); ++i) {
        if (again->registers[i].address != read->registers[i].address ||
            again->registers[i].value != read->registers[i].value)
            std::abort();
    }

    for (bool network : {false, true}) {
        for (const settings::Run& run : settings::restoreRuns(*read, network)) {
            if (run.values.empty() || run.values.size() > 255)
                std::abort();
            for (std::size_t k = 0; k < run.values.size(); ++k) {
                if (!settings::isRestored(run.start + static_cast<int>(k), network))
                    std::abort();
            }
        }
    }
    return 0;
}
