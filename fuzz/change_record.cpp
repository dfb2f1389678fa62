// The change record of a backup folder on arbitrary bytes: whatever it
// accepts must name only files inside the folder, and write back to the same
// record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codex/change_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto r = kestrive::decodeChangeRecord(text);
    if (r.err) return 0;
    for (const kestrive::ChangedFile& f : r.value.files)
        if (!kestrive::safeRelativeName(f.name) || f.name.find("..") == 0) __builtin_trap();
    auto again = kestrive::decodeChangeRecord(kestrive::encodeChangeRecord(r.value));
    if (again.err || kestrive::encodeChangeRecord(again.value) != kestrive::encodeChangeRecord(r.value))
        __builtin_trap();
    return 0;
}
