// Random bytes from the kernel's generator, which blocks only until it has
// been seeded once after boot.
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "platform/system.h"

namespace kestrive {

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t done = 0; done < count;) {
        const ssize_t got = ::getrandom(out.data() + done, count - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // Without random bytes nothing that asked for them may go on.
            std::abort();
        }
    }
    return out;
}

}  // namespace kestrive
