// Read-only PRACH tables shared by the configuration and sequence code.
#pragma once

#include "libltephy/lte_prach.h"

#include <stdint.h>

struct LtePrachFs1Entry {
    int8_t format; // -1: not available
    uint8_t cond;  // 0 any frame, 1 even, 2 odd
    uint16_t mask; // bit i: subframe i
};

struct LtePrachFs2Entry {
    int8_t format;  // -1: not available
    int8_t density; // D_RA, 0 meaning 0.5
    int8_t version; // r_RA
};

struct LtePrachFs2Map {
    uint8_t count;
    int8_t q[6][4]; // f_RA, t_RA^(0), t_RA^(1), t_RA^(2)
};

extern const LtePrachFs1Entry lte_prach_fs1_table[64];
extern const LtePrachFs2Entry lte_prach_fs2_table[64];
extern const LtePrachFs2Map lte_prach_fs2_map[48][7];
extern const int16_t prach_ncs_1p25[3][16];
extern const int16_t prach_ncs_fmt4[16];
extern const int16_t prach_ncs_5k[3][16];
extern const int16_t prach_ncs_short[3][16];
extern const uint16_t prach_root_839[838];
