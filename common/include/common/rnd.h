/// Pseudo-random numbers: the SIMD-oriented Fast Mersenne Twister SFMT-19937
/// (Saito and Matsumoto; period 2^19937 - 1) with 32-bit draws, byte fills and
/// standard normal samples drawn by a 512-box ziggurat.
///
/// A generator belongs to one thread at a time; nothing is locked.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Number of 32-bit state words (156 blocks of 128 bits).
enum {
    RND_STATE_WORDS = 624
};

typedef struct RndState {
    int index;                                   ///< next word to hand out; 624: state used up
    alignas(16) uint32_t state[RND_STATE_WORDS]; ///< the SFMT state, 16-byte aligned
} RndState;

/// A new generator. A non-zero seed seeds it the published way (32-bit seed
/// initialisation); 0 seeds it from 256 bytes of "/dev/urandom".
/// @return the generator, or null when memory or the random device fails
RndState *rnd_init(uint32_t seed);

/// A new generator seeded from bytes: each group of 4 bytes, read big-endian,
/// is one state word from word 0 on (a last group of 1 to 3 bytes fills the
/// top bytes of one more word); at most 2496 bytes are used and the words
/// after them follow the seeding recurrence.
/// @return the generator, or null when out of memory
RndState *rnd_init_bytes(const uint8_t *bytes, size_t len);

/// Frees a generator; null is accepted.
void rnd_end(RndState *rnd);

/// Recomputes all 624 state words in place (the caller resets the index).
void rnd_regenerate(RndState *rnd);

/// The next 32-bit value; the state is regenerated when used up.
static inline uint32_t
rnd_next_u32(RndState *rnd)
{
    if (rnd->index >= RND_STATE_WORDS) {
        rnd_regenerate(rnd);
        rnd->index = 0;
    }
    return rnd->state[rnd->index++];
}

/// Fills @p byte_count bytes: each group of 4 takes one value, most
/// significant byte first; a last group of 1 to 3 bytes takes the top bytes
/// of one more value.
void rnd_fill_u32(RndState *rnd, void *buffer, size_t byte_count);

/// Fills @p n floats with standard normal samples.
void rnd_fill_gaussian(RndState *rnd, float *out, size_t n);

/// e^x in single precision for the ziggurat's arguments (about -60 to 0; no
/// range check): relative error within 2e-6 near 0, growing to about 5e-6 at -60.
float fast_expf(float x);

/// Scalar version of rnd_regenerate(), for tests.
void rnd_regenerate_ref(RndState *rnd);

#ifdef __cplusplus
}
#endif
