/// Decoding of NR uplink control information (TS 38.212 5.3.3 and 6.3.1,
/// receive side): repetition for 1 bit, the simplex code for 2 bits,
/// Reed-Muller for 3 to 11 bits and CRC-aided polar coding with optional
/// segmentation for 12 to 1706 bits, with the decision whether the block
/// was sent at all (DTX).
///
/// Soft bits are signed 8-bit values, positive for bit 1, 0 for no
/// information. Decoded payloads come out one byte per bit: 0 or 1, or 2 for
/// every bit of a block judged not sent or failing its CRC. All functions
/// are pure and may run on any thread; the polar path takes its scratch from
/// the calling thread's stack allocator.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RmDecodeTable RmDecodeTable;

enum {
    NR_UCI_MAX_BITS = 1706, ///< largest UCI payload
    NR_UCI_DTX_THR_COUNT = 9,
};

/// What the decoders read of the receiver that calls them.
typedef struct NrUciDec {
    const RmDecodeTable *rm;             ///< Reed-Muller decoder table
    float dtx_thr[NR_UCI_DTX_THR_COUNT]; ///< DTX threshold factors T[0..8]
    int32_t polar_decoder;               ///< POLAR_DECODE_*
} NrUciDec;

/// Default DTX threshold factors (T[5] is not used).
extern const float nr_uci_dtx_thr_default[NR_UCI_DTX_THR_COUNT];

/// Decodes a payload of @p k bits (1..1706; another size aborts) from @p e
/// soft bits.
/// @param[out] out k bytes
/// @param[in] stride k = 1 and 2 only: with a value other than 1 the code
///            bits are the soft-bit pairs at 0, stride, 2 stride... (UCI on
///            PUSCH passes Qm)
/// @param[in] dtx_detect for k <= 11: judge whether the block was sent
void decode_uci_polar(const NrUciDec *d, uint8_t *out, int k, const int8_t *soft, int e, int stride,
                      int dtx_detect);

/// @return true when a small block (k <= 11; more aborts) with decoder
///         metric @p metric is judged not sent: |metric| <= nint(|s| t)
bool uci_dtx_test(const NrUciDec *d, int metric, int k, const int8_t *soft, int e, int stride);

/// Simplex decoding of two bits from the sums @p a0, @p a1, @p a2 of the
/// soft bits of code bits c0, c1 and c2 = c0 XOR c1: picks (b0, b1) with the
/// largest sum (2 c_i - 1) a_i, the lower payload on a tie.
/// @param[out] out b0, b1
/// @return the winning correlation
int simplex2_decode(uint8_t *out, int a0, int a1, int a2);

/// Re-encodes @p k payload bits (one per byte, 0 or 1) into @p e coded bits
/// and counts the positions whose hard decision (1 for a soft bit >= 0)
/// differs. @return the count; 0 when e <= 0
int nr_uci_count_errors(const int8_t *soft, int e, const uint8_t *bits, int k);
/// As nr_uci_count_errors() with the code words of a one- or two-bit
/// payload laid out for modulation order @p qm (the placeholders of UCI on
/// PUSCH as the receiver restores them: the repetition placeholder repeats
/// the bit before it, the others are 1); @p qm 0 is nr_uci_count_errors().
int nr_uci_count_errors_qm(const int8_t *soft, int e, const uint8_t *bits, int k, int qm);

#ifdef __cplusplus
}
#endif
