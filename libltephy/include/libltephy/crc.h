/// Cyclic redundancy checks of LTE (TS 36.212 5.1.1) and NR (TS 38.212 5.1).
///
/// Every routine returns the bare remainder of the data polynomial times x^L
/// modulo the generator: the register starts at 0 (or at the value given to
/// lte_crc24c()) and is never inverted. The result sits in the low L bits, the
/// coefficient of x^(L-1) in bit L-1, which is the first parity bit appended
/// after the data. Attaching, checking and RNTI masking are left to callers.
///
/// Packed bit strings hold bit i in bit 7 - (i mod 8) of byte i / 8; bits of
/// the last byte beyond the length are ignored. A length of 0 or less gives 0.
/// The tables are built once by lte_crc_init() (through phy_lib_init()); after
/// that every routine may be called from any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Generator polynomials, the x^L term included.
enum {
    LTE_CRC24A_POLY = 0x1864CFB, ///< transport blocks
    LTE_CRC24B_POLY = 0x1800063, ///< code blocks
    LTE_CRC24C_POLY = 0x1B2B117, ///< NR polar DCI and BCH
    LTE_CRC16_POLY = 0x11021,    ///< LTE BCH and DCI, NR small transport blocks
    LTE_CRC11_POLY = 0xE21,      ///< NR polar UCI
    LTE_CRC8_POLY = 0x19B,       ///< LTE UCI
    LTE_CRC6_POLY = 0x61,        ///< NR polar UCI
};

/// Register value of CRC-24C after 24 one-bits: the initial value that
/// realises the leading ones of the NR DCI CRC (TS 38.212 7.3.2).
#define LTE_CRC24C_INIT_ONES 0x32E241u

/// Builds the lookup tables of the seven CRCs. Called by phy_lib_init() on
/// the main thread before any other thread uses a CRC; calling it again
/// rebuilds identical tables.
void lte_crc_init(void);

/// CRC-24A over @p len whole bytes of @p data. @return the 24-bit remainder.
uint32_t lte_crc24a(const uint8_t *data, int len);
/// CRC-24B over @p len whole bytes of @p data. @return the 24-bit remainder.
uint32_t lte_crc24b(const uint8_t *data, int len);
/// CRC-24C over the first @p len_bits bits of @p data.
/// @param[in] init initial register contents (24 bits): 0 for a plain CRC,
///            LTE_CRC24C_INIT_ONES for the DCI CRC with 24 leading ones
/// @return the 24-bit remainder
uint32_t lte_crc24c(const uint8_t *data, int len_bits, uint32_t init);
/// CRC-16 over the first @p len_bits bits of @p data. @return 16-bit remainder.
uint32_t lte_crc16(const uint8_t *data, int len_bits);
/// CRC-11 over the first @p len_bits bits of @p data. @return 11-bit remainder.
uint32_t lte_crc11(const uint8_t *data, int len_bits);
/// CRC-8 over the first @p len_bits bits of @p data. @return 8-bit remainder.
uint32_t lte_crc8(const uint8_t *data, int len_bits);
/// CRC-6 over the first @p len_bits bits of @p data. @return 6-bit remainder.
uint32_t lte_crc6(const uint8_t *data, int len_bits);

#ifdef __cplusplus
}
#endif
