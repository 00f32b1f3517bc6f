// The settings-file reader. Input: any document. Whatever it accepts must hold only addresses
// 0..255, each once, and values 0..65535, must survive being written and read again unchanged,
// and must restore only settings registers, in runs of consecutive addresses.
#include "settings_file.h"

#include <cstdlib>
#include <string_view>

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    const settings::ReadResult read = settings::fromJson(document);
    if (!read.file) {
        if (read.error.empty())
            std::abort(); // a refusal must say why
        return 0;
    }
    bool seen[kRegisterCount] = {};
    for (const settings::Entry& entry : read.file->registers) {
        if (entry.address < 0 || entry.address >= kRegisterCount || seen[entry.address])
            std::abort();
        seen[entry.address] = true;
    }

    const settings::ReadResult again = settings::fromJson(settings::toJson(*read.file));
    if (!again.file || again.file->registers.size() != read.file->registers.size())
        std::abort();
    for (std::size_t i = 0; i < read.file->registers.size(); ++i) {
        if (again.file->registers[i].address != read.file->registers[i].address ||
            again.file->registers[i].value != read.file->registers[i].value)
            std::abort();
    }

    for (bool network : {false, true}) {
        for (const settings::Run& run : settings::restoreRuns(*read.file, network)) {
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
