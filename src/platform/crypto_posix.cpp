// Random bytes from libgcrypt's strong generator.
#include <gcrypt.h>

#include "platform/system.h"

namespace kestrive {

std::string randomBytes(std::size_t count) {
    cryptoInit();
    std::string out(count, '\0');
    if (count) gcry_randomize(out.data(), count, GCRY_STRONG_RANDOM);
    return out;
}

}  // namespace kestrive
