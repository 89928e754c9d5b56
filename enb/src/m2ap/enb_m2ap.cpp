// M2AP of the base station: the M2 association to the MCE, M2 Setup, MBMS
// Session Start and Stop, and the MBMS Scheduling Information applied to
// the MBSFN areas of the LTE cells through mbms_update_config().
#include "enb/m2ap/enb_m2ap.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "network/x2ap.h"

#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/lte_util.h"
#include "libcutils/alloc.h"

#include <string.h>

namespace
{

// What M2AP keeps of the base station (EnbM2.host).
struct M2Host {
    // Borrowed pointer: enb_m2ap_end() frees this structure but leaves the context it points to
    // alone.
    EnbCtx *enb;
    int32_t retry_base; ///< ms, the configured retry delay
};

// Gives null as long as enb_m2ap_install() has not run, or after enb_m2ap_end(). Callers test the
// result before they walk the cells.
EnbCtx *
enb_of(EnbM2 *m2)
{
    return m2->host ? static_cast<M2Host *>(m2->host)->enb : nullptr;
}

// The counters form a chain through next, so one decode error is added to each block of the chain;
// a block whose counter array is absent is passed over.
void
count_decode_error(EnbM2 *m2)
{
    for (CEventCounters *c = &m2->counters; c; c = c->next)
        if (c->counters)
            cevent_inc(c, CEV_M2_ASN1_DECODE_ERROR);
}

// Closes the association so that it connects again after its retry delay.
void
restart(EnbM2 *m2)
{
    const M2Host *h = static_cast<M2Host *>(m2->host);
    // The delay is computed from the configured base and not from the value now in the
    // association, so repeated restarts do not build on one another. It is set before the close so
    // that it is in place when the wait for the new connection begins. A base of zero or less
    // leaves the current delay alone.
    if (h && h->retry_base > 0)
        sctp_set_retry_delay(&m2->sctp, x_node_retry_delay(m2->net, h->retry_base), 0);
    sctp_close(&m2->sctp, 1, 0);
}

// The generated list types are read through the common ApIeList view, which lets one set of IE
// helpers walk message bodies, nested lists and extension containers.
const ApIeList *
as_list(const void *container)
{
    return static_cast<const ApIeList *>(container);
}

/* ---- Sessions and GTP-U contexts ---- */

void
context_free(MbmsGtpuContext *c)
{
    // Precondition: no session refers to this context any more, that is, refs has dropped to zero
    // or no tunnel was attached. The receiver is ended before the instance is closed because it
    // was set up on that instance.
    list_del(&c->link);
    gtp_u_rx_end(&c->rx);
    gtp_u_close(c->inst);
    tvk_free(c);
}

// Drops the links but keeps the array and its capacity for the next scheduling information. The
// tunnel is not touched either, so a session that is relinked goes on receiving through the tunnel
// it already has.
void
session_unlink(MbmsSession *s)
{
    s->n_links = 0;
}

// Releases a session that is on the M2 list. The tunnel goes before the session memory because the
// tunnel holds the session as its opaque pointer. The last session that leaves a multicast
// endpoint also closes the shared context: with two sessions on one endpoint, refs goes 2, 1, 0
// and the second call frees it.
void
session_free(MbmsSession *s)
{
    list_del(&s->link);
    if (s->tunnel && s->ctx) {
        gtp_u_tunnel_free(s->ctx->inst, s->tunnel);
        if (--s->ctx->refs <= 0)
            context_free(s->ctx);
    }
    tvk_free(s->links);
    tvk_free(s->sa);
    tvk_free(s);
}

// Looks up by the identity the MCE assigned. The Session Start handler refuses an identity that is
// already listed, which keeps at most one match here.
MbmsSession *
find_session(EnbM2 *m2, uint32_t mce_id)
{
    MbmsSession *s;
    list_for_each_entry(s, &m2->sessions, link) if (s->mce_id == mce_id) return s;
    return nullptr;
}

void
session_add_link(MbmsSession *s, LteCell *cell, MbmsPmch *pmch, PmchSession *ps)
{
    // The capacity grows 4, 8, 16 and so on. When the reallocation fails, the old array and its
    // links stay valid and the new link is simply not recorded.
    if (s->n_links == s->cap_links) {
        const int cap = s->cap_links ? s->cap_links * 2 : 4;
        auto *n = static_cast<MbmsCellLink *>(tvk_realloc(s->links, sizeof(MbmsCellLink) * cap));
        if (!n)
            return;
        s->links = n;
        s->cap_links = cap;
    }
    // The link stores raw pointers into the cell's area layout. They become stale as soon as that
    // layout is replaced, so links have to be dropped before apply_to_cell() runs and rebuilt
    // afterwards.
    s->links[s->n_links++] = {cell, pmch, ps};
}

// The tunnel of a session's first link: in the context of its multicast
// endpoint, opened when no session uses that endpoint yet.
void
session_open_tunnel(EnbM2 *m2, MbmsSession *s)
{
    // A session that gets its first link again after new scheduling information still has its
    // tunnel, so nothing is opened twice.
    if (s->tunnel)
        return;
    MbmsGtpuContext *ctx = nullptr, *c;
    // Contexts are shared by address: sessions sent to the same multicast address are told apart
    // by their TEID within one GTP-U instance.
    list_for_each_entry(c, &m2->gtp_contexts, link) if (lte_sockaddr_cmp(&c->addr, &s->ep.addr,
                                                                         1) == 0) ctx = c;
    char a[80];
    lte_sockaddr_to_str(a, sizeof(a), &s->ep.addr);
    if (!ctx) {
        GtpuConfig g = {};
        g.addr = s->ep.addr;
        g.payload_mtu = 1500;
        g.ip_udp_overhead = -1;
        g.log = m2->net->host.log;
        g.dry_run = m2->net->host.dry_run;
        GtpuInstance *inst = gtp_u_open(&g);
        if (!inst) {
            m2ap_log(m2->net, 1, "Could not open MBMS GTP-U context for endpoint %s\n", a);
            return;
        }
        // The new context starts with no references. It is put on the list at once, and the
        // failure paths below take it off again if no tunnel comes to use it.
        ctx = tvk_new<MbmsGtpuContext>();
        ctx->addr = s->ep.addr;
        ctx->inst = inst;
        GtpuRx rx = {};
        rx.inst = inst;
        rx.pollset = m2->net->pollset;
        rx.use_thread = 0;
        rx.use_mmsg = 1;
        rx.tailroom = 4;
        gtp_u_rx_init(&ctx->rx, &rx);
        list_add_tail(&ctx->link, &m2->gtp_contexts);
    }
    GtpuTunnel *t = gtp_u_tunnel_find(ctx->inst, s->ep.teid);
    // The opaque pointer names the owner of a tunnel. If it is another session, taking the tunnel
    // over would divert that session's data, so this one stays without a tunnel.
    if (t && t->opaque != s) {
        m2ap_log(m2->net, 1, "TEID 0x%08x of endpoint %s is already used by another session\n",
                 s->ep.teid, a);
        // Tells a context just opened for this call, which has no references, from one that other
        // sessions use. The first is closed again; the second must survive the failure.
        if (ctx->refs == 0)
            context_free(ctx);
        return;
    }
    if (!t)
        t = gtp_u_tunnel_new(ctx->inst, s, mbms_sync_rx_cb, nullptr, GTP_U_PAYLOAD_NONE, 1,
                             s->ep.teid);
    if (!t) {
        if (ctx->refs == 0)
            context_free(ctx);
        return;
    }
    // The tunnel, the context pointer and the reference are set together. session_free() relies on
    // this: it gives back a reference only when both pointers are set.
    s->tunnel = t;
    s->ctx = ctx;
    ctx->refs++;
}

// True when the session and the cell share at least one service area. For example, a session for
// areas 3 and 7 matches a cell that serves 7 and 9. An empty list on either side gives no match.
bool
session_in_cell(const MbmsSession *s, const MbmsCellConfig *mb)
{
    for (int i = 0; i < s->n_sa; i++)
        for (int j = 0; j < mb->n_sai; j++)
            if (s->sa[i] == mb->sai[j])
                return true;
    return false;
}

// Takes ownership of the PDU: it is freed after the send, and the caller must not use it again.
// Null is accepted, so the result of a failed allocation can be passed straight in.
void
send_free(EnbM2 *m2, M2ap_M2AP_PDU *pdu)
{
    if (!pdu)
        return;
    enb_send_m2ap_pdu(m2, pdu);
    asn1_free_value(asn1_type_m2ap_M2AP_PDU, pdu);
}

// Adds an IE whose value is a plain 32-bit integer and fills it in place. On failure the caller
// still owns the PDU and must free it.
int
add_u32(ApIeList *l, int id, const ASN1Type *type, uint32_t v, int criticality)
{
    auto *p = static_cast<uint32_t *>(m2ap_add_ie(l, id, type, criticality));
    if (!p)
        return -1;
    *p = v;
    return 0;
}

// Answers with the MCE identity and a cause, but no eNB identity, since no session was created. If
// an IE cannot be added, the PDU is dropped and nothing is sent.
void
send_session_start_failure(EnbM2 *m2, uint32_t mce_id, int group, int value)
{
    M2ap_M2AP_PDU *pdu = m2ap_new_pdu(AP_UNSUCCESSFUL_OUTCOME, M2AP_PROC_SESSION_START,
                                      asn1_type_m2ap_SessionStartFailure, 0);
    if (!pdu)
        return;
    ApIeList *l = m2ap_pdu_ies(pdu);
    if (add_u32(l, M2AP_IE_MCE_MBMS_M2AP_ID, asn1_type_m2ap_MCE_MBMS_M2AP_ID, mce_id, 1) < 0 ||
        m2ap_add_cause(l, group, value, 1) < 0) {
        asn1_free_value(asn1_type_m2ap_M2AP_PDU, pdu);
        return;
    }
    send_free(m2, pdu);
}

// Shared by the Session Start and Session Stop answers, which carry the same two identities. The
// eNB identity is not stored anywhere: it is the low 16 bits of the MCE identity, so 0x00012345 is
// answered with 0x2345, and both answers for a session give the same value.
void
send_ids_answer(EnbM2 *m2, int code, const ASN1Type *type, uint32_t mce_id)
{
    M2ap_M2AP_PDU *pdu = m2ap_new_pdu(AP_SUCCESSFUL_OUTCOME, code, type, 0);
    if (!pdu)
        return;
    ApIeList *l = m2ap_pdu_ies(pdu);
    if (add_u32(l, M2AP_IE_MCE_MBMS_M2AP_ID, asn1_type_m2ap_MCE_MBMS_M2AP_ID, mce_id, 1) < 0 ||
        add_u32(l, M2AP_IE_ENB_MBMS_M2AP_ID, asn1_type_m2ap_ENB_MBMS_M2AP_ID, mce_id & 0xFFFF,
                1) < 0) {
        asn1_free_value(asn1_type_m2ap_M2AP_PDU, pdu);
        return;
    }
    send_free(m2, pdu);
}

// Clears what depended on the association. The cell layouts stay in place; their sessions are
// flushed, and the cells keep their areas until a later setup and scheduling information replace
// them.
void
lost(EnbM2 *m2)
{
    // Sessions go first because session_free() reaches into their contexts to free the tunnel and
    // count down the references. Taking the first entry each time works because session_free()
    // unlinks it.
    while (!list_empty(&m2->sessions))
        session_free(list_first_entry(&m2->sessions, MbmsSession, link));
    if (EnbCtx *enb = enb_of(m2)) {
        for (int i = 0; i < enb->lte_cell_count; i++) {
            MbmsCellConfig *mb = enb->lte_cells[i]->mbms;
            for (int k = 0; mb && k < mb->n_areas; k++) {
                MbsfnArea *a = &mb->areas[k];
                for (int p = 0; p < a->n_pmch; p++)
                    for (int j = 0; j < a->pmch[p].n_sessions; j++)
                        mbms_session_flush(&a->pmch[p].sessions[j]);
            }
        }
    }
    // Catches contexts that are still listed once the sessions are gone; those with a counted
    // reference were already closed by session_free().
    while (!list_empty(&m2->gtp_contexts))
        context_free(list_first_entry(&m2->gtp_contexts, MbmsGtpuContext, link));
    // With the flag cleared, enb_recv_m2ap() drops everything but M2 Setup outcomes until the next
    // setup response.
    m2->setup_done = 0;
}

/* ---- Scheduling information: one cell ---- */

void
copy_area_settings(MbsfnArea *to, const MbsfnArea *from)
{
    // Clearing first leaves the copy with no PMCH array and no subframe configurations. The two
    // areas therefore share no allocation, and either one can be released without harming the
    // other.
    memset(to, 0, sizeof(*to));
    to->area_id = from->area_id;
    to->non_mbsfn_len = from->non_mbsfn_len;
    to->notif_indicator = from->notif_indicator;
    to->mcch_rep_log2 = from->mcch_rep_log2;
    to->mcch_offset = from->mcch_offset;
    to->mcch_mod_log2 = from->mcch_mod_log2;
    to->sf_alloc_info = from->sf_alloc_info;
    to->signalling_mcs = from->signalling_mcs;
}

// A PLMN of decimal digits (the third MNC digit may be absent, 0xF): the
// only kind the MCCH message can carry.
bool
plmn_is_valid(const uint8_t plmn[3])
{
    // The six half-bytes in order, high half first. The bytes 12 34 5F give 1, 2, 3, 4, 5, 15 and
    // pass, because 15 is accepted in the last place; 1F 34 56 fails on its second digit.
    const int d[6] = {plmn[0] >> 4, plmn[0] & 15, plmn[1] >> 4,
                      plmn[1] & 15, plmn[2] >> 4, plmn[2] & 15};
    for (int i = 0; i < 5; i++)
        if (d[i] > 9)
            return false;
    return d[5] <= 9 || d[5] == 15;
}

// A TMGI is the PLMN together with the service identity. The session identity is left out, so a
// service that restarts with another session identity still counts as the same one.
bool
tmgi_equal(const PmchSession *a, const PmchSession *b)
{
    return memcmp(a->plmn, b->plmn, 3) == 0 && memcmp(a->service_id, b->service_id, 3) == 0;
}

// Reads the area configuration @p item into @p a (settings of the MCCH kept).
// @return 0, or -1 with @p err filled
int
read_area_item(MbsfnArea *a, const ApIeList *item, char *err, int err_len)
{
    const auto *csa = static_cast<const uint32_t *>(m2ap_find_ie(
            item, M2AP_IE_COMMON_SUBFRAME_ALLOCATION_PERIOD,
            asn1_type_m2ap_Common_Subframe_Allocation_Period));
    const auto *pl = static_cast<const M2ap_PMCH_Configuration_List *>(m2ap_find_ie(
            item, M2AP_IE_PMCH_CONFIGURATION_LIST, asn1_type_m2ap_PMCH_Configuration_List));
    const auto *sl = static_cast<const M2ap_MBSFN_Subframe_ConfigurationList *>(
            m2ap_find_ie(item, M2AP_IE_MBSFN_SUBFRAME_CONFIGURATION_LIST,
                         asn1_type_m2ap_MBSFN_Subframe_ConfigurationList));
    // A missing list and an allocation period outside 0 to 6 are reported alike. The checks run
    // before anything is allocated for the area.
    if (!csa || !pl || !sl || *csa > 6) {
        snprintf(err, (size_t)err_len, "MBSFN area %d: incomplete area configuration",
                 a->area_id);
        return -1;
    }
    // Stored as a power of two of radio frames: 0 becomes 2, a period of 4 frames, and 6 becomes
    // 8, a period of 256 frames.
    a->csa_period_log2 = (int32_t)*csa + 2;
    // Subframe configurations.
    if (sl->count > MBSFN_MAX_SF_CONFIG) {
        snprintf(err, (size_t)err_len, "MBSFN area %d: more than %d subframe configurations",
                 a->area_id, MBSFN_MAX_SF_CONFIG);
        return -1;
    }
    a->n_csa = 0;
    for (uint64_t i = 0; i < sl->count; i++) {
        const auto *c = static_cast<const M2ap_MBSFN_Subframe_Configuration *>(
                m2ap_get_ie_at(as_list(sl), M2AP_IE_MBSFN_SUBFRAME_CONFIGURATION_ITEM,
                               asn1_type_m2ap_MBSFN_Subframe_Configuration, (int)i));
        // The period is itself the exponent, so 3 means one allocation in 8 radio frames and the
        // upper limit 5 means one in 32.
        if (!c || c->radioframeAllocationPeriod > 5) {
            snprintf(err, (size_t)err_len, "MBSFN area %d: bad subframe configuration",
                     a->area_id);
            return -1;
        }
        MbsfnSfConfig *d = &a->csa[a->n_csa++];
        d->period_log2 = (uint8_t)c->radioframeAllocationPeriod;
        d->offset = (uint8_t)c->radioframeAllocationOffset;
        d->four_frames = c->subframeAllocation.choice == 1;
        const ASN1BitString *b = d->four_frames ? &c->subframeAllocation.u.fourFrames
                                                : &c->subframeAllocation.u.oneFrame;
        const int n = d->four_frames ? 24 : 6;
        if ((int)b->len != n) {
            snprintf(err, (size_t)err_len, "MBSFN area %d: bad subframe allocation", a->area_id);
            return -1;
        }
        // Left-aligns the bitmap so that the first subframe is at bit 31 in both forms. The
        // one-frame pattern 110000 is 48, shifted by 26 to 0xC0000000; a four-frame pattern of 24
        // bits is shifted by 8.
        d->bits = (uint32_t)asn1_bit_string_to_int(b) << (32 - n);
    }
    // PMCHs.
    a->n_pmch = (int32_t)pl->count;
    // The array is zeroed, and n_pmch already holds its full length. If a later item is refused,
    // the caller can therefore release the partly read area, with null session arrays in the
    // entries not reached.
    a->pmch = a->n_pmch ? static_cast<MbmsPmch *>(tvk_mallocz(sizeof(MbmsPmch) * pl->count))
                        : nullptr;
    if (a->n_pmch && !a->pmch) {
        a->n_pmch = 0;
        snprintf(err, (size_t)err_len, "out of memory");
        return -1;
    }
    // Starting at -1 makes the first PMCH begin at subframe 0 of the allocation period.
    int prev_end = -1;
    for (uint64_t p = 0; p < pl->count; p++) {
        const auto *it = static_cast<const M2ap_PMCH_Configuration_Item *>(
                m2ap_get_ie_at(as_list(pl), M2AP_IE_PMCH_CONFIGURATION_ITEM,
                               asn1_type_m2ap_PMCH_Configuration_Item, (int)p));
        if (!it) {
            snprintf(err, (size_t)err_len, "MBSFN area %d: bad PMCH configuration item",
                     a->area_id);
            return -1;
        }
        MbmsPmch *x = &a->pmch[p];
        const M2ap_PMCH_Configuration *pc = &it->pmch_Configuration;
        const int end = (int)pc->allocatedSubframesEnd;
        // The ends must rise strictly, which gives each PMCH at least one subframe. Ends of 9 and
        // 29 yield 10 and 20 subframes; a second end of 9 would be refused.
        if (end <= prev_end) {
            snprintf(err, (size_t)err_len, "MBSFN area %d: PMCH %d ends before it starts",
                     a->area_id, (int)p);
            return -1;
        }
        x->sf_per_csa = end - prev_end;
        prev_end = end;
        x->data_mcs = (int32_t)pc->dataMCS;
        // The scheduling period is also a power of two of radio frames: 0 becomes 3, which is 8
        // frames. The extension below can replace it with 4 frames, a value this field cannot
        // express.
        x->msp_log2 = (int32_t)pc->mchSchedulingPeriod + 3;
        if (pc->iE_Extensions_present) {
            const ApIeList *ext = as_list(&pc->iE_Extensions);
            if (const auto *m2 = static_cast<const uint32_t *>(
                        m2ap_find_ie(ext, M2AP_IE_MODULATION_CODING_SCHEME2,
                                     asn1_type_m2ap_Modulation_Coding_Scheme2))) {
                // The extension overrides the MCS read above and marks it as an index into the
                // other MCS table, so the two fields must change together.
                x->data_mcs = (int32_t)*m2;
                x->mcs_table_high = 1;
            }
            if (m2ap_find_ie(ext, M2AP_IE_MCH_SCHEDULING_PERIOD_EXTENDED,
                             asn1_type_m2ap_MCH_Scheduling_PeriodExtended))
                x->msp_log2 = 2; // rf4
        }
        // Both sides are exponents, so comparing them compares the periods. With an MCCH
        // repetition of 32 frames (5), a first PMCH scheduled over 64 frames (6) is refused. Later
        // PMCHs are exempt from this test.
        if (p == 0 && x->msp_log2 > a->mcch_rep_log2) {
            snprintf(err, (size_t)err_len,
                     "mch_scheduling_period of first PMCH must be <= mcch_repetition_period");
            return -1;
        }
        // A scheduling period shorter than the allocation period is refused. The 4-frame
        // scheduling period (2) therefore fits only an allocation period of 4 frames.
        if (x->msp_log2 < a->csa_period_log2) {
            snprintf(err, (size_t)err_len, "mch_scheduling_period must be >= common_sf_alloc_period");
            return -1;
        }
        const M2ap_MBMSsessionListPerPMCH_Item *sess = &it->mbms_Session_List;
        x->n_sessions = (int32_t)sess->count;
        x->sessions = x->n_sessions ? static_cast<PmchSession *>(
                                              tvk_mallocz(sizeof(PmchSession) * sess->count))
                                    : nullptr;
        if (x->n_sessions && !x->sessions) {
            // The count is reset so that releasing the area does not walk an array that was not
            // allocated.
            x->n_sessions = 0;
            snprintf(err, (size_t)err_len, "out of memory");
            return -1;
        }
        for (uint64_t i = 0; i < sess->count; i++) {
            const M2ap_MBMSsessionListPerPMCH_Item_item *e = &sess->elems[i];
            PmchSession *s = &x->sessions[i];
            // The lengths are checked before three bytes are copied from each string. On the MCH,
            // logical channel 0 belongs to the MCCH and the values above 28 are not for traffic
            // channels, hence the range 1 to 28.
            if (e->tmgi.pLMNidentity.len != 3 || e->tmgi.serviceID.len != 3 || e->lcid < 1 ||
                e->lcid > 28) {
                snprintf(err, (size_t)err_len, "MBSFN area %d: bad MBMS session of PMCH %d",
                         a->area_id, (int)p);
                return -1;
            }
            ap_get_plmn(s->plmn, &e->tmgi.pLMNidentity);
            if (!plmn_is_valid(s->plmn)) {
                snprintf(err, (size_t)err_len, "MBSFN area %d: bad TMGI PLMN of PMCH %d",
                         a->area_id, (int)p);
                return -1;
            }
            memcpy(s->service_id, e->tmgi.serviceID.buf, 3);
            // Stands for no session identity. apply_to_cell() replaces it when the MCE has started
            // a session with this TMGI.
            s->session_id = -1;
            s->lcid = (uint8_t)e->lcid;
            // Marks the session as having no queues yet. apply_to_cell() clears the mark when it
            // takes over the state of a listed session with the same TMGI.
            s->is_new = 1;
        }
    }
    return 0;
}

// Releases the contents of the n areas and then the array itself. It serves both for a new layout
// that was refused and for the old one that was replaced.
void
areas_free(MbsfnArea *areas, int n)
{
    for (int k = 0; k < n; k++)
        mbsfn_area_release(&areas[k]);
    tvk_free(areas);
}

// Applies the area configuration list to one cell. @return 0, or -1 with
// @p err filled and the cell unchanged
int
apply_to_cell(EnbM2 *m2, LteCell *cell, const M2ap_MBSFN_Area_Configuration_List *list,
              char *err, int err_len)
{
    MbmsCellConfig *mb = cell->mbms;
    // A setup response leaves its areas pending, and they take effect here, with the first
    // scheduling information that is accepted. Without a pending set, the active areas supply the
    // settings and only their PMCH layout is read anew.
    const MbsfnArea *src = mb->has_pending ? mb->pending : mb->areas;
    int n = mb->has_pending ? mb->n_pending : mb->n_areas;
    // Keeps the index within filled[], which has MBMS_MAX_AREAS entries.
    if (n > MBMS_MAX_AREAS)
        n = MBMS_MAX_AREAS;
    // At least one element is requested, so that a null result means lack of memory and not an
    // empty layout.
    auto *areas = static_cast<MbsfnArea *>(tvk_mallocz(sizeof(MbsfnArea) * (size_t)(n ? n : 1)));
    if (!areas) {
        snprintf(err, (size_t)err_len, "out of memory");
        return -1;
    }
    for (int k = 0; k < n; k++)
        copy_area_settings(&areas[k], &src[k]);
    uint8_t filled[MBMS_MAX_AREAS] = {};
    for (uint64_t i = 0; i < list->count; i++) {
        const ApIeList *item = as_list(&list->elems[i]);
        const auto *id = static_cast<const uint32_t *>(
                m2ap_find_ie(item, M2AP_IE_MBSFN_AREA_ID, asn1_type_m2ap_MBSFN_Area_ID));
        if (!id)
            continue;
        for (int k = 0; k < n; k++) {
            // The first item for an area wins and later duplicates are ignored. An item whose
            // identity matches no area has no effect, and an area without an item ends up with no
            // PMCH.
            if (areas[k].area_id != (int32_t)*id || filled[k])
                continue;
            filled[k] = 1;
            if (read_area_item(&areas[k], item, err, err_len) < 0) {
                areas_free(areas, n);
                return -1;
            }
        }
    }
    // Session identities of the MBMS sessions the MCE started.
    for (int k = 0; k < n; k++)
        for (int p = 0; p < areas[k].n_pmch; p++)
            for (int i = 0; i < areas[k].pmch[p].n_sessions; i++) {
                PmchSession *x = &areas[k].pmch[p].sessions[i];
                // A listed TMGI with no started session is accepted too; it just keeps -1.
                if (const MbmsSession *m = m2ap_find_session_by_tmgi(m2, x->plmn, x->service_id))
                    x->session_id = m->session_id;
            }
    // The queues, entities and SYNC state of the sessions that stay listed
    // (each move remembered, to be undone when the layout is refused).
    int n_new = 0;
    for (int k = 0; k < n; k++)
        for (int p = 0; p < areas[k].n_pmch; p++)
            n_new += areas[k].pmch[p].n_sessions;
    struct Move {
        PmchSession *to, *from;
    };
    // Room for one move per new session, which is enough because a session stops looking once
    // is_new is cleared. If this allocation fails, no state is moved, since a move that cannot be
    // recorded could not be undone.
    Move *moved = tvk_new_array<Move>((size_t)(n_new ? n_new : 1));
    int n_moved = 0;
    for (int k = 0; moved && k < n; k++)
        for (int p = 0; p < areas[k].n_pmch; p++)
            for (int i = 0; i < areas[k].pmch[p].n_sessions; i++) {
                PmchSession *to = &areas[k].pmch[p].sessions[i];
                // Searches the whole active layout, not just the same area or PMCH, so a service
                // keeps its state when the MCE shifts it to another PMCH. The test of is_new ends
                // the two outer loops after a match.
                for (int ok = 0; ok < mb->n_areas && to->is_new; ok++)
                    for (int op = 0; op < mb->areas[ok].n_pmch && to->is_new; op++)
                        for (int oi = 0; oi < mb->areas[ok].pmch[op].n_sessions; oi++) {
                            PmchSession *from = &mb->areas[ok].pmch[op].sessions[oi];
                            // Entries without queues have nothing to hand over. The check matters
                            // because earlier turns of this loop may have dealt with the same
                            // entry.
                            if (!from->queues || !tmgi_equal(to, from))
                                continue;
                            pmch_session_move(to, from);
                            to->is_new = 0;
                            moved[n_moved++] = {to, from};
                            break;
                        }
            }
    MbsfnArea *old = mb->areas;
    const int old_n = mb->n_areas;
    // The new layout is installed before the check because mbms_update_config() works on the cell
    // itself. The old array is kept until the result is known.
    mb->areas = areas;
    mb->n_areas = n;
    // Tells the update that the MCCH settings come from a new setup response and not from the
    // active areas.
    const int new_mcch = mb->has_pending;
    if (mbms_update_config(cell, new_mcch, 1, err, err_len) < 0) {
        // Gives the queues back to the old entries before the new areas are released; otherwise
        // the old layout would return without them. The pending set is left as it is, so the next
        // scheduling information tries it again.
        for (int i = 0; i < n_moved; i++)
            pmch_session_move(moved[i].from, moved[i].to);
        tvk_free(moved);
        mb->areas = old;
        mb->n_areas = old_n;
        areas_free(areas, n);
        return -1;
    }
    tvk_free(moved);
    areas_free(old, old_n);
    // Cleared only on success. From here on, further scheduling information builds on the active
    // areas.
    mb->has_pending = 0;
    mb->n_pending = 0;
    return 0;
}

} // namespace

/* ---- Installation ---- */

void
enb_m2ap_install(EnbCtx *enb)
{
    EnbM2 *m2 = enb->net ? enb->net->m2 : nullptr;
    if (!m2)
        return;
    M2Host *h = tvk_new<M2Host>();
    h->enb = enb;
    // Read before the event callback is installed, so it is the configured delay and not one
    // computed later by x_node_retry_delay().
    h->retry_base = m2->sctp.retry_delay;
    m2->host = h;
    enb->net->proto.m2_event = m2_assoc_event_cb;
}

void
enb_m2ap_end(EnbCtx *enb)
{
    EnbM2 *m2 = enb->net ? enb->net->m2 : nullptr;
    if (!m2 || !m2->host)
        return;
    // Same order as in lost(): sessions before contexts. The host structure goes last, and the
    // pointer is cleared so that a second call returns early.
    while (!list_empty(&m2->sessions))
        session_free(list_first_entry(&m2->sessions, MbmsSession, link));
    while (!list_empty(&m2->gtp_contexts))
        context_free(list_first_entry(&m2->gtp_contexts, MbmsGtpuContext, link));
    m2->setup_done = 0;
    tvk_free(m2->host);
    m2->host = nullptr;
    enb->net->proto.m2_event = nullptr;
}

/* ---- Association events ---- */

void
m2_assoc_event_cb(EnbM2 *m2, SctpEvent *ev)
{
    switch (ev->kind) {
    case SCTP_EVENT_ACTIVE: {
        const M2Host *h = static_cast<M2Host *>(m2->host);
        // Each time the association becomes active, a fresh delay is derived from the base; with
        // no host or no positive base, zero is passed.
        sctp_set_retry_delay(&m2->sctp,
                             h && h->retry_base > 0 ? x_node_retry_delay(m2->net, h->retry_base)
                                                    : 0,
                             0);
        break;
    }
    case SCTP_EVENT_CONNECTED:
        // The exchange begins here: setup_done stays 0 until the response arrives, and the
        // procedures the MCE starts are ignored until then.
        enb_m2ap_send_m2_setup_request(m2);
        break;
    case SCTP_EVENT_CLOSED:
        lost(m2);
        break;
    case SCTP_EVENT_DATA:
        enb_recv_m2ap(m2, ev->u.data.data, ev->u.data.len);
        // Restarted by the message: nothing more is read from that socket.
        if (m2->sctp.state != SCTP_STATE_CONNECTED && m2->sctp.state != SCTP_STATE_INACTIVE)
            ev->u.data.stop = 1;
        break;
    case SCTP_EVENT_NOTIF:
        ev->u.notif.result = 0;
        break;
    default:
        break;
    }
}

int
enb_m2ap_send_m2_setup_request(EnbM2 *m2)
{
    EnbCtx *enb = enb_of(m2);
    if (!enb)
        return -1;
    // M2AP carries short, macro and long macro eNB identities only.
    static const int kChoice[3] = {1, 0, 2};
    static const int kBits[3] = {18, 20, 21};
    if (enb->enb_type > 2) {
        m2ap_log(m2->net, 1, "M2 Setup: a home eNB identity cannot be sent\n");
        return -1;
    }
    M2ap_M2AP_PDU *pdu = m2ap_new_pdu(AP_INITIATING_MESSAGE, M2AP_PROC_M2_SETUP,
                                      asn1_type_m2ap_M2SetupRequest, 0);
    if (!pdu)
        return -1;
    ApIeList *l = m2ap_pdu_ies(pdu);
    int r = 0;
    auto *g = static_cast<M2ap_GlobalENB_ID *>(
            m2ap_add_ie(l, M2AP_IE_GLOBAL_ENB_ID, asn1_type_m2ap_GlobalENB_ID, 0));
    if (!g || ap_set_plmn(&g->pLMN_Identity, enb->plmn) < 0) {
        r = -1;
    } else {
        const int t = enb->enb_type;
        g->eNB_ID.choice = (uint32_t)kChoice[t];
        ASN1BitString *b = t == 0   ? &g->eNB_ID.u.short_Macro_eNB_ID
                           : t == 1 ? &g->eNB_ID.u.macro_eNB_ID
                                    : &g->eNB_ID.u.long_Macro_eNB_ID;
        // Cuts the identity to the width of its type: 18, 20 or 21 bits. As a macro identity,
        // 0x12345678 is sent as its low 20 bits, 0x45678.
        r = set_bit_string(b, kBits[t], enb->enb_id & ((1u << kBits[t]) - 1));
    }
    // The name is optional, so an absent or empty one leaves the IE out. From here on r carries
    // the first failure past the remaining steps to the single cleanup below.
    if (r == 0 && enb->enb_name && enb->enb_name[0]) {
        auto *name = static_cast<ASN1OctetString *>(
                m2ap_add_ie(l, M2AP_IE_ENB_NAME, asn1_type_m2ap_ENBname, 1));
        r = name ? asn1_set_octet_string_bytes(name, (const uint8_t *)enb->enb_name,
                                               strlen(enb->enb_name))
                 : -1;
    }
    auto *cl = r == 0 ? static_cast<M2ap_ENB_MBMS_Configuration_data_List *>(
                                m2ap_add_ie(l, M2AP_IE_ENB_MBMS_CONFIGURATION_DATA_LIST,
                                            asn1_type_m2ap_ENB_MBMS_Configuration_data_List, 0))
                      : nullptr;
    if (!cl)
        r = -1;
    for (int i = 0; r == 0 && i < enb->lte_cell_count; i++) {
        const LteCell *cell = enb->lte_cells[i];
        const MbmsCellConfig *mb = cell->mbms;
        // A cell without MBMS settings or without service areas is not announced to the MCE.
        if (!mb || mb->n_sai <= 0)
            continue;
        auto *it = static_cast<M2ap_ENB_MBMS_Configuration_data_Item *>(
                m2ap_add_ie(reinterpret_cast<ApIeList *>(cl),
                            M2AP_IE_ENB_MBMS_CONFIGURATION_DATA_ITEM,
                            asn1_type_m2ap_ENB_MBMS_Configuration_data_Item, 0));
        if (!it || m2ap_set_ecgi(&it->eCGI, enb->plmn, cell->cell_common.cell_identity) < 0) {
            r = -1;
            break;
        }
        it->mbsfnSynchronisationArea = (uint32_t)mb->sync_area_id;
        M2ap_MBMS_Service_Area_ID_List *sl = &it->mbmsServiceAreaList;
        if (asn1_seq_of_grow(reinterpret_cast<void **>(&sl->elems), sizeof(ASN1OctetString),
                             &sl->capacity, (uint64_t)mb->n_sai, 1) < 0) {
            r = -1;
            break;
        }
        for (int k = 0; k < mb->n_sai && r == 0; k++) {
            r = ap_set_octet_string_u16(&sl->elems[k], mb->sai[k]);
            // Counted even if filling the entry failed. The loop then ends on r, and the PDU is
            // freed with that entry as part of the list.
            sl->count++;
        }
    }
    if (r < 0) {
        asn1_free_value(asn1_type_m2ap_M2AP_PDU, pdu);
        return -1;
    }
    send_free(m2, pdu);
    return 0;
}

/* ---- Receiving ---- */

void
enb_recv_m2ap(EnbM2 *m2, const uint8_t *data, int len)
{
    EnbNetwork *net = m2->net;
    void *v = nullptr;
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    if (asn1_aper_decode(&v, asn1_type_m2ap_M2AP_PDU, data, (size_t)len, &err) < 0 || !v) {
        // A failed decode may still leave a partly built value, which has to be freed here.
        if (v)
            asn1_free_value(asn1_type_m2ap_M2AP_PDU, v);
        count_decode_error(m2);
        m2ap_log(net, 1, "ASN1 decode error at %d: %s\n", (int)err.bit_pos, err.message);
        m2ap_log_pdu(net->host.log, 0, &m2->sctp.remote_addr, data, len);
        return;
    }
    auto *pdu = static_cast<M2ap_M2AP_PDU *>(v);
    m2ap_log_pdu(net->host.log, 0, &m2->sctp.remote_addr, data, len);
    m2ap_count_pdu(&m2->counters, pdu);
    const uint32_t kind = pdu->choice;
    const M2ap_InitiatingMessage *im = &pdu->u.initiatingMessage; // common layout
    // The code and the value type are read once for the three kinds of message. Comparing the
    // value type as well as the code ensures that a handler gets the body it casts to.
    const uint32_t code = im->procedureCode;
    const ASN1Type *vt = im->value.type;
    // Until setup is done, the two outcomes of M2 Setup pass and everything else is logged and
    // dropped. A setup failure has no handler: it is counted and logged as a PDU, and setup_done
    // stays 0.
    if (!m2->setup_done && !((kind == AP_SUCCESSFUL_OUTCOME || kind == AP_UNSUCCESSFUL_OUTCOME) &&
                             code == M2AP_PROC_M2_SETUP)) {
        m2ap_log(net, 1, "Unexpected message before setup\n");
    } else if (kind == AP_INITIATING_MESSAGE) {
        if (code == M2AP_PROC_SESSION_START) {
            if (vt == asn1_type_m2ap_SessionStartRequest)
                enb_recv_m2ap_mbms_session_start_request(m2, pdu);
            else
                m2ap_log(net, 1, "initiatingMessage: unknown value type\n");
        } else if (code == M2AP_PROC_SESSION_STOP) {
            if (vt == asn1_type_m2ap_SessionStopRequest)
                enb_recv_m2ap_mbms_session_stop_request(m2, pdu);
            else
                m2ap_log(net, 1, "initiatingMessage: unknown value type\n");
        } else if (code == M2AP_PROC_SCHEDULING_INFORMATION) {
            if (vt == asn1_type_m2ap_MbmsSchedulingInformation)
                enb_recv_m2ap_mbms_scheduling_information(m2, pdu);
            else
                m2ap_log(net, 1, "initiatingMessage: unknown value type\n");
        } else {
            m2ap_log(net, 1, "initiatingMessage: unsupported procedure code=%d\n", (int)code);
        }
    } else if (kind == AP_SUCCESSFUL_OUTCOME) {
        if (code != M2AP_PROC_M2_SETUP)
            m2ap_log(net, 1, "successfulOutcome: unsupported procedure code=%d\n", (int)code);
        else if (vt != asn1_type_m2ap_M2SetupResponse)
            m2ap_log(net, 1, "successfulOutcome: unknown value type\n");
        else
            enb_recv_m2ap_m2_setup_response(m2, pdu);
    } else if (kind == AP_UNSUCCESSFUL_OUTCOME) {
        if (code != M2AP_PROC_M2_SETUP)
            m2ap_log(net, 1, "unsuccessfulOutcome: unsupported procedure code=%d\n", (int)code);
        else if (vt != asn1_type_m2ap_M2SetupFailure)
            m2ap_log(net, 1, "unsuccessfulOutcome: unknown value type\n");
    } else {
        m2ap_log(net, 1, "unsupported message type\n");
    }
    // The decoded tree lives until here, so a handler has to copy whatever it keeps, as Session
    // Start does with the TMGI and the service areas.
    asn1_free_value(asn1_type_m2ap_M2AP_PDU, pdu);
}

void
enb_recv_m2ap_m2_setup_response(EnbM2 *m2, const M2ap_M2AP_PDU *pdu)
{
    EnbNetwork *net = m2->net;
    EnbCtx *enb = enb_of(m2);
    const ApIeList *l = m2ap_pdu_ies(pdu);
    // The MCE identity is checked for presence; its value is not used. As with the BCCH
    // configuration below, its absence closes the association so that setup is tried again.
    if (!m2ap_find_ie(l, M2AP_IE_GLOBAL_MCE_ID, asn1_type_m2ap_GlobalMCE_ID)) {
        m2ap_log(net, 1, "missing Global MCE Id\n");
        restart(m2);
        return;
    }
    const auto *cfg = static_cast<const M2ap_MCCHrelatedBCCH_ConfigPerMBSFNArea *>(
            m2ap_find_ie(l, M2AP_IE_MCCH_RELATED_BCCH_CONFIG,
                         asn1_type_m2ap_MCCHrelatedBCCH_ConfigPerMBSFNArea));
    if (!cfg) {
        m2ap_log(net, 1, "missing MCCH related BCCH config per MBSFN area\n");
        restart(m2);
        return;
    }
    for (int c = 0; enb && c < enb->lte_cell_count; c++) {
        LteCell *cell = enb->lte_cells[c];
        MbmsCellConfig *mb = cell->mbms;
        if (!mb)
            continue;
        // Set even when no area turns out to match. The pending set is then empty, and the next
        // accepted scheduling information removes the cell's areas. Until then the active layout
        // goes on unchanged.
        mb->has_pending = 1;
        mb->n_pending = 0;
        // A control region of one symbol is ruled out in MBSFN subframes for a cell of 6 resource
        // blocks, with 4 PBCH antenna ports or with extended PHICH duration.
        const bool pdcch2_only = cell->dl_mod_cfg.n_rb_dl == 6 ||
                                 cell->dl_mod_cfg.n_antenna_pbch == 4 ||
                                 cell->dl_mod_cfg.phich_duration != 0;
        for (uint64_t i = 0; i < cfg->count; i++) {
            const auto *it = static_cast<const M2ap_MCCHrelatedBCCH_ConfigPerMBSFNArea_Item *>(
                    m2ap_get_ie_at(as_list(cfg), M2AP_IE_MCCH_RELATED_BCCH_CONFIG_ITEM,
                                   asn1_type_m2ap_MCCHrelatedBCCH_ConfigPerMBSFNArea_Item,
                                   (int)i));
            if (!it || !it->cellInformationList_present)
                continue;
            if (it->pdcchLength > 1) {
                m2ap_log(net, 1, "area %d: unknown PDCCH length\n", (int)it->mbsfnArea);
                continue;
            }
            for (uint64_t k = 0; k < it->cellInformationList.count; k++) {
                const M2ap_Cell_Information *ci = &it->cellInformationList.elems[k];
                uint8_t plmn[3];
                // An area is taken for this cell when the entry has the PLMN of the base station,
                // the identity of the cell and a reservation value of 1.
                uint32_t id;
                if (m2ap_get_ecgi(plmn, &id, &ci->eCGI) < 0 || memcmp(plmn, enb->plmn, 3) ||
                    id != cell->cell_common.cell_identity || ci->cellReservationInfo != 1)
                    continue;
                if (mb->n_pending >= MBMS_MAX_AREAS)
                    break;
                if (it->pdcchLength == 0 && pdcch2_only) {
                    // MCE data that this cell cannot carry: the area is refused.
                    m2ap_log(net, 1,
                             "PDCCH Length in MBMSGW must be at least 2 if n_rb_dl = 6 or 4 pbch "
                             "antennas or extended PHICH duration in cell configuration\n");
                    continue;
                }
                MbsfnArea *a = &mb->pending[mb->n_pending++];
                memset(a, 0, sizeof(*a));
                a->area_id = (int32_t)it->mbsfnArea;
                // The field is 0 or 1 and means one or two symbols.
                a->non_mbsfn_len = (int32_t)it->pdcchLength + 1;
                // Derived from the position in the message and not from the count of areas in this
                // cell, so cells that share an area get the same indicator. The tenth item, i = 9,
                // gets 1.
                a->notif_indicator = (int32_t)(i % 8);
                // Exponents of radio frames again: repetition 0 becomes 5, which is 32 frames, and
                // modification 0 becomes 9 below, which is 512 frames.
                a->mcch_rep_log2 = (int32_t)it->repetitionPeriod + 5;
                a->mcch_offset = (int32_t)it->offset;
                a->mcch_mod_log2 = (int32_t)it->modificationPeriod + 9;
                // A bitmap of another length than 6 bits is read as no subframes.
                a->sf_alloc_info =
                        it->subframeAllocationInfo.len == 6
                                ? (uint8_t)asn1_bit_string_to_int(&it->subframeAllocationInfo)
                                : 0;
                a->signalling_mcs = (int32_t)it->modulationAndCodingScheme;
            }
        }
    }
    m2->setup_done = 1;
}

void
enb_recv_m2ap_mbms_session_start_request(EnbM2 *m2, const M2ap_M2AP_PDU *pdu)
{
    EnbNetwork *net = m2->net;
    const ApIeList *l = m2ap_pdu_ies(pdu);
    const auto *mce = static_cast<const uint32_t *>(
            m2ap_find_ie(l, M2AP_IE_MCE_MBMS_M2AP_ID, asn1_type_m2ap_MCE_MBMS_M2AP_ID));
    // Without the MCE identity there is nothing to address an answer to, so the request is logged
    // and dropped. Later errors are answered with a failure.
    if (!mce) {
        m2ap_log(net, 1, "no MCE MBMS M2AP ID element present\n");
        return;
    }
    const auto *tmgi =
            static_cast<const M2ap_TMGI *>(m2ap_find_ie(l, M2AP_IE_TMGI, asn1_type_m2ap_TMGI));
    const auto *sa = static_cast<const ASN1OctetString *>(
            m2ap_find_ie(l, M2AP_IE_MBMS_SERVICE_AREA, asn1_type_m2ap_MBMS_Service_Area));
    const auto *tnl = static_cast<const M2ap_TNL_Information *>(
            m2ap_find_ie(l, M2AP_IE_TNL_INFORMATION, asn1_type_m2ap_TNL_Information));
    const auto *sid = static_cast<const ASN1OctetString *>(
            m2ap_find_ie(l, M2AP_IE_MBMS_SESSION_ID, asn1_type_m2ap_MBMS_Session_ID));
    GtpEndpoint ep;
    // The service area string starts with the number of areas minus one, followed by two bytes per
    // area. A first byte of 1 means two areas and a length of 5. The minimum length is tested
    // first so that this byte exists before it is read, and the endpoint is parsed last.
    if (!tmgi || !sa || !tnl || sa->len < 3 || sa->len != 2 * (uint64_t)sa->buf[0] + 3 ||
        tmgi->pLMNidentity.len != 3 || tmgi->serviceID.len != 3 || (sid && sid->len != 1) ||
        m2ap_get_gtp_endpoint(&ep, &tnl->iPMCAddress, &tnl->gTP_TEID, m2->mbms_gtp_u_port) < 0) {
        send_session_start_failure(m2, *mce, M2AP_CAUSE_PROTOCOL,
                                   M2AP_CAUSE_PROT_ABSTRACT_SYNTAX_ERROR_REJECT);
        return;
    }
    if (find_session(m2, *mce)) {
        send_session_start_failure(m2, *mce, M2AP_CAUSE_RADIO_NETWORK, M2AP_CAUSE_RN_UNKNOWN_MCE_ID);
        return;
    }
    MbmsSession *s = tvk_new<MbmsSession>();
    const int n = sa->buf[0] + 1;
    s->sa = static_cast<uint16_t *>(tvk_mallocz(sizeof(uint16_t) * (size_t)n));
    if (!s->sa) {
        // Freed directly and not through session_free(), which would unlink a session that is not
        // on the list yet.
        tvk_free(s);
        send_session_start_failure(m2, *mce, M2AP_CAUSE_RADIO_NETWORK,
                                   M2AP_CAUSE_RN_RESOURCES_NOT_AVAILABLE);
        return;
    }
    s->enb = enb_of(m2);
    s->mce_id = *mce;
    ap_get_plmn(s->plmn, &tmgi->pLMNidentity);
    memcpy(s->service_id, tmgi->serviceID.buf, 3);
    s->session_id = sid ? sid->buf[0] : -1;
    s->n_sa = n;
    // Big-endian pairs after the count byte: bytes 1 and 2 form the first area, 3 and 4 the
    // second. The bytes 01 02 give 0x0102.
    for (int i = 0; i < n; i++)
        s->sa[i] = (uint16_t)(sa->buf[1 + 2 * i] << 8 | sa->buf[2 + 2 * i]);
    s->ep = ep;
    // The session is recorded without a tunnel. Reception starts when scheduling information
    // places its TMGI on a PMCH of a cell that serves one of its areas.
    list_add_tail(&s->link, &m2->sessions);
    send_ids_answer(m2, M2AP_PROC_SESSION_START, asn1_type_m2ap_SessionStartResponse, *mce);
}

void
enb_recv_m2ap_mbms_session_stop_request(EnbM2 *m2, const M2ap_M2AP_PDU *pdu)
{
    EnbNetwork *net = m2->net;
    const ApIeList *l = m2ap_pdu_ies(pdu);
    const auto *mce = static_cast<const uint32_t *>(
            m2ap_find_ie(l, M2AP_IE_MCE_MBMS_M2AP_ID, asn1_type_m2ap_MCE_MBMS_M2AP_ID));
    if (!mce) {
        m2ap_log(net, 1, "Warning: no MCE MBMS M2AP ID element present\n");
        return;
    }
    // Presence is required but the value is not compared: the session is found by the MCE identity
    // alone.
    if (!m2ap_find_ie(l, M2AP_IE_ENB_MBMS_M2AP_ID, asn1_type_m2ap_ENB_MBMS_M2AP_ID)) {
        m2ap_log(net, 1, "Warning: no eNB MBMS M2AP ID element present\n");
        return;
    }
    // A stop for an unknown session skips the release and is answered in the same way, so a
    // repeated stop also gets its response.
    if (MbmsSession *s = find_session(m2, *mce))
        session_free(s);
    send_ids_answer(m2, M2AP_PROC_SESSION_STOP, asn1_type_m2ap_SessionStopResponse, *mce);
}

void
enb_recv_m2ap_mbms_scheduling_information(EnbM2 *m2, const M2ap_M2AP_PDU *pdu)
{
    EnbNetwork *net = m2->net;
    EnbCtx *enb = enb_of(m2);
    const ApIeList *l = m2ap_pdu_ies(pdu);
    const auto *list = static_cast<const M2ap_MBSFN_Area_Configuration_List *>(
            m2ap_find_ie(l, M2AP_IE_MBSFN_AREA_CONFIGURATION_LIST,
                         asn1_type_m2ap_MBSFN_Area_Configuration_List));
    if (!list) {
        m2ap_log(net, 1, "missing MBSFN area configuration list\n");
        restart(m2);
        return;
    }
    MbmsSession *s;
    // Must come before the layouts are replaced: the links point at PMCHs and sessions that
    // apply_to_cell() frees when it succeeds.
    list_for_each_entry(s, &m2->sessions, link) session_unlink(s);
    for (int c = 0; enb && c < enb->lte_cell_count; c++) {
        LteCell *cell = enb->lte_cells[c];
        if (!cell->mbms)
            continue;
        char err[MBMS_ERR_LEN] = "";
        if (apply_to_cell(m2, cell, list, err, sizeof(err)) < 0) {
            // The MCE's data does not fit this cell: its layout stays.
            m2ap_log(net, 1, "cell 0x%x: scheduling information refused: %s\n",
                     cell->cell_common.cell_id, err);
        }
        // Link the sessions the cell's PMCHs carry.
        MbmsCellConfig *mb = cell->mbms;
        // Runs for a refused layout too. The links were dropped for the whole base station above,
        // so a cell that keeps its old layout needs them rebuilt as well.
        for (int k = 0; k < mb->n_areas; k++)
            for (int p = 0; p < mb->areas[k].n_pmch; p++) {
                MbmsPmch *x = &mb->areas[k].pmch[p];
                for (int i = 0; i < x->n_sessions; i++) {
                    PmchSession *ps = &x->sessions[i];
                    // Once the layout has been handled the session is no longer new.
                    ps->is_new = 0;
                    MbmsSession *m = m2ap_find_session_by_tmgi(m2, ps->plmn, ps->service_id);
                    if (!m || !session_in_cell(m, mb))
                        continue;
                    session_add_link(m, cell, x, ps);
                    // The tunnel belongs to the session, not to the cell. A session carried by
                    // three cells gets three links, and the first of them triggers the opening.
                    if (m->n_links == 1)
                        session_open_tunnel(m2, m);
                }
            }
    }
    M2ap_M2AP_PDU *r = m2ap_new_pdu(AP_SUCCESSFUL_OUTCOME, M2AP_PROC_SCHEDULING_INFORMATION,
                                    asn1_type_m2ap_MbmsSchedulingInformationResponse, 0);
    send_free(m2, r);
}

// Returns the first match in list order, which is the session started earliest, since new ones are
// added at the tail. Null means that the MCE has started no session with this TMGI. The pointer
// stays valid until the session is stopped or the association is lost.
MbmsSession *
m2ap_find_session_by_tmgi(EnbM2 *m2, const uint8_t plmn[3], const uint8_t service_id[3])
{
    MbmsSession *s;
    list_for_each_entry(s, &m2->sessions, link) if (!memcmp(s->plmn, plmn, 3) &&
                                                    !memcmp(s->service_id, service_id, 3)) return s;
    return nullptr;
}
