#include "support/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace support {

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // getrandom without flags only fails for a kernel without it (before
            // 3.17) or a bad buffer; there is no weaker source to fall back to.
            std::abort();
        }
    }
    return out;
}

std::string random_alphanumeric(std::size_t count) {
    static constexpr char k_alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned k_size = sizeof k_alphabet - 1;  // 62
    // Bytes at or above 248 (= 4 × 62) are dropped so every character is
    // equally likely.
    constexpr unsigned k_limit = 256 - 256 % k_size;
    std::string out;
    out.reserve(count);
    while (out.size() < count) {
        for (const char c : random_bytes(count - out.size() + 4)) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= k_limit) continue;
            out += k_alphabet[byte % k_size];
            if (out.size() == count) break;
        }
    }
    return out;
}

}  // namespace support
