// The diagnostic bundle's redaction on arbitrary bytes: the first byte picks
// the format (Codex TOML, a JSON document, auth.json members, a log). Whatever
// the input, no copy may still hold the saved key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "diag/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    using namespace kestrive::diag;
    static const std::vector<std::string> keys = {"sk-fuzz-Q7d2Lm9xWv4T", "zk9Wq"};
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string text = decodeFileText(bytes).text;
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
        default:
            r.text = text;
    }
    const std::string out = scrubSecrets(r.text, keys, data[0] % 4 == 3);
    if (holdsKey(out, keys)) std::abort();
    UserPaths paths;
    paths.folders = {{"C:\\Users\\zk9Wq", "%USERPROFILE%"}};
    paths.names = {"zk9Wq"};
    (void)replaceUserPaths(out, paths);
    return 0;
}
