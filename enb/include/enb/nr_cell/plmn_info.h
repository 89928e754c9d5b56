/// PLMN information lists: the tracking areas a cell serves, each with its
/// PLMN identities (or the identities of non-public networks), tracking area
/// code, RAN area code and slices. Read from `plmn_list` of NR cells and from
/// `plmn_list_5gc` of LTE cells connected to a 5G core and of NB-IoT cells.
#pragma once

#include "common/json.h"
#include "common/proto_config.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// List kinds of enb_parse_plmn_info_list().
enum {
    PLMN_INFO_MODE_NR = 0,    ///< NR cell `plmn_list`
    PLMN_INFO_MODE_LTE = 1,   ///< LTE cell on a 5G core, 1 to 6 entries
    PLMN_INFO_MODE_NBIOT = 2, ///< NB-IoT cell, exactly 1 entry
};

/// Identity budget of an NR list (PLMNs, NIDs and CAG identifiers), and the
/// largest NID or CAG identifier count of one identity.
#define PLMN_INFO_MAX_NR_IDS  12
#define PLMN_INFO_MAX_NPN_IDS 12

/// One PLMN identity of an entry.
typedef struct PlmnIdentity {
    uint8_t plmn[3];                   ///< BCD
    uint8_t reserved;                  ///< cell reserved for operator use
    uint8_t cp_ciot_opt;               ///< LTE lists
    uint8_t ng_u_data_transfer;        ///< NB-IoT lists
    uint8_t truncated_5g_s_tmsi;       ///< the four fields below are set
    uint8_t amf_set_id_upper_bits_len; ///< 0 to 9
    uint16_t amf_set_id_upper_bits;
    uint8_t amf_pointer_upper_bits_len; ///< 0 to 5
    uint8_t amf_pointer_upper_bits;
    uint8_t fiveg_tmsi_upper_bits;
    int32_t cag_id_count; ///< 0 to 12 (CAG entries)
    uint32_t cag_ids[PLMN_INFO_MAX_NPN_IDS];
    int32_t nid_count;                          ///< 0 to 12 (SNPN entries)
    uint64_t nids[PLMN_INFO_MAX_NPN_IDS];       ///< 40-bit NID, assignment mode from bit 40
    char *network_names[PLMN_INFO_MAX_NPN_IDS]; ///< owned, or null; one per NID or CAG id
} PlmnIdentity;

/// One tracking area of the list.
typedef struct PlmnInfo {
    PlmnIdentity *ids; ///< owned
    int32_t id_count;
    int32_t reserved; ///< NR lists
    int32_t tac;      ///< 0 to 0xffffff
    int32_t ranac;    ///< 0 to 255, -1 when absent
    LteSnssaiList nssai;
    uint8_t npn; ///< SNPN or CAG identities (NR lists)
} PlmnInfo;

/// Reads the list member @p key of @p obj. An absent key gives an empty list.
/// NR lists hold 1 to 12 entries, each with exactly one of `plmn`, `snpn`
/// and `cag_info_list`, and at most 12 PLMN identities, NIDs and CAG
/// identifiers together; LTE lists 1 to 6 entries and NB-IoT lists one, with
/// at most 6 identities. An entry without `nssai` supports the slice {SST 1}.
/// @param n_plmn out: identities of the PLMN form over all entries
/// @param n_npn out (may be null): NPN entries (SNPN or CAG form)
/// @return 0, or -1 with the error recorded on the offending value (nothing
///         is left allocated).
int enb_parse_plmn_info_list(const JSONValue *obj, const char *key, int mode, PlmnInfo **list,
                             int *count, int *n_plmn, int *n_npn);
/// Frees every entry's identities and slices, and the array.
void enb_free_plmn_info_entries(PlmnInfo *list, int count);
/// The same, nothing for a null @p list.
void enb_free_plmn_info_list(PlmnInfo *list, int count);
/// Deep copy of @p count entries (identities, network names and slices).
/// @return the copy, null for an empty list or when memory is exhausted
///         (nothing is left allocated then; @p ok receives 0, else 1).
PlmnInfo *enb_dup_plmn_info_entries(const PlmnInfo *list, int count, int *ok);
/// Reads an array of 1 to 1024 S-NSSAI objects into @p l (emptied first);
/// "S-NSSAI already defined" for a repeat. @return 0 or -1 (list freed).
int enb_parse_snssai_list(const JSONValue *arr, LteSnssaiList *l);

#ifdef __cplusplus
}
#endif
