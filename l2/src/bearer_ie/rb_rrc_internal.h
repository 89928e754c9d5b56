// Value lists of the bearer IEs (enumeration order of TS 36.331 / 38.331)
// and helpers shared by the LTE and NR fillers.
#pragma once

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "l2/rb_rrc.h"

#include <stdint.h>

#define RRC_COUNT(a) ((int)(sizeof(a) / sizeof((a)[0])))

/// Prioritised bit rate "infinity" in the bit-rate lists.
#define RRC_PBR_INFINITY (-1)

// LTE (the lists of l2/rb_rrc.h, and:)
extern const int32_t rrc_lte_poll_byte[15];     // bytes, 0 infinity
extern const int32_t rrc_lte_poll_byte_r14[32]; // bytes
// LTE and NR (and rrc_max_retx, rrc_t_status_prohibit of l2/rb_rrc.h)
extern const int32_t rrc_t_reordering_ext_r17[2]; // LTE RLC, ms
// NR: the lists of l2/rb_rrc.h

/// Table lookup of a reader: -1 for an index beyond the list.
static inline int
rrc_lookup(int32_t *out, const int32_t *table, int n, uint32_t index)
{
    if (index >= (uint32_t)n)
        return -1;
    *out = table[index];
    return 0;
}

/// Index of the bearer's value in a list (the writers; fatal when missing).
#define RRC_INDEX(table, value) ((uint32_t)parse_int32_table((value), (table), RRC_COUNT(table)))

/// Sets ROHC of a data bearer's PDCP configuration and warns about IPv4 UDP
/// checksum zeroing.
void rrc_set_rohc(PdcpConfig *p, int max_cid, RndState *rnd, int force_zero_csum, int32_t ir_period,
                  LogCtx *log);

static inline void
rrc_raise(int *level, int v)
{
    if (level && *level < v)
        *level = v;
}
