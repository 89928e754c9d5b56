// Helpers shared by the RRC and LPP trace sources.
#pragma once

#include <stdint.h>

/// 3-octet PLMN from MCC and MNC digit lists (see rrc_plmn_to_bytes()).
/// @return 0, or -1 when the MCC list is empty (its digits then read 0)
int rrc_plmn_digits_to_bytes(uint8_t out[3], const uint32_t *mcc, uint64_t mcc_count,
                             const uint32_t *mnc, uint64_t mnc_count);
