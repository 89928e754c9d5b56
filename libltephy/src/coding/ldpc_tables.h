// Raw base-graph tables of TS 38.212 Tables 5.3.2-2 and 5.3.2-3 (private).
#pragma once

#include <stdint.h>

extern const uint16_t ldpc_bg1_entries[316][9];
extern const uint8_t ldpc_bg1_row_degree[46];
extern const uint8_t ldpc_bg1_info_degree[46];
extern const uint16_t ldpc_bg2_entries[197][9];
extern const uint8_t ldpc_bg2_row_degree[42];
extern const uint8_t ldpc_bg2_info_degree[42];
