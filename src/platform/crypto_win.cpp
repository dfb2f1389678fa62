// Random bytes from the system's generator. libgcrypt's own Windows gatherer
// polls disk, network and process statistics on its first draw, which costs
// start-up time and prints a note on stderr under Wine.
#include "platform/system.h"
#include "platform/win32.h"

#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

namespace kestrive {

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    auto* p = reinterpret_cast<PUCHAR>(out.data());
    for (std::size_t done = 0; done < count;) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(count - done, 1u << 20));
        // Cannot fail with the system-preferred generator; without random
        // bytes nothing that asked for them may go on.
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            std::abort();
        done += chunk;
    }
    return out;
}

}  // namespace kestrive
