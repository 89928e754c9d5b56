// System-information scheduling: the encoded SIB1 and SI messages of a
// cell, the SI-window rule of TS 36.331 5.2.1.2, and the operations that add,
// remove and re-encode scheduled messages.
#include "lte_cell_priv.h"

#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "enb/lte_cell/bcch.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "libcutils/assert.h"
#include "nas/rrc_log.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <type_traits>

namespace
{

// The leading fields that BcchSched and SchedSib share.
struct BcchMsgHead {
    LteRrc_BCCH_DL_SCH_Message *msg;
    int32_t nb_segments;
    BcchSegment *segments;
};

static_assert(std::is_standard_layout_v<BcchSched> && std::is_standard_layout_v<SchedSib>);
static_assert(offsetof(BcchSched, msg) == offsetof(BcchMsgHead, msg) &&
              offsetof(SchedSib, msg) == offsetof(BcchMsgHead, msg));
static_assert(offsetof(BcchSched, nb_segments) == offsetof(BcchMsgHead, nb_segments) &&
              offsetof(SchedSib, nb_segments) == offsetof(BcchMsgHead, nb_segments));
static_assert(offsetof(BcchSched, segments) == offsetof(BcchMsgHead, segments) &&
              offsetof(SchedSib, segments) == offsetof(BcchMsgHead, segments));

// The 6-PRB transport block sizes of TBS indexes 0..9 (TS 36.213 Table
// 7.1.7.2.1-1, column N_PRB = 6), in bytes.
constexpr int br_si_tbs_bytes[10] = {19, 26, 32, 41, 51, 63, 75, 89, 101, 117};
// SIB1-BR size limits by schedulingInfoSIB1-BR TBS index 0..5, bytes.
constexpr int br_sib1_limit[6] = {26, 32, 41, 63, 89, 117};

const ASN1Type *const msg_type = asn1_type_lte_rrc_BCCH_DL_SCH_Message;

// A failed allocation while the system information is built or changed
// leaves nothing to broadcast: the process ends with a message.
[[noreturn]] void
oom()
{
    fprintf(stderr, "system information: out of memory\n");
    exit(1);
}

void *
alloc_or_die(size_t n)
{
    void *p = asn1_mallocz(n);
    if (!p)
        oom();
    return p;
}

template <typename T>
void
seq_grow(T **elems, uint64_t *capacity, uint64_t wanted)
{
    if (asn1_seq_of_grow(reinterpret_cast<void **>(elems), sizeof(T), capacity, wanted, 1) < 0)
        oom();
}

LteRrc_SystemInformationBlockType1 *
sib1_of(BcchSched *b)
{
    return &b->msg->message.u.c1.u.systemInformationBlockType1;
}

void
segments_free(int32_t *nb, BcchSegment **segs)
{
    for (int i = 0; i < *nb; i++)
        asn1_free((*segs)[i].data);
    asn1_free(*segs);
    *segs = nullptr;
    *nb = 0;
}

void
sched_sib_free(SchedSib *s)
{
    if (s->msg)
        asn1_free_value(msg_type, s->msg);
    s->msg = nullptr;
    segments_free(&s->nb_segments, &s->segments);
}

void
set_v12j0(LteRrc_SystemInformationBlockType1_v8h0_IEs *v8h0, void *opaque)
{
    const auto *list = static_cast<const LteRrc_SchedulingInfoList_v12j0 *>(opaque);
    v8h0->nonCriticalExtension_present = 1;
    auto *v9e0 = &v8h0->nonCriticalExtension;
    v9e0->nonCriticalExtension_present = 1;
    auto *v10j0 = &v9e0->nonCriticalExtension;
    v10j0->nonCriticalExtension_present = 1;
    auto *v10l0 = &v10j0->nonCriticalExtension;
    v10l0->nonCriticalExtension_present = 1;
    auto *v10x0 = &v10l0->nonCriticalExtension;
    v10x0->nonCriticalExtension_present = 1;
    auto *v12j0 = &v10x0->nonCriticalExtension;
    asn1_clear_value(asn1_type_lte_rrc_SchedulingInfoList_v12j0, &v12j0->schedulingInfoList_v12j0);
    if (asn1_copy_value(asn1_type_lte_rrc_SchedulingInfoList_v12j0,
                        &v12j0->schedulingInfoList_v12j0, list))
        oom();
    // The list has at least one entry when present.
    v12j0->schedulingInfoList_v12j0_present = list->count > 0;
}

LteRrc_SchedulingInfoList_BR_r13 *
sib1_br_list(BcchSched *b)
{
    auto *sib1 = sib1_of(b);
    return &sib1->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                    .nonCriticalExtension.nonCriticalExtension.bandwidthReducedAccessRelatedInfo_r13
                    .schedulingInfoList_BR_r13;
}

// First SIB-Type of the legacy mapping list of entry @p k, or -1.
int
first_sib_type(BcchSched *b, int k)
{
    const LteRrc_SchedulingInfoList *l = &sib1_of(b)->schedulingInfoList;
    if ((uint64_t)k >= l->count || l->elems[k].sib_MappingInfo.count == 0)
        return -1;
    return (int)l->elems[k].sib_MappingInfo.elems[0];
}

} // namespace

void
sib1_late_ext_edit(EnbCtx *enb, LteRrc_SystemInformationBlockType1 *sib1, Sib1LateExtEditFn *fn,
                   void *opaque)
{
    LteRrc_SystemInformationBlockType1_v890_IEs *v890 = &sib1->nonCriticalExtension;
    const ASN1Type *t = asn1_type_lte_rrc_SystemInformationBlockType1_v8h0_IEs;
    LteRrc_SystemInformationBlockType1_v8h0_IEs *v8h0 = nullptr;
    if (sib1->nonCriticalExtension_present && v890->lateNonCriticalExtension_present &&
        v890->lateNonCriticalExtension.len > 0) {
        void *v = nullptr;
        ASN1Error err = {};
        if (asn1_uper_decode(&v, t, v890->lateNonCriticalExtension.buf,
                             v890->lateNonCriticalExtension.len, &err) < 0)
            enb_fatal(enb, "SIB1 lateNonCriticalExtension: %s", err.message);
        v8h0 = static_cast<LteRrc_SystemInformationBlockType1_v8h0_IEs *>(v);
    } else {
        v8h0 = static_cast<LteRrc_SystemInformationBlockType1_v8h0_IEs *>(asn1_new_value(t));
        if (!v8h0)
            oom();
    }
    fn(v8h0, opaque);
    uint8_t *bytes = nullptr;
    const int len = rrc_encode_pdu(enb, &bytes, t, v8h0);
    asn1_free_value(t, v8h0);
    asn1_free(v890->lateNonCriticalExtension.buf);
    v890->lateNonCriticalExtension.buf = bytes;
    v890->lateNonCriticalExtension.len = (uint64_t)len;
    v890->lateNonCriticalExtension_present = 1;
    sib1->nonCriticalExtension_present = 1;
}

void
bcch_sib1_write_v12j0(EnbCtx *enb, BcchSched *b)
{
    sib1_late_ext_edit(enb, sib1_of(b), set_v12j0, b->sched_info_v12j0);
}

int
si_window_length_index(int ms)
{
    static constexpr int lens[7] = {1, 2, 5, 10, 15, 20, 40};
    for (int i = 0; i < 7; i++)
        if (lens[i] == ms)
            return i;
    return -1;
}

int
si_window_length_ms(int idx)
{
    static constexpr int lens[7] = {1, 2, 5, 10, 15, 20, 40};
    return idx >= 0 && idx < 7 ? lens[idx] : -1;
}

int
bcch_default_sfn_offsets(int window_ms, int is_tdd, int n_rb_dl, int32_t *out)
{
    struct Row {
        int window;
        int8_t fdd[4], tdd[4], fdd6[4];
        int8_t n_fdd, n_tdd, n_fdd6;
    };
    // Subframes avoid 0 and 5 (PBCH, synchronisation signals) on 6 RBs, where
    // those subframes leave no room for the SI PDSCH.
    static constexpr Row rows[] = {
            {1, {0}, {}, {0}, 1, 0, 1},
            {2, {0, 1}, {}, {0, 1}, 2, 0, 2},
            {5, {0, 4}, {0}, {1, 2, 3}, 2, 1, 3},
            {10, {0, 4, 5, 9}, {0, 5}, {2, 3, 7, 8}, 4, 2, 4},
            {15, {0, 4, 10, 14}, {0, 5, 10}, {2, 3, 8, 13}, 4, 3, 4},
            {20, {0, 5, 10, 15}, {0, 5, 10, 15}, {3, 8, 13, 18}, 4, 4, 4},
            {40, {0, 10, 20, 30}, {0, 10, 20, 30}, {8, 18, 28, 38}, 4, 4, 4},
    };
    for (const Row &r : rows) {
        if (r.window != window_ms)
            continue;
        const int8_t *v = is_tdd ? r.tdd : n_rb_dl == 6 ? r.fdd6 : r.fdd;
        const int n = is_tdd ? r.n_tdd : n_rb_dl == 6 ? r.n_fdd6 : r.n_fdd;
        for (int i = 0; i < n; i++)
            out[i] = v[i];
        return n;
    }
    return 0;
}

void
bcch_update_msg(EnbCtx *enb, void *rec)
{
    auto *h = static_cast<BcchMsgHead *>(rec);
    TVK_ASSERT(h->nb_segments <= 1);
    if (h->nb_segments == 0) {
        h->segments = static_cast<BcchSegment *>(alloc_or_die(sizeof(BcchSegment)));
        h->nb_segments = 1;
    }
    asn1_free(h->segments[0].data);
    h->segments[0].data = nullptr;
    uint8_t *bytes = nullptr;
    const int len = rrc_encode_pdu(enb, &bytes, msg_type, h->msg);
    h->segments[0].data = bytes;
    h->segments[0].len = len;
}

int64_t
bcch_add_segment(EnbCtx *enb, int32_t *nb_segments, BcchSegment **segments,
                 const LteRrc_BCCH_DL_SCH_Message *msg)
{
    auto *a = static_cast<BcchSegment *>(
            asn1_realloc(*segments, sizeof(BcchSegment) * (size_t)(*nb_segments + 1)));
    if (!a)
        oom();
    *segments = a;
    uint8_t *bytes = nullptr;
    const int len = rrc_encode_pdu(enb, &bytes, msg_type, msg);
    a[*nb_segments].data = bytes;
    a[*nb_segments].len = len;
    (*nb_segments)++;
    return len;
}

LteRrc_BCCH_DL_SCH_Message *
bcch_new_si_msg(int sib_pos)
{
    auto *m = static_cast<LteRrc_BCCH_DL_SCH_Message *>(asn1_new_value(msg_type));
    if (!m)
        oom();
    m->message.choice = 0;      // c1
    m->message.u.c1.choice = 0; // systemInformation
    auto *si = &m->message.u.c1.u.systemInformation;
    si->criticalExtensions.choice = 0; // systemInformation-r8
    auto *l = &si->criticalExtensions.u.systemInformation_r8.sib_TypeAndInfo;
    seq_grow(&l->elems, &l->capacity, 1);
    l->count = 1;
    l->elems[0].choice = (uint32_t)sib_pos;
    return m;
}

SchedSib *
bcch_add_sched_sib(EnbCtx *enb, uint8_t *br_map_flag, BcchSched *b, int si_periodicity,
                   int sib_type)
{
    const int n = b->n_sched_sibs;
    auto *a = static_cast<SchedSib *>(
            asn1_realloc(b->sched_sibs, sizeof(SchedSib) * (size_t)(n + 1)));
    if (!a)
        oom();
    memset(&a[n], 0, sizeof(SchedSib));
    a[n].si_periodicity = (uint8_t)si_periodicity;
    b->sched_sibs = a;
    b->n_sched_sibs = n + 1;

    LteRrc_SchedulingInfoList *l = &sib1_of(b)->schedulingInfoList;
    seq_grow(&l->elems, &l->capacity, l->count + 1);
    LteRrc_SchedulingInfo *si = &l->elems[l->count++];
    *si = {};
    si->si_Periodicity = (uint32_t)si_periodicity;
    if (sib_type <= 15 || !b->sched_info_v12j0) {
        seq_grow(&si->sib_MappingInfo.elems, &si->sib_MappingInfo.capacity, 1);
        si->sib_MappingInfo.elems[0] = (uint32_t)sib_type;
        si->sib_MappingInfo.count = 1;
    }
    if (b->sched_info_v12j0) {
        LteRrc_SchedulingInfoList_v12j0 *v = b->sched_info_v12j0;
        seq_grow(&v->elems, &v->capacity, v->count + 1);
        LteRrc_SchedulingInfo_v12j0 *e = &v->elems[v->count++];
        *e = {};
        if (sib_type > 15) {
            seq_grow(&e->sib_MappingInfo_v12j0.elems, &e->sib_MappingInfo_v12j0.capacity, 1);
            e->sib_MappingInfo_v12j0.elems[0] = (uint32_t)(sib_type - 16);
            e->sib_MappingInfo_v12j0.count = 1;
            e->sib_MappingInfo_v12j0_present = 1;
        }
        bcch_sib1_write_v12j0(enb, b);
    }
    bcch_update_msg(enb, b);
    if (b->is_br && br_map_flag)
        *br_map_flag = 1;
    return &b->sched_sibs[n];
}

void
bcch_del_sched_sib(EnbCtx *enb, uint8_t *br_map_flag, BcchSched *b, int index)
{
    TVK_ASSERT(index >= 0 && index < b->n_sched_sibs);
    sched_sib_free(&b->sched_sibs[index]);
    memmove(&b->sched_sibs[index], &b->sched_sibs[index + 1],
            sizeof(SchedSib) * (size_t)(b->n_sched_sibs - index - 1));
    b->n_sched_sibs--;

    LteRrc_SchedulingInfoList *l = &sib1_of(b)->schedulingInfoList;
    if ((uint64_t)index < l->count) {
        asn1_free_contents(asn1_type_lte_rrc_SchedulingInfo, &l->elems[index]);
        memmove(&l->elems[index], &l->elems[index + 1],
                sizeof(l->elems[0]) * (size_t)(l->count - (uint64_t)index - 1));
        l->elems[--l->count] = {};
    }
    if (b->sched_info_v12j0) {
        LteRrc_SchedulingInfoList_v12j0 *v = b->sched_info_v12j0;
        if ((uint64_t)index < v->count) {
            asn1_free_contents(asn1_type_lte_rrc_SchedulingInfo_v12j0, &v->elems[index]);
            memmove(&v->elems[index], &v->elems[index + 1],
                    sizeof(v->elems[0]) * (size_t)(v->count - (uint64_t)index - 1));
            v->elems[--v->count] = {};
        }
        bcch_sib1_write_v12j0(enb, b);
    }
    if (b->is_br) {
        LteRrc_SchedulingInfoList_BR_r13 *br = sib1_br_list(b);
        if ((uint64_t)index < br->count) {
            memmove(&br->elems[index], &br->elems[index + 1],
                    sizeof(br->elems[0]) * (size_t)(br->count - (uint64_t)index - 1));
            br->elems[--br->count] = {};
        }
        if (br_map_flag)
            *br_map_flag = 1;
    }
}

int
bcch_br_add_sched_info(LteCell *cell, BcchSched *b, SchedSib *s, int br_tbs_sib1)
{
    EnbCtx *enb = cell ? cell->cell_common.enb : nullptr;
    LteRrc_SchedulingInfoList_BR_r13 *br = sib1_br_list(b);
    seq_grow(&br->elems, &br->capacity, br->count + 1);
    LteRrc_SchedulingInfo_BR_r13 *e = &br->elems[br->count++];
    *e = {};

    const int64_t len = s->nb_segments > 0 ? s->segments[0].len : 0;
    int tbs = -1;
    for (int i = 0; i < 10; i++) {
        if (br_si_tbs_bytes[i] >= len) {
            tbs = i;
            break;
        }
    }
    if (tbs < 0) {
        fprintf(stderr, "BR: SIB scheduling too big (%d bytes)\n", (int)len);
        return -1;
    }
    if (br->count < 2)
        enb_fatal(enb, "no known SI narrow band index");
    s->si_narrowband = (uint8_t)(br->elems[0].si_Narrowband_r13 - 1);
    s->si_tbs = (uint8_t)tbs;
    e->si_Narrowband_r13 = (uint32_t)s->si_narrowband + 1;
    e->si_TBS_r13 = (uint32_t)tbs;

    bcch_update_msg(enb, b);
    const int64_t sib1_len = b->segments[0].len;
    if (br_tbs_sib1 >= 0 && br_tbs_sib1 < 6 && sib1_len > br_sib1_limit[br_tbs_sib1]) {
        LogCtx *log = cell ? cell->cell_common.log : nullptr;
        if (log && log->level[LOG_LAYER_RRC] >= LOG_LEVEL_WARN) {
            lte_log_start(log, LOG_LAYER_RRC, LOG_LEVEL_WARN);
            lte_log_printf(log, "BR SIB1 is too large (%d)\n", (int)sib1_len);
            lte_log_stop(log);
        }
        fprintf(stderr, "BR SIB1 is too large (%d)\n", (int)sib1_len);
        return -1;
    }
    return 0;
}

int
bcch_br_si_tbs_index(int len)
{
    for (int i = 0; i < 10; i++)
        if (br_si_tbs_bytes[i] >= len)
            return i;
    return -1;
}

void
bcch_br_set_si_tbs(BcchSched *b, int index, int tbs)
{
    LteRrc_SchedulingInfoList_BR_r13 *br = sib1_br_list(b);
    if (index >= 0 && (uint64_t)index < br->count)
        br->elems[index].si_TBS_r13 = (uint32_t)tbs;
}

void
bcch_del_pws_sibs(LteCell *cell, BcchSched *b, int flags)
{
    EnbCtx *enb = cell ? cell->cell_common.enb : nullptr;
    uint8_t *br_flag = cell ? &cell->br_map_update : nullptr;
    auto del_first = [&](int type) {
        for (int k = 0; k < b->n_sched_sibs; k++) {
            if (first_sib_type(b, k) == type) {
                bcch_del_sched_sib(enb, br_flag, b, k);
                return;
            }
        }
    };
    if (flags & 1) {
        del_first(SIB_POS_SIB10 - 1);
        del_first(SIB_POS_SIB11 - 1);
    }
    if (flags & 2)
        del_first(SIB_POS_SIB12 - 1);
}

SibUpdate *
bcch_find_sib_for_update(BcchSched *b, int sib_pos, SibUpdate **queued, void **sib)
{
    const LteRrc_BCCH_DL_SCH_Message *src = nullptr;
    *queued = nullptr;
    for (ListHead *p = b->pending_updates.next; p && p != &b->pending_updates; p = p->next) {
        SibUpdate *u = reinterpret_cast<SibUpdate *>(reinterpret_cast<char *>(p) -
                                                     offsetof(SibUpdate, link));
        if (asn1_find_ext_member(u->msg, sib_pos, nullptr)) {
            src = u->msg;
            *queued = u;
            break;
        }
    }
    for (int k = 0; !src && k < b->n_sched_sibs; k++)
        if (b->sched_sibs[k].msg && asn1_find_ext_member(b->sched_sibs[k].msg, sib_pos, nullptr))
            src = b->sched_sibs[k].msg;
    if (!src)
        return nullptr;
    auto *u = static_cast<SibUpdate *>(alloc_or_die(sizeof(SibUpdate)));
    init_list_head(&u->link);
    u->msg = static_cast<LteRrc_BCCH_DL_SCH_Message *>(asn1_dup_value(msg_type, src));
    if (!u->msg)
        oom();
    *sib = asn1_find_ext_member(u->msg, sib_pos, nullptr);
    return u;
}

void
bcch_sib_update_free(SibUpdate *u)
{
    if (!u)
        return;
    if (u->msg)
        asn1_free_value(msg_type, u->msg);
    asn1_free(u);
}

int
bcch_check_br_msg_size(const JSONValue *node, const LteRrc_BCCH_DL_SCH_Message *msg)
{
    // SystemInformation-BR-r13 is SystemInformation, and the BR message type
    // is laid out as the leading part of the normal one.
    static_assert(offsetof(LteRrc_BCCH_DL_SCH_MessageType_c1, u) ==
                  offsetof(LteRrc_BCCH_DL_SCH_MessageType_BR_r13_c1, u));
    uint8_t *bytes = nullptr;
    ASN1Error err = {};
    const int64_t len =
            asn1_uper_encode2(&bytes, asn1_type_lte_rrc_BCCH_DL_SCH_Message_BR, msg, &err);
    asn1_free(bytes);
    if (len < 0) {
        json_error(node, "failed to encode BCCH-DL-SCH-BR (%s: %s)", err.path, err.message);
        return -1;
    }
    if (len > BCCH_BR_MAX_LEN) {
        json_error(node, "BCCH-DL-SCH-BR too big (%d bytes)", (int)len);
        return -1;
    }
    return 0;
}

void
bcch_sched_free(BcchSched *b)
{
    if (b->msg)
        asn1_free_value(msg_type, b->msg);
    segments_free(&b->nb_segments, &b->segments);
    for (int k = 0; k < b->n_sched_sibs; k++)
        sched_sib_free(&b->sched_sibs[k]);
    asn1_free(b->sched_sibs);
    if (b->sched_info_v12j0)
        asn1_free_value(asn1_type_lte_rrc_SchedulingInfoList_v12j0, b->sched_info_v12j0);
    if (b->pending_updates.next) {
        ListHead *p = b->pending_updates.next;
        while (p != &b->pending_updates) {
            ListHead *next = p->next;
            bcch_sib_update_free(reinterpret_cast<SibUpdate *>(reinterpret_cast<char *>(p) -
                                                               offsetof(SibUpdate, link)));
            p = next;
        }
    }
    memset(b, 0, sizeof(*b));
}

SchedSib *
bcch_get_due_sib(LteCell *cell, BcchSched *b, int t, int window_ms, const int32_t *offsets,
                 int n_offsets, int *tx_index)
{
    const LteRrc_SchedulingInfoList *l = &sib1_of(b)->schedulingInfoList;
    const int n = b->n_sched_sibs < (int)l->count ? b->n_sched_sibs : (int)l->count;
    for (int k = 0; k < n; k++) {
        const int period = si_periodicity_ms((int)l->elems[k].si_Periodicity);
        const int tm = t % period;
        const int x = tm - k * window_ms;
        if (x < 0 || x >= window_ms)
            continue;
        for (int j = 0; j < n_offsets; j++) {
            if (x != offsets[j])
                continue;
            SchedSib *s = &b->sched_sibs[k];
            if (s->refresh_cb && (j == 0 || s->refresh_pending))
                s->refresh_cb(cell, s, k * window_ms + window_ms - tm, period, window_ms,
                              n_offsets - 1);
            s->refresh_pending = 0;
            if (tx_index)
                *tx_index = j;
            return s;
        }
        return nullptr;
    }
    return nullptr;
}

void
bcch_segment_advance_cb(LteCell *, SchedSib *s, int, int, int, int)
{
    if (s->nb_segments > 0)
        s->cur_segment = (s->cur_segment + 1) % s->nb_segments;
}

int
mcch_next_sdu(void *opaque, RlcSduRef **handle, const uint8_t **data)
{
    auto *a = static_cast<MbsfnMcch *>(opaque);
    if (!a->pending)
        return 0;
    memcpy(a->buf, a->msg, (size_t)a->msg_len);
    *data = a->buf;
    *handle = nullptr;
    a->pending = 0;
    return a->msg_len;
}
