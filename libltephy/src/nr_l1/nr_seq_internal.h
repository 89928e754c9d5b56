// Constant tables of the NR sequences, private to the NR layer-1 files.
#pragma once

#include <stdint.h>

/// Low-PAPR type-1 phase tables phi(n) of TS 38.211 Tables 5.2.2.2-1 to -4, by u.
extern const int8_t nr_low_papr_phi_6[30][6];
extern const int8_t nr_low_papr_phi_12[30][12];
extern const int8_t nr_low_papr_phi_18[30][18];
extern const int8_t nr_low_papr_phi_24[30][24];
