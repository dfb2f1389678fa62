// The zip reader on arbitrary bytes, with small caps. Whatever it accepts must
// keep to the caps, carry only safe names, and read back the same after being
// written again by our own writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zip.h"
#include "platform/zip_write.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const kestrive::ZipLimits limits{16, 1u << 20, 2u << 20};
    kestrive::Result<std::vector<kestrive::ZipEntry>> read = kestrive::readZip(input, limits);
    if (read.err) return 0;
    if (read.value.size() > limits.maxEntries) __builtin_trap();
    std::uint64_t total = 0;
    std::vector<kestrive::ZipRecord> again;
    for (const kestrive::ZipEntry& e : read.value) {
        if (!kestrive::zipNameProblem(e.name, true).empty()) __builtin_trap();
        if (e.folder != (e.name.back() == '/' || e.name.back() == '\\')) __builtin_trap();
        if (e.folder && !e.data.empty()) __builtin_trap();
        if (e.data.size() > limits.maxEntryBytes) __builtin_trap();
        total += e.data.size();
        again.push_back(kestrive::zipRecord(e.name, e.data));
    }
    if (total > limits.maxTotalBytes) __builtin_trap();

    kestrive::Result<std::vector<kestrive::ZipEntry>> back =
        kestrive::readZip(kestrive::writeZip(again), limits);
    if (back.err || back.value.size() != read.value.size()) __builtin_trap();
    for (std::size_t i = 0; i < back.value.size(); ++i) {
        if (back.value[i].name != read.value[i].name || back.value[i].data != read.value[i].data)
            __builtin_trap();
    }
    return 0;
}
