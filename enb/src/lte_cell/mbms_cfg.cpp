// MBMS layout of an LTE cell: the `mbms` keys, the MBSFN subframe map over
// 32 radio frames (TS 36.331 6.3.7 MBSFN-SubframeConfig), the merged SIB2
// list, the numbering of each area's subframes within its common subframe
// allocation period, the PMCH ranges (sf-AllocEnd), the MCCH position, the
// MBSFNAreaConfiguration messages and SIB13. A layout is computed aside and
// taken only when it is consistent.
#include "enb/lte_cell/mbms_cfg.h"

#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/json_field.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/sib_update.h"
#include "l2/rlc.h"
#include "libcutils/alloc.h"
#include "libltephy/lte_tbs.h"
#include "nas/rrc_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

const ASN1Type *const bcch_type = asn1_type_lte_rrc_BCCH_DL_SCH_Message;

[[noreturn]] void
oom()
{
    fprintf(stderr, "MBMS: out of memory\n");
    exit(1);
}

template <typename T>
void
seq_grow(T **elems, uint64_t *capacity, uint64_t wanted)
{
    if (asn1_seq_of_grow(reinterpret_cast<void **>(elems), sizeof(T), capacity,
                         wanted > 0 ? wanted : 1, 1) < 0)
        oom();
}

// Subframes of the allocation bits: FDD (6 per frame) and TDD (5 per frame).
constexpr int fdd_sf[6] = {1, 2, 3, 6, 7, 8};
constexpr int tdd_sf[5] = {3, 4, 7, 8, 9};
// signallingMCS-r9 values.
constexpr int signalling_mcs[4] = {2, 7, 13, 19};
constexpr int16_t si_periodicity_rf[7] = {8, 16, 32, 64, 128, 256, 512};

int fail(char *err, int len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

int
fail(char *err, int len, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (err && len > 0)
        vsnprintf(err, (size_t)len, fmt, ap);
    va_end(ap);
    return -1;
}

bool
config_equal(const MbsfnSfConfig &a, const MbsfnSfConfig &b)
{
    return a.period_log2 == b.period_log2 && a.offset == b.offset &&
           a.four_frames == b.four_frames && a.bits == b.bits;
}

// Marks the subframes of @p c with area index @p k in @p map.
int
mark_config(uint16_t *map, const MbsfnSfConfig &c, int k, int tdd, char *err, int len)
{
    const int per = tdd ? 5 : 6;
    const int *sfs = tdd ? tdd_sf : fdd_sf;
    const int period = 1 << c.period_log2;
    for (int i = 0; i < 32; i++) {
        const int f = ((i - c.offset) % period + period) % period;
        int first;
        if (!c.four_frames) {
            if (f != 0)
                continue;
            first = 0;
        } else {
            if (f > 3)
                continue;
            first = f * per;
        }
        for (int j = 0; j < per; j++) {
            if (!((c.bits >> (31 - (first + j))) & 1))
                continue;
            uint16_t &e = map[i * 10 + sfs[j]];
            if (e & 31)
                return fail(err, len, "subframe %d.%d allocated to area indexes %d and %d", i,
                            sfs[j], (e & 31) - 1, k);
            e = (uint16_t)(k + 1);
        }
    }
    return 0;
}

void
fill_sf_config(LteRrc_MBSFN_SubframeConfig *d, const MbsfnSfConfig &c)
{
    d->radioframeAllocationPeriod = c.period_log2;
    d->radioframeAllocationOffset = c.offset;
    d->subframeAllocation.choice = c.four_frames ? 1 : 0;
    ASN1BitString *b =
            c.four_frames ? &d->subframeAllocation.u.fourFrames : &d->subframeAllocation.u.oneFrame;
    const int n = c.four_frames ? 24 : 6;
    if (set_bit_string(b, n, c.bits >> (32 - n)) < 0)
        oom();
}

// Computed fields of one area, kept aside until the layout is accepted.
struct AreaLayout {
    int sf_per_csa = 0;
    int mcch_offset = 0, mcch_sf = 0;
    uint8_t sf_alloc_info = 0;
    int alloc_end[MBMS_MAX_PMCH] = {}, per_msp[MBMS_MAX_PMCH] = {};
    uint8_t *msg = nullptr;
    int msg_len = 0;
};

// Encodes the MCCH message of area @p a with the computed PMCH ranges.
int
encode_mcch(const MbsfnArea *a, const AreaLayout &l, uint8_t **out)
{
    auto *m = static_cast<LteRrc_MCCH_Message *>(asn1_new_value(asn1_type_lte_rrc_MCCH_Message));
    if (!m)
        oom();
    m->message.choice = 0;      // c1
    m->message.u.c1.choice = 0; // mbsfnAreaConfiguration-r9
    LteRrc_MBSFNAreaConfiguration_r9 *c = &m->message.u.c1.u.mbsfnAreaConfiguration_r9;
    seq_grow(&c->commonSF_Alloc_r9.elems, &c->commonSF_Alloc_r9.capacity, (uint64_t)a->n_csa);
    c->commonSF_Alloc_r9.count = (uint64_t)a->n_csa;
    for (int i = 0; i < a->n_csa; i++)
        fill_sf_config(&c->commonSF_Alloc_r9.elems[i], a->csa[i]);
    c->commonSF_AllocPeriod_r9 = (uint32_t)(a->csa_period_log2 - 2);
    auto sessions = [](LteRrc_MBMS_SessionInfoList_r9 *sl, const MbmsPmch *p) {
        seq_grow(&sl->elems, &sl->capacity, (uint64_t)p->n_sessions);
        sl->count = (uint64_t)p->n_sessions;
        for (int s = 0; s < p->n_sessions; s++) {
            const PmchSession *x = &p->sessions[s];
            LteRrc_MBMS_SessionInfo_r9 *e = &sl->elems[s];
            e->tmgi_r9.plmn_Id_r9.choice = 1; // explicitValue-r9
            asn1_mcc_mnc_set(&e->tmgi_r9.plmn_Id_r9.u.explicitValue_r9, x->plmn);
            if (asn1_set_octet_string_bytes(&e->tmgi_r9.serviceId_r9, x->service_id, 3) < 0)
                oom();
            if (x->session_id >= 0) {
                const uint8_t id = (uint8_t)x->session_id;
                e->sessionId_r9_present = 1;
                if (asn1_set_octet_string_bytes(&e->sessionId_r9, &id, 1) < 0)
                    oom();
            }
            e->logicalChannelIdentity_r9 = x->lcid;
        }
    };
    int n9 = 0, n12 = 0;
    for (int p = 0; p < a->n_pmch; p++)
        (a->pmch[p].msp_log2 > 2 && !a->pmch[p].mcs_table_high ? n9 : n12)++;
    seq_grow(&c->pmch_InfoList_r9.elems, &c->pmch_InfoList_r9.capacity, (uint64_t)n9);
    auto *v1250 = &c->nonCriticalExtension.nonCriticalExtension;
    if (n12 > 0) {
        c->nonCriticalExtension_present = 1;
        c->nonCriticalExtension.nonCriticalExtension_present = 1;
        v1250->pmch_InfoListExt_r12_present = 1;
        seq_grow(&v1250->pmch_InfoListExt_r12.elems, &v1250->pmch_InfoListExt_r12.capacity,
                 (uint64_t)n12);
    }
    for (int p = 0; p < a->n_pmch; p++) {
        const MbmsPmch *x = &a->pmch[p];
        if (x->msp_log2 > 2 && !x->mcs_table_high) {
            LteRrc_PMCH_Info_r9 *e = &c->pmch_InfoList_r9.elems[c->pmch_InfoList_r9.count++];
            e->pmch_Config_r9.sf_AllocEnd_r9 = (uint32_t)l.alloc_end[p];
            e->pmch_Config_r9.dataMCS_r9 = (uint32_t)x->data_mcs;
            e->pmch_Config_r9.mch_SchedulingPeriod_r9 = (uint32_t)(x->msp_log2 - 3);
            sessions(&e->mbms_SessionInfoList_r9, x);
        } else {
            auto *lst = &v1250->pmch_InfoListExt_r12;
            LteRrc_PMCH_InfoExt_r12 *e = &lst->elems[lst->count++];
            e->pmch_Config_r12.sf_AllocEnd_r12 = (uint32_t)l.alloc_end[p];
            e->pmch_Config_r12.dataMCS_r12.choice = x->mcs_table_high ? 1 : 0;
            if (x->mcs_table_high)
                e->pmch_Config_r12.dataMCS_r12.u.higerOrder_r12 = (uint32_t)x->data_mcs;
            else
                e->pmch_Config_r12.dataMCS_r12.u.normal_r12 = (uint32_t)x->data_mcs;
            e->pmch_Config_r12.mch_SchedulingPeriod_r12 = (uint32_t)(x->msp_log2 - 2);
            sessions(&e->mbms_SessionInfoList_r12, x);
        }
    }
    const int len = rrc_encode_pdu(nullptr, out, asn1_type_lte_rrc_MCCH_Message, m);
    asn1_free_value(asn1_type_lte_rrc_MCCH_Message, m);
    return len;
}

// The SIB13 message of the cell's areas.
LteRrc_BCCH_DL_SCH_Message *
sib13_msg(const MbmsCellConfig *mb)
{
    LteRrc_BCCH_DL_SCH_Message *m = bcch_new_si_msg(SIB_POS_SIB13);
    auto *s = &m->message.u.c1.u.systemInformation.criticalExtensions.u.systemInformation_r8
                       .sib_TypeAndInfo.elems[0]
                       .u.sib13_v920;
    auto *l = &s->mbsfn_AreaInfoList_r9;
    seq_grow(&l->elems, &l->capacity, (uint64_t)mb->n_areas);
    l->count = (uint64_t)mb->n_areas;
    for (int k = 0; k < mb->n_areas; k++) {
        const MbsfnArea *a = &mb->areas[k];
        LteRrc_MBSFN_AreaInfo_r9 *e = &l->elems[k];
        e->mbsfn_AreaId_r9 = (uint32_t)a->area_id;
        e->non_MBSFNregionLength = (uint32_t)(a->non_mbsfn_len - 1);
        e->notificationIndicator_r9 = (uint32_t)a->notif_indicator;
        e->mcch_Config_r9.mcch_RepetitionPeriod_r9 = (uint32_t)(a->mcch_rep_log2 - 5);
        e->mcch_Config_r9.mcch_Offset_r9 = (uint32_t)a->mcch_offset;
        e->mcch_Config_r9.mcch_ModificationPeriod_r9 = (uint32_t)(a->mcch_mod_log2 - 9);
        if (set_bit_string(&e->mcch_Config_r9.sf_AllocInfo_r9, 6, a->sf_alloc_info) < 0)
            oom();
        e->mcch_Config_r9.signallingMCS_r9 = (uint32_t)a->signalling_mcs;
    }
    s->notificationConfig_r9.notificationRepetitionCoeff_r9 = mb->notif_rep_coeff == 2 ? 0 : 1;
    s->notificationConfig_r9.notificationOffset_r9 = (uint32_t)mb->notif_offset;
    s->notificationConfig_r9.notificationSF_Index_r9 = (uint32_t)mb->notif_sf_index;
    return m;
}

// Writes the merged list into a SIB2 value (removed when empty).
void
set_sib2_list(LteRrc_SystemInformationBlockType2 *s2, const MbsfnSfConfig *list, int n)
{
    asn1_clear_value(asn1_type_lte_rrc_MBSFN_SubframeConfigList, &s2->mbsfn_SubframeConfigList);
    s2->mbsfn_SubframeConfigList_present = n > 0;
    if (n <= 0)
        return;
    auto *l = &s2->mbsfn_SubframeConfigList;
    seq_grow(&l->elems, &l->capacity, (uint64_t)n);
    l->count = (uint64_t)n;
    for (int i = 0; i < n; i++)
        fill_sf_config(&l->elems[i], list[i]);
}

void
pmch_buffers_free(MbmsPmch *p)
{
    if (p->buf)
        for (int i = 0; i < p->sf_per_msp; i++)
            tvk_free(p->buf[i]);
    tvk_free(p->buf);
    tvk_free(p->tbs);
    tvk_free(p->has_data);
    p->buf = nullptr;
    p->tbs = nullptr;
    p->has_data = nullptr;
}

/* RLC up-calls of the MCCH and MTCH entities. */

bool
mcch_has_data(void *opaque)
{
    return static_cast<MbsfnMcch *>(opaque)->pending != 0;
}

bool
mtch_has_data(void *opaque)
{
    auto *s = static_cast<PmchSession *>(opaque);
    return s->queues && !list_empty(&s->queues[s->cur_queue]);
}

int
mtch_next_sdu(void *opaque, RlcSduRef **handle, const uint8_t **data)
{
    auto *s = static_cast<PmchSession *>(opaque);
    *handle = nullptr;
    if (!mtch_has_data(s))
        return 0;
    ListHead *first = s->queues[s->cur_queue].next;
    auto *pk = reinterpret_cast<MbmsPacket *>(reinterpret_cast<char *>(first) -
                                              offsetof(MbmsPacket, link));
    list_del(&pk->link);
    const int len = pk->len;
    s->queue_bytes[s->cur_queue] -= len;
    s->queued_mem -= (int64_t)(sizeof(MbmsPacket) + (size_t)len);
    memcpy(s->buf, pk->data, (size_t)len);
    tvk_free(pk);
    *data = s->buf;
    return len;
}

void
sdu_released_nop(void *, RlcSduRef *)
{
}

void
deliver_nop(void *, const uint8_t *, int, int)
{
}

// A transmit-only LTE UM entity (5-bit SN, 11-bit LI), or null without a
// base-station clock.
RlcEntity *
um_tx_entity(EnbCtx *enb, void *opaque, RbNextSduFn *next, RbHasDataFn *has)
{
    if (!enb)
        return nullptr;
    RlcConfig c = {};
    c.rat = RLC_RAT_LTE;
    c.mode = RLC_UM;
    c.max_sdu_size = MBMS_SDU_MAX;
    c.tx_sn_bits = 5;
    c.rx_sn_bits = 5;
    c.tx_li_bits = 11;
    c.rx_li_bits = 11;
    c.ops.next_sdu = next;
    c.ops.has_data = has;
    c.ops.sdu_released = sdu_released_nop;
    c.ops.deliver_sdu = deliver_nop;
    c.opaque = opaque;
    c.clock = &enb->wheel;
    RlcEntity *e = rlc_init(&c);
    if (!e)
        oom();
    return e;
}

// Reads one `sf_alloc` entry.
int
parse_sf_config(const JSONValue *o, MbsfnSfConfig *c)
{
    static const int16_t periods[6] = {1, 2, 4, 8, 16, 32};
    int per = 0, off = 0;
    if (json_get_enum_int(o, "radio_frame_allocation_period", periods, 6, &per) < 0 ||
        json_get_int_range(o, "radio_frame_allocation_offset", 0, 7, &off) < 0)
        return -1;
    const char *s = nullptr;
    if (json_get_string_field(o, "subframe_allocation", &s) < 0)
        return -1;
    JSONValue *sv = json_object_get(o, "subframe_allocation");
    const size_t n = strlen(s);
    if (n != 6 && n != 24) {
        json_error(sv, "invalid bit string length");
        return -1;
    }
    uint32_t bits = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] != '0' && s[i] != '1') {
            json_error(sv, "invalid bit string");
            return -1;
        }
        if (s[i] == '1')
            bits |= 1u << (31 - i);
    }
    if (n == 24 && per < 2) {
        json_error(o, "with four frame allocation, radio_frame_allocation_period must be >= 4");
        return -1;
    }
    c->period_log2 = (uint8_t)per;
    c->offset = (uint8_t)off;
    c->four_frames = n == 24;
    c->bits = bits;
    return 0;
}

} // namespace

int
mbms_tbs_bytes(int n_rb, int mcs, int high_table)
{
    static const int8_t itbs_256[28] = {0,  2,  4,  6,  8,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                        19, 20, 21, 22, 23, 24, 25, 27, 28, 29, 30, 31, 32, 33};
    int itbs;
    if (high_table)
        itbs = mcs >= 0 && mcs < 28 ? itbs_256[mcs] : -1;
    else
        itbs = mcs < 0 || mcs > 28 ? -1 : mcs <= 9 ? mcs : mcs <= 16 ? mcs - 1 : mcs - 2;
    if (itbs < 0 || n_rb < 1 || n_rb > 110)
        return 0;
    return get_transport_block_size(n_rb, itbs);
}

int
mbsfn_merge_config(MbsfnSfConfig *list, int *n, const MbsfnSfConfig *c)
{
    for (int i = 0; i < *n; i++) {
        if (list[i].period_log2 == c->period_log2 && list[i].offset == c->offset &&
            list[i].four_frames == c->four_frames) {
            list[i].bits |= c->bits;
            return 0;
        }
    }
    if (*n >= MBSFN_MAX_SF_CONFIG)
        return -1;
    list[(*n)++] = *c;
    return 0;
}

int
mbms_parse_config(LteCell *cell, const JSONValue *obj)
{
    JSONValue *o = json_object_get(obj, "mbms");
    if (!o)
        return 0;
    auto *mb = static_cast<MbmsCellConfig *>(tvk_mallocz(sizeof(MbmsCellConfig)));
    if (!mb)
        oom();
    int rc = json_get_int_range(o, "synchronization_area_id", 0, 65535, &mb->sync_area_id);
    JSONValue *sai = nullptr;
    if (rc == 0)
        rc = json_get_array(o, "service_area_id_list", &sai);
    if (rc == 0) {
        const int n = json_array_length(sai);
        if (n > 8) {
            json_error(sai, "invalid array length");
            rc = -1;
        }
        for (int i = 0; i < n && rc == 0; i++) {
            int v = 0;
            if (json_get_int_value(json_array_get(sai, i), &v) < 0 || v < 0 || v > 65535) {
                json_error(json_array_get(sai, i), "service area id not in [0,65535] range");
                rc = -1;
            }
            mb->sai[i] = (uint16_t)v;
        }
        mb->n_sai = n;
    }
    if (rc == 0)
        rc = json_get_enum_int(o, "sib13_periodicity", si_periodicity_rf, 7,
                               &mb->sib13_periodicity);
    JSONValue *nc = nullptr;
    if (rc == 0)
        rc = json_object_get_checked(o, "notification_config", &nc);
    if (rc == 0) {
        static const int16_t coeffs[2] = {2, 4};
        int c = 0;
        rc = json_get_enum_int(nc, "notification_repetition_coeff", coeffs, 2, &c);
        mb->notif_rep_coeff = c ? 4 : 2;
        if (rc == 0)
            rc = json_get_int_range(nc, "notification_offset", 0, 10, &mb->notif_offset);
        if (rc == 0)
            rc = json_get_int_range(nc, "notification_sf_index", 1, 6, &mb->notif_sf_index);
    }
    if (rc == 0)
        rc = json_get_int_range_opt(o, "msp_fifo_size", 2, 512, 8, &mb->msp_fifo_size);
    if (rc == 0)
        rc = json_get_int_range_opt(o, "mbms_time_offset", -2147483647, 2147483647, 0,
                                    &mb->time_offset);
    int precise = 0;
    if (rc == 0)
        rc = json_get_bool_opt(o, "use_precise_timestamp", 0, &precise);
    mb->use_precise_timestamp = (uint8_t)precise;
    JSONValue *r = json_object_get(o, "reserved_mbms_subframes");
    if (rc == 0 && r) {
        JSONValue *arr = nullptr;
        int n = 0;
        rc = json_get_array(r, "sf_alloc", &arr);
        if (rc == 0)
            rc = json_get_array_len_range(arr, 1, MBSFN_MAX_SF_CONFIG, &n);
        for (int i = 0; i < n && rc == 0; i++)
            rc = parse_sf_config(json_array_get(arr, i), &mb->reserved[i]);
        mb->n_reserved = rc == 0 ? n : 0;
        const bool two_only = cell->dl_mod_cfg.n_rb_dl == 6 || cell->dl_mod_cfg.n_antenna_pbch == 4;
        if (rc == 0)
            rc = json_get_int_range(r, "n_symb_cch", two_only ? 2 : 1, 2, &mb->reserved_n_symb_cch);
    }
    if (rc < 0) {
        tvk_free(mb);
        return -1;
    }
    cell->mbms = mb;
    return 0;
}

int
mbms_update_config(LteCell *cell, int sib13, int deferred, char *err, int err_len)
{
    MbmsCellConfig *mb = cell->mbms;
    if (!mb)
        return 0;
    const int tdd = cell->is_tdd;
    // 1-3. Map and SIB2 list, computed aside.
    uint16_t map[MBSFN_MAP_SIZE] = {};
    MbsfnSfConfig list[MBSFN_MAX_SF_CONFIG];
    int n_list = 0;
    for (int k = 0; k < mb->n_areas; k++) {
        const MbsfnArea *a = &mb->areas[k];
        for (int i = 0; i < a->n_csa; i++) {
            if (mbsfn_merge_config(list, &n_list, &a->csa[i]) < 0)
                return fail(err, err_len, "more than %d MBSFN subframe configurations",
                            MBSFN_MAX_SF_CONFIG);
            if (mark_config(map, a->csa[i], k, tdd, err, err_len) < 0)
                return -1;
        }
    }
    for (int i = 0; i < mb->n_reserved; i++) {
        if (mbsfn_merge_config(list, &n_list, &mb->reserved[i]) < 0)
            return fail(err, err_len, "more than %d MBSFN subframe configurations",
                        MBSFN_MAX_SF_CONFIG);
        if (mark_config(map, mb->reserved[i], MBSFN_RESERVED_AREA, tdd, err, err_len) < 0)
            return -1;
    }
    if (mb->n_areas == 0 && mb->n_reserved == 0)
        return 0;
    // 4. Has the SIB2 list changed?
    bool changed = n_list != mb->n_sib2;
    for (int i = 0; i < n_list && !changed; i++)
        changed = !config_equal(list[i], mb->sib2[i]);
    // 7. Uplink subframes of TDD.
    for (int e = 0; e < MBSFN_MAP_SIZE; e++)
        if ((map[e] & 31) && tdd && cell->sf_type[e % 10] != 0)
            return fail(err, err_len, "MBSFN subframe %d.%d is reserved for uplink\n", e / 10,
                        e % 10);
    // 5. Numbering within each area's CSA period.
    if (mb->n_areas > MBMS_MAX_AREAS)
        return fail(err, err_len, "more than %d MBSFN areas", MBMS_MAX_AREAS);
    AreaLayout lay[MBMS_MAX_AREAS];
    for (int k = 0; k < mb->n_areas; k++) {
        const MbsfnArea *a = &mb->areas[k];
        const int csa = 1 << a->csa_period_log2;
        int counter = 0, total = 0, in_first = -1;
        for (int e = 0; e < MBSFN_MAP_SIZE; e++) {
            const int frame = e / 10;
            if (e % 10 == 0 && frame % csa == 0) {
                if (frame == csa && in_first < 0)
                    in_first = counter;
                counter = 0;
            }
            if ((map[e] & 31) != k + 1)
                continue;
            map[e] = (uint16_t)((map[e] & 31) | (counter << 5));
            counter++;
            total++;
        }
        lay[k].sf_per_csa = csa >= 32 ? total * (csa / 32) : in_first;
    }
    // 6. PMCH ranges.
    for (int k = 0; k < mb->n_areas; k++) {
        const MbsfnArea *a = &mb->areas[k];
        AreaLayout &l = lay[k];
        int sum = 0;
        if (a->n_pmch > MBMS_MAX_PMCH)
            return fail(err, err_len, "MBSFN area %d: more than %d PMCH", k, MBMS_MAX_PMCH);
        for (int p = 0; p < a->n_pmch; p++) {
            const MbmsPmch *x = &a->pmch[p];
            sum += x->sf_per_csa;
            l.alloc_end[p] = sum - 1;
            const int d = x->msp_log2 - a->csa_period_log2;
            l.per_msp[p] = d >= 0 ? x->sf_per_csa << d : x->sf_per_csa >> -d;
        }
        if (sum > l.sf_per_csa)
            return fail(err, err_len,
                        "MBSFN area %d: too many subframes allocated in PMCH (%d, max=%d)", k, sum,
                        l.sf_per_csa);
    }
    // 8. MCCH position: the area's subframe number 0.
    for (int k = 0; k < mb->n_areas; k++) {
        AreaLayout &l = lay[k];
        int e = 0;
        while (e < MBSFN_MAP_SIZE && map[e] != (uint16_t)(k + 1))
            e++;
        int j = -1;
        const int *sfs = tdd ? tdd_sf : fdd_sf;
        for (int i = 0; e < MBSFN_MAP_SIZE && i < (tdd ? 5 : 6); i++)
            if (sfs[i] == e % 10)
                j = i;
        if (e == MBSFN_MAP_SIZE || e / 10 > 10 || j < 0)
            return fail(err, err_len, "area %d: invalid MCCH position\n", k);
        l.mcch_offset = e / 10;
        l.mcch_sf = e % 10;
        l.sf_alloc_info = (uint8_t)(1u << (5 - j));
    }
    // 9, 10. MCCH messages and the first MCCH subframe.
    const int n_rb = cell->dl_mod_cfg.n_rb_dl;
    for (int k = 0; k < mb->n_areas; k++) {
        const MbsfnArea *a = &mb->areas[k];
        AreaLayout &l = lay[k];
        l.msg_len = encode_mcch(a, l, &l.msg);
        const int mcs = signalling_mcs[a->signalling_mcs & 3];
        const int tb = mbms_tbs_bytes(n_rb, mcs, 0);
        const int need = (a->n_pmch > 0 ? 2 + 2 * a->pmch[0].n_sessions : 2) + l.msg_len + 1;
        if (need > tb) {
            for (int i = 0; i < mb->n_areas; i++)
                asn1_free(lay[i].msg);
            return fail(err, err_len,
                        "area %d: MCHSI + MCCH are too big to fit in the first MCCH subframe "
                        "(len=%d, tb_len=%d)\n",
                        k, need, tb);
        }
    }

    // The layout is consistent: take it.
    memcpy(mb->map, map, sizeof(map));
    for (int k = 0; k < mb->n_areas; k++) {
        MbsfnArea *a = &mb->areas[k];
        AreaLayout &l = lay[k];
        a->sf_per_csa = l.sf_per_csa;
        a->mcch_offset = l.mcch_offset;
        a->mcch_sf = l.mcch_sf;
        a->sf_alloc_info = l.sf_alloc_info;
        asn1_free(a->mcch.msg);
        tvk_free(a->mcch.buf);
        a->mcch.msg = l.msg;
        a->mcch.msg_len = l.msg_len;
        a->mcch.buf = static_cast<uint8_t *>(tvk_mallocz((size_t)l.msg_len + 1));
        if (!a->mcch.buf)
            oom();
        a->mcch.pending = 1;
        const int sig = signalling_mcs[a->signalling_mcs & 3];
        // 12. Buffers: one MCCH-only subframe without PMCH, else one per
        // subframe of each PMCH's scheduling period.
        tvk_free(a->mcch_only_buf);
        a->mcch_only_buf = nullptr;
        a->mcch_only_tbs = 0;
        if (a->n_pmch == 0) {
            a->mcch_only_tbs = mbms_tbs_bytes(n_rb, sig, 0);
            a->mcch_only_buf = static_cast<uint8_t *>(tvk_mallocz((size_t)a->mcch_only_tbs + 1));
            if (!a->mcch_only_buf)
                oom();
        }
        for (int p = 0; p < a->n_pmch; p++) {
            MbmsPmch *x = &a->pmch[p];
            pmch_buffers_free(x);
            x->sf_alloc_end = l.alloc_end[p];
            x->sf_per_msp = l.per_msp[p];
            const int n = x->sf_per_msp > 0 ? x->sf_per_msp : 1;
            x->tbs = static_cast<int32_t *>(tvk_mallocz(sizeof(int32_t) * (size_t)n));
            x->buf = static_cast<uint8_t **>(tvk_mallocz(sizeof(uint8_t *) * (size_t)n));
            x->has_data = static_cast<uint8_t *>(tvk_mallocz((size_t)n));
            if (!x->tbs || !x->buf || !x->has_data)
                oom();
            for (int i = 0; i < x->sf_per_msp; i++) {
                x->tbs[i] = i == 0 ? mbms_tbs_bytes(n_rb, sig, 0)
                                   : mbms_tbs_bytes(n_rb, x->data_mcs, x->mcs_table_high);
                x->buf[i] = static_cast<uint8_t *>(tvk_mallocz((size_t)x->tbs[i] + 1));
                if (!x->buf[i])
                    oom();
            }
        }
    }
    // RLC entities: one per area for the MCCH, one per session, made once.
    EnbCtx *enb0 = cell->cell_common.enb;
    for (int k = 0; k < mb->n_areas; k++) {
        MbsfnArea *a = &mb->areas[k];
        if (!a->mcch_rlc)
            a->mcch_rlc = um_tx_entity(enb0, &a->mcch, mcch_next_sdu, mcch_has_data);
        for (int p = 0; p < a->n_pmch; p++) {
            // A period queue holds at most what the PMCH carries in one MCH
            // scheduling period; more could never go out in its period.
            const MbmsPmch *x = &a->pmch[p];
            int64_t per_period = 0;
            for (int i = 0; i < x->sf_per_msp; i++)
                per_period += x->tbs[i];
            if (per_period < MBMS_SDU_MAX)
                per_period = MBMS_SDU_MAX;
            if (per_period > MBMS_SESSION_MEM_MAX)
                per_period = MBMS_SESSION_MEM_MAX;
            for (int i = 0; i < a->pmch[p].n_sessions; i++) {
                PmchSession *s = &a->pmch[p].sessions[i];
                if (!s->queues &&
                    mbms_session_queues_init(s, mb->msp_fifo_size > 0 ? mb->msp_fifo_size : 8) < 0)
                    oom();
                s->queue_limit = (int32_t)per_period;
                if (!s->rlc)
                    s->rlc = um_tx_entity(enb0, s, mtch_next_sdu, mtch_has_data);
            }
        }
    }
    memcpy(mb->sib2, list, sizeof(list));
    mb->n_sib2 = n_list;

    // 11. SIB2 and SIB13.
    if (!changed && !sib13)
        return 0;
    EnbCtx *enb = cell->cell_common.enb;
    BcchSched *b = &cell->bcch;
    if (!b->msg || !b->sib2)
        return 0;
    if (deferred) {
        SibUpdate *queued = nullptr;
        void *s2 = nullptr;
        SibUpdate *u = bcch_find_sib_for_update(b, SIB_POS_SIB2, &queued, &s2);
        if (u) {
            set_sib2_list(static_cast<LteRrc_SystemInformationBlockType2 *>(s2), list, n_list);
            if (queued) {
                list_del(&queued->link);
                bcch_sib_update_free(queued);
            }
            list_add_tail(&u->link, &b->pending_updates);
            bcch_start_si_modification(cell, b, 0);
        }
    } else {
        auto *s1 = &b->msg->message.u.c1.u.systemInformationBlockType1;
        s1->systemInfoValueTag = (s1->systemInfoValueTag + 1) % 32;
        set_sib2_list(b->sib2, list, n_list);
        for (int k = 0; k < b->n_sched_sibs; k++)
            if (b->sched_sibs[k].msg &&
                asn1_find_ext_member(b->sched_sibs[k].msg, SIB_POS_SIB2, nullptr) &&
                b->sched_sibs[k].nb_segments <= 1)
                bcch_update_msg(enb, &b->sched_sibs[k]);
        bcch_update_msg(enb, b);
    }
    if (sib13 && mb->n_areas > 0) {
        const LteRrc_SchedulingInfoList *l =
                &b->msg->message.u.c1.u.systemInformationBlockType1.schedulingInfoList;
        for (int k = 0; k < b->n_sched_sibs && (uint64_t)k < l->count; k++) {
            if (l->elems[k].sib_MappingInfo.count > 0 &&
                (int)l->elems[k].sib_MappingInfo.elems[0] == SIB_POS_SIB13 - 1) {
                bcch_del_sched_sib(enb, &cell->br_map_update, b, k);
                break;
            }
        }
        SchedSib *s = bcch_add_sched_sib(enb, &cell->br_map_update, b, mb->sib13_periodicity,
                                         SIB_POS_SIB13 - 1);
        s->msg = sib13_msg(mb);
        bcch_add_segment(enb, &s->nb_segments, &s->segments, s->msg);
    }
    return 0;
}

int
mbms_session_queues_init(PmchSession *s, int n)
{
    if (n < 1)
        return -1;
    auto *queues = static_cast<ListHead *>(tvk_mallocz(sizeof(ListHead) * (size_t)n));
    auto *bytes = static_cast<int32_t *>(tvk_mallocz(sizeof(int32_t) * (size_t)n));
    auto *buf = static_cast<uint8_t *>(tvk_mallocz(MBMS_SDU_MAX));
    if (!queues || !bytes || !buf) {
        tvk_free(queues);
        tvk_free(bytes);
        tvk_free(buf);
        return -1;
    }
    for (int q = 0; q < n; q++)
        init_list_head(&queues[q]);
    s->queues = queues;
    s->queue_bytes = bytes;
    s->buf = buf;
    s->n_queues = n;
    s->queue_limit = MBMS_SDU_MAX;
    s->queued_mem = 0;
    s->cur_queue = 0;
    return 0;
}

int
mbms_session_push(PmchSession *s, int queue, const uint8_t *data, int len)
{
    if (!s->queues || queue < 0 || queue >= s->n_queues || len <= 0 || len > MBMS_SDU_MAX)
        return -1;
    // Nothing takes more out of a queue than its period carries: past its
    // limit, or past the session's, the packet is refused.
    const int64_t mem = (int64_t)(sizeof(MbmsPacket) + (size_t)len);
    if ((int64_t)s->queue_bytes[queue] + len > s->queue_limit ||
        s->queued_mem + mem > MBMS_SESSION_MEM_MAX)
        return -1;
    auto *pk = static_cast<MbmsPacket *>(tvk_malloc((size_t)mem));
    if (!pk)
        return -1;
    pk->len = len;
    memcpy(pk->data, data, (size_t)len);
    list_add_tail(&pk->link, &s->queues[queue]);
    s->queue_bytes[queue] += len;
    s->queued_mem += mem;
    return 0;
}

int
mbms_session_flush_queue(PmchSession *s, int q)
{
    if (!s->queues || q < 0 || q >= s->n_queues)
        return 0;
    int n = 0;
    while (!list_empty(&s->queues[q])) {
        ListHead *p = s->queues[q].next;
        list_del(p);
        auto *pk = reinterpret_cast<MbmsPacket *>(reinterpret_cast<char *>(p) -
                                                  offsetof(MbmsPacket, link));
        s->queued_mem -= (int64_t)(sizeof(MbmsPacket) + (size_t)pk->len);
        tvk_free(pk);
        n++;
    }
    s->queue_bytes[q] = 0;
    return n;
}

void
mbms_session_flush(PmchSession *s)
{
    for (int q = 0; q < s->n_queues && s->queues; q++)
        mbms_session_flush_queue(s, q);
    s->queued_mem = 0;
}

void
mbms_cell_free(LteCell *cell)
{
    MbmsCellConfig *mb = cell->mbms;
    if (!mb)
        return;
    for (int k = 0; k < mb->n_areas; k++)
        mbsfn_area_release(&mb->areas[k]);
    tvk_free(mb->areas);
    tvk_free(mb);
    cell->mbms = nullptr;
}

void
pmch_session_release(PmchSession *s)
{
    if (s->rlc)
        rlc_end(s->rlc, false);
    s->rlc = nullptr;
    mbms_session_flush(s);
    tvk_free(s->queues);
    tvk_free(s->queue_bytes);
    tvk_free(s->buf);
    s->queues = nullptr;
    s->queue_bytes = nullptr;
    s->buf = nullptr;
    s->n_queues = 0;
}

void
pmch_session_move(PmchSession *to, PmchSession *from)
{
    pmch_session_release(to);
    to->rlc = from->rlc;
    to->buf = from->buf;
    to->n_queues = from->n_queues;
    to->cur_queue = from->cur_queue;
    // The queue array changes hands as a whole: its heads, and the packets
    // linked to them, stay where they are.
    to->queues = from->queues;
    to->queue_bytes = from->queue_bytes;
    to->queue_limit = from->queue_limit;
    to->queued_mem = from->queued_mem;
    to->last_sn_known = from->last_sn_known;
    to->first_expected = from->first_expected;
    to->wait_sync = from->wait_sync;
    to->last_sn = from->last_sn;
    to->lost = from->lost;
    to->dropped = from->dropped;
    to->ts_offset = from->ts_offset;
    to->rate_valid = from->rate_valid;
    to->period_open = from->period_open;
    to->rate_bytes = from->rate_bytes;
    to->period_bytes = from->period_bytes;
    if (to->rlc)
        rlc_get_config(to->rlc)->opaque = to;
    from->rlc = nullptr;
    from->buf = nullptr;
    from->queues = nullptr;
    from->queue_bytes = nullptr;
    from->queued_mem = 0;
    from->n_queues = 0;
}

void
mbsfn_area_release(MbsfnArea *a)
{
    for (int p = 0; p < a->n_pmch; p++) {
        pmch_buffers_free(&a->pmch[p]);
        for (int i = 0; i < a->pmch[p].n_sessions; i++)
            pmch_session_release(&a->pmch[p].sessions[i]);
        tvk_free(a->pmch[p].sessions);
    }
    tvk_free(a->pmch);
    a->pmch = nullptr;
    a->n_pmch = 0;
    if (a->mcch_rlc)
        rlc_end(a->mcch_rlc, false);
    a->mcch_rlc = nullptr;
    asn1_free(a->mcch.msg);
    tvk_free(a->mcch.buf);
    tvk_free(a->mcch_only_buf);
    a->mcch.msg = nullptr;
    a->mcch.buf = nullptr;
    a->mcch_only_buf = nullptr;
}
