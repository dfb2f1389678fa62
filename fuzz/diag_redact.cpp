// The diagnostic bundle's redaction on arbitrary bytes: the first byte picks
// the format (Codex TOML, a JSON document, auth.json members, a log).
// Whatever the input, a log's copy holds no saved key in any encoding and no
// run of letters and digits mixed that could be a credential; the structured
// copies are run for what the sanitizers find.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "diag/redact.h"

namespace {

// A run of seven or more letters and digits, both present: nothing free text
// may keep (its phrases, codes, stamps, numbers and path elements) is one.
bool holdsMixedRun(std::string_view text) {
    std::size_t letters = 0, digits = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        char c = i < text.size() ? text[i] : ' ';
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            ++letters;
        } else {
            if (letters && digits && letters + digits >= 7) return true;
            letters = digits = 0;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    using namespace kestrive::diag;
    static const std::vector<std::string> keys = {"sk-fuzz-Q7d2Lm9xWv4T", "zk9Wq"};
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string text = decodeFileText(bytes).text;
    UserPaths paths;
    paths.folders = {{"C:\\Users\\zk9Wq", "%USERPROFILE%"}};
    paths.names = {"zk9Wq"};
    Redacted r;
    switch (data[0] % 4) {
        case 0:
            r = redactToml(text, keys);
            break;
        case 1:
            r = redactJson(text, static_cast<Document>(data[0] / 4 % 3), keys);
            break;
        case 2:
            r = memberList(text);
            break;
        default: {
            const std::string out = freeTextCopy(text, keys, paths);
            if (holdsKey(out, keys) || holdsMixedRun(out)) std::abort();
            return 0;
        }
    }
    (void)replaceUserPaths(scrubSecrets(r.text, keys), paths);
    return 0;
}
