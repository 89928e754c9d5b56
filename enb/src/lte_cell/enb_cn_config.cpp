// Core-network entries (MME and AMF) of the base-station configuration.
#include "enb/lte_cell/enb_cn_config.h"

#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/lte_util.h"
#include "libcutils/alloc.h"

#include <string.h>

namespace
{

struct CnKeys {
    const char *addr;
    const char *backup;
    const char *bind;
    const char *dscp;
    const char *qos_id;
    int port;
};

const CnKeys s1_keys = {"mme_addr", "backup_mme_addr", "s1ap_bind_addr", "qci_dscp_mapping",
                        "qci",      CN_S1AP_PORT};
const CnKeys ng_keys = {"amf_addr", "backup_amf_addr", "ngap_bind_addr", "5qi_dscp_mapping",
                        "5qi",      CN_NGAP_PORT};

// Optional address member: 0 with @p out untouched when absent.
int
cn_opt_addr(const JSONValue *obj, const char *name, struct sockaddr_storage *out, int port)
{
    JSONValue *v = json_object_get(obj, name);
    if (!v)
        return 0;
    return json_get_ip_port_value(v, out, port);
}

int
cn_parse_dscp(CnConfig *cfg, const JSONValue *obj, const CnKeys &k)
{
    JSONValue *arr;
    if (json_get_array_opt(obj, k.dscp, &arr) < 0)
        return -1;
    if (!arr)
        return 0;
    int n;
    if (json_get_array_len_range(arr, 0, 255, &n) < 0)
        return -1;
    CnDscpMap *map =
            n ? static_cast<CnDscpMap *>(tvk_mallocz(sizeof(CnDscpMap) * (size_t)n)) : nullptr;
    for (int i = 0; i < n; i++) {
        JSONValue *e = json_array_get(arr, i);
        int id, dscp;
        if (json_get_int_range(e, k.qos_id, 1, 254, &id) < 0 ||
            json_get_int_range(e, "dscp", 0, 63, &dscp) < 0) {
            tvk_free(map);
            return -1;
        }
        map[i].qos_id = (uint8_t)id;
        map[i].dscp = (uint8_t)dscp;
    }
    cfg->dscp_map = map;
    cfg->dscp_count = (uint8_t)n;
    return 0;
}

int
cn_config_parse(CnConfig *cfg, const JSONValue *obj, const struct sockaddr_storage *gtp_addr,
                const CnKeys &k)
{
    memset(cfg, 0, sizeof(*cfg));
    if (json_get_ip_port(obj, k.addr, &cfg->addr, k.port) < 0)
        return -1;
    JSONValue *b = json_object_get(obj, k.backup);
    if (b) {
        if (json_get_ip_port_value(b, &cfg->backup_addr, k.port) < 0)
            return -1;
        if (lte_sockaddr_cmp(&cfg->addr, &cfg->backup_addr, 1) == 0) {
            json_error(b, "%s and %s cannot be the same", k.addr, k.backup);
            return -1;
        }
    }
    cfg->gtp_ext_addr = *gtp_addr;
    if (cn_opt_addr(obj, "gtp_ext_addr", &cfg->gtp_ext_addr, CN_GTPU_PORT) < 0)
        return -1;
    cfg->bind_addr = *gtp_addr;
    lte_sockaddr_set_port(&cfg->bind_addr, 0);
    if (cn_opt_addr(obj, k.bind, &cfg->bind_addr, 0) < 0)
        return -1;
    if (cn_parse_dscp(cfg, obj, k) < 0)
        return -1;
    int prio, arp;
    if (json_get_int_range_opt(obj, "priority", 0, 1, 0, &prio) < 0 ||
        json_get_int_range_opt(obj, "emergency_bearer_arp_priority_level", 0, 15, 1, &arp) < 0) {
        cn_config_free(cfg);
        return -1;
    }
    cfg->priority = (uint8_t)prio;
    cfg->emergency_arp_priority = (uint8_t)arp;
    return 0;
}

} // namespace

int
cn_config_parse_s1(CnConfig *cfg, const JSONValue *obj, const struct sockaddr_storage *gtp_addr)
{
    return cn_config_parse(cfg, obj, gtp_addr, s1_keys);
}

int
cn_config_parse_ng(CnConfig *cfg, const JSONValue *obj, const struct sockaddr_storage *gtp_addr)
{
    return cn_config_parse(cfg, obj, gtp_addr, ng_keys);
}

void
cn_config_free(CnConfig *cfg)
{
    tvk_free(cfg->dscp_map);
    cfg->dscp_map = nullptr;
    cfg->dscp_count = 0;
}
