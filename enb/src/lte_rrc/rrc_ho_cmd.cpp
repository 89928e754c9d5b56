// The HandoverCommand: built at the target (bearers taken over from the
// source, the RRCConnectionReconfiguration with mobilityControlInfo in a
// reconfiguration transaction of reason 3) and delivered at the source from
// the timer wheel, which starts T_RELOC_OVERALL and the disconnection timer.
#include "enb/lte_rrc/rrc_ho.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/band.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/log.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/s1ap/tunnel_cb.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "rrc_ded_priv.h"

#include <string.h>

namespace
{

using HpiR8 = LteRrc_HandoverPreparationInformation_r8_IEs;

// The choice and enumeration values are zero-based ASN.1 indexes. The two _MS values are added
// straight to the timer wheel's tick when the disconnection timer starts; the longer one applies
// when ue->br is set.
enum {
    DL_DCCH_C1_MOBILITY_FROM_EUTRA = 3,
    DL_DCCH_C1_RRC_RECONFIGURATION = 4,
    TARGET_RAT_NR = 4, ///< targetRAT-Type nr
    ENUM_TRUE = 0, ///< index of `true` in ENUMERATED {true}
    DISCONNECT_MS = 500,
    DISCONNECT_BR_MS = 2000,
};

// The table position is the encoded bandwidth value: 6 resource blocks give 0, 50 give 3 and 100
// give 5. A count that is not in the table also gives 5.
uint32_t
bandwidth_index(int n_rb)
{
    static const int rbs[6] = {6, 15, 25, 50, 75, 100};
    for (uint32_t i = 0; i < 6; i++)
        if (rbs[i] == n_rb)
            return i;
    return 5;
}

// Maps a port count to the antennaPortsCount index: 1 gives 0, 2 gives 1, 4 or more give 2. A
// count of 3 falls through to 0.
uint32_t
antenna_ports_index(int ports)
{
    return ports >= 4 ? 2 : ports == 2 ? 1 : 0;
}

// The result points into the cell's own broadcast message, so callers must not free it and must
// copy what they keep. It is null when the cell has no message or the message holds something
// other than SIB1.
const LteRrc_SystemInformationBlockType1 *
cell_sib1(const LteCell *cell)
{
    const LteRrc_BCCH_DL_SCH_Message *m = cell->bcch.msg;
    if (!m || m->message.choice != 0 || m->message.u.c1.choice != 1)
        return nullptr;
    return &m->message.u.c1.u.systemInformationBlockType1;
}

void
srb_confirm(void *opaque, int32_t tag)
{
    // A zero or negative tag is dropped here, so ue_rrc_tx_cnf_cb() sees positive tags from this
    // path.
    if (tag > 0)
        ue_rrc_tx_cnf_cb(&static_cast<LteUeCtx *>(opaque)->c, tag);
}

// Creates an SRB of the UE from its SRB-ToAddMod (nothing when it exists).
int
create_srb(LteUeCtx *ue, const LteRrc_SRB_ToAddMod *srb)
{
    UECommon *c = &ue->c;
    // An existing SRB counts as success and keeps its parameters. This lets the take-over and the
    // full configuration both ask for an SRB without checking first, and prevents a second entity
    // with the same identity.
    if (rbs_find_rb(&c->rbs, RB_TYPE_SRB, (int)srb->srb_Identity))
        return 0;
    RbParams rbp;
    // The flag is set for a 5G-core UE, whose SRBs run NR PDCP. The matching NR entries that tell
    // the UE to re-establish them are written by take_over_bearers_5gc().
    if (fill_rbp_from_srb_add(&rbp, srb, c->enb->rnd, c->cn_5gc != 0, nullptr) < 0)
        return -1;
    // The delivery and acknowledgement hooks belong in the parameters before rb_alloc(), which
    // receives the finished set.
    rbp.deliver = enb_recv_dcch;
    rbp.deliver_opaque = ue;
    rbp.srb_ack = srb_confirm;
    return rb_alloc(&c->rbs, &rbp) ? 0 : -1;
}

// The DRB arguments of a template.
DrbFillArgs
drb_args(EnbCtx *enb, const LteDrbConfig *dc)
{
    DrbFillArgs a;
    // Clearing first means that any argument not set below reaches fill_rbp_from_drb_add() as
    // zero. A null template is accepted and leaves the checksum, FIFO and ir_period values at
    // zero.
    memset(&a, 0, sizeof(a));
    a.force_ipv4_zero_udp_checksum = dc ? dc->force_ipv4_zero_udp_checksum : 0;
    a.rnd = enb->rnd;
    a.tx_fifo_size = dc ? dc->tx_fifo_size : 0;
    a.ir_period = dc ? dc->ir_period : 0;
    a.activity_mask = 3;
    // The configured duration is narrowed to 16 bits here, so it must not exceed 65535 to arrive
    // whole.
    a.mbr_duration = (uint16_t)enb->rate_bucket_duration;
    a.log = enb->log;
    return a;
}

// The source's DRB list (the Release 15 one when present).
const LteRrc_DRB_ToAddMod *
source_drbs(const LteRrc_RadioResourceConfigDedicated *rr, uint64_t *n)
{
    // The two lists are alternatives and are not merged: when the Release 15 list is present the
    // older one is ignored. The result points into the source configuration. The count is written
    // on every path, so callers can loop over a null list without a test of their own.
    if (rr->drb_ToAddModList_r15_present) {
        *n = rr->drb_ToAddModList_r15.count;
        return rr->drb_ToAddModList_r15.elems;
    }
    if (rr->drb_ToAddModList_present) {
        *n = rr->drb_ToAddModList.count;
        return rr->drb_ToAddModList.elems;
    }
    *n = 0;
    return nullptr;
}

void
append_u32(uint32_t **elems, uint64_t *count, uint64_t *cap, uint32_t v)
{
    // The array doubles when full, starting at 4: the fifth value finds count 4 and capacity 4,
    // moves the old four into a block of 8 and frees the old block. The memory comes from the
    // ASN.1 allocator because it is released together with the message that holds the list.
    if (*count == *cap) {
        const uint64_t nc = *cap ? *cap * 2 : 4;
        auto *n = static_cast<uint32_t *>(asn1_mallocz(nc * sizeof(uint32_t)));
        TVK_ASSERT(n);
        if (*count)
            memcpy(n, *elems, *count * sizeof(uint32_t));
        asn1_free(*elems);
        *elems = n;
        *cap = nc;
    }
    (*elems)[(*count)++] = v;
}

// Step 1: the bearers taken over from the source (delta configuration).
// @return 0, or -1 when the source's bearers cannot be taken over
int take_over_sn_drbs(LteUeCtx *ue, const LteRrc_AS_Config *as,
                      LteRrc_RadioResourceConfigDedicated *rr, NrRrc_RadioBearerConfig *rbc,
                      const NrRrc_RadioBearerConfig *sn);

// Creates the SRBs first, then the LTE DRBs of admitted E-RABs, then the DRBs of the secondary
// node. A DRB kept on LTE gets no entry in rr from here, since the UE already has it and a delta
// configuration names changes. Returning -1 does not remove the bearers created up to that point.
int
take_over_bearers(LteUeCtx *ue, UeRrcTransaction *t, const LteRrc_AS_Config *as,
                  LteRrc_RadioResourceConfigDedicated *rr, NrRrc_RadioBearerConfig *rbc,
                  const NrRrc_RadioBearerConfig *src_sn)
{
    UECommon *c = &ue->c;
    LteCell *cell = rrc_ded_pcell(ue);
    EnbCtx *enb = c->enb;
    const LteRrc_RadioResourceConfigDedicated *src = &as->sourceRadioResourceConfig;
    if (src->srb_ToAddModList_present)
        for (uint64_t i = 0; i < src->srb_ToAddModList.count; i++)
            if (create_srb(ue, &src->srb_ToAddModList.elems[i]) < 0)
                return -1;
    uint64_t n;
    // Only the SRBs are common to both core types. Leaving here also keeps take_over_sn_drbs()
    // from running twice, because build_handover_command() calls it itself for a 5G-core UE, after
    // take_over_bearers_5gc().
    if (c->cn_5gc)
        return 0; // the DRBs of the QoS flows: take_over_bearers_5gc
    const LteRrc_DRB_ToAddMod *d = source_drbs(src, &n);
    bool rohc = false;
    for (uint64_t i = 0; i < n; i++) {
        // The EPS bearer identity is the only link from a source DRB to an E-RAB of this UE, so a
        // DRB without one cannot be placed.
        if (!d[i].eps_BearerIdentity_present)
            return -1;
        Erab *e = ue_find_erab_by_id(c, (int)d[i].eps_BearerIdentity);
        // An unknown bearer is refused, and so is one that already has a DRB, which happens when
        // two source entries name the same E-RAB.
        if (!e || e->drb)
            return -1;
        // A bearer that was not admitted is no error. It is skipped here, and step 5 of
        // build_handover_command() finds it again by its E-RAB identity and adds its DRB to the
        // release list.
        if (e->proc_state != ERAB_STATE_SETUP)
            continue;
        const LteDrbConfig *dc = enb_find_drb_config(cell, e->qci, false);
        // QCI 9 serves as the default template. If the cell lacks that one as well, dc stays null,
        // which both the PDCP test below and drb_args() accept.
        if (!dc)
            dc = enb_find_drb_config(cell, 9, false);
        // The UE keeps its PDCP: an LTE entity stays an LTE entity.
        if (!d[i].pdcp_Config_present || (dc && dc->nr_pdcp_config)) {
            // An LTE entry without pdcp-Config belongs to a DRB whose PDCP is described on the NR
            // side, the same form that sn_drb_to_lte() writes. Such a bearer, or a template that
            // asks for NR PDCP, would need a change of PDCP kind under a UE that keeps its entity.
            ue_rrc_log(c, LOG_LEVEL_ERROR, "incompatible PDCP entity mode for QCI %u\n",
                       (unsigned)e->qci);
            return -1;
        }
        const DrbFillArgs args = drb_args(enb, dc);
        RbParams rbp;
        if (fill_rbp_from_drb_add(&rbp, &d[i], &args, nullptr) < 0)
            return -1;
        LteRrc_DRB_ToAddMod copy;
        memset(&copy, 0, sizeof(copy));
        // ue_fill_drb_qos() takes a writable entry, so it gets a deep copy and the decoded source
        // configuration stays as received. The copy is dropped right after; what is kept is the
        // result in rbp.
        asn1_copy_value(asn1_type_lte_rrc_DRB_ToAddMod, &copy, &d[i]);
        ue_fill_drb_qos(enb, &rbp, &copy, nullptr, e);
        asn1_free_contents(asn1_type_lte_rrc_DRB_ToAddMod, &copy);
        Rb *rb = rb_alloc(&c->rbs, &rbp);
        if (!rb)
            return -1;
        // This link marks the E-RAB as carried. The duplicate test above, the one in
        // take_over_sn_drbs() and the final loop all depend on it.
        e->drb = rb;
        // One DRB with ROHC is enough, because drb-ContinueROHC in mobilityControlInfo is a single
        // flag for the whole handover.
        rohc |= rbp.pdcp.rohc != 0;
    }
    // ROHC continuation when the cell wants it and the UE supports it.
    if (cell->ueo.ho_continue_rohc_context && rohc && c->eutra_caps.rohc_context_continue_r11)
        ue->ho_pdcp_flags = (uint8_t)(ue->ho_pdcp_flags | 1);
    // This comes after the LTE DRBs so that their E-RABs are already linked and a secondary-node
    // entry naming one of them again is refused. The kept bearers are also in c->rbs by the time
    // new logical channels are picked.
    if (take_over_sn_drbs(ue, as, rr, rbc, src_sn) < 0)
        return -1;
    // Every admitted E-RAB has its DRB.
    Erab *e;
    list_for_each_entry(e, &c->erab_list, link)
    {
        // An admitted E-RAB that neither source list covered has no radio bearer. The command then
        // fails instead of leaving the core with a bearer that the UE does not know.
        if (e->type == CN_BEARER_MME && e->proc_state == ERAB_STATE_SETUP && !e->drb)
            return -1;
    }
    (void)t;
    return 0;
}

// Works on any ASN.1 list with elems, count and capacity. If the list cannot grow, the value is
// not added and neither the count nor the presence flag changes.
template <typename L>
void
append_list(L *l, uint32_t v, uint32_t *present)
{
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                         l->count + 1, 1) == 0) {
        l->elems[l->count++] = v;
        *present = 1;
    }
}

// Returns a new last element, which the caller clears before filling. The pointer holds until the
// same list grows again, because growing may move the array.
template <typename L>
auto *
grow_one(L *l, uint32_t *present)
{
    TVK_ASSERT(asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                &l->capacity, l->count + 1, 1) == 0);
    *present = 1;
    return &l->elems[l->count++];
}

// The source's NR entry of a DRB.
const NrRrc_DRB_ToAddMod *
nr_drb_of(const NrRrc_RadioBearerConfig *rbc, uint32_t id)
{
    // A null configuration is accepted and gives null. The first entry with the identity wins, and
    // the result points into rbc, so rbc must outlive its use.
    if (!rbc || !rbc->drb_ToAddModList_present)
        return nullptr;
    for (uint64_t i = 0; i < rbc->drb_ToAddModList.count; i++)
        if (rbc->drb_ToAddModList.elems[i].drb_Identity == id)
            return &rbc->drb_ToAddModList.elems[i];
    return nullptr;
}

// The source's NR RadioBearerConfig in @p o; a failure logs @p err and
// the part is ignored. @return the value (freed by the caller), or null
NrRrc_RadioBearerConfig *
decode_src_rbc(UECommon *c, const ASN1OctetString &o, const char *err)
{
    void *v = nullptr;
    if (asn1_uper_decode(&v, asn1_type_nr_rrc_RadioBearerConfig, o.buf, (size_t)o.len, nullptr) <
        0) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s", err);
        // A failed decode may leave a partly built value behind. It is freed here so that the
        // caller owns something only when the result is not null.
        if (v)
            asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, v);
        return nullptr;
    }
    return static_cast<NrRrc_RadioBearerConfig *>(v);
}

// The source's secondary-node RadioBearerConfig, or null.
NrRrc_RadioBearerConfig *
decode_src_sn_rbc(UECommon *c, const LteRrc_AS_Config *as)
{
    // Null stands both for a source without a secondary node and for one whose configuration could
    // not be decoded. Either way the handover goes on as if there were no secondary-node DRBs.
    if (!as || !as->as_ConfigNR_r15_present ||
        !as->as_ConfigNR_r15.sourceRB_ConfigSN_NR_r15_present)
        return nullptr;
    return decode_src_rbc(c, as->as_ConfigNR_r15.sourceRB_ConfigSN_NR_r15,
                          "sourceRB-ConfigSN-NR-r15 ASN1 decoding error\n");
}

// Whether the source's LTE DRB list holds DRB @p id.
bool
lte_list_has(const LteRrc_DRB_ToAddMod *d, uint64_t n, uint32_t id)
{
    // With a count of 0 the list is not touched, so the null list that source_drbs() may return is
    // fine here.
    for (uint64_t i = 0; i < n; i++)
        if (d[i].drb_Identity == id)
            return true;
    return false;
}

// Whether a UE that supports NR PDCP may keep one on a DRB of @p dc's QCI
// here: an intra-eNB handover keeps the UE's PDCP set-up, so the cell must
// run that QCI with an NR PDCP; across nodes the UE's PDCP is taken as the
// source ran it.
bool
nr_pdcp_kind_ok(const LteUeCtx *ue, const LteDrbConfig *dc)
{
    if (ue->ho_type != HO_TYPE_INTRA || ue->ho_full_config)
        return true;
    // For an intra-eNB delta handover a missing template also fails, since nothing then says that
    // the QCI runs NR PDCP in this cell.
    return dc && dc->nr_pdcp_config;
}

// A DRB that the source's secondary node carried (@p nd, its entry in
// sourceRB-ConfigSN-NR) set up here on LTE: a new logical channel with the
// RLC and logical-channel configuration of the cell's template for @p qi,
// and the UE's NR PDCP as the source ran it, re-established under the
// master key of this node (its NR entry in @p rbc). The secondary cell
// group itself goes with nr-Config release. @return the bearer, or null
Rb *
sn_drb_to_lte(LteUeCtx *ue, const NrRrc_DRB_ToAddMod *nd, int qi, Erab *e, PduSession *s,
              QosFlow *f, LteRrc_RadioResourceConfigDedicated *rr, NrRrc_RadioBearerConfig *rbc)
{
    UECommon *c = &ue->c;
    LteCell *cell = rrc_ded_pcell(ue);
    EnbCtx *enb = c->enb;
    // The source's PDCP settings are what the new bearer continues with: the entry is copied into
    // rbc and also given to fill_rbp_from_drb_add(). Without them there is nothing to build from.
    if (!nd->pdcp_Config_present)
        return nullptr;
    const LteDrbConfig *dc = enb_find_drb_config(cell, qi, false);
    if (!dc)
        dc = enb_find_drb_config(cell, 9, false);
    if (!nr_pdcp_kind_ok(ue, dc)) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "incompatible PDCP entity mode for QCI %u\n", (unsigned)qi);
        return nullptr;
    }
    // The DRB had no LTE entry at the source, so it has no LTE logical channel to keep and needs a
    // free one. A negative result means that none is left.
    const int lcid = rbs_alloc_lcid(&c->rbs);
    if (lcid < 0)
        return nullptr;
    // The size of the UE's DRB set picks the list: from 15 DRBs on, the entry goes into the
    // Release 15 list, below that into the older one. The pointer stays good during this call, as
    // the next growth concerns a list in rbc.
    LteRrc_DRB_ToAddMod *entry =
            c->max_drb_count >= 15
                    ? grow_one(&rr->drb_ToAddModList_r15, &rr->drb_ToAddModList_r15_present)
                    : grow_one(&rr->drb_ToAddModList, &rr->drb_ToAddModList_present);
    memset(entry, 0, sizeof(*entry));
    // The DRB identity stays the one the UE knows from the secondary node, while the logical
    // channel is new. The returned template replaces dc, so that drb_args() below works from the
    // one the entry was filled with.
    dc = drb_init(cell->drb_config_count, cell->drb_config, entry, lcid, e ? e->erab_id : 0,
                  (int)nd->drb_Identity, qi, c, nullptr, e);
    // The UE keeps its NR PDCP.
    asn1_free_contents(asn1_type_lte_rrc_PDCP_Config, &entry->pdcp_Config);
    // The template's LTE PDCP settings are freed before the structure is cleared, as clearing
    // first would lose any memory it points to. With pdcp-Config absent, the NR entry in rbc
    // describes the PDCP of this DRB.
    memset(&entry->pdcp_Config, 0, sizeof(entry->pdcp_Config));
    entry->pdcp_Config_present = 0;
    // A QoS-flow DRB has no EPS bearer, and the 0 passed to drb_init() was a filler, so the field
    // is taken out again.
    if (!e) {
        entry->eps_BearerIdentity_present = 0;
        entry->eps_BearerIdentity = 0;
    }
    NrRrc_DRB_ToAddMod *nr = grow_one(&rbc->drb_ToAddModList, &rbc->drb_ToAddModList_present);
    memset(nr, 0, sizeof(*nr));
    asn1_copy_value(asn1_type_nr_rrc_DRB_ToAddMod, nr, nd);
    // The copied source entry may still ask for PDCP recovery. A handover brings a new key, so the
    // entry asks for re-establishment in its place.
    nr->recoverPDCP_present = 0;
    nr->reestablishPDCP_present = 1;
    nr->reestablishPDCP = 0; // true
    const DrbFillArgs args = drb_args(enb, dc);
    RbParams rbp;
    // The entries already appended to rr and rbc need no undoing: a null return makes
    // build_handover_command() throw away the whole message and rbc.
    if (fill_rbp_from_drb_add(&rbp, entry, &args, nr) < 0)
        return nullptr;
    if (e) {
        ue_fill_drb_qos(enb, &rbp, entry, nr, e);
    } else {
        // Without an E-RAB the bearer belongs to a PDU session, and uplink data goes there. The
        // caller must therefore pass both s and f whenever e is null.
        rbp.deliver = pdu_session_ul_deliver_cb;
        rbp.deliver_opaque = s;
        if (f->gbr) {
            rbp.mbr.mbr_enabled = 1;
            rbp.mbr.duration = enb->rate_bucket_duration;
            // The division by 8000 rounds up, so a small rate does not turn into 0: a rate of 1
            // gives 1, 1000000 gives 125 and 1000001 gives 126.
            rbp.mbr.mbr = (f->mfbr_dl + 7999) / 8000;
            rbp.mbr.gbr = (f->gfbr_dl + 7999) / 8000;
        }
    }
    return rb_alloc(&c->rbs, &rbp);
}

// The source's secondary-node DRBs that have no LTE entry: each one of an
// admitted bearer is set up here on LTE (sn_drb_to_lte()), any other one
// released in @p rbc. @return 0, or -1 when they cannot be taken over
int
take_over_sn_drbs(LteUeCtx *ue, const LteRrc_AS_Config *as, LteRrc_RadioResourceConfigDedicated *rr,
                  NrRrc_RadioBearerConfig *rbc, const NrRrc_RadioBearerConfig *sn)
{
    UECommon *c = &ue->c;
    // No secondary-node DRBs counts as success, so both core types can call this without a check.
    // It also comes before the capability test, which then concerns only UEs that have such DRBs.
    if (!sn || !sn->drb_ToAddModList_present || sn->drb_ToAddModList.count == 0)
        return 0;
    if (!c->eutra_caps.pdcp_nr_present) {
        ue_rrc_log(c, LOG_LEVEL_ERROR,
                   "NR PDCP entity not supported for LTE, cannot transfer NR only bearers\n");
        return -1;
    }
    uint64_t n;
    const LteRrc_DRB_ToAddMod *d = source_drbs(&as->sourceRadioResourceConfig, &n);
    for (uint64_t i = 0; i < sn->drb_ToAddModList.count; i++) {
        const NrRrc_DRB_ToAddMod *nd = &sn->drb_ToAddModList.elems[i];
        if (lte_list_has(d, n, nd->drb_Identity))
            continue; // a split bearer: taken over with its LTE side
        // The core-network association is the one link from this DRB to an E-RAB or a PDU session.
        if (!nd->cnAssociation_present)
            return -1;
        Rb *rb = nullptr;
        bool admitted;
        if (!c->cn_5gc) {
            // Choice 0 is an EPS bearer identity and choice 1 an SDAP configuration. The kind must
            // fit the core this UE uses here, so a DRB bound to the other kind fails the
            // take-over.
            if (nd->cnAssociation.choice != 0)
                return -1;
            Erab *e = ue_find_erab_by_id(c, (int)nd->cnAssociation.u.eps_BearerIdentity);
            if (!e || e->type != CN_BEARER_MME || e->drb)
                return -1;
            // A known E-RAB that was not set up is no error: the DRB falls through to the release
            // at the end of the loop.
            admitted = e->proc_state == ERAB_STATE_SETUP;
            if (admitted) {
                rb = sn_drb_to_lte(ue, nd, e->qci, e, nullptr, nullptr, rr, rbc);
                if (!rb)
                    return -1;
                e->drb = rb;
            }
        } else {
            if (nd->cnAssociation.choice != 1)
                return -1;
            const NrRrc_SDAP_Config *sd = &nd->cnAssociation.u.sdap_Config;
            PduSession *s = enb_pdu_session_find(c, (int)sd->pdu_Session);
            if (!s || !sd->mappedQoS_FlowsToAdd_present || sd->mappedQoS_FlowsToAdd.count < 1)
                return -1;
            // The identifiers index s->flows below, so the whole list is checked against 63, the
            // largest QoS flow identifier, before the first lookup.
            for (uint64_t k = 0; k < sd->mappedQoS_FlowsToAdd.count; k++)
                if (sd->mappedQoS_FlowsToAdd.elems[k] > 63)
                    return -1;
            // The DRB's first flow that the target admitted carries it; the
            // others mapped on it share it.
            QosFlow *f = nullptr;
            // The search stops at the first flow that is admitted and has no DRB yet. With flows
            // 1, 5 and 6 mapped and 1 not admitted, f becomes flow 5; the loop further down then
            // links 5 and 6 to the same bearer and leaves 1 without one.
            for (uint64_t k = 0; k < sd->mappedQoS_FlowsToAdd.count && !f; k++) {
                QosFlow *g = s->flows[sd->mappedQoS_FlowsToAdd.elems[k]];
                if (g && !g->drb && g->state == QOS_FLOW_STATE_ADMITTED)
                    f = g;
            }
            admitted = s->type == CN_BEARER_AMF && s->state == PDU_SESSION_STATE_SETUP && f;
            if (admitted) {
                // The first admitted flow alone decides the template through its 5QI, and the rate
                // limits through its GBR values. The other flows on the DRB take what it gets.
                rb = sn_drb_to_lte(ue, nd, f->five_qi, nullptr, s, f, rr, rbc);
                if (!rb)
                    return -1;
                for (uint64_t k = 0; k < sd->mappedQoS_FlowsToAdd.count; k++) {
                    QosFlow *g = s->flows[sd->mappedQoS_FlowsToAdd.elems[k]];
                    if (g && !g->drb && g->state == QOS_FLOW_STATE_ADMITTED) {
                        g->drb = rb;
                        // Index 0 of sdap-HeaderDL means present. Each flow keeps the setting the
                        // source used, because the UE goes on parsing downlink packets that way.
                        g->sdap_dl_header = sd->sdap_HeaderDL == 0;
                    }
                }
                // Counted outside the flow loop, so a DRB shared by several flows adds one.
                c->cell_common->drb_count++;
            }
        }
        if (!admitted)
            append_list(&rbc->drb_ToReleaseList, nd->drb_Identity, &rbc->drb_ToReleaseList_present);
    }
    return 0;
}

// A 5G-core UE's DRBs taken over from the source: each source DRB names a
// PDU session and one QoS flow in the source's NR RadioBearerConfig; the
// DRB keeps its identity, logical channel and PDCP set-up when the flow was
// admitted here, else it is released on both sides. @p rbc receives the
// target's NR RadioBearerConfig. @return 0 or -1
int
take_over_bearers_5gc(LteUeCtx *ue, const LteRrc_AS_Config *as,
                      LteRrc_RadioResourceConfigDedicated *rr, NrRrc_RadioBearerConfig *rbc)
{
    UECommon *c = &ue->c;
    LteCell *cell = rrc_ded_pcell(ue);
    EnbCtx *enb = c->enb;
    // The DRBs of a 5G-core UE run NR PDCP, so a UE without that capability cannot be served by
    // this path at all.
    if (!c->eutra_caps.pdcp_nr_present) {
        ue_rrc_log(c, LOG_LEVEL_ERROR,
                   "NR PDCP entity not supported for LTE, cannot build handover command\n");
        return -1;
    }
    NrRrc_RadioBearerConfig *src = nullptr;
    if (as->as_ConfigNR_r15_present && as->as_ConfigNR_r15.sourceRB_ConfigNR_r15_present) {
        const ASN1OctetString &o = as->as_ConfigNR_r15.sourceRB_ConfigNR_r15;
        void *v = nullptr;
        if (asn1_uper_decode(&v, asn1_type_nr_rrc_RadioBearerConfig, o.buf, (size_t)o.len,
                             nullptr) < 0) {
            ue_rrc_log(c, LOG_LEVEL_ERROR, "sourceRB-ConfigNR-r15 ASN1 decoding error\n");
            if (v)
                asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, v);
        } else {
            src = static_cast<NrRrc_RadioBearerConfig *>(v);
        }
    }
    // Unlike the secondary-node part, this configuration is required: it alone says which PDU
    // session and QoS flow each source DRB belongs to. Missing and undecodable both end here.
    if (!src)
        return -1;
    // The SRBs run NR PDCP too: re-established with the new key.
    const LteRrc_RadioResourceConfigDedicated *srr = &as->sourceRadioResourceConfig;
    if (srr->srb_ToAddModList_present)
        for (uint64_t i = 0; i < srr->srb_ToAddModList.count; i++) {
            // take_over_bearers() has already created these SRBs locally; this adds the UE's side,
            // one NR entry for each source SRB.
            NrRrc_SRB_ToAddMod *e = grow_one(&rbc->srb_ToAddModList, &rbc->srb_ToAddModList_present);
            memset(e, 0, sizeof(*e));
            e->srb_Identity = srr->srb_ToAddModList.elems[i].srb_Identity;
            e->reestablishPDCP_present = 1;
            e->reestablishPDCP = 0; // true
        }
    uint64_t n;
    const LteRrc_DRB_ToAddMod *d = source_drbs(srr, &n);
    const bool r15 = srr->drb_ToAddModList_r15_present;
    // From here on a failure sets rc and leaves the loop instead of returning, because src must
    // still be freed at the end and the nd and sd pointers refer into it.
    int rc = 0;
    for (uint64_t i = 0; i < n && rc == 0; i++) {
        const NrRrc_DRB_ToAddMod *nd = nr_drb_of(src, d[i].drb_Identity);
        // Each LTE DRB needs an NR entry with an SDAP configuration (choice 1). A DRB without one
        // fails the take-over, as it cannot be tied to a flow.
        if (!nd || !nd->cnAssociation_present || nd->cnAssociation.choice != 1) {
            rc = -1;
            break;
        }
        const NrRrc_SDAP_Config *sd = &nd->cnAssociation.u.sdap_Config;
        PduSession *s = enb_pdu_session_find(c, (int)sd->pdu_Session);
        // Exactly one flow per DRB is accepted here, which is stricter than take_over_sn_drbs(),
        // where several flows may share one. The range test protects the index into s->flows.
        if (!s || !sd->mappedQoS_FlowsToAdd_present || sd->mappedQoS_FlowsToAdd.count != 1 ||
            sd->mappedQoS_FlowsToAdd.elems[0] > 63) {
            rc = -1;
            break;
        }
        const uint32_t qfi = sd->mappedQoS_FlowsToAdd.elems[0];
        QosFlow *f = s->flows[qfi];
        if (s->type != CN_BEARER_AMF || s->state != PDU_SESSION_STATE_SETUP || !f || f->drb ||
            f->state != QOS_FLOW_STATE_ADMITTED) {
            // A flow that was not admitted, or that an earlier DRB already took, costs this DRB
            // but not the handover. The release is written twice: here for the NR PDCP side, and
            // below for the LTE side, in the list form the source used.
            append_list(&rbc->drb_ToReleaseList, d[i].drb_Identity, &rbc->drb_ToReleaseList_present);
            if (r15)
                append_list(&rr->drb_ToReleaseList_r15, d[i].drb_Identity,
                            &rr->drb_ToReleaseList_r15_present);
            else
                append_list(&rr->drb_ToReleaseList, d[i].drb_Identity, &rr->drb_ToReleaseList_present);
            continue;
        }
        const LteDrbConfig *dc = enb_find_drb_config(cell, f->five_qi, false);
        if (!dc)
            dc = enb_find_drb_config(cell, 9, false);
        const DrbFillArgs args = drb_args(enb, dc);
        RbParams rbp;
        // The LTE entry supplies the RLC and logical channel and nd supplies the PDCP, both as the
        // source had them, so the local bearer matches what the UE keeps.
        if (fill_rbp_from_drb_add(&rbp, &d[i], &args, nd) < 0) {
            rc = -1;
            break;
        }
        rbp.deliver = pdu_session_ul_deliver_cb;
        rbp.deliver_opaque = s;
        if (f->gbr) {
            rbp.mbr.mbr_enabled = 1;
            rbp.mbr.duration = enb->rate_bucket_duration;
            // Rounded up in the same way as in sn_drb_to_lte(): 8001 gives 2, not 1.
            rbp.mbr.mbr = (f->mfbr_dl + 7999) / 8000;
            rbp.mbr.gbr = (f->gfbr_dl + 7999) / 8000;
        }
        Rb *rb = rb_alloc(&c->rbs, &rbp);
        if (!rb) {
            rc = -1;
            break;
        }
        f->drb = rb;
        c->cell_common->drb_count++;
        f->sdap_dl_header = sd->sdap_HeaderDL == 0;
        NrRrc_DRB_ToAddMod *e = grow_one(&rbc->drb_ToAddModList, &rbc->drb_ToAddModList_present);
        memset(e, 0, sizeof(*e));
        // The entry normally carries just the identity and the re-establishment. The UE keeps the
        // SDAP and PDCP settings that are left out, in line with a delta configuration.
        e->drb_Identity = d[i].drb_Identity;
        e->reestablishPDCP_present = 1;
        e->reestablishPDCP = 0; // true
        if (cell->ueo.ho_continue_rohc_context && c->eutra_caps.pdcp_nr_rohc_continue &&
            nd->pdcp_Config_present && nd->pdcp_Config.drb_present &&
            nd->pdcp_Config.drb.headerCompression.choice == 1 /* rohc */) {
            // drb-ContinueROHC sits inside the PDCP configuration, so the source's whole
            // configuration has to be sent along to carry it. The deep copy stays valid after src
            // is freed.
            asn1_copy_value(asn1_type_nr_rrc_PDCP_Config, &e->pdcp_Config, &nd->pdcp_Config);
            e->pdcp_Config_present = 1;
            e->pdcp_Config.drb.headerCompression.u.rohc.drb_ContinueROHC_present = 1;
            e->pdcp_Config.drb.headerCompression.u.rohc.drb_ContinueROHC = 0; // true
            // Bit 2 records ROHC continuation for NR PDCP, which this entry has already signalled.
            // Bit 1, set in take_over_bearers(), is for LTE PDCP and is signalled later in
            // mobilityControlInfo.
            ue->ho_pdcp_flags = (uint8_t)(ue->ho_pdcp_flags | 2);
        }
    }
    asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, src);
    return rc;
}

// Full configuration: SRB1 and SRB2 signalled and created here, the DRBs
// of every admitted E-RAB from the cell's templates.
int
full_bearers(LteUeCtx *ue, UeRrcTransaction *t, LteRrc_RRCConnectionReconfiguration_r8_IEs *r8)
{
    LteCell *cell = rrc_ded_pcell(ue);
    LteRrc_RadioResourceConfigDedicated *rr = &r8->radioResourceConfigDedicated;
    rr->srb_ToAddModList_present = 1;
    // The array comes from the ASN.1 allocator because asn1_free_contents() releases it with the
    // message.
    rr->srb_ToAddModList.elems =
            static_cast<LteRrc_SRB_ToAddMod *>(asn1_mallocz(2 * sizeof(LteRrc_SRB_ToAddMod)));
    TVK_ASSERT(rr->srb_ToAddModList.elems);
    rr->srb_ToAddModList.count = rr->srb_ToAddModList.capacity = 2;
    for (int i = 0; i < 2; i++) {
        LteRrc_SRB_ToAddMod *srb = &rr->srb_ToAddModList.elems[i];
        // In spite of its name the function is called for both SRBs, with index 0 and then 1. The
        // logical channel is then set to the default choice for each of them.
        cell_fill_srb2_config(cell, srb, i);
        srb->logicalChannelConfig_present = 1;
        srb->logicalChannelConfig.choice = 1; // defaultValue
        if (create_srb(ue, srb) < 0)
            return -1;
    }
    bool any = false;
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        any |= e->type == CN_BEARER_MME && e->proc_state == ERAB_STATE_SETUP;
    }
    // Without an admitted E-RAB the message carries the two SRBs alone, and that is a success.
    if (!any)
        return 0;
    void *rbc1, *rbc2, *cgc;
    int sk;
    if (enb_add_del_drb_config(ue, t, RRC_RECONF_HANDOVER, r8, &rbc1, &rbc2, &cgc, &sk) < 0)
        return -1;
    // Nothing in this function passes on an NR bearer or cell-group configuration, so none may
    // come out of the call.
    TVK_ASSERT(!rbc1 && !rbc2 && !cgc);
    return 0;
}

// mobilityControlInfo carrierFreq (step 3).
void
fill_carrier(LteUeCtx *ue, const LteRrc_AS_Config *as, LteRrc_MobilityControlInfo *mci)
{
    UECommon *c = &ue->c;
    CellCommon *cc = c->cell_common;
    // The source UL carrier.
    int src_ul = -1;
    // The source uplink comes from its SIB2 when given there, else from the default pairing of its
    // downlink EARFCN. If neither is known, src_ul stays at -1, which matches no real uplink, and
    // the carrier is signalled.
    if (as && as->sourceSystemInformationBlockType2.freqInfo.ul_CarrierFreq_present) {
        src_ul = (int)as->sourceSystemInformationBlockType2.freqInfo.ul_CarrierFreq;
    } else if (ue->ho_src_dl_earfcn) {
        int b = 0;
        if (lte_earfcn_to_freq(&b, (int)ue->ho_src_dl_earfcn) >= 0 && b > 0)
            src_ul = lte_earfcn_dl_to_ul((int)ue->ho_src_dl_earfcn, b);
    }
    // The target carrier in a band the UE supports.
    int d = cc->dl_earfcn;
    // The call may rewrite d when the cell is known to the UE under another band. For example, 739
    // MHz is EARFCN 5110 in band 12 but 5780 in band 17.
    const int band = ue_get_cell_band_earfcn(c, cc, &d);
    int u = cc->ul_earfcn;
    if (d != cc->dl_earfcn) {
        int ob = 0;
        // The uplink has to follow the downlink into the other band and is converted by way of its
        // frequency: 23110 in band 12 is 709 MHz and becomes 23780 in band 17. If a conversion
        // fails, the cell's own number is kept.
        const int64_t f = lte_earfcn_to_freq(&ob, cc->ul_earfcn);
        const int e = f >= 0 ? lte_freq_to_earfcn(f, band) : -1;
        if (e >= 0)
            u = e;
    }
    // An absent carrierFreq tells the UE to stay on the source's carrier, so it may be left out
    // only when both directions are the same. With full configuration it is sent regardless.
    if (!ue->ho_full_config && (int)ue->ho_src_dl_earfcn == d && src_ul == u)
        return;
    // The uplink that goes with d by default. It needs signalling only when the cell's uplink
    // differs from it.
    const int p = lte_earfcn_dl_to_ul(d, band);
    // carrierFreq holds 16 bits, so larger numbers go into the v9e0 field. For example, downlink
    // 66536 in band 66 pairs with uplink 132072; if that is the cell's uplink, just the downlink
    // is written there.
    if (d > 65535) {
        mci->carrierFreq_v9e0_present = 1;
        mci->carrierFreq_v9e0.dl_CarrierFreq_v9e0 = (uint32_t)d;
        if (u != p) {
            mci->carrierFreq_v9e0.ul_CarrierFreq_v9e0_present = 1;
            mci->carrierFreq_v9e0.ul_CarrierFreq_v9e0 = (uint32_t)u;
        }
        // carrierFreq is mandatory beside it: the 16-bit escape value.
        mci->carrierFreq_present = 1;
        mci->carrierFreq.dl_CarrierFreq = 65535;
    } else if (u == p) {
        mci->carrierFreq_present = 1;
        mci->carrierFreq.dl_CarrierFreq = (uint32_t)d;
    } else if (u <= 65535) {
        mci->carrierFreq_present = 1;
        mci->carrierFreq.dl_CarrierFreq = (uint32_t)d;
        mci->carrierFreq.ul_CarrierFreq_present = 1;
        mci->carrierFreq.ul_CarrierFreq = (uint32_t)u;
    } else {
        // The downlink would fit in 16 bits but the uplink does not, so both move to the v9e0
        // field and the old one gets the escape value.
        mci->carrierFreq_v9e0_present = 1;
        mci->carrierFreq_v9e0.dl_CarrierFreq_v9e0 = (uint32_t)d;
        mci->carrierFreq_v9e0.ul_CarrierFreq_v9e0_present = 1;
        mci->carrierFreq_v9e0.ul_CarrierFreq_v9e0 = (uint32_t)u;
        mci->carrierFreq_present = 1;
        mci->carrierFreq.dl_CarrierFreq = 65535;
    }
}

// radioResourceConfigCommon of the target cell (step 3).
void
fill_common(LteCell *cell, const LteRrc_AS_Config *as, LteRrc_RadioResourceConfigCommon *rc)
{
    // The target's SIB2 must exist, which build_handover_command() has checked. With full
    // configuration the source side s is null, so the comparisons below have no old value to
    // match.
    const LteRrc_RadioResourceConfigCommonSIB &t = cell->bcch.sib2->radioResourceConfigCommon;
    const LteRrc_RadioResourceConfigCommonSIB *s =
            as ? &as->sourceSystemInformationBlockType2.radioResourceConfigCommon : nullptr;
    // The root sequence index, the PUSCH configuration and the cyclic prefix are mandatory in this
    // structure, so they are written without a comparison; the optional parts go through
    // asn1_set_if_changed().
    rc->prach_Config.rootSequenceIndex = t.prach_Config.rootSequenceIndex;
    asn1_copy_value(asn1_type_lte_rrc_PUSCH_ConfigCommon, &rc->pusch_ConfigCommon,
                    &t.pusch_ConfigCommon);
    rc->ul_CyclicPrefixLength = t.ul_CyclicPrefixLength;
    asn1_set_if_changed(asn1_type_lte_rrc_RACH_ConfigCommon, &rc->rach_ConfigCommon_present,
                        &rc->rach_ConfigCommon, s ? &s->rach_ConfigCommon : nullptr,
                        &t.rach_ConfigCommon);
    asn1_set_if_changed(asn1_type_lte_rrc_PRACH_ConfigInfo, &rc->prach_Config.prach_ConfigInfo_present,
                        &rc->prach_Config.prach_ConfigInfo,
                        s ? &s->prach_Config.prach_ConfigInfo : nullptr,
                        &t.prach_Config.prach_ConfigInfo);
    asn1_set_if_changed(asn1_type_lte_rrc_PDSCH_ConfigCommon, &rc->pdsch_ConfigCommon_present,
                        &rc->pdsch_ConfigCommon, s ? &s->pdsch_ConfigCommon : nullptr,
                        &t.pdsch_ConfigCommon);
    asn1_set_if_changed(asn1_type_lte_rrc_PUCCH_ConfigCommon, &rc->pucch_ConfigCommon_present,
                        &rc->pucch_ConfigCommon, s ? &s->pucch_ConfigCommon : nullptr,
                        &t.pucch_ConfigCommon);
    asn1_set_if_changed(asn1_type_lte_rrc_SoundingRS_UL_ConfigCommon,
                        &rc->soundingRS_UL_ConfigCommon_present, &rc->soundingRS_UL_ConfigCommon,
                        s ? &s->soundingRS_UL_ConfigCommon : nullptr, &t.soundingRS_UL_ConfigCommon);
    asn1_set_if_changed(asn1_type_lte_rrc_UplinkPowerControlCommon,
                        &rc->uplinkPowerControlCommon_present, &rc->uplinkPowerControlCommon,
                        s ? &s->uplinkPowerControlCommon : nullptr, &t.uplinkPowerControlCommon);
    // The source may lack this later addition even when it sent a SIB2, so its own presence flag
    // is tested before it is used for the comparison.
    if (t.uplinkPowerControlCommon_v1020_present)
        asn1_set_if_changed(asn1_type_lte_rrc_UplinkPowerControlCommon_v1020,
                            &rc->uplinkPowerControlCommon_v1020_present,
                            &rc->uplinkPowerControlCommon_v1020,
                            s && s->uplinkPowerControlCommon_v1020_present
                                    ? &s->uplinkPowerControlCommon_v1020
                                    : nullptr,
                            &t.uplinkPowerControlCommon_v1020);
    if (t.pusch_ConfigCommon_v1270_present) {
        rc->pusch_ConfigCommon_v1270_present = 1;
        rc->pusch_ConfigCommon_v1270 = t.pusch_ConfigCommon_v1270;
    }
    if (const LteRrc_SystemInformationBlockType1 *sib1 = cell_sib1(cell)) {
        // The flag is copied along with the value, so a cell without p-Max sends none. Without a
        // SIB1 both p-Max and the TDD configuration stay absent.
        rc->p_Max_present = sib1->p_Max_present;
        rc->p_Max = sib1->p_Max;
        if (sib1->tdd_Config_present) {
            rc->tdd_Config_present = 1;
            rc->tdd_Config = sib1->tdd_Config;
        }
    }
    const LteRrc_MasterInformationBlock *mib = as ? &as->sourceMasterInformationBlock : nullptr;
    // The PHICH settings come from the MIB and not from SIB2, so they are compared with the
    // source's MIB. If that is unknown they are sent.
    if (!mib || mib->phich_Config.phich_Duration != (uint32_t)cell->dl_mod_cfg.phich_duration ||
        mib->phich_Config.phich_Resource != (uint32_t)cell->dl_mod_cfg.phich_resource) {
        rc->phich_Config_present = 1;
        rc->phich_Config.phich_Duration = (uint32_t)cell->dl_mod_cfg.phich_duration;
        rc->phich_Config.phich_Resource = (uint32_t)cell->dl_mod_cfg.phich_resource;
    }
    const uint32_t ports = antenna_ports_index(cell->dl_mod_cfg.n_antenna_pbch);
    if (!as || as->antennaInfoCommon.antennaPortsCount != ports) {
        rc->antennaInfoCommon_present = 1;
        rc->antennaInfoCommon.antennaPortsCount = ports;
    }
}

// The source's Release 13 SCell list (as-Config-v1320), or null.
const LteRrc_SCellToAddModListExt_r13 *
v1320_scells(const HpiR8 *r8)
{
    // Each extension level may be read only if the level above says it is present, hence the walk
    // through six levels. An empty list also gives null, so the caller does not produce an empty
    // release list.
    if (!r8->nonCriticalExtension_present)
        return nullptr;
    const auto &v920 = r8->nonCriticalExtension;
    if (!v920.nonCriticalExtension_present)
        return nullptr;
    const auto &v9d0 = v920.nonCriticalExtension;
    if (!v9d0.nonCriticalExtension_present)
        return nullptr;
    const auto &v9e0 = v9d0.nonCriticalExtension;
    if (!v9e0.nonCriticalExtension_present)
        return nullptr;
    const auto &v1130 = v9e0.nonCriticalExtension;
    if (!v1130.nonCriticalExtension_present)
        return nullptr;
    const auto &v1250 = v1130.nonCriticalExtension;
    if (!v1250.nonCriticalExtension_present)
        return nullptr;
    const auto &v1320 = v1250.nonCriticalExtension;
    if (!v1320.as_Config_v1320_present || !v1320.as_Config_v1320.sourceSCellConfigList_r13_present ||
        !v1320.as_Config_v1320.sourceSCellConfigList_r13.count)
        return nullptr;
    return &v1320.as_Config_v1320.sourceSCellConfigList_r13;
}

// Logs, counts a preparation error and returns -1, so that callers can return its result directly.
// It frees nothing; whatever was built must be released before the call.
int
cmd_error(LteUeCtx *ue)
{
    ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "build_handover_command: invalid content\n");
    cevent_inc(&ue->c.cell_common->counters, CEV_HANDOVER_PREPARATION_ERRORS);
    return -1;
}

} // namespace

// Reads the handover type, algorithms, chaining count and source data from ue, so these must be
// set beforehand. The result is the length of *out, a tvk_malloc() buffer that passes to the
// caller. A failure through cmd_error() returns -1 and leaves *out null.
int
build_handover_command(LteUeCtx *ue, uint8_t **out, const LteRrc_HandoverPreparationInformation *hpi,
                       int same_sfn, int key_change, const uint8_t *nas, int nas_len)
{
    UECommon *c = &ue->c;
    LteCell *cell = rrc_ded_pcell(ue);
    CellCommon *cc = &cell->cell_common;
    *out = nullptr;
    // Only the first alternative at both levels, the Release 8 content, is understood. The
    // target's SIB2 is needed too, as fill_common() and the spectrum emission value read it
    // without a test.
    if (!hpi || hpi->criticalExtensions.choice != 0 || hpi->criticalExtensions.u.c1.choice != 0 ||
        !cell->bcch.sib2)
        return cmd_error(ue);
    const HpiR8 *src = &hpi->criticalExtensions.u.c1.u.handoverPreparationInformation_r8;
    const LteRrc_AS_Config *as = src->as_Config_present ? &src->as_Config : nullptr;

    // Step 2: the transaction.
    UeRrcTransaction *t = ue_rrc_trans_take(c, RRC_TRANS_RECONFIGURATION);
    if (!t)
        return cmd_error(ue);
    t->reason = RRC_RECONF_HANDOVER;
    // ue_raise_ext_level() lifts this during the build and rrc_reconf_set_ext_chain() reads it at
    // the end. Without the reset, the level of an earlier message would carry over.
    ue->res.ext_level = 0;

    LteRrc_DL_DCCH_Message msg;
    // Zeroed presence flags make each optional part absent until it is set, and they let
    // asn1_free_contents() run on a half-built message when the bearers fail.
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_DCCH_C1_RRC_RECONFIGURATION;
    LteRrc_RRCConnectionReconfiguration *m = &msg.message.u.c1.u.rrcConnectionReconfiguration;
    m->rrc_TransactionIdentifier = t->id;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0;
    LteRrc_RRCConnectionReconfiguration_r8_IEs *r8 =
            &m->criticalExtensions.u.c1.u.rrcConnectionReconfiguration_r8;
    LteRrc_RadioResourceConfigDedicated *rr = &r8->radioResourceConfigDedicated;
    r8->radioResourceConfigDedicated_present = 1;

    // Step 1: bearers.
    const bool full = ue->ho_full_config || !as;
    // This configuration is built beside the message, not inside it, so each way out of the
    // function has to deal with it separately. A source without an AS configuration is treated as
    // a full set-up, as there is nothing to build a delta on.
    NrRrc_RadioBearerConfig *rbc = nullptr;
    // DRBs the source's secondary node carried are set up here on LTE.
    NrRrc_RadioBearerConfig *src_sn = full ? nullptr : decode_src_sn_rbc(c, as);
    // The NR bearer configuration is needed for a 5G-core UE, and for an LTE-core UE whose
    // secondary node carried DRBs.
    if (c->cn_5gc || src_sn) {
        rbc = static_cast<NrRrc_RadioBearerConfig *>(asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
        TVK_ASSERT(rbc);
        rbc->securityConfig_present = 1;
        auto *sa = &rbc->securityConfig.securityAlgorithmConfig;
        rbc->securityConfig.securityAlgorithmConfig_present = 1;
        sa->cipheringAlgorithm = ue->cipher_algo;
        sa->integrityProtAlgorithm_present = 1;
        sa->integrityProtAlgorithm = ue->integ_algo;
        rbc->securityConfig.keyToUse_present = 1;
        // The bearers now end at this node, so their PDCP uses the master key, including those
        // that the secondary node carried before.
        rbc->securityConfig.keyToUse = 0; // master
    }
    // A 5G-core UE is always taken over with its DRBs (no full set-up of
    // QoS-flow DRBs at a handover).
    const bool bearers_ok = c->cn_5gc
                                    ? !full && take_over_bearers(ue, t, as, rr, rbc, src_sn) == 0 &&
                                              take_over_bearers_5gc(ue, as, rr, rbc) == 0 &&
                                              take_over_sn_drbs(ue, as, rr, rbc, src_sn) == 0
                                    : (!full ? take_over_bearers(ue, t, as, rr, rbc, src_sn) == 0
                                             : full_bearers(ue, t, r8) == 0);
    // The take-over made deep copies of the entries it uses, so the decoded source part can go on
    // success and on failure alike.
    if (src_sn)
        asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, src_sn);
    if (!bearers_ok) {
        // rbc is not part of msg yet, so freeing the message contents does not cover it.
        if (rbc)
            asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc);
        asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message, &msg);
        // The slot goes back too: a later command finds it free.
        ue_rrc_transaction_free(c, t);
        t->kind = RRC_TRANS_NONE;
        t->reason = 0;
        return cmd_error(ue);
    }

    // Step 3: mobilityControlInfo.
    r8->mobilityControlInfo_present = 1;
    LteRrc_MobilityControlInfo *mci = &r8->mobilityControlInfo;
    mci->targetPhysCellId = cell->dl_mod_cfg.n_id_cell;
    // With full configuration the source's SIB2 is withheld, and the carrier comparison does not
    // rely on it.
    fill_carrier(ue, full ? nullptr : as, mci);
    const uint32_t bw = bandwidth_index(cell->dl_mod_cfg.n_rb_dl);
    const bool same_ul_dl = cell->ul_demod_cfg.n_rb_ul == cell->dl_mod_cfg.n_rb_dl;
    // The bandwidth may be left out when the source's downlink was the same and this cell is
    // symmetric. A cell with 100 blocks down and 50 up sends indexes 5 and 3; one with 100 both
    // ways sends just 5, and the UE takes the uplink to be equal.
    if (!as || as->sourceMasterInformationBlock.dl_Bandwidth != bw || !same_ul_dl) {
        mci->carrierBandwidth_present = 1;
        mci->carrierBandwidth.dl_Bandwidth = bw;
        if (!same_ul_dl) {
            mci->carrierBandwidth.ul_Bandwidth_present = 1;
            mci->carrierBandwidth.ul_Bandwidth = bandwidth_index(cell->ul_demod_cfg.n_rb_ul);
        }
    }
    const uint32_t ase = cell->bcch.sib2->freqInfo.additionalSpectrumEmission;
    if (!as || as->sourceSystemInformationBlockType2.freqInfo.additionalSpectrumEmission != ase) {
        mci->additionalSpectrumEmission_present = 1;
        mci->additionalSpectrumEmission = ase;
    }
    mci->t304 = (uint32_t)cell->t304;
    // The bit string is filled from its most significant byte: RNTI 0x1234 becomes 0x12, 0x34.
    const uint8_t rnti[2] = {(uint8_t)(c->rnti >> 8), (uint8_t)c->rnti};
    asn1_set_bit_string_bytes(&mci->newUE_Identity, rnti, 16);
    fill_common(cell, full ? nullptr : as, &mci->radioResourceConfigCommon);
    if (cell->meas.ho_cfra && cell->ra_preambles && cell->ra_preambles->count && !ue->br) {
        // A dedicated preamble gives the UE contention-free access. Index 0 does not count as one,
        // since in LTE it means that the UE picks the preamble itself. When none is free,
        // rach-ConfigDedicated stays absent and the UE uses contention-based access.
        const int preamble = ra_preamble_alloc(ue, cell->ra_preambles);
        if (preamble > 0) {
            // The index is kept in the UE context as well as sent, so the target knows which
            // preamble belongs to this UE.
            ue->ra_preamble = (uint8_t)preamble;
            mci->rach_ConfigDedicated_present = 1;
            mci->rach_ConfigDedicated.ra_PreambleIndex = (uint32_t)preamble;
            mci->rach_ConfigDedicated.ra_PRACH_MaskIndex = 0;
        }
    }
    if (same_sfn) {
        mci->sameSFN_Indication_r14_present = 1;
        mci->sameSFN_Indication_r14 = ENUM_TRUE;
    }
    // Bit 1 was set by take_over_bearers(), so this must come after the bearer step. With full
    // configuration the PDCP entities start anew and there is no context to continue.
    if (!full && (ue->ho_pdcp_flags & 1)) {
        mci->drb_ContinueROHC_r11_present = 1;
        mci->drb_ContinueROHC_r11 = ENUM_TRUE;
    }

    // Step 4: the dedicated configuration.
    ue_build_dedicated_config(ue, rr, t, RRC_DED_HO_CMD);
    PucchReconfRecord rec = {};
    if (ue_as_release(ue) < RRC_REL_10) {
        pucch3_res_alloc(ue, rr, &rec);
    } else {
        // The SCell candidates are brought up to date before the ACK/NACK resources are
        // reconfigured for a UE of Release 10 or later.
        ue_update_scell_candidates(ue);
        pucch_ack_nack_reconf_r10_r13(ue, rr, &rec);
    }

    // Step 5: DRBs of E-RABs the target did not admit.
    if (!full && !c->cn_5gc) {
        // Full configuration drops the old DRBs anyway, and the 5G-core take-over has written its
        // own releases, so this concerns an LTE-core delta alone.
        uint64_t n;
        const LteRrc_DRB_ToAddMod *d = source_drbs(&as->sourceRadioResourceConfig, &n);
        const bool r15 = as->sourceRadioResourceConfig.drb_ToAddModList_r15_present;
        Erab *e;
        list_for_each_entry(e, &c->erab_list, link)
        {
            // This is the counterpart of the skip in take_over_bearers(). If E-RAB 6 was not
            // admitted and the source carried it on DRB 2, DRB 2 goes into the release list. A DRB
            // known only to the secondary node has no match here and is released through rbc.
            if (e->type != CN_BEARER_MME || e->proc_state == ERAB_STATE_SETUP)
                continue;
            for (uint64_t i = 0; i < n; i++) {
                if (d[i].eps_BearerIdentity_present && d[i].eps_BearerIdentity == e->erab_id) {
                    // The release uses the same list form as the source's add list, the one from
                    // which source_drbs() took the entries.
                    if (r15) {
                        rr->drb_ToReleaseList_r15_present = 1;
                        append_u32(&rr->drb_ToReleaseList_r15.elems, &rr->drb_ToReleaseList_r15.count,
                                   &rr->drb_ToReleaseList_r15.capacity, d[i].drb_Identity);
                    } else {
                        rr->drb_ToReleaseList_present = 1;
                        append_u32(&rr->drb_ToReleaseList.elems, &rr->drb_ToReleaseList.count,
                                   &rr->drb_ToReleaseList.capacity, d[i].drb_Identity);
                    }
                }
            }
        }
    }

    auto *v920 = &r8->nonCriticalExtension.nonCriticalExtension;
    // Step 6: the measurement configuration, anew with the full
    // configuration, else as a reset of the source's; it is the target's
    // current one from now on.
    {
        UeMeasConfig *mc = nullptr;
        if (full) {
            v920->fullConfig_r9_present = 1;
            v920->fullConfig_r9 = ENUM_TRUE;
            ue_raise_ext_level(ue, RRC_EXT_V920);
            mc = ue_meas_config_new();
            if (mc) {
                enb_build_initial_meas_config(ue, mc);
                // The message gets its own deep copy, because its contents are freed after
                // encoding while mc lives on in the UE context.
                asn1_copy_value(asn1_type_lte_rrc_MeasConfig, &r8->measConfig, &mc->mc);
            }
        } else {
            enb_build_meas_config_reset(ue, &r8->measConfig, &mc,
                                        static_cast<const LteRrc_MeasConfig *>(
                                                ue->ho_src_meas_config));
        }
        r8->measConfig_present = 1;
        // The old configuration goes only after the new one has been built, then mc passes into
        // the ownership of the UE context.
        ue_meas_config_free(ue->meas_config);
        ue->meas_config = mc;
    }

    // Step 7: security.
    if (!c->cn_5gc && ue->ho_inter_system) {
        // From the 5G core to the EPC: the UE maps its security context
        // with both algorithms and the chaining count of the new key.
        auto *v1510 = &v920->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                               .nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
        // The v1530 level is linked by hand here, because rrc_reconf_set_ext_chain_v1530() at the
        // end runs for a 5G-core UE and this UE has left the 5G core.
        v1510->nonCriticalExtension_present = 1;
        auto *v1530 = &v1510->nonCriticalExtension;
        v1530->securityConfigHO_v1530_present = 1;
        auto &ht = v1530->securityConfigHO_v1530.handoverType_v1530;
        ht.choice = 1; // fivegc-ToEPC
        ht.u.fivegc_ToEPC.securityAlgorithmConfig_r15.cipheringAlgorithm = ue->cipher_algo;
        ht.u.fivegc_ToEPC.securityAlgorithmConfig_r15.integrityProtAlgorithm = ue->integ_algo;
        // The chaining count is a 3-bit field, so a running count wraps: 9 is sent as 1.
        ht.u.fivegc_ToEPC.nextHopChainingCount_r15 = (uint32_t)(ue->ho_ncc % 8);
        ue_raise_ext_level(ue, RRC_EXT_V1510);
    } else if (c->cn_5gc) {
        auto *v1510 = &v920->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                               .nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
        auto *v1530 = &v1510->nonCriticalExtension;
        v1530->securityConfigHO_v1530_present = 1;
        auto &ht = v1530->securityConfigHO_v1530.handoverType_v1530;
        ht.choice = 0; // intra5GC
        auto *i5 = &ht.u.intra5GC;
        // The algorithms are sent when they differ from those in ue->ho_reest, and regardless with
        // full configuration. Leaving them out tells the UE to keep the ones it uses.
        if (full || ue->cipher_algo != ue->ho_reest.cipher_algo ||
            ue->integ_algo != ue->ho_reest.integ_algo) {
            i5->securityAlgorithmConfig_r15_present = 1;
            i5->securityAlgorithmConfig_r15.cipheringAlgorithm = ue->cipher_algo;
            i5->securityAlgorithmConfig_r15.integrityProtAlgorithm = ue->integ_algo;
        }
        i5->keyChangeIndicator_r15 = key_change ? 1 : 0;
        i5->nextHopChainingCount_r15 = (uint32_t)(ue->ho_ncc % 8);
        if (nas && nas_len > 0) {
            i5->nas_Container_r15_present = 1;
            asn1_set_octet_string_bytes(&i5->nas_Container_r15, nas, (size_t)nas_len);
        }
        // A configuration that holds nothing but the security part brings the UE no bearer change,
        // so it is freed and not sent.
        if (rbc && (rbc->drb_ToAddModList_present || rbc->drb_ToReleaseList_present ||
                    rbc->srb_ToAddModList_present)) {
            if (ue_encode_rbc_5gc(rbc, &v1510->nr_RadioBearerConfig1_r15) == 0)
                v1510->nr_RadioBearerConfig1_r15_present = 1;
        } else if (rbc) {
            asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc);
        }
        // Clearing the pointer keeps the block after the security branches, which runs for both
        // core types, from handling rbc a second time.
        rbc = nullptr;
        ue_raise_ext_level(ue, RRC_EXT_V1510);
    } else {
    r8->securityConfigHO_present = 1;
    r8->securityConfigHO.handoverType.choice = 0; // intraLTE
    auto *il = &r8->securityConfigHO.handoverType.u.intraLTE;
    if (full || ue->cipher_algo != ue->ho_reest.cipher_algo ||
        ue->integ_algo != ue->ho_reest.integ_algo) {
        il->securityAlgorithmConfig_present = 1;
        il->securityAlgorithmConfig.cipheringAlgorithm = ue->cipher_algo;
        il->securityAlgorithmConfig.integrityProtAlgorithm = ue->integ_algo;
    }
    // On this path the new key comes from the current key chain, so no change of the base key is
    // signalled; the chaining count tells the UE which step of the chain to use.
    il->keyChangeIndicator = 0;
    il->nextHopChainingCount = (uint32_t)(ue->ho_ncc % 8);
    }
    {
        auto *v1510 = &v920->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                               .nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
        // The NR PDCP of the bearers that the source's secondary node
        // carried, now on LTE here.
        if (rbc && (rbc->drb_ToAddModList_present || rbc->drb_ToReleaseList_present)) {
            // Reached by an LTE-core UE alone, as the 5G-core branch has cleared rbc. Releases
            // without additions are sent too, since a secondary-node DRB may have been refused.
            if (ue_encode_rbc_5gc(rbc, &v1510->nr_RadioBearerConfig1_r15) == 0)
                v1510->nr_RadioBearerConfig1_r15_present = 1;
            ue_raise_ext_level(ue, RRC_EXT_V1510);
        } else if (rbc) {
            asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc);
        }
        rbc = nullptr;
        // The source's secondary cell group does not follow the UE here.
        if (as && as->as_ConfigNR_r15_present &&
            as->as_ConfigNR_r15.sourceOtherConfigSN_NR_r15_present) {
            // The release is sent when the source reported a secondary-node configuration, even if
            // none of its DRBs were taken over.
            v1510->nr_Config_r15_present = 1;
            v1510->nr_Config_r15.choice = 0; // release
            ue_raise_ext_level(ue, RRC_EXT_V1510);
        }
    }

    // Step 8: extensions.
    if (as && as->sourceSCellConfigList_r10_present && as->sourceSCellConfigList_r10.count) {
        auto *v1020 = &v920->nonCriticalExtension;
        v1020->sCellToReleaseList_r10_present = 1;
        // Every SCell of the source is released by its index, because those indexes refer to the
        // source's set-up: SCells 1 and 2 there give the list 1, 2.
        for (uint64_t i = 0; i < as->sourceSCellConfigList_r10.count; i++)
            append_u32(&v1020->sCellToReleaseList_r10.elems, &v1020->sCellToReleaseList_r10.count,
                       &v1020->sCellToReleaseList_r10.capacity,
                       as->sourceSCellConfigList_r10.elems[i].sCellIndex_r10);
        ue_raise_ext_level(ue, RRC_EXT_V1020);
    }
    if (as && v1320_scells(src)) {
        const LteRrc_SCellToAddModListExt_r13 *l13 = v1320_scells(src);
        auto *v1310 = &v920->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                               .nonCriticalExtension;
        v1310->sCellToReleaseListExt_r13_present = 1;
        // The Release 13 SCells have a separate index list and need a separate release list, one
        // extension level group further down the chain.
        for (uint64_t i = 0; i < l13->count; i++)
            append_u32(&v1310->sCellToReleaseListExt_r13.elems,
                       &v1310->sCellToReleaseListExt_r13.count,
                       &v1310->sCellToReleaseListExt_r13.capacity, l13->elems[i].sCellIndex_r13);
        ue_raise_ext_level(ue, RRC_EXT_V1310);
    }
    if (cell->ueo.sib1_delivery_during_ho || ue->br) {
        if (const LteRrc_SystemInformationBlockType1 *sib1 = cell_sib1(cell)) {
            uint8_t *b = nullptr;
            // The encoded SIB1 is copied into the octet string, so the buffer can be freed right
            // after. A UE with ue->br set gets it whether or not the cell option is on.
            const int n = rrc_encode_pdu(c->enb, &b, asn1_type_lte_rrc_SystemInformationBlockType1,
                                         sib1);
            auto *v1130 = &v920->nonCriticalExtension.nonCriticalExtension;
            v1130->systemInformationBlockType1Dedicated_r11_present = 1;
            asn1_set_octet_string_bytes(&v1130->systemInformationBlockType1Dedicated_r11, b,
                                        (size_t)n);
            asn1_free(b);
            ue_raise_ext_level(ue, RRC_EXT_V1130);
        }
    }
    if (ue_build_other_config(cell, ue, &v920->otherConfig_r9, 0)) {
        v920->otherConfig_r9_present = 1;
        ue_raise_ext_level(ue, RRC_EXT_V920);
    }
    // This must follow the last ue_raise_ext_level(): it marks the nested extensions as present up
    // to the level reached, and a part filled below an unmarked level would not be encoded.
    rrc_reconf_set_ext_chain(r8, ue->res.ext_level);
    if (c->cn_5gc)
        rrc_reconf_set_ext_chain_v1530(r8);

    // Step 9: the command.
    uint8_t *dcch = nullptr;
    // The command is nested: the encoded DL-DCCH message becomes an octet string in the
    // HandoverCommand. enb_handover_command_to_ue() unwraps the same two layers at the source.
    const int dlen = rrc_encode_pdu(c->enb, &dcch, asn1_type_lte_rrc_DL_DCCH_Message, &msg);
    asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message, &msg);
    LteRrc_HandoverCommand hc;
    memset(&hc, 0, sizeof(hc));
    hc.criticalExtensions.choice = 0;
    hc.criticalExtensions.u.c1.choice = 0;
    asn1_set_octet_string_bytes(&hc.criticalExtensions.u.c1.u.handoverCommand_r8.handoverCommandMessage,
                                dcch, (size_t)dlen);
    asn1_free(dcch);
    uint8_t *b = nullptr;
    const int len = rrc_encode_pdu(c->enb, &b, asn1_type_lte_rrc_HandoverCommand, &hc);
    asn1_free_contents(asn1_type_lte_rrc_HandoverCommand, &hc);
    *out = static_cast<uint8_t *>(tvk_malloc((size_t)(len > 0 ? len : 1)));
    // The encoder's buffer belongs to the ASN.1 allocator, so the bytes move into the tvk_malloc()
    // buffer that the caller receives.
    memcpy(*out, b, (size_t)len);
    asn1_free(b);
    (void)cc;
    return len;
}

/* ---- Source side ---- */

int
enb_handover_command_to_ue(LteUeCtx *ue, const uint8_t *data, int len)
{
    // Returns 0 once the command is handed to SRB1 and both timers run. Each failure counts as a
    // dropped command, cancels a handover that is still ongoing and returns -1. The input buffer
    // stays with the caller.
    UECommon *c = &ue->c;
    CellCommon *cc = c->cell_common;
    EnbCtx *enb = c->enb;
    cevent_inc(&cc->counters, CEV_HANDOVER_COMMAND);
    void *v = nullptr;
    LteRrc_DL_DCCH_Message *dl = nullptr;
    if (data && len > 0 &&
        asn1_uper_decode(&v, asn1_type_lte_rrc_HandoverCommand, data, (size_t)len, nullptr) >= 0) {
        auto *hc = static_cast<LteRrc_HandoverCommand *>(v);
        if (hc->criticalExtensions.choice == 0 && hc->criticalExtensions.u.c1.choice == 0) {
            // The octets belong to the outer value, so the inner message must be decoded before
            // that value is freed.
            const ASN1OctetString &o =
                    hc->criticalExtensions.u.c1.u.handoverCommand_r8.handoverCommandMessage;
            void *d = nullptr;
            if (asn1_uper_decode(&d, asn1_type_lte_rrc_DL_DCCH_Message, o.buf, o.len, nullptr) >= 0)
                dl = static_cast<LteRrc_DL_DCCH_Message *>(d);
            else if (d)
                asn1_free_value(asn1_type_lte_rrc_DL_DCCH_Message, d);
        }
    }
    if (v)
        asn1_free_value(asn1_type_lte_rrc_HandoverCommand, v);
    // One exit covers empty input, a bad outer or inner decode and an unexpected alternative. The
    // bearers have not been touched yet, so they keep running after such a failure.
    if (!dl) {
        cevent_inc(&cc->counters, CEV_HANDOVER_COMMAND_DROPS);
        if (ue->ho_state == HO_SOURCE_ONGOING)
            enb_handover_cancel(ue, HO_CANCEL_OTHER);
        return -1;
    }

    // Step 2: the bearers stop here; the target continues them.
    rbs_reestablish(&c->rbs, false, RB_STATE_SUSPENDED | RB_STATE_RX_DROP, ue->ho_pdcp_flags);
    // The bearers of an NR peer stop as well, without the ROHC flags, which were recorded for this
    // LTE context.
    if (UECommon *peer = ue_get_nr_peer(c))
        rbs_reestablish(&peer->rbs, false, RB_STATE_SUSPENDED | RB_STATE_RX_DROP, 0);
    ue_set_ul_sched_request(ue, 254, 0);
    // The inactivity period starts over with the command.
    if (ue->inactivity_timer_ms > 0)
        lte_timer_start(&c->inactivity_timer, enb->wheel.tick + ue->inactivity_timer_ms);

    // Steps 3 and 4: logged, hooked, segmented when needed, sent on SRB1.
    const int r = enb_send_dl_dcch(c, dl, 0, 0, RRC_CONFIRM_NONE);
    asn1_free_value(asn1_type_lte_rrc_DL_DCCH_Message, dl);
    if (r < 0) {
        cevent_inc(&cc->counters, CEV_HANDOVER_COMMAND_DROPS);
        if (ue->ho_state == HO_SOURCE_ONGOING)
            enb_handover_cancel(ue, HO_CANCEL_OTHER);
        return -1;
    }

    // Steps 5 and 6: T_RELOC_OVERALL and the disconnection.
    static const int32_t HandoverTimers::*overall[5] = {
            &HandoverTimers::intra_t_reloc_overall, &HandoverTimers::s1_t_reloc_overall,
            &HandoverTimers::x2_t_reloc_overall, &HandoverTimers::ng_t_reloc_overall,
            &HandoverTimers::xn_t_reloc_overall};
    // The phase changes only after the command was accepted for sending, so a failed send does not
    // leave the UE in execution.
    ue->ho_phase = HO_PHASE_EXECUTION;
    // The table is indexed by ho_type, so its order (intra, S1, X2, NG, Xn) has to stay in step
    // with that enumeration. Type 2 takes the X2 value; a type of 5 or more falls back to the S1
    // value.
    const int32_t d = ue->ho_type < 5 ? enb->ho_timers.*overall[ue->ho_type]
                                      : enb->ho_timers.s1_t_reloc_overall;
    lte_timer_start(&ue->ho_timer, enb->wheel.tick + d);
    // A UE in DRX may hear the command only when it next wakes, so that delay is added before the
    // source lets go: with a delay of 40, a normal UE gets 540 and one with ue->br set gets 2040.
    const int disc = (ue->br ? DISCONNECT_BR_MS : DISCONNECT_MS) + drx_get_active_delay(c);
    lte_timer_start(&ue->disconnect_timer, enb->wheel.tick + disc);
    return 0;
}

// Stores a command for delivery from the timer wheel instead of sending it inside the caller. The
// data is copied and stays the caller's; len must not be negative. A command still waiting is
// replaced, so the last one wins.
int
ue_set_pending_ho_command(LteUeCtx *ue, const uint8_t *data, int len)
{
    // At least one byte is requested, so that a null result can only mean failure and not an empty
    // command.
    uint8_t *copy = static_cast<uint8_t *>(tvk_malloc((size_t)(len > 0 ? len : 1)));
    if (!copy)
        return -1;
    memcpy(copy, data, (size_t)len);
    // The old command is freed after the copy is made, so data may even point into it. If the
    // allocation fails, the old command remains in place.
    tvk_free(ue->ho_cmd);
    ue->ho_cmd = copy;
    ue->ho_cmd_len = len;
    // The timer expires at the current tick, so the wheel runs ue_pending_ho_command_cb() without
    // added delay.
    lte_timer_start(&ue->ho_cmd_timer, ue->c.enb->wheel.tick);
    return 0;
}

void
ue_pending_ho_command_cb(void *opaque, Timer *)
{
    LteUeCtx *ue = static_cast<LteUeCtx *>(opaque);
    uint8_t *cmd = ue->ho_cmd;
    const int len = ue->ho_cmd_len;
    // The command is detached from the context before delivery. Delivery may cancel the handover
    // or store another command, and neither then touches the buffer used here, which is freed once
    // at the end.
    ue->ho_cmd = nullptr;
    ue->ho_cmd_len = 0;
    if (cmd) {
        // An NR target's command travels inside a MobilityFromEUTRACommand.
        if (ue->ho_nr_target)
            enb_mobility_from_eutra_command_to_ue(ue, cmd, len);
        else
            enb_handover_command_to_ue(ue, cmd, len);
    }
    tvk_free(cmd);
}

// Does for an NR target what enb_handover_command_to_ue() does for an LTE one, with the same
// results and drop handling. The target's message goes into a MobilityFromEUTRACommand instead of
// being sent as it is.
int
enb_mobility_from_eutra_command_to_ue(LteUeCtx *ue, const uint8_t *data, int len)
{
    UECommon *c = &ue->c;
    CellCommon *cc = c->cell_common;
    EnbCtx *enb = c->enb;
    cevent_inc(&cc->counters, CEV_HANDOVER_COMMAND);
    void *v = nullptr;
    // Only the outer layer is decoded and checked. The message inside is meant for the UE's NR
    // side and is passed on as plain octets.
    const bool ok = data && len > 0 &&
                    asn1_uper_decode(&v, asn1_type_nr_rrc_HandoverCommand, data, (size_t)len,
                                     nullptr) >= 0 &&
                    static_cast<NrRrc_HandoverCommand *>(v)->criticalExtensions.choice == 0 &&
                    static_cast<NrRrc_HandoverCommand *>(v)->criticalExtensions.u.c1.choice == 0;
    if (!ok) {
        if (v)
            asn1_free_value(asn1_type_nr_rrc_HandoverCommand, v);
        cevent_inc(&cc->counters, CEV_HANDOVER_COMMAND_DROPS);
        if (ue->ho_state == HO_SOURCE_ONGOING)
            enb_handover_cancel(ue, HO_CANCEL_OTHER);
        return -1;
    }
    const ASN1OctetString &o = static_cast<NrRrc_HandoverCommand *>(v)
                                       ->criticalExtensions.u.c1.u.handoverCommand
                                       .handoverCommandMessage;
    LteRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_DCCH_C1_MOBILITY_FROM_EUTRA;
    LteRrc_MobilityFromEUTRACommand *m = &msg.message.u.c1.u.mobilityFromEUTRACommand;
    m->rrc_TransactionIdentifier = 0;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 1; // mobilityFromEUTRACommand-r9
    LteRrc_MobilityFromEUTRACommand_r9_IEs *r9 = &m->criticalExtensions.u.c1.u.mobilityFromEUTRACommand_r9;
    r9->cs_FallbackIndicator = 0;
    r9->purpose.choice = 0; // handover
    r9->purpose.u.handover.targetRAT_Type = TARGET_RAT_NR;
    // The bytes are copied into the new message, so the decoded command that o refers to can be
    // freed on the next step but not earlier.
    asn1_set_octet_string_bytes(&r9->purpose.u.handover.targetRAT_MessageContainer, o.buf, o.len);
    asn1_free_value(asn1_type_nr_rrc_HandoverCommand, v);

    // The bearers are suspended only after the container proved readable, so a bad command leaves
    // them running.
    rbs_reestablish(&c->rbs, false, RB_STATE_SUSPENDED | RB_STATE_RX_DROP, ue->ho_pdcp_flags);
    if (UECommon *peer = ue_get_nr_peer(c))
        rbs_reestablish(&peer->rbs, false, RB_STATE_SUSPENDED | RB_STATE_RX_DROP, 0);
    ue_set_ul_sched_request(ue, 254, 0);
    if (ue->inactivity_timer_ms > 0)
        lte_timer_start(&c->inactivity_timer, enb->wheel.tick + ue->inactivity_timer_ms);
    const int r = enb_send_dl_dcch(c, &msg, 0, 0, RRC_CONFIRM_NONE);
    // The message itself lives on the stack, so just its contents are freed, whatever the result
    // of the send.
    asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message, &msg);
    if (r < 0) {
        cevent_inc(&cc->counters, CEV_HANDOVER_COMMAND_DROPS);
        if (ue->ho_state == HO_SOURCE_ONGOING)
            enb_handover_cancel(ue, HO_CANCEL_OTHER);
        return -1;
    }
    ue->ho_phase = HO_PHASE_EXECUTION;
    // The S1 value is used for each handover to NR, without looking at ho_type.
    lte_timer_start(&ue->ho_timer, enb->wheel.tick + enb->ho_timers.s1_t_reloc_overall);
    const int disc = (ue->br ? DISCONNECT_BR_MS : DISCONNECT_MS) + drx_get_active_delay(c);
    lte_timer_start(&ue->disconnect_timer, enb->wheel.tick + disc);
    return 0;
}
