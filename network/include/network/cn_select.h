/// Core-network node selection (S1-flex and NG-flex, TS 36.300 19.2, TS
/// 23.501 6.3.5): which MME or AMF association carries a new UE, by the
/// GUMMEI or GUAMI the UE names, by the MME code or AMF identifiers of its
/// temporary identity, or by PLMN with a weighted random draw over the
/// relative capacities. The served lists and the overload state the S1 and
/// NG set-up and overload procedures keep in each association are declared
/// here (CnServed, one per CnNode).
///
/// Main thread only; the weighted draw takes the network's generator.
#pragma once

#include "network/ap.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbNetwork EnbNetwork;
typedef struct CnNode CnNode;

enum {
    CN_MAX_SNSSAI = 16, ///< S-NSSAIs kept per PLMN support item or request
};

/// S-NSSAI: SST and an optional 24-bit SD.
typedef struct CnSnssai {
    uint8_t sst;
    uint8_t has_sd;
    uint32_t sd;
} CnSnssai;

/// A list of S-NSSAIs (requested, supported, or of an overload entry).
typedef struct CnSnssaiList {
    int count;
    CnSnssai item[CN_MAX_SNSSAI];
} CnSnssaiList;

/// GUAMI: PLMN, AMF region (8 bits), AMF set (10 bits), AMF pointer (6 bits).
typedef struct CnGuami {
    uint8_t plmn[3];
    uint8_t region_id;
    uint16_t set_id;
    uint8_t pointer;
} CnGuami;

/// One PLMN support item of an AMF.
typedef struct CnPlmnSupport {
    uint8_t plmn[3];
    uint8_t has_nid;
    uint64_t nid; ///< 44 bits
    CnSnssaiList snssai;
} CnPlmnSupport;

/// One served DCN of an MME.
typedef struct CnDcn {
    uint16_t dcn_id;
    uint8_t capacity; ///< relative DCN capacity
} CnDcn;

/// An NG overload entry bound to a list of S-NSSAIs.
typedef struct CnNgOverloadSlice {
    CnSnssaiList snssai;
    uint8_t action;  ///< 0 none, 1..4
    float reduction; ///< 0..1
} CnNgOverloadSlice;

/// What a set-up and the overload procedures learnt from a core-network
/// node; every array is owned (tvk_malloc) and freed by cn_served_clear().
typedef struct CnServed {
    /* MME: first item of ServedGUMMEIs */
    uint8_t (*plmns)[3]; ///< served PLMNs (internal form)
    int plmn_count;
    uint16_t *group_ids;
    int group_count;
    uint8_t *codes;
    int code_count;
    CnDcn *dcns;
    int dcn_count;
    /* AMF */
    CnGuami *guamis;
    int guami_count;
    CnPlmnSupport *plmn_support;
    int plmn_support_count;
    /* Overload */
    uint8_t overload_action;    ///< 0 none; S1AP: OverloadAction + 1 (1..7); NG: 1..4
    float overload_reduction;   ///< traffic load reduction as a fraction, 0: none
    ApGummei *overload_gummeis; ///< S1AP: the GUMMEIs the overload applies to
    int overload_gummei_count;
    CnNgOverloadSlice *overload_slices; ///< NG: per-slice overload entries
    int overload_slice_count;
} CnServed;

/// Frees every list and zeroes the record.
void cn_served_clear(CnServed *s);
/// Forgets the overload state only.
void cn_served_clear_overload(CnServed *s);

/* ---- Selection. Each returns the chosen association or NULL. A cause of -1
 *      means "none": no overload check. ---- */

CnNode *find_s1_connection_by_gummei(EnbNetwork *net, const ApGummei *gummei, int cause,
                                     int cp_ciot);
CnNode *find_s1_connection_by_s_tmsi(EnbNetwork *net, const uint8_t plmn[3], uint8_t mmec,
                                     int cause, int cp_ciot, ApGummei *gummei_out);
CnNode *find_s1_connection_by_mmec(EnbNetwork *net, uint8_t mmec, int cause, ApGummei *gummei_out);
/// @param dcn_id DCN identity, or -1
CnNode *find_s1_connection_by_plmn(EnbNetwork *net, const uint8_t plmn[3], int cause, int dcn_id,
                                   int cp_ciot, ApGummei *gummei_out);

/// @param nid non-public network identity, or NULL for a public network
/// @param snssai requested S-NSSAIs, or NULL
CnNode *find_ng_connection_by_plmn(EnbNetwork *net, int ng_type, const uint8_t plmn[3],
                                   const uint64_t *nid, const CnSnssaiList *snssai, int cause,
                                   CnGuami *guami_out);
CnNode *find_ng_connection_by_s_tmsi(EnbNetwork *net, int ng_type, const uint8_t plmn[3],
                                     uint16_t set_id, uint8_t pointer, const CnSnssaiList *snssai,
                                     int cause, CnGuami *guami_out);
CnNode *find_ng_connection_by_amf_id(EnbNetwork *net, int ng_type, uint16_t set_id, uint8_t pointer,
                                     int cause, CnGuami *guami_out);
CnNode *find_ng_connection_by_guami(EnbNetwork *net, int ng_type, const CnSnssaiList *snssai,
                                    int cause, const CnGuami *guami);

/// Two S-NSSAIs are equal when their SSTs are and both lack an SD or carry the same one.
int cn_snssai_equal(const CnSnssai *a, const CnSnssai *b);
/// 1 when every requested S-NSSAI is in @p supported (an empty or NULL
/// request is supported; a non-empty request against an empty list is not).
int enb_snssai_list_supported(const CnSnssaiList *requested, const CnSnssaiList *supported);
/// 1 when overload rejects the access to the AMF for the NR establishment
/// cause and slices.
int enb_ng_overload_reject_for_slices(CnNode *amf, int cause, const CnSnssaiList *snssai);

/// Whether a set-up association of @p type serves a cell with these PLMNs
/// (MME: a served PLMN; AMF: the PLMN of a PLMN support item).
int enb_cn_plmns_served(EnbNetwork *net, int type, const uint8_t (*plmns)[3], int count);
/// Has the base station re-evaluate the automatic barring of its cells after
/// an association of @p type completed its set-up or was lost.
void enb_cn_update_cell_barring(int type, EnbNetwork *net);

#ifdef __cplusplus
}
#endif
