// The base-station configuration: core network and transport, identities,
// the cell lists with their cross-cell rules, base-station options, and the
// small parsers shared by the cell parsers.
#include "enb/lte_cell/enb_config.h"
#include "enb/nr_cell/nr_cell.h"

#include "lte_cell/enb_config_priv.h"

#include "common/asn1_utils.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/log.h"
#include "common/lte_util.h"
#include "common/proto_config.h"
#include "libcutils/alloc.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- Ending the program ---- */

static LogCtx *enb_fatal_log;

void
config_error_exit(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(1);
}

void
enb_fatal_set_log(LogCtx *log)
{
    enb_fatal_log = log;
}

void
enb_fatal(EnbCtx *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    fflush(stderr);
    if (enb_fatal_log)
        lte_log_abort(enb_fatal_log);
    abort();
}

/* ---- Shared small parsers ---- */

const char *
tdd_ca_cc_count_error(int is_tdd, int uldl_config, int n_scell)
{
    if (!is_tdd || n_scell < 2)
        return nullptr;
    if (uldl_config == 5 && n_scell > 1)
        return "cannot configure more than 2 CCs with TDD SA5";
    if ((uldl_config == 2 || uldl_config == 4) && n_scell > 4)
        return "cannot configure more than 5 CCs with TDD SA2 or SA4";
    if (uldl_config == 3 && n_scell > 5)
        return "cannot configure more than 6 CCs with TDD SA3";
    return nullptr;
}

void
check_tdd_ca_cc_count(int is_tdd, int uldl_config, int n_scell)
{
    if (const char *e = tdd_ca_cc_count_error(is_tdd, uldl_config, n_scell))
        config_error_exit("%s", e);
}

int
parse_rrc_procedure_filter(RrcProcFilter *f, const JSONValue *obj, int rat)
{
    static const char *const names[2][4] = {
            {"rrc_connection_request", "rrc_connection_reestablishment_request",
             "early_data_request", "scg_failure_information_nr"},
            {"rrc_setup_request", "rrc_reestablishment_request", "rrc_resume_request",
             "scg_failure_information"},
    };
    JSONValue *filter = json_object_get_typed(obj, "rrc_procedure_filter", JSON_TYPE_OBJECT);
    if (!filter)
        return 0;
    for (int bit = 0; bit < 4; bit++) {
        JSONValue *m = json_object_get(filter, names[rat ? 1 : 0][bit]);
        if (!m)
            continue;
        int action, ttl = -1;
        if (json_get_type(m) == JSON_TYPE_OBJECT) {
            if (json_get_int_range_opt(m, "ttl", 1, 2147483647, -1, &ttl) < 0)
                return -1;
            if (json_get_enum(m, &action, "action", "treat", 0, "ignore", 1, "reject", 2,
                              (const char *)NULL) < 0)
                return -1;
        } else if (json_get_enum_value(m, &action, "treat", 0, "ignore", 1, "reject", 2,
                                       (const char *)NULL) < 0) {
            return -1;
        }
        const uint8_t b = (uint8_t)(1u << bit);
        switch (action) {
        case 1:
            f->ignore_mask |= b;
            f->reject_mask &= (uint8_t)~b;
            f->ttl[bit] = ttl;
            break;
        case 2:
            f->reject_mask |= b;
            f->ignore_mask &= (uint8_t)~b;
            f->ttl[bit] = ttl;
            break;
        default:
            f->ignore_mask &= (uint8_t)~b;
            f->reject_mask &= (uint8_t)~b;
            f->ttl[bit] = 0;
            break;
        }
    }
    return 0;
}

int
parse_fixed_rb_alloc(const JSONValue *obj, const char *mask_key, const char *start_key,
                     const char *len_key, uint8_t *mask, uint16_t *start, uint16_t *len, int n_rb,
                     int n, int ul)
{
    JSONValue *mv = json_object_get(obj, mask_key);
    if (!mv)
        return 0;
    if (json_get_bool_array_repeat(mv, mask, n) < 0) {
        fprintf(stderr, "%s\n", json_get_error(mv));
        return -1;
    }
    int any = 0;
    for (int i = 0; i < n; i++)
        any |= mask[i];
    if (!any)
        return 0;
    JSONValue *sv = json_get_field(obj, start_key);
    JSONValue *lv = sv ? json_get_field(obj, len_key) : nullptr;
    if (!sv || !lv || json_get_int16_array_repeat(sv, 0, n_rb - 1, start, n) < 0 ||
        json_get_int16_array_repeat(lv, 0, n_rb, len, n) < 0) {
        fprintf(stderr, "%s\n", json_get_error(obj));
        return -1;
    }
    for (int i = 0; i < n; i++) {
        if (!mask[i])
            continue;
        if (ul && len[i] != 0 && !lte_is_235_smooth(len[i])) {
            json_error_print(lv, "l_crb must be equal to 2^n1*3^n2*5^n3");
            return -1;
        }
        if (len[i] > n_rb - start[i]) {
            json_error_print(lv, "l_crb range is [0:%d]", n_rb - start[i]);
            return -1;
        }
    }
    return 1;
}

void *
asn1_decode_json_or_die(JSONValue *obj, const ASN1Type *type)
{
    void *out = nullptr;
    if (asn1_decode_message_json(obj, type, &out, 0) < 0 || !out)
        json_fatal(obj);
    return out;
}

void *
asn1_decode_json_field(const JSONValue *obj, const char *key, const ASN1Type *type)
{
    JSONValue *v = json_object_get(obj, key);
    return v ? asn1_decode_json_or_die(v, type) : nullptr;
}

int
snssai_list_equal(const LteSnssai *a, const LteSnssai *b, int n)
{
    for (int i = 0; i < n; i++)
        if (!lte_snssai_equal(&a[i], &b[i]))
            return 0;
    return 1;
}

/* ---- Configuration record ---- */

namespace
{

// A member looked up without marking it used.
const JSONValue *
member_peek(const JSONValue *obj, const char *name)
{
    if (json_get_type(obj) != JSON_TYPE_OBJECT)
        return nullptr;
    for (int i = 0; i < obj->u.object.count; i++)
        if (!strcmp(obj->u.object.members[i].name, name))
            return obj->u.object.members[i].value;
    return nullptr;
}

void
opt_addr(const JSONValue *obj, const char *name, struct sockaddr_storage *out,
         const struct sockaddr_storage *def, int def_addr_port, int port)
{
    JSONValue *v = json_object_get(obj, name);
    if (v) {
        json_get_ip_port_value_fatal(v, out, port);
        return;
    }
    if (def) {
        *out = *def;
        lte_sockaddr_set_port(out, def_addr_port);
    }
}

int
peer_list(const JSONValue *obj, const char *name, struct sockaddr_storage **out, int port)
{
    JSONValue *arr;
    if (json_get_array_opt(obj, name, &arr) < 0)
        json_fatal(obj);
    if (!arr || json_array_length(arr) == 0)
        return 0;
    const int n = json_array_length(arr);
    *out = static_cast<struct sockaddr_storage *>(
            tvk_mallocz(sizeof(struct sockaddr_storage) * (size_t)n));
    for (int i = 0; i < n; i++)
        json_get_ip_port_value_fatal(json_array_get(arr, i), &(*out)[i], port);
    return n;
}

void
parse_cn_transport(EnbConfig *cfg, JSONValue *root)
{
    cfg->in_flight_data_threshold =
            (uint64_t)json_get_double_opt_fatal(root, "in_flight_data_threshold", 1e8);
    cfg->sctp_send_size =
            json_get_int_range_opt_fatal(root, "sctp_send_size", 65536, 16777216, 1048576);
    cfg->sctp_max_attempts =
            json_get_int_range_opt_fatal(root, "sctp_max_attempts", 1, 2147483647, 2);
    cfg->sctp_cn_out_streams =
            json_get_int_range_opt_fatal(root, "sctp_cn_out_streams", 2, 65535, 8);
    json_get_ip_port_fatal(root, "gtp_addr", &cfg->gtp_addr, GTP_U_PORT);
    cfg->gtp_payload_mtu = json_get_int_range_opt_fatal(root, "gtp_payload_mtu", 68, 16384, 1500);
    cfg->gtp_ip_udp_overhead =
            json_get_int_range_opt_fatal(root, "gtp_ip_udp_overhead", -1, 1500, -1);
    cfg->gtp_socket_size =
            json_get_int_range_opt_fatal(root, "gtp_socket_size", 65536, 16777216, 5242880);
    cfg->gtp_use_send_recv_mmsg =
            (uint8_t)json_get_bool_opt_fatal(root, "gtp_use_send_recv_mmsg", 1);
    cfg->gtp_use_gso = (uint8_t)json_get_bool_opt_fatal(root, "gtp_use_gso", 1);
    cfg->gtp_use_packet_bundling =
            (uint8_t)json_get_bool_opt_fatal(root, "gtp_use_packet_bundling", 0);

    // MMEs: the root itself when it has mme_addr, else the optional list.
    if (member_peek(root, "mme_addr")) {
        cfg->mme_list = static_cast<CnConfig *>(tvk_mallocz(sizeof(CnConfig)));
        if (cn_config_parse_s1(&cfg->mme_list[0], root, &cfg->gtp_addr) < 0)
            json_fatal(root);
        cfg->mme_count = 1;
    } else {
        JSONValue *list;
        if (json_get_array_opt(root, "mme_list", &list) < 0)
            json_fatal(root);
        const int n = list ? json_array_length(list) : 0;
        if (n > 0)
            cfg->mme_list = static_cast<CnConfig *>(tvk_mallocz(sizeof(CnConfig) * (size_t)n));
        for (int i = 0; i < n; i++) {
            if (cn_config_parse_s1(&cfg->mme_list[i], json_array_get(list, i), &cfg->gtp_addr) < 0)
                json_fatal(list);
            cfg->mme_count = i + 1;
        }
    }
    cfg->s1_t_reloc_prep_duration =
            json_get_int_range_opt_fatal(root, "s1_t_reloc_prep_duration", 1, 2147483647, 1500);
    cfg->s1_t_reloc_overall_duration =
            json_get_int_range_opt_fatal(root, "s1_t_reloc_overall_duration", 1, 2147483647, 15000);
    cfg->intra_t_reloc_overall_duration = json_get_int_range_opt_fatal(
            root, "intra_t_reloc_overall_duration", 1, 2147483647, 15000);

    JSONValue *amfs;
    if (json_get_array_opt(root, "amf_list", &amfs) < 0)
        json_fatal(root);
    cfg->ng_t_reloc_prep_duration = 1500;
    cfg->ng_t_reloc_overall_duration = 15000;
    cfg->nr_intra_t_reloc_overall_duration = 15000;
    cfg->mbs_gtp_u_port = 2152;
    if (amfs) {
        const int n = json_array_length(amfs);
        if (n > 0)
            cfg->amf_list = static_cast<CnConfig *>(tvk_mallocz(sizeof(CnConfig) * (size_t)n));
        for (int i = 0; i < n; i++) {
            if (cn_config_parse_ng(&cfg->amf_list[i], json_array_get(amfs, i), &cfg->gtp_addr) < 0)
                json_fatal(amfs);
            cfg->amf_count = i + 1;
        }
        cfg->ng_t_reloc_prep_duration =
                json_get_int_range_opt_fatal(root, "ng_t_reloc_prep_duration", 1, 2147483647, 1500);
        cfg->ng_t_reloc_overall_duration = json_get_int_range_opt_fatal(
                root, "ng_t_reloc_overall_duration", 1, 2147483647, 15000);
        cfg->nr_intra_t_reloc_overall_duration = json_get_int_range_opt_fatal(
                root, "nr_intra_t_reloc_overall_duration", 1, 2147483647, 15000);
        cfg->mbs_gtp_u_port = json_get_int_range_opt_fatal(root, "mbs_gtp_u_port", 0, 65535, 2152);
    }

    if (member_peek(root, "s1_timer"))
        cfg->cn_timer = json_get_int_range_fatal(root, "s1_timer", 0, 3600000);
    else
        cfg->cn_timer = json_get_int_range_opt_fatal(root, "cn_timer", 0, 3600000, 30000);

    opt_addr(root, "mbmsgw_addr", &cfg->mbmsgw_addr, nullptr, 0, 36443);
    opt_addr(root, "m2ap_bind_addr", &cfg->m2ap_bind_addr, &cfg->gtp_addr, 0, 0);
    cfg->mbms_gtp_u_port = json_get_int_range_opt_fatal(root, "mbms_gtp_u_port", 0, 65535, 2152);
    cfg->m2_timer = json_get_int_range_opt_fatal(root, "m2_timer", 0, 3600000, 30000);
    cfg->internal_time_ref = json_get_enum_opt_fatal(root, "internal_time_ref", 0, "os_clock", 0,
                                                     "rf_frontend", 1, (const char *)NULL);
    cfg->rf_frontend_time_offset = json_get_int64_range_opt_fatal(root, "rf_frontend_time_offset",
                                                                  INT64_MIN, INT64_MAX, 0);
    cfg->frame_epoch = json_get_int64_range_opt_fatal(root, "frame_epoch", INT64_MIN, INT64_MAX, 0);
    lte_parse_custom_freq_bands(root, nullptr);
    cfg->tx_time_offset =
            json_get_int_range_opt_fatal(root, "tx_time_offset", -2147483647, 2147483647, 0);
    cfg->tx_pad_duration = json_get_int_range_opt_fatal(root, "tx_pad_duration", 0, 1920, 23);
    cfg->rx_ta_offset = json_get_double_opt_fatal(root, "rx_ta_offset", 2);
    cfg->tdd_legacy_timing = (uint8_t)json_get_bool_opt_fatal(root, "tdd_legacy_timing", 0);

    JSONValue *pcap;
    if (json_get_object_opt(root, "pcap", nullptr, &pcap) < 0)
        json_fatal(root);
    if (pcap) {
        cfg->pcap_enabled = 1;
        cfg->pcap_filename = tvk_strdup(json_get_string_fatal(pcap, "filename"));
        cfg->pcap_bcch = (uint8_t)json_get_bool_opt_fatal(pcap, "bcch", 0);
        cfg->pcap_max_data_len =
                json_get_int_range_opt_fatal(pcap, "max_data_len", 0, 2147483647, 65536);
        cfg->pcap_use_pipe = (uint8_t)json_get_bool_opt_fatal(pcap, "use_pipe", 0);
    }
}

void
parse_identity(EnbConfig *cfg, JSONValue *root)
{
    JSONValue *mcc_v = json_object_get(root, "mcc");
    if (mcc_v) {
        const char *mcc = json_get_string_fatal(root, "mcc");
        if (strlen(mcc) != 3)
            json_error_fatal(mcc_v, "must have 3 digits");
        const char *mnc = json_get_string_fatal(root, "mnc");
        JSONValue *mnc_v = json_object_get(root, "mnc");
        const size_t l = strlen(mnc);
        if (l != 2 && l != 3)
            json_error_fatal(mnc_v, "must have 2 or 3 digits");
        char text[8];
        snprintf(text, sizeof(text), "%s%s", mcc, mnc);
        if (lte_parse_plmn(cfg->plmn, text) < 0)
            json_error_fatal(mnc_v, "Invalid PLMN");
        cfg->plmn_present = 1;
    }
    cfg->enb_type = (uint8_t)json_get_enum_opt_fatal(
            root, "enb_type", LTE_ENB_TYPE_MACRO, "short_macro", LTE_ENB_TYPE_SHORT_MACRO, "macro",
            LTE_ENB_TYPE_MACRO, "long_macro", LTE_ENB_TYPE_LONG_MACRO, "home", LTE_ENB_TYPE_HOME,
            (const char *)NULL);
    if (member_peek(root, "en_dc_support"))
        cfg->en_dc_support = (uint8_t)json_get_bool_fatal(root, "en_dc_support");
    else
        cfg->en_dc_support = (uint8_t)json_get_bool_opt_fatal(root, "nr_support", 0);
    cfg->no_automatic_requested_freq_bands_nr_and_mrdc = (uint8_t)json_get_bool_opt_fatal(
            root, "no_automatic_requested_freq_bands_nr_and_mrdc", 0);
}

// Cell identities of all three lists: one bit per identity.
struct CellIdSet {
    uint64_t bits[1024 / 64];
};

void
cell_id_take(CellIdSet *set, const JSONValue *cell, unsigned id)
{
    if (set->bits[id / 64] & (UINT64_C(1) << (id % 64))) {
        const JSONValue *v = member_peek(cell, "cell_id");
        json_error_fatal(v ? v : cell, "cell_id %u is already used by another cell", id);
    }
    set->bits[id / 64] |= UINT64_C(1) << (id % 64);
}

// Two cells with a 5GC entry of the same TAC must offer the same slices.
int
plmn_5gc_slices_consistent(const CellConfigHead *a, const CellConfigHead *b)
{
    for (int i = 0; i < a->plmn_5gc_count; i++)
        for (int j = 0; j < b->plmn_5gc_count; j++) {
            const PlmnInfo *x = &a->plmn_5gc[i], *y = &b->plmn_5gc[j];
            if (x->tac != y->tac)
                continue;
            if (x->nssai.count != y->nssai.count ||
                !snssai_list_equal(x->nssai.items, y->nssai.items, x->nssai.count))
                return 0;
        }
    return 1;
}

int
plmn_5gc_share_tac(const CellConfigHead *a, const CellConfigHead *b)
{
    for (int i = 0; i < a->plmn_5gc_count; i++)
        for (int j = 0; j < b->plmn_5gc_count; j++)
            if (a->plmn_5gc[i].tac == b->plmn_5gc[j].tac)
                return 1;
    return 0;
}

const JSONValue *
cell_tac_value(const CellConfigHead *h)
{
    const JSONValue *v = member_peek(h->obj, "tac");
    return v ? v : h->obj;
}

void
parse_lte_cells(EnbConfig *cfg, JSONValue *root, CellIdSet *ids)
{
    JSONValue *list = json_get_array_fatal(root, "cell_list");
    const int n = json_array_length(list);
    if (n > 0)
        cfg->cells = static_cast<LteCellConfig *>(tvk_mallocz(sizeof(LteCellConfig) * (size_t)n));
    for (int i = 0; i < n; i++) {
        LteCellConfig *c = &cfg->cells[i];
        lte_cell_parse_descriptor(c, cfg, json_array_get(list, i));
        cfg->cell_count = i + 1;
        cell_id_take(ids, c->h.obj, c->h.cell_id);
        if (c->h.plmn_5gc_count > 0)
            cfg->n_5gc_cells++;
    }
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            if (!plmn_5gc_slices_consistent(&cfg->cells[i].h, &cfg->cells[j].h))
                json_error_fatal(root, "Inconsistent NSSAI per TA configuration");
}

void
parse_nb_cells(EnbConfig *cfg, JSONValue *root, CellIdSet *ids)
{
    JSONValue *list;
    if (json_get_array_opt(root, "nb_cell_list", &list) < 0)
        json_fatal(root);
    if (!list)
        return;
    const int n = json_array_length(list);
    if (n > 0)
        cfg->nb_cells = static_cast<NbCellConfig *>(tvk_mallocz(sizeof(NbCellConfig) * (size_t)n));
    for (int i = 0; i < n; i++) {
        NbCellConfig *nb = &cfg->nb_cells[i];
        JSONValue *obj = json_array_get(list, i);
        lte_nbcell_parse_json(nb, cfg, obj);
        cfg->nb_cell_count = i + 1;
        cell_id_take(ids, obj, nb->h.cell_id);
        for (int k = 0; k < cfg->cell_count; k++)
            if (cfg->cells[k].h.tac == nb->h.tac)
                json_error_fatal(cell_tac_value(&nb->h),
                                 "LTE and NB-IoT cells must use a different TAC");
        if (nb->h.plmn_5gc_count > 0) {
            cfg->n_5gc_cells++;
            for (int k = 0; k < cfg->cell_count; k++)
                if (plmn_5gc_share_tac(&cfg->cells[k].h, &nb->h))
                    json_error_fatal(obj, "LTE and NB-IoT cells must use a different 5GC TAC");
        }
        for (int k = 0; k < i; k++) {
            const NbCellConfig *o = &cfg->nb_cells[k];
            if (o->h.ntn_band != nb->h.ntn_band && o->h.tac == nb->h.tac)
                json_error_fatal(cell_tac_value(&nb->h),
                                 "NB-IoT cells and NB-IoT NTN cells must use a different TAC");
        }
        JSONValue *nal;
        if (json_get_array_opt(obj, "non_anchor_list", &nal) < 0)
            json_fatal(obj);
        const int nn = nal ? json_array_length(nal) : 0;
        if (nn > 0) {
            nb->non_anchors =
                    static_cast<NbCellConfig *>(tvk_mallocz(sizeof(NbCellConfig) * (size_t)nn));
            for (int k = 0; k < nn; k++) {
                NbCellConfig *na = &nb->non_anchors[k];
                *na = *nb;
                na->non_anchor = 1;
                na->non_anchor_count = 0;
                na->non_anchors = nullptr;
                na->h.plmn_list = nullptr;
                na->h.plmn_count = 0;
                na->h.plmn_5gc = nullptr;
                na->h.plmn_5gc_count = 0;
                na->anchor_dl_earfcn = nb->h.dl_earfcn;
                na->anchor_ul_earfcn = nb->h.ul_earfcn;
                lte_nbcell_parse_json(na, cfg, json_array_get(nal, k));
                nb->non_anchor_count = k + 1;
            }
        }
    }
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            if (!plmn_5gc_slices_consistent(&cfg->nb_cells[i].h, &cfg->nb_cells[j].h))
                json_error_fatal(root, "Inconsistent NSSAI per TA configuration");
}

// 5GC TACs of an NR cell's PLMN information list shared with an LTE or
// NB-IoT cell's.
int
nr_plmn_shares_tac(const NrCellParams *p, const CellConfigHead *h)
{
    for (int i = 0; i < p->plmn_count; i++)
        for (int j = 0; j < h->plmn_5gc_count; j++)
            if (p->plmn_list[i].tac == h->plmn_5gc[j].tac)
                return 1;
    return 0;
}

// Two NR cells with an entry of the same TAC must offer the same slices.
int
nr_slices_consistent(const NrCellParams *a, const NrCellParams *b)
{
    for (int i = 0; i < a->plmn_count; i++)
        for (int j = 0; j < b->plmn_count; j++) {
            const PlmnInfo *x = &a->plmn_list[i], *y = &b->plmn_list[j];
            if (x->tac == y->tac &&
                (x->nssai.count != y->nssai.count ||
                 !snssai_list_equal(x->nssai.items, y->nssai.items, x->nssai.count)))
                return 0;
        }
    return 1;
}

// The gNB identity, fixed by the first NR cell with a PLMN list.
void
parse_gnb_identity(EnbConfig *cfg, JSONValue *root, const NrCellParams *p)
{
    memcpy(cfg->gnb_plmn, p->plmn_list[0].ids[0].plmn, 3);
    cfg->gnb_id_bits = (uint8_t)json_get_int_range_fatal(root, "gnb_id_bits", 22, 32);
    cfg->gnb_id = (uint64_t)json_get_int64_range_fatal(root, "gnb_id", 0,
                                                       (INT64_C(1) << cfg->gnb_id_bits) - 1);
    JSONValue *name_v = json_object_get(root, "gnb_name");
    if (name_v) {
        const char *name = json_get_string_fatal(root, "gnb_name");
        const size_t l = strlen(name);
        if (l < 1 || l > 150)
            json_error_fatal(name_v, "gnb_name string should have between 1 and 150 characters");
        cfg->gnb_name = tvk_strdup(name);
    } else {
        char name[32];
        snprintf(name, sizeof(name), "gnb%0*llx", (cfg->gnb_id_bits + 3) / 4,
                 (unsigned long long)cfg->gnb_id);
        cfg->gnb_name = tvk_strdup(name);
    }
}

void
parse_nr_cells(EnbConfig *cfg, JSONValue *root, CellIdSet *ids)
{
    JSONValue *list;
    if (json_get_array_opt(root, "nr_cell_list", &list) < 0)
        json_fatal(root);
    const int id_bits = json_get_int_range_opt_fatal(root, "gnb_id_bits", 22, 32, 22);
    cfg->nr_cell_id_mask = (UINT32_C(1) << (36 - id_bits)) - 1;
    if (!list)
        return;
    const int n = json_array_length(list);
    if (n > 0)
        cfg->nr_cells = static_cast<NrCellParams *>(tvk_mallocz(sizeof(NrCellParams) * (size_t)n));
    for (int i = 0; i < n; i++) {
        NrCellParams *p = &cfg->nr_cells[i];
        JSONValue *obj = json_array_get(list, i);
        nr_parse_cell_params(p, cfg, obj);
        cfg->nr_cell_count = i + 1;
        cell_id_take(ids, obj, p->cell_id);
        if (p->plmn_count == 0)
            continue;
        if (cfg->n_5gc_cells > 0) {
            for (int k = 0; k < cfg->cell_count; k++)
                if (nr_plmn_shares_tac(p, &cfg->cells[k].h))
                    json_error_fatal(obj, "LTE and NR cells must use a different 5GC TAC");
            for (int k = 0; k < cfg->nb_cell_count; k++)
                if (nr_plmn_shares_tac(p, &cfg->nb_cells[k].h))
                    json_error_fatal(obj, "NB-IoT and NR cells must use a different 5GC TAC");
        }
        if (!cfg->gnb_name)
            parse_gnb_identity(cfg, root, p);
    }
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            if (!nr_slices_consistent(&cfg->nr_cells[i], &cfg->nr_cells[j]))
                json_error_fatal(root, "Inconsistent NSSAI per TA configuration");
}

void
parse_xn(EnbConfig *cfg, JSONValue *root)
{
    if (cfg->gnb_id_bits == 0 && cfg->n_5gc_cells == 0)
        return;
    opt_addr(root, "xnap_bind_addr", &cfg->xnap_bind_addr, &cfg->gtp_addr, 38422, 38422);
    cfg->xn_peer_count = peer_list(root, "xn_peers", &cfg->xn_peers, 38422);
    cfg->xn_timer = json_get_int_range_opt_fatal(root, "xn_timer", 0, 3600000, 30000);
    cfg->xn_t_reloc_prep_duration =
            json_get_int_range_opt_fatal(root, "xn_t_reloc_prep_duration", 1, 2147483647, 500);
    cfg->xn_t_reloc_overall_duration =
            json_get_int_range_opt_fatal(root, "xn_t_reloc_overall_duration", 1, 2147483647, 15000);
}

void
global_checks(EnbConfig *cfg, JSONValue *root)
{
    const int lte_nb = cfg->cell_count + cfg->nb_cell_count;
    if (cfg->mme_count == 0 && lte_nb > 0 && cfg->n_5gc_cells < lte_nb)
        config_error_exit("must have a mme_list array with at least one object");
    if (cfg->amf_count == 0 && (cfg->gnb_id_bits != 0 || cfg->n_5gc_cells > 0))
        config_error_exit("must have an amf_list array with at least one object");
    const int total = lte_nb + cfg->nr_cell_count;
    if (total == 0)
        json_error_fatal(root, "must have at least one cell");
    if (total > ENB_MAX_CELLS)
        json_error_fatal(root, "Maximum %d cells allowed", ENB_MAX_CELLS);
}

void
parse_enb_identity(EnbConfig *cfg, JSONValue *root)
{
    if (!cfg->plmn_present) {
        if (cfg->cell_count > 0 && cfg->cells[0].h.plmn_count > 0)
            memcpy(cfg->plmn, cfg->cells[0].h.plmn_list[0].plmn, 3);
        else if (cfg->nb_cell_count > 0 && cfg->nb_cells[0].h.plmn_count > 0)
            memcpy(cfg->plmn, cfg->nb_cells[0].h.plmn_list[0].plmn, 3);
        else
            memcpy(cfg->plmn, cfg->gnb_plmn, 3);
    }
    if (cfg->gnb_id_bits == 0)
        memcpy(cfg->gnb_plmn, cfg->plmn, 3);
    if (cfg->cell_count + cfg->nb_cell_count == 0)
        return;
    const int bits = enb_id_bits(cfg->enb_type);
    cfg->enb_id = (uint32_t)json_get_int64_range_fatal(root, "enb_id", 0, (INT64_C(1) << bits) - 1);
    JSONValue *name_v = json_object_get(root, "enb_name");
    if (name_v) {
        const char *name = json_get_string_fatal(root, "enb_name");
        const size_t l = strlen(name);
        if (l < 1 || l > 150)
            json_error_fatal(name_v, "enb_name string should have between 1 and 150 characters");
        cfg->enb_name = tvk_strdup(name);
    } else {
        char name[32];
        snprintf(name, sizeof(name), "enb%0*x", (bits + 3) / 4, cfg->enb_id);
        cfg->enb_name = tvk_strdup(name);
    }
    opt_addr(root, "x2ap_bind_addr", &cfg->x2ap_bind_addr, &cfg->gtp_addr, 36422, 36422);
    cfg->x2_peer_count = peer_list(root, "x2_peers", &cfg->x2_peers, 36422);
    cfg->x2_timer = json_get_int_range_opt_fatal(root, "x2_timer", 0, 3600000, 30000);
    cfg->x2_t_reloc_prep_duration =
            json_get_int_range_opt_fatal(root, "x2_t_reloc_prep_duration", 1, 2147483647, 500);
    cfg->x2_t_reloc_overall_duration =
            json_get_int_range_opt_fatal(root, "x2_t_reloc_overall_duration", 1, 2147483647, 15000);
}

void
parse_options(EnbConfig *cfg, JSONValue *root)
{
    cfg->label = json_get_string_opt_fatal(root, "label", nullptr);
    cfg->description = json_get_string_opt_fatal(root, "description", nullptr);
    cfg->rate_bucket_duration =
            json_get_int_range_opt_fatal(root, "rate_bucket_duration", 50, 1000, 100);
    cfg->sched_rate_duration =
            json_get_int_range_opt_fatal(root, "sched_rate_duration", 5, 1000, 50);
    cfg->sched_metric = json_get_enum_opt_fatal(root, "sched_metric", 0, "pf", 0, "rr", 1, "mt", 2,
                                                (const char *)NULL);
    cfg->sched_latency_for_prb_max =
            json_get_int_range_opt_fatal(root, "sched_latency_for_prb_max", 5, 1000, 50);
    JSONValue *kpi;
    if (json_get_object_opt(root, "kpi", nullptr, &kpi) < 0)
        json_fatal(root);
    cfg->kpi_integrity_ul_throughput_timeout = 200;
    if (kpi) {
        cfg->kpi_integrity = (uint8_t)json_get_bool_opt_fatal(kpi, "integrity", 0);
        cfg->kpi_integrity_ul_throughput_timeout = (uint16_t)json_get_int_range_opt_fatal(
                kpi, "integrity_ul_throughput_timeout", 1, 65535, 200);
    }
    cfg->automatic_ue_info_request =
            (uint8_t)json_get_bool_opt_fatal(root, "automatic_ue_info_request", 0);
    cfg->skip_smc_proc = (uint8_t)json_get_bool_opt_fatal(root, "skip_smc_proc", 0);
    cfg->fifteen_bearers = (uint8_t)json_get_bool_opt_fatal(root, "fifteen_bearers", 1);
    cfg->rrc_dl_ded_msg_seg_size =
            json_get_int_range_opt_fatal(root, "rrc_dl_ded_msg_seg_size", 0, 9000, 0);
    if (member_peek(root, "automatic_requested_eutra_freq_bands"))
        cfg->automatic_requested_eutra_freq_bands =
                (uint8_t)json_get_bool_fatal(root, "automatic_requested_eutra_freq_bands");
    else
        cfg->automatic_requested_eutra_freq_bands =
                (uint8_t)json_get_bool_opt_fatal(root, "automatic_eutra_cap_enquiry_params", 1);
    cfg->ul_max_consecutive_bad_ip_packets =
            json_get_int_range_opt_fatal(root, "ul_max_consecutive_bad_ip_packets", 0, 65535, 0);
    cfg->pdsch_max_coderate = (float)json_get_double_opt_fatal(root, "pdsch_max_coderate", 0.931);

    JSONValue *icic;
    if (json_get_object_opt(root, "icic", nullptr, &icic) < 0)
        json_fatal(root);
    cfg->reuse_factor = 3;
    if (icic) {
        static const char *const dirs[2] = {"dl", "ul"};
        for (int d = 0; d < 2; d++) {
            char key[64];
            EnbIcicDir *dir = &cfg->icic[d];
            snprintf(key, sizeof(key), "%s_icic", dirs[d]);
            if (json_get_bool_opt_fatal(icic, key, 0)) {
                dir->mode = 1;
                snprintf(key, sizeof(key), "%s_cell_center_portions", dirs[d]);
                dir->cc_portions = json_get_int_range_opt_fatal(icic, key, 0, 10, 0);
                dir->schedule_cc_on_ce_band = 1;
                if (dir->cc_portions != 0) {
                    dir->mode = 2;
                    snprintf(key, sizeof(key), "%s_schedule_cc_on_ce_band", dirs[d]);
                    dir->schedule_cc_on_ce_band = (uint8_t)json_get_bool_opt_fatal(icic, key, 1);
                }
            }
        }
        cfg->reuse_factor = json_get_int_range_opt_fatal(icic, "reuse_factor", 2, 10, 3);
        cfg->icic_bitmap_dynamic_update =
                (uint8_t)json_get_bool_opt_fatal(icic, "icic_bitmap_dynamic_update", 0);
        cfg->inter_enb_synchro = (uint8_t)json_get_bool_opt_fatal(icic, "inter_enb_synchro", 0);
    }
}

} // namespace

int
enb_max_cell_id(int enb_type)
{
    static const int max_id[4] = {1023, 255, 127, 0};
    return max_id[enb_type & 3];
}

int
enb_id_bits(int enb_type)
{
    static const int bits[4] = {18, 20, 21, 28};
    return bits[enb_type & 3];
}

EnbConfig *
enb_parse_config(JSONValue *root)
{
    EnbConfig *cfg = static_cast<EnbConfig *>(tvk_mallocz(sizeof(EnbConfig)));
    cfg->root = root;
    CellIdSet ids = {};
    parse_cn_transport(cfg, root);
    parse_identity(cfg, root);
    parse_lte_cells(cfg, root, &ids);
    parse_nb_cells(cfg, root, &ids);
    parse_nr_cells(cfg, root, &ids);
    parse_xn(cfg, root);
    global_checks(cfg, root);
    parse_enb_identity(cfg, root);
    parse_options(cfg, root);
    enb_parse_rf_ports(cfg);
    return cfg;
}

static void
cell_head_free(CellConfigHead *h)
{
    tvk_free(h->plmn_list);
    enb_free_plmn_info_list(h->plmn_5gc, h->plmn_5gc_count);
}

void
enb_config_free(EnbConfig *cfg)
{
    if (!cfg)
        return;
    tvk_free(cfg->enb_name);
    tvk_free(cfg->gnb_name);
    for (int i = 0; i < cfg->nr_cell_count; i++)
        nr_cell_params_free(&cfg->nr_cells[i]);
    tvk_free(cfg->nr_cells);
    for (int i = 0; i < cfg->mme_count; i++)
        cn_config_free(&cfg->mme_list[i]);
    tvk_free(cfg->mme_list);
    for (int i = 0; i < cfg->amf_count; i++)
        cn_config_free(&cfg->amf_list[i]);
    tvk_free(cfg->amf_list);
    tvk_free(cfg->pcap_filename);
    for (int i = 0; i < cfg->cell_count; i++)
        cell_head_free(&cfg->cells[i].h);
    tvk_free(cfg->cells);
    for (int i = 0; i < cfg->nb_cell_count; i++) {
        cell_head_free(&cfg->nb_cells[i].h);
        tvk_free(cfg->nb_cells[i].non_anchors);
    }
    tvk_free(cfg->nb_cells);
    tvk_free(cfg->x2_peers);
    tvk_free(cfg->xn_peers);
    for (int i = 0; i < cfg->rf_port_count; i++) {
        tvk_free(cfg->rf_ports[i].ul_image_filename);
        tvk_free(cfg->rf_ports[i].dl_image_filename);
    }
    tvk_free(cfg->rf_ports);
    tvk_free(cfg);
}
