#include "dnplib/prf.h"

#include <cstring>

#include "dnplib/sha1.h"

namespace dnp {

void prfFips186(const uint8_t* seed, int seedLength, uint8_t* output, int outputLength) {
    uint8_t xkey[64] = {};
    if (seedLength > 0) std::memcpy(xkey, seed, seedLength < 64 ? seedLength : 64);
    for (int block = 0; block < outputLength / 40; ++block) {
        for (int half = 0; half < 2; ++half) {
            Sha1Context ctx;
            sha1Begin(ctx);
            sha1Compress(ctx, xkey);
            uint8_t w[20];
            for (int i = 0; i < 5; ++i)
                for (int j = 0; j < 4; ++j) w[4 * i + j] = static_cast<uint8_t>(ctx.h[i] >> (24 - 8 * j));
            std::memcpy(output, w, 20);
            output += 20;
            // XKEY = (1 + XKEY + w) mod 2^160, big-endian over its first 20 octets.
            unsigned carry = 1;
            for (int i = 19; i >= 0; --i) {
                const unsigned sum = xkey[i] + w[i] + carry;
                xkey[i] = static_cast<uint8_t>(sum);
                carry = sum >> 8;
            }
        }
    }
}

}  // namespace dnp
