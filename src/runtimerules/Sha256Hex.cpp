#include "runtimerules/Sha256Hex.h"

#include <array>
#include <cstdint>

namespace kiv::front {

namespace {

constexpr std::array<std::uint32_t, 64> roundConstants{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t rotateRight(std::uint32_t value, int count)
{
    return (value >> count) | (value << (32 - count));
}

void compress(std::array<std::uint32_t, 8> &state, const unsigned char *block)
{
    std::uint32_t schedule[64];
    for (int index = 0; index < 16; ++index) {
        schedule[index] = static_cast<std::uint32_t>(block[index * 4]) << 24 |
                          static_cast<std::uint32_t>(block[index * 4 + 1]) << 16 |
                          static_cast<std::uint32_t>(block[index * 4 + 2]) << 8 |
                          static_cast<std::uint32_t>(block[index * 4 + 3]);
    }
    for (int index = 16; index < 64; ++index) {
        const std::uint32_t word15 = schedule[index - 15];
        const std::uint32_t word2 = schedule[index - 2];
        const std::uint32_t small0 = rotateRight(word15, 7) ^ rotateRight(word15, 18) ^ (word15 >> 3);
        const std::uint32_t small1 = rotateRight(word2, 17) ^ rotateRight(word2, 19) ^ (word2 >> 10);
        schedule[index] = schedule[index - 16] + small0 + schedule[index - 7] + small1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int index = 0; index < 64; ++index) {
        const std::uint32_t big1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
        const std::uint32_t choice = (e & f) ^ (~e & g);
        const std::uint32_t first = h + big1 + choice + roundConstants[index] + schedule[index];
        const std::uint32_t big0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        h = g;
        g = f;
        f = e;
        e = d + first;
        d = c;
        c = b;
        b = a;
        a = first + big0 + majority;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

} // namespace

std::string sha256Hex(std::string_view bytes)
{
    std::array<std::uint32_t, 8> state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    std::size_t left = bytes.size();
    for (; left >= 64; left -= 64, data += 64) {
        compress(state, data);
    }
    // The tail, the 0x80 marker and the length in bits fill one or two last blocks.
    unsigned char tail[128] = {};
    for (std::size_t index = 0; index < left; ++index) {
        tail[index] = data[index];
    }
    tail[left] = 0x80;
    const std::size_t tailLength = left < 56 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    for (int index = 0; index < 8; ++index) {
        tail[tailLength - 1 - index] = static_cast<unsigned char>(bits >> (index * 8));
    }
    compress(state, tail);
    if (tailLength == 128) {
        compress(state, tail + 64);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (std::uint32_t word : state) {
        for (int shift = 28; shift >= 0; shift -= 4) {
            text += hex[(word >> shift) & 0xF];
        }
    }
    return text;
}

} // namespace kiv::front
