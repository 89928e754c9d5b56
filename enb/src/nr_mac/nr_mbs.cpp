// MBS broadcast sessions of the NR cells: the sessions the 5G core sets up
// over NGAP, their instances in the cells that serve the session's area
// (G-RNTI, MRBs per SSB beam), the MCCH-Message-r17 announcing them, the
// MCCH transmission of the slot start, SIB20 and "mbs_session_info".
#include "enb/nr_mac/nr_mbs.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/log.h"
#include "common/lte_util.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/rb_alloc.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_rrc_build.h"
#include "enb/nr_cell/nr_si.h"
#include "enb/nr_mac/nr_common_pdsch.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "enb/nr_mac/nr_sched.h"
#include "enb/nr_rrc/nr_sib1.h"
#include "l2/mac_log.h"
#include "l2/mac_pdu.h"
#include "l2/rb_rrc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "network/ap.h"
#include "network/gtpu.h"
#include "network/network.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

// The base station's sessions, in set-up order.
ListHead *
sessions(EnbCtx *enb)
{
    // A null next pointer marks a head that was never initialised, and walking it would
    // dereference null. The code reaches the session list through this function, so the head is
    // set up on first use whoever comes first.
    if (!enb->mbs_sessions.next)
        init_list_head(&enb->mbs_sessions);
    return &enb->mbs_sessions;
}

// Redundancy version for each repeat of the MCCH to the same SSB inside one window. nr_add_mcch()
// indexes it with the occurrence masked by 3, so occurrence 5 takes entry 1, which is RV 2, and
// the cycle restarts after four.
constexpr uint8_t kRvSeq[4] = {0, 2, 3, 1};
// Window length in slots by configured duration index. Entry 8 is the one-slot window used when
// the duration is absent: nr_add_mcch() maps each index outside 0 to 8 onto it, and
// nr_build_sib20() leaves the field out for the same values.
constexpr int16_t kMcchWindowSlots[9] = {2, 4, 8, 10, 20, 40, 80, 160, 1};
// Marks a slot of the MCCH window map in which no SSB has its turn. It shares the byte with the
// SSB rank, so it has to stay outside the range of real ranks.
constexpr uint8_t kNoSsb = 255;
constexpr int kSib20 = 18; ///< sib-TypeAndInfo choice of SIB20

// The MRB configurations and the pending MCCH message are kept as generic ASN.1 values, so the
// same descriptor that created a value has to be passed when it is copied, encoded or freed.
const ASN1Type *const kPdcpType = asn1_type_nr_rrc_MRB_PDCP_ConfigBroadcast_r17;
const ASN1Type *const kRlcType = asn1_type_nr_rrc_MRB_RLC_ConfigBroadcast_r17;
const ASN1Type *const kMcchType = asn1_type_nr_rrc_MCCH_Message_r17;

// Callers use the pointer they tested right after this call, so the assertion has to stop the
// program. Nothing here unwinds a half-built session or message.
void
mbs_oom()
{
    TVK_ASSERT(0 && "out of memory");
}

// Grows an ASN.1 SEQUENCE OF by one element and returns that element. Growing may move the array,
// so a pointer from an earlier call on the same list must not be used after the next one. Nested
// lists are separate arrays: adding an MRB to a session entry leaves the session entry where it
// is.
template <typename L>
auto *
list_add_item(L &l)
{
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&l.elems), sizeof(*l.elems), &l.capacity,
                         l.count + 1, 1) < 0)
        mbs_oom();
    return &l.elems[l.count++];
}

void
set_cause(uint32_t cause[2], uint32_t group, uint32_t value)
{
    cause[0] = group;
    cause[1] = value;
}

// The state is allocated when a cell gets its first instance or MCCH change and then stays until
// nr_mbs_cell_free(), even when the last session goes. A null state therefore means the cell never
// carried a session, and code that only reads tests cell->mbs.state directly instead of creating
// one.
NrMbsCell *
cell_state(NrCell *cell, bool create)
{
    NrMbsBroadcast *b = &cell->mbs;
    if (!b->state && create) {
        b->state = static_cast<NrMbsCell *>(tvk_mallocz(sizeof(NrMbsCell)));
        if (!b->state)
            mbs_oom();
        init_list_head(&b->state->instances);
    }
    return b->state;
}

// The NID counts only when both sides have one. A session with a NID and one without it are
// different sessions even if PLMN and service ID agree.
bool
same_id(const NrMbsSessionId &a, const NrMbsSessionId &b)
{
    return !memcmp(a.plmn, b.plmn, 3) && a.service_id == b.service_id &&
           a.nid_present == b.nid_present && (!a.nid_present || a.nid == b.nid);
}

/* ---- Service areas ---- */

bool
cell_has_plmn(const NrCell *cell, const uint8_t plmn[3], int32_t tac)
{
    // PLMN and tracking area have to match within the same list entry: a cell with PLMN A in TAC 1
    // and PLMN B in TAC 2 does not serve PLMN A in TAC 2. A negative tac skips the TAC test, which
    // the match by cell identity uses.
    for (int e = 0; e < cell->plmn_count; e++) {
        const PlmnInfo *pi = &cell->plmn_list[e];
        if (tac >= 0 && pi->tac != tac)
            continue;
        for (int p = 0; p < pi->id_count; p++)
            if (!memcmp(pi->ids[p].plmn, plmn, 3))
                return true;
    }
    return false;
}

// Whether @p cell lies in the cells or tracking areas of @p info.
bool
cell_serves(const NrCell *cell, const Ngap_MBS_ServiceAreaInformation *info)
{
    // One match in either list is enough, and an area with neither list present matches no cell.
    // The cell identity alone does not decide: the PLMN of the NR CGI must also be one that the
    // cell broadcasts.
    if (info->mBS_ServiceAreaCellList_present)
        for (uint64_t i = 0; i < info->mBS_ServiceAreaCellList.count; i++) {
            uint8_t plmn[3];
            uint64_t id = 0;
            ngap_get_nr_cgi(plmn, &id, &info->mBS_ServiceAreaCellList.elems[i]);
            if (id == cell->nr_cell_identity && cell_has_plmn(cell, plmn, -1))
                return true;
        }
    if (info->mBS_ServiceAreaTAIList_present)
        for (uint64_t i = 0; i < info->mBS_ServiceAreaTAIList.count; i++) {
            const Ngap_TAI *t = &info->mBS_ServiceAreaTAIList.elems[i];
            // Entries of the wrong size are skipped instead of failing the request. With three
            // octets the TAC is at most 0xFFFFFF, so the cast to int32_t cannot turn negative and
            // be taken for "no TAC"; octets 00 00 64 give TAC 100.
            if (t->pLMNIdentity.len != 3 || t->tAC.len != 3)
                continue;
            uint8_t plmn[3];
            ap_get_plmn(plmn, &t->pLMNIdentity);
            if (cell_has_plmn(cell, plmn, (int32_t)get_octet_string(&t->tAC)))
                return true;
        }
    return false;
}

// Looks a transport up by area session ID. The value -1 is the key of the location-independent
// transport, as add_tnl() stores it. When an ID occurs twice, the first entry wins.
NrMbsTnl *
find_tnl(NrMbsBcSession *s, int32_t area_id)
{
    for (int i = 0; i < s->tnl_count; i++)
        if (s->tnl[i].area_session_id == area_id)
            return &s->tnl[i];
    return nullptr;
}

// The transport of @p cell: the entry of an area the cell serves, else the
// location-independent one; null when the cell serves no area of @p area.
NrMbsTnl *
cell_tnl(NrMbsBcSession *s, const NrCell *cell, const Ngap_MBS_ServiceArea *area)
{
    if (area->choice == 0)
        return cell_serves(cell, &area->u.locationindependent) ? find_tnl(s, -1) : nullptr;
    if (area->choice != 1)
        return nullptr;
    const Ngap_MBS_ServiceAreaInformationList &l = area->u.locationdependent;
    // The areas are tried in the order of the request and the first served one that has a
    // transport decides, so a cell lying in two areas is fed by the earlier one. A served area
    // without any transport does not end the search.
    for (uint64_t i = 0; i < l.count; i++) {
        if (!cell_serves(cell, &l.elems[i].mBS_ServiceAreaInformation))
            continue;
        if (NrMbsTnl *t = find_tnl(s, l.elems[i].mBS_AreaSessionID))
            return t;
        if (NrMbsTnl *t = find_tnl(s, -1))
            return t;
    }
    return nullptr;
}

/* ---- Transfer ---- */

bool
get_tnl(NrMbsTnl *t, const Ngap_SharedNGU_MulticastTNLInformation *in)
{
    const uint64_t bits = in->iP_MulticastAddress.len;
    // Address lengths are in bits, so 32 is IPv4 and 128 is IPv6. Group and source must be of the
    // same family because one addr_len describes both, and tnl_sockaddr() later picks the socket
    // family from it.
    if ((bits != 32 && bits != 128) || in->iP_SourceAddress.len != bits || in->gTP_TEID.len != 4)
        return false;
    t->addr_len = (uint8_t)(bits / 8);
    memcpy(t->mcast_addr, in->iP_MulticastAddress.buf, t->addr_len);
    memcpy(t->source_addr, in->iP_SourceAddress.buf, t->addr_len);
    t->teid = (uint32_t)get_octet_string(&in->gTP_TEID);
    init_list_head(&t->instances);
    return true;
}

// Appends a transport to the session. The array may move here, so this has to be finished before
// instances are linked to a transport or a tunnel is opened: from then on the list nodes and the
// GTP-U receive callback hold the address of the array element.
bool
add_tnl(NrMbsBcSession *s, int32_t area_id, const Ngap_SharedNGU_MulticastTNLInformation *in)
{
    auto *t = static_cast<NrMbsTnl *>(
            tvk_realloc(s->tnl, sizeof(NrMbsTnl) * (size_t)(s->tnl_count + 1)));
    if (!t)
        mbs_oom();
    s->tnl = t;
    NrMbsTnl *e = &t[s->tnl_count];
    memset(e, 0, sizeof(*e));
    e->area_session_id = area_id;
    // On failure the count stays as it was, so the unfinished entry is never visited, while its
    // memory still goes with the array in session_release().
    if (!get_tnl(e, in))
        return false;
    s->tnl_count++;
    // The array moved: its lists are still empty (instances come after the
    // transfer), their heads are set again at their new place.
    for (int i = 0; i < s->tnl_count; i++)
        init_list_head(&s->tnl[i].instances);
    return true;
}

// A line of the NGAP log at @p level.
__attribute__((format(printf, 3, 4))) void
ngap_log(LogCtx *log, int level, const char *fmt, ...)
{
    // The level test comes before any formatting, so a message that is switched off costs only
    // this comparison. A missing log context is accepted too.
    if (!log || log->level[LOG_LAYER_NGAP] < level)
        return;
    va_list ap;
    va_start(ap, fmt);
    lte_log_start(log, LOG_LAYER_NGAP, level);
    lte_vlog(log, fmt, ap);
    lte_log_stop(log);
    va_end(ap);
}

// The transports and QoS flows of the transfer. @return 0 or -1 with @p cause
int
read_transfer(NrMbsBcSession *s, const Ngap_MBSSessionSetupOrModRequestTransfer *tr,
              uint32_t cause[2], LogCtx *log)
{
    // The transfer's IE list is viewed through the generic list type so that ngap_find_ie() can
    // search it by IE number and type.
    const ApIeList *ies = reinterpret_cast<const ApIeList *>(&tr->protocolIEs);
    const auto *tnl = static_cast<const Ngap_MBS_SessionTNLInfo5GC *>(
            ngap_find_ie(ies, 352, asn1_type_ngap_MBS_SessionTNLInfo5GC));
    if (!tnl) {
        ngap_log(log, LOG_LEVEL_WARN, "MBS-SessionTNLInfo5GC IE missing\n");
        set_cause(cause, NR_MBS_CAUSE_PROTOCOL, NR_MBS_PROT_UNSPECIFIED);
        return -1;
    }
    // The loop over a location-dependent list stops at the first transport that cannot be read.
    // Those already added stay in the session, and the caller drops them with session_free() when
    // this function returns -1.
    bool ok = true;
    if (tnl->choice == 0) {
        ok = add_tnl(s, -1, &tnl->u.locationindependent);
    } else if (tnl->choice == 1) {
        for (uint64_t i = 0; ok && i < tnl->u.locationdependent.count; i++)
            ok = add_tnl(s, tnl->u.locationdependent.elems[i].mBS_AreaSessionID,
                         &tnl->u.locationdependent.elems[i].sharedNGU_MulticastTNLInformation);
    } else {
        ok = false;
    }
    if (!ok) {
        set_cause(cause, NR_MBS_CAUSE_PROTOCOL, NR_MBS_PROT_ABSTRACT_SYNTAX_ERROR_REJECT);
        return -1;
    }
    const auto *flows = static_cast<const Ngap_MBS_QoSFlowsToBeSetupList *>(
            ngap_find_ie(ies, 297, asn1_type_ngap_MBS_QoSFlowsToBeSetupList));
    if (!flows) {
        ngap_log(log, LOG_LEVEL_WARN, "MBS-QoSFlowsToBeSetupModList IE missing\n");
        set_cause(cause, NR_MBS_CAUSE_PROTOCOL, NR_MBS_PROT_ABSTRACT_SYNTAX_ERROR_REJECT);
        return -1;
    }
    for (uint64_t i = 0; i < flows->count; i++) {
        const Ngap_MBS_QoSFlowsToBeSetupItem *it = &flows->elems[i];
        // A QFI may occur once per session, because the bearers of a beam are stored in an array
        // indexed by QFI: a second flow with the same value would overwrite the first one's bearer
        // pointer.
        const int qfi = it->mBSqosFlowIdentifier;
        for (int k = 0; k < s->flow_count; k++)
            if (s->flows[k].qfi == qfi) {
                set_cause(cause, NR_MBS_CAUSE_RADIO_NETWORK,
                          NR_MBS_RN_MULTIPLE_QOS_FLOW_ID_INSTANCES);
                return -1;
            }
        // The QoS decoding of the PDU sessions (a dynamic descriptor without
        // 5QI takes 5QI 9).
        QosFlow q;
        memset(&q, 0, sizeof(q));
        const int r =
                ngap_get_qos_flow_parameters(nullptr, &q, &it->mBSqosFlowLevelQosParameters, 1);
        // The decoder may leave an allocated descriptor in q, on failure as well, so it is freed
        // before the result is looked at. The fields read further down are plain values and stay
        // valid.
        if (q.qos_params)
            asn1_free_value(q.qos_params_type, q.qos_params);
        // Bounding the QFI here is what lets instance_new() use it as an index into the beam's
        // bearer array without another test. The flow count is checked against the same limit
        // because flows[] is filled from the front.
        if (r < 0 || qfi < 0 || qfi >= NR_MBS_MAX_QFI || s->flow_count >= NR_MBS_MAX_QFI) {
            set_cause(cause, NR_MBS_CAUSE_RADIO_NETWORK, NR_MBS_RN_INVALID_QOS_COMBINATION);
            return -1;
        }
        NrMbsQosFlow *f = &s->flows[s->flow_count++];
        f->qfi = (uint8_t)qfi;
        f->five_qi = q.five_qi;
        f->priority = q.priority_level;
        f->avg_window = q.avg_window;
        f->gbr = q.gbr;
        // Only the downlink rates are kept, since a broadcast session has no uplink. They take
        // effect only if gbr is set, when instance_new() turns them into the bearer's rate limits.
        f->mbr = q.mfbr_dl;
        f->gbr_rate = q.gfbr_dl;
    }
    return 0;
}

/* ---- Cell instances ---- */

const NrMrbConfig *
mrb_template(const NrCell *cell, int five_qi)
{
    // The 5QI of a flow selects the first template configured for it. A null result is not an
    // error: instance_new() then leaves that flow out and carries the others.
    for (int i = 0; i < cell->mbs.mrb_count; i++)
        if (cell->mbs.mrb[i].qi == five_qi)
            return &cell->mbs.mrb[i];
    return nullptr;
}

// The MRB-PDCP-ConfigBroadcast-r17 and MRB-RLC-ConfigBroadcast-r17 of a
// template on logical channel @p lcid.
void
mrb_values(NrMbsMrb *m, const NrMrbConfig *t, int lcid)
{
    auto *p = static_cast<NrRrc_MRB_PDCP_ConfigBroadcast_r17 *>(asn1_new_value(kPdcpType));
    auto *r = static_cast<NrRrc_MRB_RLC_ConfigBroadcast_r17 *>(asn1_new_value(kRlcType));
    if (!p || !r)
        mbs_oom();
    // The enumeration has a single value, so the presence flag carries the choice: the field is
    // present for 12-bit sequence numbers and absent otherwise. The RLC sequence number length
    // further down works the same way.
    p->pdcp_SN_SizeDL_r17_present = t->pdcp_sn_12;
    p->pdcp_SN_SizeDL_r17 = 0; // len12bits
    if (t->rohc) {
        p->headerCompression_r17.choice = 1;
        p->headerCompression_r17.u.rohc.maxCID_r17 = (uint32_t)t->max_cid;
        p->headerCompression_r17.u.rohc.profiles_r17.profile0x0001_r17 = t->profile_0001;
        p->headerCompression_r17.u.rohc.profiles_r17.profile0x0002_r17 = t->profile_0002;
    }
    p->t_Reordering_r17_present = t->t_reordering_present;
    p->t_Reordering_r17 = t->t_reordering_present ? (uint32_t)t->t_reordering : 0;
    r->logicalChannelIdentity_r17 = (uint32_t)lcid;
    r->sn_FieldLength_r17_present = t->rlc_sn_6;
    r->t_Reassembly_r17_present = t->t_reassembly_present;
    r->t_Reassembly_r17 = t->t_reassembly_present ? (uint32_t)t->t_reassembly : 0;
    // The instance owns both values from here on, and instance_free() releases them. They serve
    // twice: to set up the bearers of each beam and, copied, in every MCCH message, so what is
    // announced matches what is sent.
    m->pdcp = p;
    m->rlc = r;
    m->lcid = (uint8_t)lcid;
}

// Converts bits per second to units of 8000 bit/s, rounding up so that a small non-zero rate does
// not become 0. For example 64000 gives 71999 / 8000 = 8, while 64001 gives 72000 / 8000 = 9.
// Larger results are capped at the int32_t maximum.
int32_t
kbytes_per_ms(uint64_t bps)
{
    const uint64_t v = (bps + 7999) / 8000;
    return v > 2147483647u ? 2147483647 : (int32_t)v;
}

// Releases the bearers, the ASN.1 configurations and the G-RNTI, and takes the instance off the
// lists of its cell and its transport. The MCCH is not rebuilt here: a caller that wants the cell
// to stop announcing the session must call mcch_changed() afterwards.
void
instance_free(NrMbsInstance *in)
{
    EnbCtx *enb = in->cell->cell_common.enb;
    for (int b = 0; b < in->beam_count; b++)
        rbs_free(&in->beams[b].rbs);
    tvk_free(in->beams);
    for (int i = 0; i < in->mrb_count; i++) {
        asn1_free_value(kPdcpType, in->mrb[i].pdcp);
        asn1_free_value(kRlcType, in->mrb[i].rlc);
    }
    if (in->g_rnti && enb)
        rnti_free(&enb->rnti, in->g_rnti);
    list_del(&in->cell_link);
    list_del(&in->tnl_link);
    if (NrMbsCell *ms = in->cell->mbs.state)
        ms->instance_count--;
    tvk_free(in);
}

// The instance of @p s in @p cell, fed by @p tnl. @return it, or null when
// the cell cannot carry the session.
NrMbsInstance *
instance_new(NrMbsBcSession *s, NrCell *cell, NrMbsTnl *tnl)
{
    EnbCtx *enb = s->enb;
    // The G-RNTI is taken first because it can run out, and at this point there is nothing to
    // undo. Later failures go through instance_free(), which gives it back.
    const int g = rnti_alloc(&enb->rnti, NR_MBS_GRNTI_MIN, NR_MBS_GRNTI_MAX);
    if (g < 0)
        return nullptr;
    auto *in = static_cast<NrMbsInstance *>(tvk_mallocz(sizeof(NrMbsInstance)));
    if (!in)
        mbs_oom();
    init_list_head(&in->cell_link);
    init_list_head(&in->tnl_link);
    in->cell = cell;
    in->session = s;
    in->g_rnti = (uint16_t)g;
    // A zero weight means that no averaging window is configured. The zeroed dl_rate then keeps
    // weight 0, and the scheduler skips the rate average of this instance.
    if (enb->sched_rate_window.weight)
        timer_entry_copy(&in->dl_rate, &enb->sched_rate_window);
    // MTCH scheduling from the cell's entry of this TMGI, else its defaults.
    const NrMbsBroadcast *b = &cell->mbs;
    in->mtch_mcs = b->mtch_default_mcs;
    in->mtch_al_index = b->mtch_default_al_index;
    for (int i = 0; i < b->session_count; i++) {
        const NrMbsSession *c = &b->sessions[i];
        if (!memcmp(c->tmgi_plmn, s->id.plmn, 3) && c->service_id == s->id.service_id &&
            c->nid_present == s->id.nid_present && (!c->nid_present || c->nid == s->id.nid)) {
            in->mtch_mcs = c->mcs;
            in->mtch_al_index = c->al_index;
            break;
        }
    }
    // One bearer set per SSB beam.
    in->beam_count = cell->nz_ssb_index_count > 0 ? cell->nz_ssb_index_count : 1;
    in->beams = static_cast<NrMbsBeam *>(tvk_mallocz(sizeof(NrMbsBeam) * (size_t)in->beam_count));
    if (!in->beams)
        mbs_oom();
    // All beams use the same set-up values, including the logger, clock and work queue of the base
    // station, so one structure initialises them all.
    RbsInit ri;
    memset(&ri, 0, sizeof(ri));
    ri.rat = MAC_RAT_NR;
    ri.log = enb->log;
    ri.clock = &enb->wheel;
    ri.task_sched = enb->sched;
    ri.work_queue = &enb->queue;
    for (int k = 0; k < in->beam_count; k++)
        rbs_init(&in->beams[k].rbs, &ri);
    // One MRB per QoS flow whose 5QI has a template, at most four.
    for (int i = 0; i < s->flow_count && in->mrb_count < NR_MBS_MAX_MRB_PER_SESSION; i++) {
        const NrMbsQosFlow *f = &s->flows[i];
        const NrMrbConfig *t = mrb_template(cell, f->five_qi);
        if (!t)
            continue;
        // The channel number comes from the first beam's set and is used in all beams. That holds
        // because each flow adds the same bearer to every beam, and the MCCH announces a single
        // LCID per MRB.
        const int lcid = mrb_alloc_lcid(&in->beams[0].rbs);
        if (lcid < 0)
            break;
        NrMbsMrb *m = &in->mrb[in->mrb_count++];
        mrb_values(m, t, lcid);
        // A priority or averaging window of 0 in the flow counts as not given, and the template's
        // value replaces it.
        m->qfi = f->qfi;
        m->priority = (uint8_t)(f->priority ? f->priority : t->qos.priority_level);
        MrbFillArgs a;
        memset(&a, 0, sizeof(a));
        a.force_ipv4_zero_udp_checksum = t->force_ipv4_zero_udp_checksum;
        a.ir_period = t->ir_period;
        a.tx_fifo_size = t->tx_fifo_size;
        a.priority = m->priority;
        a.mbr_duration = f->avg_window ? f->avg_window : t->qos.averaging_window;
        a.rnd = enb->rnd;
        a.log = enb->log;
        RbParams rbp;
        if (fill_rbp_from_mrb(&rbp, static_cast<NrRrc_MRB_PDCP_ConfigBroadcast_r17 *>(m->pdcp),
                              static_cast<NrRrc_MRB_RLC_ConfigBroadcast_r17 *>(m->rlc), &a) < 0)
            TVK_ASSERT(0 && "fill_rbp_from_mrb");
        if (f->gbr) {
            rbp.mbr.mbr_enabled = 1;
            rbp.mbr.mbr = kbytes_per_ms(f->mbr);
            rbp.mbr.gbr = kbytes_per_ms(f->gbr_rate);
        }
        // Each beam has its own copy of the bearer with its own queue, as the beams are scheduled
        // separately. Entries of flows without a template stay null, and the receive path and the
        // reports take that to mean that the flow is not carried.
        for (int k = 0; k < in->beam_count; k++) {
            in->beams[k].mrb[f->qfi] = rb_alloc(&in->beams[k].rbs, &rbp);
            if (!in->beams[k].mrb[f->qfi])
                mbs_oom();
        }
    }
    if (in->mrb_count == 0) {
        instance_free(in);
        return nullptr;
    }
    NrMbsCell *ms = cell_state(cell, true);
    list_add_tail(&in->cell_link, &ms->instances);
    ms->instance_count++;
    list_add_tail(&in->tnl_link, &tnl->instances);
    return in;
}

/* ---- MCCH changes ---- */

int
mod_period_frames(const NrCell *cell)
{
    // The period is 2 to the power of index + 1 frames: index 3 gives 16 and index 9 gives 1024.
    // The frame number wraps at 1024, so longer periods cannot be told from it and are cut: index
    // 12 would give 8192 and becomes 1024.
    const int p = 2 << (cell->mbs.mcch_modification_period & 15);
    return p > 1024 ? 1024 : p;
}

// The MCCH modification starts at the next boundary of the modification
// period and ends one period later (frames, mod 1024).
void
start_mcch_mod(NrCell *cell, NrMbsCell *ms)
{
    // A modification already under way keeps its boundaries. Changes that arrive meanwhile are
    // recorded in notif[] and handled by mcch_mod_step().
    if (ms->mod_pending)
        return;
    const int p = mod_period_frames(cell);
    const int sfn = cell->dl_sfn;
    ms->mod_pending = 1;
    // With a period of 4 frames and SFN 5, the first boundary is 5 - 1 + 4 = 8 and the second 12.
    // At SFN 1022 the sum is 1024, which wraps to 0, and the second boundary is 4. With a period
    // of 1024 both are 0, and the notifying flag tells the two passes apart.
    ms->mod_b1 = (uint16_t)((sfn - sfn % p + p) % 1024);
    ms->mod_b2 = (uint16_t)((ms->mod_b1 + p) % 1024);
}

// A change of the cell's sessions: its MCCH rebuilt, announced by SIB20
// (the cell's first or last session) or by the MCCH change notification.
void
mcch_changed(NrCell *cell, int notif, bool sib20)
{
    // Call this after the instance has been added or removed, since both the message and the
    // choice to drop the MCCH depend on the current instance count. A pending message not yet on
    // air is replaced, so several changes in one slot leave only the latest.
    NrMbsCell *ms = cell_state(cell, true);
    if (ms->mcch_pending)
        asn1_free_value(kMcchType, ms->mcch_pending);
    ms->mcch_pending = ms->instance_count > 0 ? nr_build_mcch_message(cell) : nullptr;
    if (ms->instance_count == 0) {
        // No session left: no MCCH either.
        asn1_free(ms->mcch_buf);
        ms->mcch_buf = nullptr;
        ms->mcch_len = 0;
    }
    if (sib20) {
        ms->sib20_update = 1;
        // A system information modification that is already pending will do, so a second one is
        // not started. The sib20_update flag tells nr_mbs_update_sib20() that there is work for
        // it.
        if (!cell->si_mod_pending)
            nr_trigger_si_modification(cell);
        return;
    }
    // SIB20 is about to be renewed and announces the MCCH as a whole, so a separate change
    // notification would add nothing.
    if (ms->sib20_update)
        return;
    // Slot 0 collects the reasons for the next announcement. Once that is running its value is
    // fixed, so later reasons go to slot 1 and wait for the following modification period. The
    // values are bits and add up.
    ms->notif[ms->notifying ? 1 : 0] |= (uint8_t)notif;
    start_mcch_mod(cell, ms);
}

/* ---- MBS GTP-U endpoints ---- */

// The network's endpoint list (a network that never started leaves it
// unset).
ListHead *
endpoints(EnbNetwork *net)
{
    if (!net->mbs_gtp_u_states.next)
        init_list_head(&net->mbs_gtp_u_states);
    return &net->mbs_gtp_u_states;
}

// Reception is stopped before the instance it reads from is closed. The endpoint must have no
// tunnel left, which the reference count in tnl_open() and tnl_close() ensures.
void
endpoint_close(NrMbsGtpuEndpoint *e)
{
    list_del(&e->link);
    gtp_u_rx_end(&e->rx);
    gtp_u_close(e->inst);
    tvk_free(e);
}

// The multicast group of @p t on the MBS GTP-U port.
void
tnl_sockaddr(struct sockaddr_storage *a, const NrMbsTnl *t, int port)
{
    memset(a, 0, sizeof(*a));
    if (t->addr_len == 4) {
        auto *v4 = reinterpret_cast<struct sockaddr_in *>(a);
        v4->sin_family = AF_INET;
        memcpy(&v4->sin_addr, t->mcast_addr, 4);
        v4->sin_port = htons((uint16_t)port);
    } else {
        auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(a);
        v6->sin6_family = AF_INET6;
        memcpy(&v6->sin6_addr, t->mcast_addr, 16);
        v6->sin6_port = htons((uint16_t)port);
    }
}

// The tunnel of @p t in the endpoint of its multicast group, the endpoint
// opened when no transport uses the group yet. @return 0, or -1 (logged)
int
tnl_open(EnbCtx *enb, NrMbsTnl *t)
{
    // Several cells can share a transport, and the set-up calls this for each of them. Only the
    // first call opens the tunnel and takes a reference on the endpoint.
    if (t->tunnel)
        return 0;
    EnbNetwork *net = enb->net;
    struct sockaddr_storage addr;
    // The address is built even without a network, with port 0, because the error message below
    // prints it.
    tnl_sockaddr(&addr, t, net ? net->mbs_gtp_u_port : 0);
    char a[80];
    lte_sockaddr_to_str(a, sizeof(a), &addr);
    if (!net || !net->pollset) {
        ngap_log(enb->log, LOG_LEVEL_ERROR, "Could not open MBS GTP-U context for endpoint %s\n",
                 a);
        return -1;
    }
    NrMbsGtpuEndpoint *e = nullptr, *c;
    list_for_each_entry(c, endpoints(net), link)
    {
        // Transports of the same group and port share one socket, within a session or across
        // sessions, and are told apart by their TEID.
        if (lte_sockaddr_cmp(&c->addr, &addr, 1) == 0) {
            e = c;
            break;
        }
    }
    if (!e) {
        GtpuConfig g = {};
        g.addr = addr;
        g.payload_mtu = 1500;
        g.ip_udp_overhead = -1;
        g.log = net->host.log;
        g.dry_run = net->host.dry_run;
        GtpuInstance *inst = gtp_u_open(&g);
        if (!inst) {
            ngap_log(enb->log, LOG_LEVEL_ERROR,
                     "Could not open MBS GTP-U context for endpoint %s\n", a);
            return -1;
        }
        e = static_cast<NrMbsGtpuEndpoint *>(tvk_mallocz(sizeof(NrMbsGtpuEndpoint)));
        if (!e)
            mbs_oom();
        e->addr = addr;
        e->inst = inst;
        // Received on the main thread's poll set: the MRBs and their
        // scheduling marks belong to the main thread.
        GtpuRx rx = {};
        rx.inst = inst;
        rx.pollset = net->pollset;
        rx.use_thread = 0;
        rx.tailroom = 4;
        gtp_u_rx_init(&e->rx, &rx);
        list_add_tail(&e->link, endpoints(net));
    }
    GtpuTunnel *tu = nullptr;
    // A TEID can be used once per endpoint. The same value on another multicast group is a
    // different endpoint and does not collide.
    if (!gtp_u_tunnel_find(e->inst, t->teid))
        tu = gtp_u_tunnel_new(e->inst, t, nr_mbs_gtpu_rx, nullptr, GTP_U_PAYLOAD_IP, 1, t->teid);
    if (!tu) {
        ngap_log(enb->log, LOG_LEVEL_ERROR, "MBS GTP-U TEID %x for endpoint %s already used\n",
                 t->teid, a);
        // A reference count of 0 means the endpoint was opened by this very call, so it is closed
        // again. One that serves other transports is left alone.
        if (e->refs == 0)
            endpoint_close(e);
        return -1;
    }
    t->tunnel = tu;
    t->endpoint = e;
    e->refs++;
    return 0;
}

// Undoes tnl_open(). It does nothing when no tunnel was opened, so it can be called for each
// transport of a session, including those that serve no cell. The tunnel is freed first because it
// lives in the endpoint's GTP-U instance, which goes with the last reference.
void
tnl_close(NrMbsTnl *t)
{
    if (!t->tunnel)
        return;
    NrMbsGtpuEndpoint *e = t->endpoint;
    gtp_u_tunnel_free(e->inst, t->tunnel);
    t->tunnel = nullptr;
    t->endpoint = nullptr;
    if (--e->refs <= 0)
        endpoint_close(e);
}

/* ---- Sessions ---- */

void
session_release(NrMbsBcSession *s, int update_mcch)
{
    for (int i = 0; i < s->tnl_count; i++) {
        NrMbsTnl *t = &s->tnl[i];
        // instance_free() unlinks the instance from this list, which is what ends the loop. The
        // cell pointer is read beforehand because the instance is gone when the MCCH is updated.
        while (!list_empty(&t->instances)) {
            NrMbsInstance *in = list_entry(t->instances.next, NrMbsInstance, tnl_link);
            NrCell *cell = in->cell;
            instance_free(in);
            if (update_mcch) {
                const bool last = cell->mbs.state->instance_count == 0;
                mcch_changed(cell, NR_MBS_NOTIF_MODIFICATION, last);
            }
        }
        tnl_close(t);
    }
    tvk_free(s->tnl);
    s->tnl = nullptr;
    s->tnl_count = 0;
    s->flow_count = 0;
}

// Frees the session and all it owns. Pass unlink as false while the session is not yet in the base
// station's list, as on the failure paths of the set-up. The saved area and transfer are still
// null there.
void
session_free(NrMbsBcSession *s, int update_mcch, bool unlink)
{
    session_release(s, update_mcch);
    if (s->area)
        asn1_free_value(asn1_type_ngap_MBS_ServiceArea, s->area);
    if (s->transfer)
        asn1_free_value(asn1_type_ngap_MBSSessionSetupOrModRequestTransfer, s->transfer);
    if (unlink)
        list_del(&s->link);
    tvk_free(s);
}

} // namespace

// Builds the session, then an instance in each cell that serves its area. It returns the linked
// session, or null with the cause set and everything undone. One cell that can carry the session
// is enough; cells that cannot are passed over without an error.
NrMbsBcSession *
nr_mbs_broadcast_session_setup(EnbCtx *enb, CnNode *node, const NrMbsSessionId *id,
                               const Ngap_S_NSSAI *snssai, const Ngap_MBS_ServiceArea *area,
                               const Ngap_MBSSessionSetupOrModRequestTransfer *tr,
                               uint32_t cause[2], int modification)
{
    // A default cause for failures that set none of their own. It is written on success too, so
    // callers must go by the return value and not by the cause.
    set_cause(cause, NR_MBS_CAUSE_RADIO_NETWORK, NR_MBS_RN_UNSPECIFIED);
    // 1. The session.
    auto *s = static_cast<NrMbsBcSession *>(tvk_mallocz(sizeof(NrMbsBcSession)));
    if (!s)
        mbs_oom();
    init_list_head(&s->link);
    s->enb = enb;
    s->node = node;
    s->id = *id;
    // The slice is kept only if the SST is one octet, and the SD only if it is three. For example
    // SD octets 01 02 03 are stored as 0x010203. Otherwise the fields stay 0 and sd_present is
    // clear.
    if (snssai && snssai->sST.len == 1) {
        s->sst = snssai->sST.buf[0];
        s->sd_present = snssai->sD_present && snssai->sD.len == 3;
        s->sd = s->sd_present ? (uint32_t)get_octet_string(&snssai->sD) : 0;
    }
    // 2, 3. Transports and QoS flows.
    if (!area || !tr || read_transfer(s, tr, cause, enb->log) < 0) {
        if (!area || !tr)
            set_cause(cause, NR_MBS_CAUSE_PROTOCOL, NR_MBS_PROT_ABSTRACT_SYNTAX_ERROR_REJECT);
        session_free(s, 0, false);
        return nullptr;
    }
    // 4 to 7. An instance in every MBS cell that serves the area.
    int made = 0;
    CellCommon *cm;
    // A base station without NR cells may have left the list unset.
    if (enb->nr_cell_list.next)
        list_for_each_entry(cm, &enb->nr_cell_list, kind_link)
        {
            // The list links the CellCommon part, and the cast relies on cell_common being placed
            // at the start of NrCell.
            NrCell *cell = reinterpret_cast<NrCell *>(cm);
            if (!cell->mbs.enabled)
                continue;
            NrMbsTnl *tnl = cell_tnl(s, cell, area);
            // instance_new() returns null when no G-RNTI is free or no flow has a template in this
            // cell. Such a cell is skipped just like one outside the area.
            NrMbsInstance *in = tnl ? instance_new(s, cell, tnl) : nullptr;
            if (!in)
                continue;
            // 6. The transport's tunnel, with its first instance.
            if (tnl_open(enb, tnl) < 0) {
                instance_free(in);
                // The cells that announced the session already take it back.
                session_free(s, 1, false);
                set_cause(cause, NR_MBS_CAUSE_RADIO_NETWORK, NR_MBS_RN_UNSPECIFIED);
                return nullptr;
            }
            // An instance count of 1 after adding means this is the only session of the cell, so
            // the cell had no MCCH until now. UEs have to learn of it through SIB20 instead of a
            // change notification.
            made++;
            const bool first = cell->mbs.state->instance_count == 1;
            mcch_changed(cell,
                         modification ? NR_MBS_NOTIF_MODIFICATION : NR_MBS_NOTIF_SESSION_START,
                         first);
        }
    // 8.
    if (made == 0) {
        // Reached when every cell was skipped, so this cause also covers cells that serve the area
        // but could not carry the session. No MCCH was touched, hence the release without an
        // update.
        set_cause(cause, NR_MBS_CAUSE_RADIO_NETWORK, NR_MBS_RN_AREA_NOT_SERVED);
        session_free(s, 0, false);
        return nullptr;
    }
    // The copies are made once the session is certain to stay. A later modification that names
    // only an area or only a transfer takes the other one from here.
    s->area = asn1_dup_value(asn1_type_ngap_MBS_ServiceArea, area);
    s->transfer = asn1_dup_value(asn1_type_ngap_MBSSessionSetupOrModRequestTransfer, tr);
    if (!s->area || !s->transfer)
        mbs_oom();
    list_add_tail(&s->link, sessions(enb));
    return s;
}

// Modification is a release followed by a new set-up under the same identity. The old session is
// gone in either case: on success the caller must use the returned pointer, and on failure null is
// returned and the pointer passed in is no longer valid.
NrMbsBcSession *
nr_mbs_broadcast_session_modify(EnbCtx *enb, NrMbsBcSession *s, const Ngap_MBS_ServiceArea *area,
                                const Ngap_MBSSessionSetupOrModRequestTransfer *tr,
                                uint32_t cause[2])
{
    // The saved copies stand for what the request leaves out.
    void *old_area = s->area, *old_tr = s->transfer;
    // Clearing the fields keeps session_free() from releasing the two values, which the new set-up
    // may still read. They are freed below, after it.
    s->area = s->transfer = nullptr;
    const NrMbsSessionId id = s->id;
    CnNode *node = s->node;
    Ngap_S_NSSAI nssai;
    memset(&nssai, 0, sizeof(nssai));
    uint8_t sst = s->sst;
    // The SD goes back to three octets, most significant first, so that the set-up reads the same
    // number again: 0x010203 becomes 01 02 03.
    uint8_t sd[3] = {(uint8_t)(s->sd >> 16), (uint8_t)(s->sd >> 8), (uint8_t)s->sd};
    asn1_set_octet_string_bytes(&nssai.sST, &sst, 1);
    if (s->sd_present) {
        nssai.sD_present = 1;
        asn1_set_octet_string_bytes(&nssai.sD, sd, 3);
    }
    // The old session has to go first. Its tunnel still holds the TEID, and a new tunnel with the
    // same group and TEID would be refused by tnl_open(). The MCCH is left alone for now, so no
    // message without the session is built in between.
    session_free(s, 0, true);
    NrMbsBcSession *n = nr_mbs_broadcast_session_setup(
            enb, node, &id, &nssai, area ? area : static_cast<Ngap_MBS_ServiceArea *>(old_area),
            tr ? tr : static_cast<Ngap_MBSSessionSetupOrModRequestTransfer *>(old_tr), cause, 1);
    asn1_free_contents(asn1_type_ngap_S_NSSAI, &nssai);
    asn1_free_value(asn1_type_ngap_MBS_ServiceArea, old_area);
    asn1_free_value(asn1_type_ngap_MBSSessionSetupOrModRequestTransfer, old_tr);
    if (!n) {
        // The cells that lost the session announce it.
        CellCommon *cm;
        if (enb->nr_cell_list.next)
            list_for_each_entry(cm, &enb->nr_cell_list, kind_link)
            {
                NrCell *cell = reinterpret_cast<NrCell *>(cm);
                if (cell->mbs.state)
                    mcch_changed(cell, NR_MBS_NOTIF_MODIFICATION,
                                 cell->mbs.state->instance_count == 0);
            }
    }
    return n;
}

void
nr_mbs_broadcast_session_free(NrMbsBcSession *s, int update_mcch)
{
    session_free(s, update_mcch, true);
}

void
nr_mbs_broadcast_session_release_all(EnbCtx *enb, CnNode *node)
{
    // The safe form of the loop holds the next entry, because the current one is freed in the
    // body. A null node releases the sessions of all core network nodes.
    NrMbsBcSession *s, *n;
    list_for_each_entry_safe(s, n, sessions(enb), link)
    {
        if (!node || s->node == node)
            nr_mbs_broadcast_session_free(s, 1);
    }
}

// The node is part of the key: the same session ID set up by two core network nodes gives two
// separate sessions.
NrMbsBcSession *
nr_mbs_broadcast_session_find(EnbCtx *enb, CnNode *node, const NrMbsSessionId *id)
{
    NrMbsBcSession *s;
    list_for_each_entry(s, sessions(enb), link)
    {
        if (s->node == node && same_id(s->id, *id))
            return s;
    }
    return nullptr;
}

NrMbsBcSession *
nr_mbs_session_first(EnbCtx *enb)
{
    ListHead *l = sessions(enb);
    return list_empty(l) ? nullptr : list_entry(l->next, NrMbsBcSession, link);
}

NrMbsBcSession *
nr_mbs_session_next(NrMbsBcSession *s)
{
    ListHead *l = sessions(s->enb);
    // The list is circular, so reaching its head again means that this was the last session. The
    // session passed in must still be linked.
    return s->link.next == l ? nullptr : list_entry(s->link.next, NrMbsBcSession, link);
}

void
nr_mbs_gtpu_rx(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type)
{
    (void)pdcp_sn;
    (void)long_pdcp;
    // The opaque pointer is the transport registered in tnl_open(). Its instance list leads to all
    // cells fed by this tunnel, so a packet is received once however many cells send it.
    auto *t = static_cast<NrMbsTnl *>(opaque);
    const GtpuContainerInfo *cont = &gtp_u_rx_packet(p)->cont;
    // Only user data with the QoS flow of a DL container can go to an MRB.
    if (msg_type != GTP_U_MSG_G_PDU || cont->type != GTP_U_CONT_DL || p->len <= 0) {
        tvk_free(p);
        return;
    }
    const int qfi = cont->qfi;
    // The sequence number in the container is optional, and -1 tells the bearer that there is
    // none. Zero could not serve as that mark, as it is a possible number.
    const int64_t sn = (cont->flags & GTP_U_CONT_MBS_SN) ? (int64_t)cont->mbs_qfi_sn : -1;
    NrMbsInstance *in;
    list_for_each_entry(in, &t->instances, tnl_link)
    {
        for (int b = 0; b < in->beam_count; b++) {
            NrMbsBeam *beam = &in->beams[b];
            // The QFI comes from the packet and not from the checked flow list, so it is bounded
            // before it is used as an index. Flows without a bearer are dropped for this beam.
            Rb *rb = qfi < NR_MBS_MAX_QFI ? beam->mrb[qfi] : nullptr;
            if (!rb)
                continue;
            // Each beam of each cell queues its own copy, since the bearers send and release their
            // packets independently. The received packet stays with this function and is freed at
            // the end, also when no bearer took it.
            PacketBuf *q = pdcp_packet_new(p->data, p->len);
            if (!q)
                mbs_oom();
            if (rb_queue_mbs_packet(rb, q, sn))
                beam->data_pending = 1;
        }
    }
    tvk_free(p);
}

// Null means the cell never had a session. A list that exists may still be empty.
ListHead *
nr_cell_get_mbs_instances(NrCell *cell)
{
    return cell->mbs.state ? &cell->mbs.state->instances : nullptr;
}

void
nr_mbs_cell_free(NrCell *cell)
{
    // The sessions go with the first cell that ends: the others still hold
    // their instances then.
    if (EnbCtx *enb = cell->cell_common.enb) {
        NrMbsBcSession *s, *n;
        list_for_each_entry_safe(s, n, sessions(enb), link)
        {
            session_free(s, 0, true);
        }
    }
    NrMbsCell *ms = cell->mbs.state;
    if (!ms)
        return;
    while (!list_empty(&ms->instances))
        instance_free(list_entry(ms->instances.next, NrMbsInstance, cell_link));
    if (ms->mcch_pending)
        asn1_free_value(kMcchType, ms->mcch_pending);
    asn1_free(ms->mcch_buf);
    tvk_free(ms);
    cell->mbs.state = nullptr;
}

int
nr_mbs_ngap(void *opaque, CnNode *node, int op, const Ngap_MBS_SessionID *id,
            const Ngap_S_NSSAI *snssai, const Ngap_MBS_ServiceArea *area,
            const Ngap_MBSSessionSetupOrModRequestTransfer *transfer, uint32_t cause[2])
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    set_cause(cause, NR_MBS_CAUSE_RADIO_NETWORK, NR_MBS_RN_UNSPECIFIED);
    // This operation concerns a node and not one session, so it is handled before the session ID
    // is read. The other operations need a valid ID.
    if (op == NR_MBS_OP_RELEASE_ALL) {
        nr_mbs_broadcast_session_release_all(enb, node);
        return 0;
    }
    NrMbsSessionId sid;
    memset(&sid, 0, sizeof(sid));
    int has_nid = 0;
    if (!id || ngap_get_mbs_session_id(id, &sid.service_id, sid.plmn, &sid.nid, &has_nid) < 0) {
        set_cause(cause, NR_MBS_CAUSE_PROTOCOL, NR_MBS_PROT_ABSTRACT_SYNTAX_ERROR_REJECT);
        return -1;
    }
    sid.nid_present = (uint8_t)has_nid;
    NrMbsBcSession *s = nr_mbs_broadcast_session_find(enb, node, &sid);
    switch (op) {
    case NR_MBS_OP_SETUP: {
        // A set-up for a known ID replaces the session. The old one is released before the new one
        // is tried, so a failure leaves neither. The result is 1 when a session was replaced, 0
        // for a new one and -1 on failure.
        const int replaced = s ? 1 : 0;
        if (s)
            nr_mbs_broadcast_session_free(s, 1);
        return nr_mbs_broadcast_session_setup(enb, node, &sid, snssai, area, transfer, cause, 0)
                       ? replaced
                       : -1;
    }
    case NR_MBS_OP_MODIFY:
        if (!s) {
            set_cause(cause, NR_MBS_CAUSE_RADIO_NETWORK, NR_MBS_RN_UNKNOWN_MBS_SESSION_ID);
            return -1;
        }
        return nr_mbs_broadcast_session_modify(enb, s, area, transfer, cause) ? 0 : -1;
    case NR_MBS_OP_RELEASE:
        // Releasing an unknown session counts as success, so a repeated release does no harm.
        if (s)
            nr_mbs_broadcast_session_free(s, 1);
        return 0;
    default:
        return -1;
    }
}

/* ---- MCCH message ---- */

NrRrc_MCCH_Message_r17 *
nr_build_mcch_message(NrCell *cell)
{
    auto *m = static_cast<NrRrc_MCCH_Message_r17 *>(asn1_new_value(kMcchType));
    if (!m)
        mbs_oom();
    m->message.choice = 0;
    m->message.u.c1.choice = 0; // mbsBroadcastConfiguration-r17
    auto &ce = m->message.u.c1.u.mbsBroadcastConfiguration_r17.criticalExtensions;
    ce.choice = 0;
    NrRrc_MBSBroadcastConfiguration_r17_IEs *ies = &ce.u.mbsBroadcastConfiguration_r17;
    // With a single SSB there is nothing to tell apart, so the mapping window list and the index
    // into it are both left out. They have to appear together, since the index refers to the list.
    const bool beams = cell->nz_ssb_index_count > 1;
    if (NrMbsCell *ms = cell->mbs.state) {
        NrMbsInstance *in;
        list_for_each_entry(in, &ms->instances, cell_link)
        {
            // Set inside the loop so that the optional list stays absent when the cell has no
            // instance.
            ies->mbs_SessionInfoList_r17_present = 1;
            NrRrc_MBS_SessionInfo_r17 *e = list_add_item(ies->mbs_SessionInfoList_r17);
            const NrMbsBcSession *s = in->session;
            e->mbs_SessionId_r17.plmn_Id_r17.choice = 1; // explicitValue
            if (nr_asn1_set_plmn_identity(&e->mbs_SessionId_r17.plmn_Id_r17.u.explicitValue,
                                          s->id.plmn) < 0)
                mbs_oom();
            // The service ID is sent as three octets, most significant first: 0x012345 becomes 01
            // 23 45.
            const uint8_t sid[3] = {(uint8_t)(s->id.service_id >> 16),
                                    (uint8_t)(s->id.service_id >> 8), (uint8_t)s->id.service_id};
            if (asn1_set_octet_string_bytes(&e->mbs_SessionId_r17.serviceId_r17, sid, 3) < 0)
                mbs_oom();
            e->g_RNTI_r17 = in->g_rnti;
            for (int i = 0; i < in->mrb_count; i++) {
                NrRrc_MRB_InfoBroadcast_r17 *mi = list_add_item(e->mrb_ListBroadcast_r17);
                // The values are copied because the message is freed on its own after encoding,
                // while the instance goes on using its configuration.
                if (asn1_copy_value(kPdcpType, &mi->pdcp_Config_r17, in->mrb[i].pdcp) < 0 ||
                    asn1_copy_value(kRlcType, &mi->rlc_Config_r17, in->mrb[i].rlc) < 0)
                    mbs_oom();
            }
            if (beams) {
                e->mtch_SSB_MappingWindowIndex_r17_present = 1;
                // Index 0 is the single entry that is added to the window list below, so all
                // sessions share one mapping window.
                e->mtch_SSB_MappingWindowIndex_r17 = 0;
            }
        }
    }
    if (beams) {
        ies->mtch_SSB_MappingWindowList_r17_present = 1;
        NrRrc_MTCH_SSB_MappingWindowCycleOffset_r17 *w =
                list_add_item(ies->mtch_SSB_MappingWindowList_r17);
        // The configured value selects one of the six cycle alternatives. A value outside 0 to 5
        // falls back to the first.
        w->choice = (uint32_t)(cell->mbs.mtch_ssb_mapping_window >= 0 &&
                                               cell->mbs.mtch_ssb_mapping_window < 6
                                       ? cell->mbs.mtch_ssb_mapping_window
                                       : 0);
        w->u.ms10 = 0;
    }
    return m;
}

/* ---- SIB20 ---- */

NrRrc_BCCH_DL_SCH_Message *
nr_build_sib20(const NrCell *cell)
{
    const NrMbsBroadcast *b = &cell->mbs;
    NrRrc_BCCH_DL_SCH_Message *m = nr_sib_new(kSib20);
    auto &l = m->message.u.c1.u.systemInformation.criticalExtensions.u.systemInformation
                      .sib_TypeAndInfo;
    // The message must hold SIB20 as its only element: the configuration is written straight into
    // element 0, and nr_mbs_update_sib20() recognises the message by the same element.
    NrRrc_MCCH_Config_r17 *c = &l.elems[0].u.sib20_v1700.mcch_Config_r17;
    const int rep = b->mcch_repetition_period >= 0 && b->mcch_repetition_period < 9
                            ? b->mcch_repetition_period
                            : 0;
    c->mcch_RepetitionPeriodAndOffset_r17.choice = (uint32_t)rep;
    c->mcch_RepetitionPeriodAndOffset_r17.u.rf1_r17 = (uint32_t)b->mcch_repetition_offset;
    c->mcch_WindowStartSlot_r17 = (uint32_t)b->mcch_window_start_slot;
    // One slot is the window of an absent duration.
    if (b->mcch_window_duration >= 0 && b->mcch_window_duration < 8) {
        c->mcch_WindowDuration_r17_present = 1;
        c->mcch_WindowDuration_r17 = (uint32_t)b->mcch_window_duration;
    }
    c->mcch_ModificationPeriod_r17 = (uint32_t)(b->mcch_modification_period & 15);
    return m;
}

void
nr_mbs_update_sib20(NrCell *cell)
{
    NrMbsCell *ms = cell->mbs.state;
    if (!ms || !ms->sib20_update)
        return;
    // The request is taken here. While the flag was set, mcch_changed() raised no change
    // notification; from now on it does so again.
    ms->sib20_update = 0;
    NrSiConfig *si = &cell->si;
    // The SI message with SIB20 (release-17 list) goes.
    for (int i = 0; i < si->n_sched_sibs_r17; i++) {
        NrBcchMsg *bc = &si->sched_sibs_r17[i];
        const auto &l = bc->msg->message.u.c1.u.systemInformation.criticalExtensions.u
                                .systemInformation.sib_TypeAndInfo;
        if (l.count > 0 && (int)l.elems[0].choice == kSib20) {
            // The index counts the messages of the first list before those of this one. With two
            // messages there, entry 0 of the release-17 list is passed as 3. The loop stops here
            // because the list has just changed under it.
            nr_si_msg_remove(cell, si->n_sched_sibs + i + 1);
            break;
        }
    }
    // Dropped in both cases that follow: without a session there is nothing to send, and otherwise
    // a fresh message is built at the end.
    if (ms->mcch_pending) {
        asn1_free_value(kMcchType, ms->mcch_pending);
        ms->mcch_pending = nullptr;
    }
    if (ms->instance_count == 0 || !si->sib1_msg) {
        // No session: no MCCH change to announce either.
        ms->notif[0] = ms->notif[1] = 0;
        ms->notifying = ms->mod_pending = 0;
        ms->change_value = 0;
        return;
    }
    NrBcchMsg *bc = nr_sib1_add_sib_mapping(cell, cell->mbs.sib20_si_periodicity, kSib20);
    // The message that came with the new mapping is replaced by the full SIB20, so it is freed
    // first. The entry owns the new one.
    asn1_free_value(asn1_type_nr_rrc_BCCH_DL_SCH_Message, bc->msg);
    bc->msg = nr_build_sib20(cell);
    // The first SIB20 carries the configured value tag, every new one the next.
    bc->value_tag = (uint8_t)((cell->mbs.sib20_si_value_tag + ms->sib20_value_tag) % 32);
    // The counter lives in the cell state and is not reset when the last session ends, so a SIB20
    // that returns later gets another tag than the one before. It wraps at 32: a configured tag of
    // 30 gives 30, 31, 0.
    ms->sib20_value_tag = (uint8_t)((ms->sib20_value_tag + 1) % 32);
    nr_sib_list_add(cell->cell_common.enb, &bc->nb_segments, &bc->segments, bc->msg);
    ms->mcch_pending = nr_build_mcch_message(cell);
}

/* ---- Slot start ---- */

void
nr_cell_update_mcch(NrCell *cell)
{
    NrMbsCell *ms = cell->mbs.state;
    if (!ms)
        return;
    // 1. The pending value becomes the MCCH on air.
    if (ms->mcch_pending) {
        // The old encoding is released first, so if encoding fails the buffer is null and the
        // length 0, and nr_add_mcch() sends nothing instead of an outdated message.
        asn1_free(ms->mcch_buf);
        ms->mcch_buf = nullptr;
        uint8_t *buf = nullptr;
        const int len = rrc_encode_pdu(cell->cell_common.enb, &buf, kMcchType, ms->mcch_pending);
        if (len > 0) {
            ms->mcch_buf = buf;
            ms->mcch_len = len;
        } else {
            asn1_free(buf);
            ms->mcch_len = 0;
        }
        asn1_free_value(kMcchType, ms->mcch_pending);
        ms->mcch_pending = nullptr;
    }
    // 2.
    ms->mcch_sent = 0;
    // 3. New instances whose bearers already hold data.
    NrMbsInstance *in;
    list_for_each_entry(in, &ms->instances, cell_link)
    {
        // Runs once per instance. Packets can arrive between set-up and the first slot start, and
        // this looks for them in every beam. From then on the receive path and the scheduler
        // maintain data_pending.
        if (in->started)
            continue;
        in->started = 1;
        for (int b = 0; b < in->beam_count; b++)
            if (rbs_select_lc(&in->beams[b].rbs, 1, 0) >= 0)
                in->beams[b].data_pending = 1;
    }
}

namespace
{

// The PDCCH of the MCCH or an MTCH at aggregation-level index @p al_index:
// search space @p search_space of the initial BWP, else CORESET#0 at the
// SSB's Type0 symbol.
NrPdcchAlloc *
mbs_pdcch(NrCell *cell, int ssb, int search_space, int al_index)
{
    NrDlBwp *bwp = &cell->dl_bwp[0];
    // An index outside 0 to 4 becomes 2. The candidate count starts from the Type0 table and is
    // replaced below if the search space gives a non-zero count for this level.
    const int al = al_index >= 0 && al_index < 5 ? al_index : 2;
    int ci = -1, symb = -1, cand = nr_type0_candidates[al], ss_id = 0;
    if (search_space > 0)
        for (int i = 0; i < bwp->n_css; i++)
            if (bwp->css[i].id == search_space) {
                ci = bwp->css[i].coreset_idx;
                symb = bwp->css[i].start_symb;
                ss_id = bwp->css[i].id;
                if (bwp->css[i].n_candidates[al])
                    cand = bwp->css[i].n_candidates[al];
            }
    // Reached when no search space is configured or its ID is not found in the BWP. The symbol
    // first selects the CORESET#0 instance of this SSB and is then read back from that instance.
    if (ci < 0) {
        symb = ssb >= 0 && ssb < NR_MAX_SSB ? cell->ss0_symb[ssb] : 0;
        ci = nr_coreset0_instance(cell, symb);
        if (ci >= 0)
            symb = cell->coresets[ci].start_symb;
    }
    if (ci < 0)
        return nullptr;
    NrPdcchAlloc *a = nr_pdcch_alloc(cell, ci, symb, 0, cand, al, NR_DCI_FMT_4_0);
    if (a)
        a->ss_id = (uint8_t)ss_id;
    return a;
}

// The MCCH modification boundaries at slot 0 of a frame.
void
mcch_mod_step(NrCell *cell, NrMbsCell *ms)
{
    // Frame boundaries are tested in slot 0 only. nr_add_mcch() calls this before it looks at the
    // window, so a boundary is also noticed in a slot that carries no MCCH.
    if (!ms->mod_pending || cell->dl_slot != 0)
        return;
    // The announcement runs from the first boundary to the second, and change_value is non-zero
    // only during that time. With boundaries 8 and 12, frames 8 to 11 carry the notification. The
    // notifying flag orders the two tests when both boundaries are the same frame.
    if (cell->dl_sfn == ms->mod_b1 && !ms->notifying) {
        ms->notifying = 1;
        ms->change_value = ms->notif[0];
    } else if (cell->dl_sfn == ms->mod_b2 && ms->notifying) {
        ms->notifying = 0;
        ms->mod_pending = 0;
        ms->change_value = 0;
        ms->notif[0] = ms->notif[1];
        ms->notif[1] = 0;
        if (ms->instance_count > 0) {
            if (ms->mcch_pending)
                asn1_free_value(kMcchType, ms->mcch_pending);
            ms->mcch_pending = nr_build_mcch_message(cell);
        }
        // Changes made while this one was announced come next.
        if (ms->notif[0])
            start_mcch_mod(cell, ms);
    }
}

} // namespace

int
nr_add_mcch(NrCell *cell)
{
    NrMbsCell *ms = cell->mbs.state;
    const NrMbsBroadcast *b = &cell->mbs;
    if (!b->enabled || !ms || !ms->mcch_buf || ms->mcch_len <= 0 || !cell->dl_desc ||
        !cell->dl_bwp_count)
        return 0;
    // 1. MCCH change.
    mcch_mod_step(cell, ms);
    // 2. The window.
    const NrCellSvc *svc = &cell->svc;
    // Everything is counted in slots: wrap is the number of slots in 1024 frames and period is one
    // MCCH repetition. With mu 1, 20 slots per frame and repetition index 3, wrap is 20480 and
    // period 160.
    const int64_t spf = cell->slots_per_frame;
    const int64_t wrap = (int64_t)10240 << cell->mu;
    const int64_t period = spf << (b->mcch_repetition_period & 15);
    int64_t t =
            (cell->cur_slot - b->mcch_window_start_slot - spf * b->mcch_repetition_offset) % wrap;
    // The remainder is negative early in the cycle. With the numbers above, start slot 4 and
    // offset 2 frames, slot 44 gives 0, the first slot of a window. Slot 10 gives -34, then 20446,
    // which is position 126 of its period.
    if (t < 0)
        t += wrap;
    const int64_t pos = t % period;
    const int dur = kMcchWindowSlots[b->mcch_window_duration >= 0 && b->mcch_window_duration < 9
                                             ? b->mcch_window_duration
                                             : 8];
    if (pos >= dur || !svc->mcch_window_map || pos >= svc->mcch_window_len)
        return 0;
    // The window map holds two bytes per slot: the rank of the SSB served there and how many times
    // it was already served in this window. The rank indexes the list of SSBs in use, hence the
    // second bound.
    const int rank = svc->mcch_window_map[2 * pos];
    const int occ = svc->mcch_window_map[2 * pos + 1];
    if (rank == kNoSsb || rank >= cell->nz_ssb_index_count)
        return 0;
    const int ssb = cell->ssb_index_list[rank];
    // 3. The PDCCH.
    NrPdcchAlloc *a = mbs_pdcch(cell, ssb, cell->dl_bwp[0].mcch_ss_id, cell->mbs.mcch_al_index);
    if (!a)
        return 0;
    // 4. The MAC PDU: MCCH subheader (LCID 0), the RLC header byte of a
    // complete SDU, the message, one padding subheader.
    const int L = ms->mcch_len + 1;
    // A length above 255 needs the two-byte length field. A message of 299 bytes gives L = 300, a
    // 3-byte subheader and a PDU of 304 bytes; one of 100 bytes gives L = 101 and 104 bytes.
    const int hdr = L > 255 ? 3 : 2;
    const int pdu_len = hdr + L + 1;
    const NrMcsTable *mt = &nr_mcs_tables[NR_MCS_TABLE_64QAM];
    const int mcs = b->mcch_mcs <= mt->last ? b->mcch_mcs : mt->last;
    const int re = nr_common_pdsch_n_re(cell, cell->cur_slot, 0);
    int n_prb = 0, tb_len = 0, bg2 = 0;
    // Finds the smallest number of PRBs whose transport block holds the PDU. When the slot has no
    // resource elements for the PDSCH the loop does not run, and n_prb stays 0 as it does when the
    // whole carrier is too small.
    for (int k = 1; re > 0 && k <= cell->n_rb_dl; k++) {
        tb_len = nr_get_tb_len(&bg2, (int64_t)k * re * mt->qm[mcs] * mt->rate[mcs], 11,
                               mt->rate[mcs]);
        if (tb_len >= pdu_len) {
            n_prb = k;
            break;
        }
    }
    if (n_prb == 0) {
        // The PDCCH was reserved before the size was known, so each exit without a transmission
        // has to give it back.
        nr_pdcch_alloc_free(cell, a);
        return 0;
    }
    // The buffer covers the whole transport block and starts out zeroed, so what follows the
    // padding subheader needs no filling.
    uint8_t *pdu = static_cast<uint8_t *>(dsu_stack_mallocz((size_t)tb_len));
    int p = 0;
    if (L > 255) {
        pdu[p++] = 0x40;
        pdu[p++] = (uint8_t)(L >> 8);
        pdu[p++] = (uint8_t)L;
    } else {
        pdu[p++] = 0x00;
        pdu[p++] = (uint8_t)L;
    }
    pdu[p++] = 0; // SI=00
    memcpy(pdu + p, ms->mcch_buf, (size_t)ms->mcch_len);
    p += ms->mcch_len;
    pdu[p++] = 0x3f;
    // 5. Logs.
    CellCommon *cm = &cell->cell_common;
    LogCtx *log = cm->log;
    // Broadcast messages are logged with the "bcch" log option.
    if (occ == 0 && pos == svc->mcch_window_first && log && log->bcch)
        cell_rrc_log_msg(cm, 0, kMcchType, ms->mcch_buf, ms->mcch_len);
    if (log && log->level[LOG_LAYER_RLC] >= LOG_LEVEL_INFO) {
        lte_log_start(log, LOG_LAYER_RLC, LOG_LEVEL_INFO);
        lte_log_printf(log, "MCCH SI=00\n");
        lte_log_add_hexdump(log, ms->mcch_buf, ms->mcch_len);
        lte_log_stop(log);
    }
    mac_print_pdu_nr(log, nullptr, MAC_PDU_KIND_MTCH, pdu, p, cm->cell_id);
    // 6. The common PDSCH.
    const NrCommonPdschMbs alloc = {n_prb, (uint8_t)bg2};
    const int r = nr_add_common_pdsch(cell, &cell->dl_bwp[0], a, kRvSeq[occ & 3], pdu, tb_len,
                                      NR_MCCH_RNTI, mcs, 0, ms->change_value, ssb, &alloc);
    dsu_stack_free(pdu);
    if (r < 0) {
        nr_pdcch_alloc_free(cell, a);
        if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
            lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
            lte_log_printf(log, "Could not send MCCH\n");
            lte_log_stop(log);
        }
        return 0;
    }
    ms->mcch_sent = 1;
    return 1;
}

/* ---- MTCH ---- */

int
nr_dl_schedule_mbs_broadcast(NrCell *cell, NrMbsInstance *in, int beam, int max_prb)
{
    // The return codes tell the caller why nothing was sent: no data, no PDCCH, no PRBs, or
    // something else about the slot or the transport block. Up to the point where the MAC PDU is
    // built, giving up loses no data.
    if (beam < 0 || beam >= in->beam_count || !cell->dl_desc || !cell->dl_bwp_count)
        return NR_SCHED_OTR;
    NrMbsBeam *bm = &in->beams[beam];
    Rbs *rbs = &bm->rbs;
    const int pending = rbs_get_tx_buffer_size(rbs, 1);
    // The mark is cleared here if the bearers turn out to have nothing to send, so the beam is not
    // tried again until a packet sets it.
    if (pending <= 0 || rbs_select_lc(rbs, 1, 0) < 0) {
        bm->data_pending = 0;
        return NR_SCHED_DAT;
    }
    // A cell without listed SSBs still has one beam, which then uses SSB index 0.
    const int ssb = beam < cell->nz_ssb_index_count ? cell->ssb_index_list[beam] : 0;
    // The time-domain row of the slot must fit its transmission window:
    // the RLC PDUs are only taken from the bearers once the PDSCH is sure.
    int mb, s0, l;
    const NrSlotDesc *desc = cell->dl_desc;
    if (nr_common_pdsch_tdra(cell, cell->cur_slot, 0, &mb, &s0, &l) < 0 ||
        s0 < desc->start_active_symb || s0 + l > desc->start_active_symb + desc->n_active_symb)
        return NR_SCHED_OTR;
    // 3. The PDCCH (it decides the common-PDSCH window of the DCI).
    NrPdcchAlloc *a = mbs_pdcch(cell, ssb, cell->dl_bwp[0].mtch_ss_id, in->mtch_al_index);
    if (!a)
        return NR_SCHED_CCE;
    // 1, 2. The longest free run of the window, within the limit.
    uint64_t win[NR_PRB_BITMAP_WORDS];
    int c, n_win, start;
    nr_common_pdsch_window(win, &c, &n_win, cell, &cell->dl_bwp[0], &cell->coresets[a->coreset_idx],
                           cell->cur_slot);
    // The allocation is contiguous, so the longest free run counts and not the total of free PRBs:
    // free runs of 10 and 25 PRBs give 25, or 20 if max_prb is 20.
    int run = get_max_contiguous_rbs1(&start, win, NR_PRB_BITMAP_WORDS);
    if (run > max_prb)
        run = max_prb;
    const NrMcsTable *mt = &nr_mcs_tables[NR_MCS_TABLE_64QAM];
    const int mcs = in->mtch_mcs <= mt->last ? in->mtch_mcs : mt->last;
    const int re = nr_common_pdsch_n_re(cell, cell->cur_slot, 0);
    if (run <= 0 || re <= 0) {
        nr_pdcch_alloc_free(cell, a);
        return run <= 0 ? NR_SCHED_RB : NR_SCHED_OTR;
    }
    // 4. The PRBs that carry what is pending (MAC subheaders included)
    // with the 24-bit CRC, and the TB they give.
    const int64_t per_prb = (int64_t)re * mt->rate[mcs] * mt->qm[mcs];
    // The code rate is in units of 1/2048, so the bits are scaled by 2048 and the division rounds
    // up. With 100 bytes pending, 120 resource elements per PRB, 2 bits per symbol and rate 240:
    // 824 * 2048 / 57600 = 29.3, which gives 30 PRBs. More than the free run is cut, and the rest
    // waits for a later slot.
    int64_t n_prb = (((int64_t)8 * pending + 24) * 2048 + per_prb - 1) / per_prb;
    if (n_prb < 1)
        n_prb = 1;
    if (n_prb > run)
        n_prb = run;
    int bg2 = 0;
    const int tb_len =
            nr_get_tb_len(&bg2, n_prb * re * mt->qm[mcs] * mt->rate[mcs], 11, mt->rate[mcs]);
    if (tb_len <= 0) {
        nr_pdcch_alloc_free(cell, a);
        return NR_SCHED_OTR;
    }
    // 5. The MAC PDU of the beam's MRBs, on the common PDSCH.
    uint8_t *pdu = static_cast<uint8_t *>(dsu_stack_mallocz((size_t)tb_len));
    MacDlPduReq req;
    memset(&req, 0, sizeof(req));
    req.ta_command = -1;
    req.koffset = -1;
    req.log_cell = (int32_t)cell->cell_common.cell_id;
    // This takes the data out of the bearers, so the steps that can refuse the slot come before
    // it.
    mac_build_dl_pdu(rbs, pdu, tb_len, &req);
    const NrCommonPdschMbs alloc = {(int32_t)n_prb, (uint8_t)bg2};
    const int r = nr_add_common_pdsch(cell, &cell->dl_bwp[0], a, 0, pdu, tb_len, in->g_rnti, mcs, 0,
                                      0, ssb, &alloc);
    dsu_stack_free(pdu);
    if (r < 0) {
        // Cannot happen with the run of this window; the PDU is lost.
        nr_pdcch_alloc_free(cell, a);
        LogCtx *log = cell->cell_common.log;
        if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
            lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
            lte_log_printf(log, "Could not send MTCH\n");
            lte_log_stop(log);
        }
        return NR_SCHED_OTR;
    }
    // 6. Rate average, data left, allowance, counters.
    if (in->dl_rate.weight)
        rate_avg_add(&in->dl_rate, tb_len);
    // The counters and the rate average use the transport block size, so MAC headers and padding
    // are included.
    in->tx_bytes += tb_len;
    if (rbs_select_lc(rbs, 1, 0) < 0)
        bm->data_pending = 0;
    NrDlAllocSlot *e = nr_dl_alloc_slot(cell, cell->cur_slot);
    // The MTCH share of the slot shrinks by the PRBs used and stops at 0. With 20 left and 30
    // used, a plain subtraction would wrap round in the unsigned field.
    e->mtch_allowance = (uint16_t)(e->mtch_allowance > n_prb ? e->mtch_allowance - n_prb : 0);
    if (NrMbsCell *ms = cell->mbs.state)
        ms->mtch_bytes += tb_len;
    return NR_SCHED_OK;
}

/* ---- Operator commands ---- */

namespace
{

// Each half octet is one digit. Octets 00 10 1F give "00101", where the last F marks a two-digit
// MNC, and 99 90 70 give "999070". The caller's 16 bytes suffice even if a half octet is above 9
// and prints as two characters.
const char *
plmn_text(char *buf, size_t n, const uint8_t plmn[3])
{
    // The internal PLMN: MCC digits, then MNC digits, a 2-digit MNC ending
    // with 0xF.
    const int mcc1 = plmn[0] >> 4, mcc2 = plmn[0] & 15, mcc3 = plmn[1] >> 4;
    const int mnc1 = plmn[1] & 15, mnc2 = plmn[2] >> 4, mnc3 = plmn[2] & 15;
    if (mnc3 == 15)
        snprintf(buf, n, "%d%d%d%d%d", mcc1, mcc2, mcc3, mnc1, mnc2);
    else
        snprintf(buf, n, "%d%d%d%d%d%d", mcc1, mcc2, mcc3, mnc1, mnc2, mnc3);
    return buf;
}

// The MRB of QFI @p qfi of an instance, null when the flow has none.
Rb *
instance_mrb(const NrMbsInstance *in, int qfi)
{
    // The first beam stands for all, because a flow has its bearer in every beam or in none.
    return in->beam_count > 0 && qfi < NR_MBS_MAX_QFI ? in->beams[0].mrb[qfi] : nullptr;
}

// Adds up the beams, so data sent on three beams counts three times. The QFI is not checked here:
// callers pass those of the session's flows, which were bounded at set-up.
int64_t
mrb_bytes(const NrMbsInstance *in, int qfi)
{
    int64_t n = 0;
    for (int b = 0; b < in->beam_count; b++)
        if (Rb *rb = in->beams[b].mrb[qfi])
            n += rb_get_tx_bytes(rb);
    return n;
}

} // namespace

void
enb_com_mbs_session_info(ComRequest *req, int type)
{
    // The handler can be called for other purposes than the request itself. Only the main call
    // fills in the reply.
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    JSONValue *cells = json_new_array();
    CellCommon *cm;
    // A base station without NR cells may have left the list unset.
    if (enb->nr_cell_list.next)
        list_for_each_entry(cm, &enb->nr_cell_list, kind_link)
        {
            NrCell *cell = reinterpret_cast<NrCell *>(cm);
            NrMbsCell *ms = cell->mbs.state;
            // Cells that have no session now are left out, whether or not they had one before. If
            // none is left, the reply still holds an empty "cells" array.
            if (!ms || list_empty(&ms->instances))
                continue;
            JSONValue *c = json_new_object();
            json_object_set(c, "cell_id", json_new_uint(cm->cell_id));
            JSONValue *bl = json_new_array();
            NrMbsInstance *in;
            list_for_each_entry(in, &ms->instances, cell_link)
            {
                const NrMbsBcSession *s = in->session;
                char pl[16];
                JSONValue *e = json_new_object(), *sid = json_new_object(),
                          *tmgi = json_new_object();
                json_object_set(tmgi, "plmn",
                                json_new_string(plmn_text(pl, sizeof(pl), s->id.plmn)));
                json_object_set(tmgi, "service_id", json_new_uint(s->id.service_id));
                json_object_set(sid, "tmgi", tmgi);
                if (s->id.nid_present)
                    json_object_set(sid, "nid", json_new_uint64(s->id.nid));
                json_object_set(e, "session_id", sid);
                JSONValue *ns = json_new_object();
                json_object_set(ns, "sst", json_new_uint(s->sst));
                if (s->sd_present)
                    json_object_set(ns, "sd", json_new_uint(s->sd));
                json_object_set(e, "snssai", ns);
                JSONValue *fl = json_new_array();
                for (int i = 0; i < s->flow_count; i++) {
                    const int qfi = s->flows[i].qfi;
                    // Flows for which the cell had no MRB template are not listed, so two cells
                    // can show different flows for the same session.
                    if (!instance_mrb(in, qfi))
                        continue;
                    JSONValue *f = json_new_object();
                    json_object_set(f, "qfi", json_new_uint((uint32_t)qfi));
                    json_object_set(f, "pdcp_sdu_bytes", json_new_int64(mrb_bytes(in, qfi)));
                    json_array_push(fl, f);
                }
                json_object_set(e, "qos_flows", fl);
                json_array_push(bl, e);
            }
            json_object_set(c, "broadcast", bl);
            json_array_push(cells, c);
        }
    json_object_set(req->reply, "cells", cells);
}

int
enb_mon_mbs_session_info(MonCtx *mon, int argc, char **argv)
{
    (void)argc;
    (void)argv;
    EnbCtx *enb = static_cast<EnbCtx *>(mon_get_opaque(mon));
    CellCommon *cm;
    // A base station without NR cells may have left the list unset.
    if (enb->nr_cell_list.next)
        list_for_each_entry(cm, &enb->nr_cell_list, kind_link)
        {
            NrCell *cell = reinterpret_cast<NrCell *>(cm);
            NrMbsCell *ms = cell->mbs.state;
            // The same choice of cells as in the remote command, so both show the same sessions.
            // With no session nothing is printed.
            if (!ms || list_empty(&ms->instances))
                continue;
            mon_printf(mon, "Cell 0x%x:\n", cm->cell_id);
            mon_printf(mon, "Broadcast sessions:\n");
            NrMbsInstance *in;
            list_for_each_entry(in, &ms->instances, cell_link)
            {
                const NrMbsBcSession *s = in->session;
                char pl[16];
                mon_printf(mon, "  ID=0x%06x %s", s->id.service_id,
                           plmn_text(pl, sizeof(pl), s->id.plmn));
                if (s->id.nid_present)
                    mon_printf(mon, " NID=0x%lx", (unsigned long)s->id.nid);
                mon_printf(mon, "\n    SST=%u", s->sst);
                if (s->sd_present)
                    mon_printf(mon, " SD=%u", s->sd);
                mon_printf(mon, "\n    QFI %10s\n", "Bytes");
                for (int i = 0; i < s->flow_count; i++) {
                    const int qfi = s->flows[i].qfi;
                    if (instance_mrb(in, qfi))
                        mon_printf(mon, "    %3d %10lu\n", qfi, (unsigned long)mrb_bytes(in, qfi));
                }
            }
        }
    return 0;
}
