// Helpers shared by the LTE RRC sources.
#pragma once

#include "common/asn1.h"
#include "enb/lte_cell/erab.h"

#include <stdint.h>

typedef struct LteUeCtx LteUeCtx;
typedef struct CellCommon CellCommon;
typedef struct LteRrc_RadioResourceConfigDedicated LteRrc_RadioResourceConfigDedicated;
typedef struct LteRrc_RRCConnectionReestablishmentRequest LteRrc_RRCConnectionReestablishmentRequest;

/// The value of a BIT STRING of at most 64 bits, first bit most significant.
uint64_t rrc_bits_value(const ASN1BitString *b);
/// The contention-resolution identity from the first 6 bytes of the UL-CCCH
/// SDU (made unrecognisable with `dummy_ue_contention_resolution_id`).
void rrc_set_ue_cri(LteUeCtx *ue, const uint8_t *sdu);
/// 1 when a set-up association of @p cn_type serves one of the cell's PLMNs
/// (the EPC list for CN_TYPE_MME, the 5GC list otherwise).
int rrc_cell_cn_served(CellCommon *cell, int cn_type);
/// The reestablishment branch of the UL-CCCH entry.
void enb_recv_rrc_connection_reestablishment_request(
        LteUeCtx *ue, const LteRrc_RRCConnectionReestablishmentRequest *req, const uint8_t *sdu);
