/// Core-network entries of the base-station configuration: one record per
/// MME (S1) or AMF (NG) association, read from `mme_list` / `amf_list` (or,
/// for a single MME, from the root object when it has `mme_addr`).
#pragma once

#include "common/json.h"

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Default SCTP ports of the core-network protocols.
enum {
    CN_S1AP_PORT = 36412,
    CN_NGAP_PORT = 38412,
    CN_GTPU_PORT = 2152,
};

/// One QCI (S1) or 5QI (NG) to DSCP pair.
typedef struct CnDscpMap {
    uint8_t qos_id; ///< QCI or 5QI, 1 to 254
    uint8_t dscp;   ///< 0 to 63
} CnDscpMap;

/// One entry of `mme_list` or `amf_list`.
typedef struct CnConfig {
    struct sockaddr_storage addr;         ///< `mme_addr` / `amf_addr`
    struct sockaddr_storage backup_addr;  ///< family 0 when absent
    struct sockaddr_storage gtp_ext_addr; ///< user-plane address given to the core network
    struct sockaddr_storage bind_addr;    ///< `s1ap_bind_addr` / `ngap_bind_addr`
    CnDscpMap *dscp_map;                  ///< owned (tvk_free), null when absent
    uint8_t dscp_count;
    uint8_t priority;               ///< 0 or 1
    uint8_t emergency_arp_priority; ///< 0 to 15
} CnConfig;

/// Reads one MME entry from @p obj; @p gtp_addr is the base station's GTP-U
/// address (default of `gtp_ext_addr`, and with port 0 of `s1ap_bind_addr`).
/// @return 0, or -1 with the error recorded on the offending value.
int cn_config_parse_s1(CnConfig *cfg, const JSONValue *obj,
                       const struct sockaddr_storage *gtp_addr);
/// The same for an AMF entry (`amf_addr`, `backup_amf_addr`, `ngap_bind_addr`,
/// `5qi_dscp_mapping`).
int cn_config_parse_ng(CnConfig *cfg, const JSONValue *obj,
                       const struct sockaddr_storage *gtp_addr);
/// Frees what the entry owns (not the record).
void cn_config_free(CnConfig *cfg);

#ifdef __cplusplus
}
#endif
