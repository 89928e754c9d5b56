/// LTE uplink control information (UCI) coding: the beta offsets of TS 36.213
/// 8.6.3, the number of PUSCH coded symbols that HARQ-ACK, rank indication
/// (RI) and CQI/PMI take (TS 36.212 5.2.2.6), their channel coding on PUSCH
/// (TS 36.212 5.2.2.6.1 to 5.2.2.6.4), the (48, O) block code of PUCCH format
/// 3 (TS 36.212 5.2.3.1), and the soft decoders the receivers use for them.
///
/// Bits are one per byte (0 or 1). Soft bits are signed 8-bit, positive for
/// bit 1. Decoded UCI bits are 0, 1, or LTE_UCI_DTX (2) when nothing was
/// detected or decoding failed. Every function is reentrant; the coders take
/// their scratch memory from the calling thread's stack allocator.
#pragma once

#include "libltephy/rm.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef LTE_UCI_DTX
/// Decoded UCI byte meaning "not detected".
#define LTE_UCI_DTX 2
#endif

/// Beta offsets times 8 (TS 36.213 Table 8.6.3-1, HARQ-ACK), by I_offset^HARQ-ACK 0..15.
extern const uint16_t lte_beta_table_8_6_3_1[16];
/// Beta offsets times 8 (TS 36.213 Table 8.6.3-2, RI), by I_offset^RI; 0 = reserved (13..15).
extern const uint16_t lte_beta_table_8_6_3_2[16];
/// Beta offsets times 8 (TS 36.213 Table 8.6.3-3, CQI), by I_offset^CQI; 0 = reserved (0, 1).
extern const uint16_t lte_beta_table_8_6_3_3[16];

/// Description of the UCI carried on one PUSCH, filled by the caller.
typedef struct LtePuschUciInfo {
    int32_t n_tb;          ///< transport blocks, 1 or 2 (tb_len[0] == 0: UCI without data)
    int32_t tb_len[2];     ///< transport block size, bytes
    int32_t mod[2];        ///< modulation code 0..5 (1, 2, 4, 6, 8, 10 bits per symbol)
    int32_t n_rb_init[2];  ///< M_RB^initial: RBs of the initial transmission
    int32_t n_srs_init[2]; ///< N_SRS: 1 when the initial transmission lost its last symbol
    int32_t i_harq;        ///< I_offset^HARQ-ACK, 0..15
    int32_t i_ri;          ///< I_offset^RI, 0..12
    int32_t i_cqi;         ///< I_offset^CQI, 2..15
    int32_t o_ack;         ///< O_ACK, bits
    int32_t o_ri;          ///< O_RI, bits
    int32_t o_cqi;         ///< O_CQI, bits (for UCI without data: the rank-1 CQI size)
} LtePuschUciInfo;

/// Coded-symbol counts Q'_ACK and Q'_RI (TS 36.212 5.2.2.6). Both are 0 when
/// O_ACK and O_RI are both 0; each is 0 when its payload is 0.
/// @param[out] q_ack Q'_ACK
/// @param[out] q_ri Q'_RI
/// @param[in] u the UCI description
/// @param[in] m_sc M_sc^PUSCH, subcarriers of the current transmission
/// @param[in] n_symb N_symb^PUSCH, data symbols of the current transmission
/// @param[in] n_symb_slot symbols per slot (7, or 6 with extended CP)
void lte_pusch_uci_ack_ri_count(int *q_ack, int *q_ri, const LtePuschUciInfo *u, int m_sc,
                                int n_symb, int n_symb_slot);

/// Coded-symbol count Q'_CQI (TS 36.212 5.2.2.6.4 sizes), capped at
/// M_sc N_symb - Q'_RI.
/// @param[in] q_ri Q'_RI from lte_pusch_uci_ack_ri_count()
/// @param[in] sel transport block carrying the CQI (1 = the second, when there are two)
/// @param[in] o_cqi O_CQI, bits (0 gives 0)
/// @return Q'_CQI
int lte_pusch_uci_cqi_count(const LtePuschUciInfo *u, int m_sc, int n_symb, int n_symb_slot,
                            int q_ri, int sel, int o_cqi);

/// Codes HARQ-ACK or RI for PUSCH into @p q bits (TS 36.212 5.2.2.6). One
/// and two bits give the placeholder patterns with every placeholder "x" as 1
/// and the repetition placeholder "y" as the bit it repeats; 3..11 bits the
/// (32, O) code; 12..22 bits two (32, O) halves; more bits
/// lte_uci_encode_large().
/// @param[out] out @p q bits
/// @param[in] bits O payload bits
/// @param[in] qm bits per modulation symbol (the coded symbol length)
/// @param[in] split 12..22 bits: 1 takes the even-numbered bits into the first
///            half and the odd-numbered ones into the second, 0 the first
///            ceil(O / 2) bits and the rest
void lte_uci_encode_ack_ri(uint8_t *out, int q, const uint8_t *bits, int o, int qm, int split);

/// Codes CQI/PMI for PUSCH into @p len bits: (32, O) code repeated or cut for
/// O <= 11, lte_uci_encode_large() above.
void lte_uci_encode_cqi(uint8_t *out, int len, const uint8_t *bits, int o);

/// CRC-8 attachment, tail-biting convolutional coding and rate matching to
/// @p len bits (TS 36.212 5.2.2.6.4); @p o >= 1.
void lte_uci_encode_large(uint8_t *out, int len, const uint8_t *bits, int o);

/// PUCCH format 3 block code (TS 36.212 5.2.3.1): 48 bits from O <= 22
/// payload bits (O > 22 aborts the process).
void lte_pucch3_encode(uint8_t *out, const uint8_t *bits, int o);

/// Decodes a payload coded by lte_uci_encode_large(): soft bits clamped to
/// -7..7, de-rate-matching and Viterbi decoding of O + 8 bits, CRC-8 check.
/// @param[out] out O bits; every bit LTE_UCI_DTX on failure
/// @return 0 when the CRC matched, -1 otherwise
int uci_conv_decode(uint8_t *out, int o, const int8_t *soft, int n);

/// DTX factor of the Reed-Muller cases for @p q soft bits and O bits from the
/// eight factors @p f (LteUlDemodConfig dtx_factor). O > 22 aborts.
float uci_dtx_threshold(const float *f, int q, int o);

/// Decodes O HARQ-ACK, RI or CQI bits from @p n_sym coded symbols of @p qm
/// soft bits each (one and two bits use only the first two soft bits of each
/// symbol, placeholders already resolved).
/// @param[out] out O bits, LTE_UCI_DTX when not detected or not decoded
/// @param[in] dtx_factor the eight DTX factors, or null for no DTX detection
/// @param[in] rm Reed-Muller decoder table (3..22 bits)
/// @return 0 when decoded, 1 when DTX was detected, -1 when decoding failed
int pusch_uci_decode(uint8_t *out, int o, const int8_t *soft, int n_sym, int qm,
                     const float *dtx_factor, const RmDecodeTable *rm);

#ifdef __cplusplus
}
#endif
