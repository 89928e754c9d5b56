// The HandoverPreparationInformation: built at the source from the UE's
// current configuration (capability containers, AS-Config, AS-Context,
// release level) and read at the target into the new context (source
// carrier and measurement configuration, capabilities, key and NCC,
// re-establishment data, security algorithms, full-configuration mark).
#include "nr_rrc/nr_asn1_list.h"
#include "rrc_ded_priv.h"
#include "rrc_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_sn_reconf.h"
#include "enb/nr_rrc/nr_srb_cfg.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/pdu_session.h"
#include "l2/crypto_kdf.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

using HpiR8 = LteRrc_HandoverPreparationInformation_r8_IEs;

// The largest carrier number sourceDl-CarrierFreq can hold, which doubles as a marker: the builder
// writes it for a larger EARFCN and puts the real value in the v9e0 extension, and the decoder
// looks there when it reads 65535.
constexpr uint32_t kMaxEarfcn16 = 65535;

// dl-Bandwidth of a resource-block count (n6 .. n100).
uint32_t
bandwidth_index(int n_rb)
{
    // The position in this table is the encoded value, so the order must stay that of the ASN.1
    // enumeration. A cell of 50 blocks gives 3.
    static const int rbs[6] = {6, 15, 25, 50, 75, 100};
    for (uint32_t i = 0; i < 6; i++)
        if (rbs[i] == n_rb)
            return i;
    // A block count that is not in the table is reported as the widest bandwidth, n100.
    return 5;
}

// antennaPortsCount of the cell's ports (an1, an2, an4).
uint32_t
antenna_ports_index(int ports)
{
    // The result is the enumeration index: 1 port gives 0, 2 give 1, 4 give 2. A count of 3 falls
    // through to 0.
    return ports >= 4 ? 2 : ports == 2 ? 1 : 0;
}

// The v920 .. v9e0 chain of the container.
LteRrc_HandoverPreparationInformation_v9e0_IEs *
v9e0(HpiR8 *r8)
{
    // A nested extension is encoded only if every level above it is marked present, so the whole
    // path is marked here. Only flags are set and no content is touched, so several steps can call
    // this on the same container without undoing each other.
    r8->nonCriticalExtension_present = 1;
    auto *v920 = &r8->nonCriticalExtension;
    v920->nonCriticalExtension_present = 1;
    auto *v9d0 = &v920->nonCriticalExtension;
    v9d0->nonCriticalExtension_present = 1;
    return &v9d0->nonCriticalExtension;
}

// The v1320 extension, through the chain from v920.
LteRrc_HandoverPreparationInformation_v1320_IEs *
v1320(HpiR8 *r8)
{
    // Marks v9e0, v1130 and v1250 present on the way, even if they carry nothing themselves, since
    // the SCell list of Release 13 cannot be reached otherwise. What another step has already put
    // in v9e0 stays.
    auto *e = v9e0(r8);
    e->nonCriticalExtension_present = 1;
    auto *v1130 = &e->nonCriticalExtension;
    v1130->nonCriticalExtension_present = 1;
    auto *v1250 = &v1130->nonCriticalExtension;
    v1250->nonCriticalExtension_present = 1;
    return &v1250->nonCriticalExtension;
}

// A copy of the cell's SIB1 or SIB2 out of its broadcast messages.
const LteRrc_SystemInformationBlockType1 *
cell_sib1(const LteCell *cell)
{
    // The result points into the cell's own broadcast message and is no duplicate, so a caller
    // must neither change nor free it. Null means that there is no message yet or that it holds
    // something other than SIB1 (c1 alternative 1).
    const LteRrc_BCCH_DL_SCH_Message *m = cell->bcch.msg;
    if (!m || m->message.choice != 0 || m->message.u.c1.choice != 1)
        return nullptr;
    return &m->message.u.c1.u.systemInformationBlockType1;
}

// The DRBs of the UE as the source describes them: the LTE entries of
// the radio configuration, the NR RadioBearerConfig of this node (bearers
// whose NR PDCP runs here) and, when an NR secondary node carries some of
// them, that node's RadioBearerConfig and CellGroupConfig.
struct DrbDesc {
    // Working state for one add_drbs call. desc_add fills it bearer by bearer and desc_finish
    // moves the results into the AS-Config, clearing the pointers it has disposed of.
    LteUeCtx *ue;
    LteRrc_DRB_ToAddMod *lte;
    int n_lte;
    // Size of both the lte and the seen array, counted by add_drbs before any bearer is described.
    // desc_add asserts against it before each write.
    int cap;
    NrRrc_RadioBearerConfig *rbc;    // this node's, null until needed
    // Set together with sn_cgc and peer by desc_sn, so a non-null sn_rbc tells desc_finish that
    // the other two are valid.
    NrRrc_RadioBearerConfig *sn_rbc; // the secondary node's
    NrRrc_CellGroupConfig *sn_cgc;
    NrUeCtx *peer;
    const Rb **seen; // the DRBs described, @c cap at most
    int n_seen;
    // Set when some bearer has a further leg. It raises the required extension level to V1510 even
    // for a UE with fewer than 15 DRBs.
    bool split;
};

bool
rb_own_nr_pdcp(const Rb *rb)
{
    // The placement and both entity pointers are tested first, because pdcp_get_config is
    // dereferenced at once and must be reached only for a bearer that really has a PDCP entity
    // here.
    return rb->params.pdcp_placement == RB_PDCP_OWN && rb->pdcp.entity && rb->pdcp.entity->entity &&
           pdcp_get_config(rb->pdcp.entity->entity)->rat == PDCP_RAT_NR;
}

NrRrc_RadioBearerConfig *
desc_master(DrbDesc *d)
{
    // Created on first use, so a UE whose bearers all run LTE PDCP ends up without an NR
    // RadioBearerConfig. An algorithm of -1 leaves integrity protection out, which is the case for
    // an EPC UE.
    if (!d->rbc) {
        // A 5GC UE protects its DRBs' integrity too.
        LteUeCtx *ue = d->ue;
        d->rbc = rrc_nr_rbc_new(ue->cipher_algo, ue->c.cn_5gc ? ue->integ_algo : -1, 0);
    }
    return d->rbc;
}

// The secondary node's configuration, started with the first bearer it
// carries: its RadioBearerConfig under the secondary key (integrity when
// it runs SRB3) and its full CellGroupConfig.
void
desc_sn(DrbDesc *d, const Rb *rb)
{
    UECommon *pc = ue_get_nr_peer(&d->ue->c);
    // A bearer outside the UE's own bearer set must belong to its NR peer. This is checked for
    // every bearer, before the early return, so a leg from some third set is caught even after the
    // configuration has been started.
    TVK_ASSERT(pc && pc->type == UE_TYPE_NR && rb->rbs == &pc->rbs);
    if (d->sn_rbc)
        return;
    d->peer = nr_ue(pc);
    const bool srb3 = rbs_find_rb(&pc->rbs, RB_TYPE_SRB, 3) != nullptr;
    d->sn_rbc = rrc_nr_rbc_new(d->peer->cipher_algo, srb3 ? d->peer->integ_algo : -1, 1);
    // This CellGroupConfig is the base to which desc_add appends one RLC bearer per NR leg. It is
    // therefore kept as a structure and encoded only in desc_finish.
    d->sn_cgc = enb_build_nr_cgc(d->peer, 0, NR_CGC_FULL, nullptr);
}

// The NR DRB-ToAddMod of @p rb in @p rbc with its PDCP configuration.
NrRrc_DRB_ToAddMod *
rbc_add_drb(NrRrc_RadioBearerConfig *rbc, const Rb *rb)
{
    // Adds the identity and PDCP part only. The caller must still fill cnAssociation, which ties
    // the DRB to an EPS bearer or to a PDU session.
    rbc->drb_ToAddModList_present = 1;
    NrRrc_DRB_ToAddMod *e = nr_asn1_list_add(&rbc->drb_ToAddModList);
    TVK_ASSERT(e);
    e->drb_Identity = (uint32_t)rb->identity;
    if (rb->pdcp.entity) {
        int nr_ext = 0;
        fill_nr_pdcp_from_rb_params(&e->pdcp_Config, rb->pdcp.entity, &nr_ext);
        e->pdcp_Config_present = 1;
    }
    return e;
}

// The entry of DRB @p id in @p rbc, or null.
NrRrc_DRB_ToAddMod *
rbc_find_drb(NrRrc_RadioBearerConfig *rbc, int id)
{
    // A null configuration is an ordinary case: a bearer with LTE PDCP is met again for its second
    // QoS flow, yet no NR configuration was ever started.
    if (!rbc)
        return nullptr;
    for (uint64_t i = 0; i < rbc->drb_ToAddModList.count; i++)
        if ((int)rbc->drb_ToAddModList.elems[i].drb_Identity == id)
            return &rbc->drb_ToAddModList.elems[i];
    return nullptr;
}

// One bearer (a DRB or a leg of one) of E-RAB @p eps_id (0 for a QoS flow
// @p f of session @p s): LTE ones in the LTE list, the NR PDCP in the NR
// RadioBearerConfig of the node where it runs, NR RLC bearers in the
// secondary node's CellGroupConfig.
void
desc_add(DrbDesc *d, const Rb *rb, int eps_id, const PduSession *s, const QosFlow *f)
{
    LteUeCtx *ue = d->ue;
    NrRrc_RadioBearerConfig *rbc;
    bool again = false;
    // Bearers are compared by pointer, because several QoS flows may share one DRB and must not
    // produce it twice. With QFI 1 and 2 on the same DRB, the first call creates the entry with
    // the flow list {1} and the second finds the pointer in seen and extends the list to {1, 2}.
    for (int i = 0; i < d->n_seen; i++)
        again |= d->seen[i] == rb;
    if (again) {
        // A further flow of a DRB already described: its QFI mapped too.
        NrRrc_DRB_ToAddMod *prev =
                rbc_find_drb(rb->rbs == &ue->c.rbs ? d->rbc : d->sn_rbc, rb->identity);
        // There is a flow list to extend only if the bearer came from a QoS flow and its NR entry
        // holds an sdap-Config (choice 1). An EPS bearer, or a leg whose PDCP is not described in
        // that configuration, needs nothing more.
        if (!f || !prev || !prev->cnAssociation_present || prev->cnAssociation.choice != 1)
            return;
        uint32_t *q = nr_asn1_list_add(&prev->cnAssociation.u.sdap_Config.mappedQoS_FlowsToAdd);
        TVK_ASSERT(q);
        *q = f->qfi;
        return;
    }
    // Holds because add_drbs counted every flow and leg as if it had a bearer of its own; shared
    // DRBs only leave room unused.
    TVK_ASSERT(d->n_seen < d->cap);
    d->seen[d->n_seen++] = rb;
    // The bearer set that owns the bearer decides the side: the UE's own set goes to the LTE list,
    // anything else to the secondary node.
    if (rb->rbs == &ue->c.rbs) {
        TVK_ASSERT(d->n_lte < d->cap);
        int ext = 0;
        fill_drb_from_rb_params(&d->lte[d->n_lte++], rb, &ext, f != nullptr);
        // The LTE entry is written in either case, as it describes the LTE leg. A bearer with LTE
        // PDCP is complete at this point; one with NR PDCP also needs an entry in this node's
        // RadioBearerConfig.
        if (!rb_own_nr_pdcp(rb))
            return;
        rbc = desc_master(d);
    } else {
        // Must come before the lines below, since it creates the sn_cgc and sn_rbc they use.
        desc_sn(d, rb);
        d->sn_cgc->rlc_BearerToAddModList_present = 1;
        NrRrc_RLC_BearerConfig *rlc = nr_asn1_list_add(&d->sn_cgc->rlc_BearerToAddModList);
        TVK_ASSERT(rlc);
        fill_nr_rlc_bearer_config_from_rb_params(rlc, rb);
        if (rb->params.pdcp_placement != RB_PDCP_OWN || !rb->pdcp.entity)
            return; // the NR leg of a bearer whose PDCP runs here
        rbc = d->sn_rbc;
    }
    NrRrc_DRB_ToAddMod *e = rbc_add_drb(rbc, rb);
    e->cnAssociation_present = 1;
    // Without a flow the bearer belongs to an E-RAB, and its identity alone links it to the core
    // network: E-RAB 5 is written as eps-BearerIdentity 5.
    if (!f) {
        e->cnAssociation.choice = 0; // eps-BearerIdentity
        e->cnAssociation.u.eps_BearerIdentity = (uint32_t)eps_id;
        return;
    }
    e->cnAssociation.choice = 1; // sdap-Config
    NrRrc_SDAP_Config *sd = &e->cnAssociation.u.sdap_Config;
    sd->pdu_Session = s->id;
    sd->sdap_HeaderDL = f->sdap_dl_header ? 0 : 1; // present / absent
    sd->sdap_HeaderUL = 0;
    // The DRB is marked as the session's default when the flow that creates its entry is the
    // session's first one.
    sd->defaultDRB = f->qfi == s->first_qfi ? 1 : 0;
    uint32_t *q = nr_asn1_list_add(&sd->mappedQoS_FlowsToAdd);
    TVK_ASSERT(q);
    *q = f->qfi;
    sd->mappedQoS_FlowsToAdd_present = 1;
}

// The described DRBs into the AS-Config: the LTE list (the Release 15 one
// for a UE of 15 DRBs), sourceRB-ConfigNR, and for the secondary node
// sourceRB-ConfigSN-NR with its SRB3, sourceOtherConfigSN-NR (the SCG's
// RRCReconfiguration: its CellGroupConfig and measurement configuration)
// and the EUTRA power limit of EN-DC.
void
desc_finish(DrbDesc *d, LteRrc_AS_Config *as, int *level)
{
    LteUeCtx *ue = d->ue;
    LteRrc_RadioResourceConfigDedicated *rr = &as->sourceRadioResourceConfig;
    LteRrc_AS_ConfigNR_r15 *nrc = &as->as_ConfigNR_r15;
    const bool r15 = ue->c.max_drb_count >= 15;
    // The array came from the ASN.1 allocator so that the message tree can take it over. It is
    // either freed here or hung into the tree, which then frees it with the rest of the message.
    if (d->n_lte == 0) {
        asn1_free(d->lte);
    } else if (r15) {
        rr->drb_ToAddModList_r15_present = 1;
        rr->drb_ToAddModList_r15.elems = d->lte;
        // The count is the number of entries filled, not the number allocated: add_drbs reserves
        // for the worst case, so the array may be longer than what is encoded.
        rr->drb_ToAddModList_r15.count = rr->drb_ToAddModList_r15.capacity = (uint64_t)d->n_lte;
    } else {
        rr->drb_ToAddModList_present = 1;
        rr->drb_ToAddModList.elems = d->lte;
        rr->drb_ToAddModList.count = rr->drb_ToAddModList.capacity = (uint64_t)d->n_lte;
    }
    d->lte = nullptr;
    // Must precede the emptiness test below, which spares a 5GC UE: its configuration is sent even
    // when it lists no DRB.
    if (ue->c.cn_5gc)
        desc_master(d); // a 5GC UE always describes its NR PDCP side
    if ((r15 || d->split || ue->c.cn_5gc) && *level < RRC_EXT_V1510)
        *level = RRC_EXT_V1510;
    if (d->rbc && d->rbc->drb_ToAddModList.count == 0 && !ue->c.cn_5gc) {
        asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, d->rbc);
        d->rbc = nullptr;
    }
    // The presence flag follows the result of the encoding, so a configuration that fails to
    // encode is left out and the message is still built.
    if (d->rbc && ue_encode_rbc_5gc(d->rbc, &nrc->sourceRB_ConfigNR_r15) == 0)
        nrc->sourceRB_ConfigNR_r15_present = 1;
    d->rbc = nullptr;
    if (!d->sn_rbc)
        return;
    UECommon *pc = &d->peer->c;
    // SRB3 goes into both the RadioBearerConfig and the CellGroupConfig, so it has to be added
    // before either of them is encoded.
    if (rbs_find_rb(&pc->rbs, RB_TYPE_SRB, 3))
        nr_add_srb_config(d->peer, d->sn_rbc, d->sn_cgc, 2, 0, 0);
    if (ue_encode_rbc_5gc(d->sn_rbc, &nrc->sourceRB_ConfigSN_NR_r15) == 0)
        nrc->sourceRB_ConfigSN_NR_r15_present = 1;
    d->sn_rbc = nullptr;
    uint8_t *cgc = nullptr;
    // The CellGroupConfig is encoded on its own first because the RRCReconfiguration built below
    // carries it as a string of bytes.
    const int64_t n = asn1_uper_encode(&cgc, asn1_type_nr_rrc_CellGroupConfig, d->sn_cgc);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, d->sn_cgc);
    d->sn_cgc = nullptr;
    if (n > 0) {
        NrRrc_MeasConfig mc;
        memset(&mc, 0, sizeof(mc));
        nr_ue_fill_meas_config(d->peer, &mc);
        uint8_t *reconf = nullptr;
        const int len = nr_build_sn_rrc_reconfiguration(ue->c.log, &reconf, cgc, (int)n, &mc);
        // The measurement configuration lives on the stack, so its contents are released but not
        // the structure itself.
        asn1_free_contents(asn1_type_nr_rrc_MeasConfig, &mc);
        nrc->sourceOtherConfigSN_NR_r15_present = 1;
        nrc->sourceOtherConfigSN_NR_r15.buf = reconf;
        nrc->sourceOtherConfigSN_NR_r15.len = (uint64_t)len;
    }
    asn1_free(cgc);
    // Reached only when a secondary node carries a bearer, as the function has returned earlier
    // otherwise. A cell without a configured limit leaves the field out.
    const int pmax = ue->c.serv_cells[0]->cell->nr_p_max_eutra;
    if (pmax != CELL_P_MAX_ABSENT) {
        as->as_Config_v1550_present = 1;
        as->as_Config_v1550.p_MaxEUTRA_r15_present = 1;
        as->as_Config_v1550.p_MaxEUTRA_r15 = pmax;
    }
}

// The UE's DRBs into the source radio configuration: those of its E-RABs
// (EPC) or of the QoS flows of its PDU sessions (5G core), on either cell
// group, split ones with both legs.
// @return 0, or -1 for a bearer of the other core network
int
add_drbs(LteUeCtx *ue, LteRrc_AS_Config *as, int *level)
{
    // The first pass only checks and counts. Returning -1 here is simple because nothing has been
    // allocated or written yet.
    const int want = ue->c.cn_5gc ? CN_BEARER_AMF : CN_BEARER_MME;
    int n = 0;
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (e->type != want)
            return -1;
        if (ue->c.cn_5gc) {
            // PDU sessions hang in the same list as E-RABs, and the type check just above is what
            // makes this cast valid.
            PduSession *s = reinterpret_cast<PduSession *>(e);
            QosFlow *f;
            // Two per flow, for drb and drb2, and three per E-RAB below. Three flows sharing one
            // unsplit DRB reserve 6 entries and use 1; two E-RABs reserve 6 as well.
            list_for_each_entry(f, &s->flow_list, link) n += 2;
        } else {
            n += 3;
        }
    }
    if (n == 0)
        return 0;
    DrbDesc d;
    memset(&d, 0, sizeof(d));
    d.ue = ue;
    d.cap = n;
    d.lte = static_cast<LteRrc_DRB_ToAddMod *>(
            asn1_mallocz((size_t)n * sizeof(LteRrc_DRB_ToAddMod)));
    d.seen = static_cast<const Rb **>(tvk_malloc((size_t)n * sizeof(Rb *)));
    TVK_ASSERT(d.lte && d.seen);
    if (ue->c.cn_5gc) {
        PduSession *s;
        list_for_each_entry(s, &ue->c.erab_list, link)
        {
            QosFlow *f;
            list_for_each_entry(f, &s->flow_list, link)
            {
                // A flow or E-RAB may have no radio bearer set up; it is left out and the others
                // are still described.
                if (!f->drb)
                    continue;
                // The main leg is described before the second one, so that the bearer's legs
                // appear in a fixed order.
                desc_add(&d, f->drb, 0, s, f);
                if (f->drb2) {
                    d.split = true;
                    desc_add(&d, f->drb2, 0, s, f);
                }
            }
        }
    } else {
        list_for_each_entry(e, &ue->c.erab_list, link)
        {
            if (!e->drb)
                continue;
            desc_add(&d, e->drb, e->erab_id, nullptr, nullptr);
            for (Rb *leg : e->secondary_drb) {
                if (!leg)
                    continue;
                d.split = true;
                desc_add(&d, leg, e->erab_id, nullptr, nullptr);
            }
        }
    }
    // The array only borrowed pointers to the bearers, and n_seen is still valid for the test
    // below.
    tvk_free(d.seen);
    // No bearer at all means that no part of the AS-Config is touched, so a 5GC UE gets no
    // sourceRB-ConfigNR in this case.
    if (d.n_seen == 0) {
        asn1_free(d.lte);
        return 0;
    }
    desc_finish(&d, as, level);
    return 0;
}

void
set_bits16(ASN1BitString *b, uint32_t v, int bits)
{
    // ASN.1 bit strings start with the most significant bit, so the high byte goes first: 0x1234
    // is stored as 0x12, 0x34.
    uint8_t x[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    asn1_set_bit_string_bytes(b, x, bits);
}

} // namespace

// Builds the source's container for one target cell and returns its length, or -1 with *out null.
// The buffer comes from tvk_malloc and belongs to the caller. While the parts are filled in, level
// tracks the newest extension used, and step 13 turns it into the release announced to the target,
// so every step that may raise it must run before that.
int
set_as_config(LteUeCtx *ue, uint8_t **out, uint32_t target_cell_id)
{
    UECommon *c = &ue->c;
    LteCell *cell = c->serv_cells[0]->cell;
    CellCommon *cc = &cell->cell_common;
    *out = nullptr;
    const LteRrc_SystemInformationBlockType1 *sib1 = cell_sib1(cell);
    // Step 8 needs both blocks. Testing them before the message is allocated means this return has
    // nothing to clean up.
    if (!sib1 || !cell->bcch.sib2) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "HandoverPreparationInformation: no system information\n");
        return -1;
    }

    auto *hpi = static_cast<LteRrc_HandoverPreparationInformation *>(
            asn1_new_value(asn1_type_lte_rrc_HandoverPreparationInformation));
    hpi->criticalExtensions.choice = 0;
    hpi->criticalExtensions.u.c1.choice = 0;
    HpiR8 *r8 = &hpi->criticalExtensions.u.c1.u.handoverPreparationInformation_r8;

    // Step 1: the capability containers the UE sent.
    if (ue->cap_info) {
        // Only a message in the Release 8 form (both choices 0) holds the container list expected
        // here. Otherwise the list stays empty and the handover is still prepared.
        const auto *ci = static_cast<const LteRrc_UECapabilityInformation *>(ue->cap_info);
        if (ci->criticalExtensions.choice == 0 && ci->criticalExtensions.u.c1.choice == 0)
            asn1_copy_value(asn1_type_lte_rrc_UE_CapabilityRAT_ContainerList,
                            &r8->ue_RadioAccessCapabilityInfo,
                            &ci->criticalExtensions.u.c1.u.ueCapabilityInformation_r8
                                     .ue_CapabilityRAT_ContainerList);
    }
    r8->as_Config_present = 1;
    LteRrc_AS_Config *as = &r8->as_Config;

    // Step 2: the required-extension level.
    int level = c->cn_5gc ? RRC_EXT_V1510 : ue->br ? RRC_EXT_V1310 : ue->ue_category == 0 ? RRC_EXT_V1250 : 0;
    // The level starts from the kind of UE: V1510 for 5GC, else V1310 for a BR one, else V1250 for
    // category 0, else 0. Release 9 or later then lifts it to at least V920. The flag is used
    // again in step 9, where it decides whether the long carrier number may be sent.
    const bool v920 = ue_as_release(ue) >= RRC_REL_9;
    if (v920 && level < RRC_EXT_V920)
        level = RRC_EXT_V920;

    // Step 3: the UE's initial measurement configuration.
    if (UeMeasConfig *m = ue_meas_config_new()) {
        enb_build_initial_meas_config(ue, m);
        // A deep copy, so the temporary configuration can be freed at once without affecting the
        // message.
        asn1_copy_value(asn1_type_lte_rrc_MeasConfig, &as->sourceMeasConfig, &m->mc);
        ue_meas_config_free(m);
    }

    // Step 4: the radio configuration.
    LteRrc_RadioResourceConfigDedicated *rr = &as->sourceRadioResourceConfig;
    rr->srb_ToAddModList_present = 1;
    rr->srb_ToAddModList.elems =
            static_cast<LteRrc_SRB_ToAddMod *>(asn1_mallocz(2 * sizeof(LteRrc_SRB_ToAddMod)));
    TVK_ASSERT(rr->srb_ToAddModList.elems);
    rr->srb_ToAddModList.count = rr->srb_ToAddModList.capacity = 2;
    for (int i = 0; i < 2; i++) {
        LteRrc_SRB_ToAddMod *srb = &rr->srb_ToAddModList.elems[i];
        cell_fill_srb2_config(cell, srb, i);
        // Set after the helper has filled the entry, so the default logical channel configuration
        // stands whatever the helper wrote there.
        srb->logicalChannelConfig_present = 1;
        srb->logicalChannelConfig.choice = 1; // defaultValue
    }
    const int drbs = add_drbs(ue, as, &level);
    // add_drbs and desc_finish mark only the inner fields. The enclosing as-ConfigNR must be
    // marked too, or the encoder would skip all three.
    const LteRrc_AS_ConfigNR_r15 &nrc = as->as_ConfigNR_r15;
    if (nrc.sourceRB_ConfigNR_r15_present || nrc.sourceRB_ConfigSN_NR_r15_present ||
        nrc.sourceOtherConfigSN_NR_r15_present)
        as->as_ConfigNR_r15_present = 1;
    if (drbs < 0) {
        asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
        return -1;
    }
    {
        UeRrcTransaction t;
        memset(&t, 0, sizeof(t));
        // The builder reads and raises the level through the UE's context, so the level of this
        // message is lent to it for the call and the UE's own value is put back. Without the
        // restore, preparing a handover would alter how later messages to this UE are built.
        const uint8_t saved = ue->res.ext_level;
        ue->res.ext_level = (uint8_t)level;
        ue_build_dedicated_config(ue, rr, &t, RRC_DED_AS_CFG);
        level = ue->res.ext_level;
        ue->res.ext_level = saved;
        // The transaction itself is on the stack and is dropped; this list is the part of it that
        // has to be released.
        tvk_free(t.options.drb_cg_changes);
    }

    // Step 5: four layers in transmission modes 3 and 4.
    UeServCell *pcell = c->serv_cells[0];
    const bool four_layers = ue_as_release(ue) >= RRC_REL_10 &&
                             (pcell->tm == 3 || pcell->tm == 4) &&
                             ue_get_mimo_layer_class(pcell) == 2;
    if (four_layers) {
        // The layer count does not fit in the plain extension chain: it is encoded as a message
        // part of its own and carried as an octet string in a lateNonCriticalExtension.
        LteRrc_HandoverPreparationInformation_v9j0_IEs v9j0;
        memset(&v9j0, 0, sizeof(v9j0));
        v9j0.nonCriticalExtension_present = 1;
        auto *v10j0 = &v9j0.nonCriticalExtension;
        v10j0->as_Config_v10j0_present = 1;
        auto *ai = &v10j0->as_Config_v10j0.antennaInfoDedicatedPCell_v10i0;
        v10j0->as_Config_v10j0.antennaInfoDedicatedPCell_v10i0_present = 1;
        ai->maxLayersMIMO_r10_present = 1;
        ai->maxLayersMIMO_r10 = (uint32_t)max_layers_to_asn1(4);
        uint8_t *b = nullptr;
        const int n = rrc_encode_pdu(c->enb, &b, asn1_type_lte_rrc_HandoverPreparationInformation_v9j0_IEs,
                                     &v9j0);
        // Marks the path to v9d0, whose late extension is filled next. The octet string takes a
        // copy of the bytes, so the buffer can be freed afterwards.
        v9e0(r8);
        auto *late = &r8->nonCriticalExtension.nonCriticalExtension;
        late->lateNonCriticalExtension_present = 1;
        asn1_set_octet_string_bytes(&late->lateNonCriticalExtension, b, (size_t)n);
        asn1_free(b);
        asn1_free_contents(asn1_type_lte_rrc_HandoverPreparationInformation_v9j0_IEs, &v9j0);
        if (level < RRC_EXT_V1020)
            level = RRC_EXT_V1020;
    }

    // Step 6: security and identity.
    as->sourceSecurityAlgorithmConfig.cipheringAlgorithm = ue->cipher_algo;
    as->sourceSecurityAlgorithmConfig.integrityProtAlgorithm = ue->integ_algo;
    set_bits16(&as->sourceUE_Identity, (uint32_t)c->rnti, 16);

    // Step 7: the MIB.
    LteRrc_MasterInformationBlock *mib = &as->sourceMasterInformationBlock;
    mib->dl_Bandwidth = bandwidth_index(cell->dl_mod_cfg.n_rb_dl);
    mib->phich_Config.phich_Duration = (uint32_t)cell->dl_mod_cfg.phich_duration;
    mib->phich_Config.phich_Resource = (uint32_t)cell->dl_mod_cfg.phich_resource;
    // Radio frames last 10 ms and are numbered modulo 1024, and the MIB carries the upper 8 of the
    // 10 bits. At 12345 ms the frame is 1234, modulo 1024 it is 210, and 210 >> 2 puts 52 in the
    // message.
    const int sfn = (int)((cell_get_time_ms(cc) / 10) & 1023);
    const uint8_t sfn8 = (uint8_t)(sfn >> 2);
    asn1_set_bit_string_bytes(&mib->systemFrameNumber, &sfn8, 8);
    mib->schedulingInfoSIB1_BR_r13 = cell->br_enabled ? cell->br.mib_sib1_br : 0;
    mib->systemInfoUnchanged_BR_r15 = 0;
    const uint8_t zero = 0;
    mib->partEARFCN_r17.choice = 0; // spare
    asn1_set_bit_string_bytes(&mib->partEARFCN_r17.u.spare, &zero, 2);
    asn1_set_bit_string_bytes(&mib->spare, &zero, 1);

    // Step 8: SIB1 (its extensions encoded apart) and SIB2.
    {
        // The container's SIB1 is SIB1 itself without its extensions: a
        // copy is moved in and its extension chain left out (below).
        static_assert(sizeof(LteRrc_AS_Config_sourceSystemInformationBlockType1) ==
                      sizeof(LteRrc_SystemInformationBlockType1));
        auto *copy = static_cast<LteRrc_SystemInformationBlockType1 *>(
                asn1_dup_value(asn1_type_lte_rrc_SystemInformationBlockType1, sib1));
        TVK_ASSERT(copy);
        // The copy's extension must be freed before the flag and the memory are cleared, because
        // afterwards nothing would point to it any more.
        if (copy->nonCriticalExtension_present)
            asn1_free_contents(asn1_type_lte_rrc_SystemInformationBlockType1_v890_IEs,
                               &copy->nonCriticalExtension);
        copy->nonCriticalExtension_present = 0;
        memset(&copy->nonCriticalExtension, 0, sizeof(copy->nonCriticalExtension));
        // Moves the copy by its bytes, so the pointers inside now belong to the message. That is
        // why only the outer block is freed below: freeing the contents as well would leave the
        // message with dangling pointers.
        memcpy(&as->sourceSystemInformationBlockType1, copy, sizeof(*copy));
        asn1_free(copy);
        if (sib1->nonCriticalExtension_present) {
            uint8_t *b = nullptr;
            // Encoded from the broadcast SIB1 itself, as the copy has lost its extension by now.
            const int n = rrc_encode_pdu(c->enb, &b, asn1_type_lte_rrc_SystemInformationBlockType1_v890_IEs,
                                         &sib1->nonCriticalExtension);
            as->sourceSystemInformationBlockType1Ext_present = 1;
            asn1_set_octet_string_bytes(&as->sourceSystemInformationBlockType1Ext, b, (size_t)n);
            asn1_free(b);
        }
        asn1_copy_value(asn1_type_lte_rrc_SystemInformationBlockType2,
                        &as->sourceSystemInformationBlockType2, cell->bcch.sib2);
    }

    // Step 9: antennas and the carrier.
    as->antennaInfoCommon.antennaPortsCount = antenna_ports_index(cell->dl_mod_cfg.n_antenna_pbch);
    const uint32_t earfcn = (uint32_t)cc->dl_earfcn;
    as->sourceDl_CarrierFreq = earfcn > kMaxEarfcn16 ? kMaxEarfcn16 : earfcn;
    // An EARFCN of 66486 is sent as 65535 in the base field and 66486 in v9e0. Exactly 65535 fits
    // the base field and needs no extension. For a UE older than Release 9 only the marker is
    // sent.
    if (earfcn > kMaxEarfcn16 && v920) {
        auto *e = v9e0(r8);
        e->as_Config_v9e0_present = 1;
        e->as_Config_v9e0.sourceDl_CarrierFreq_v9e0 = earfcn;
        if (level < RRC_EXT_V920)
            level = RRC_EXT_V920;
    }

    // Step 10: otherConfig-r9.
    if (ue_build_other_config(cell, ue, &as->sourceOtherConfig_r9, 0))
        as->sourceOtherConfig_r9_present = 1;

    // Step 11: SCells, four in the Release 10 list, the rest in Release 13.
    {
        // Counts first so that each list can be allocated in one go. Five SCells with indices 1 to
        // 5 give n10 = 4 and n13 = 1; an SCell with an index above 7 goes to the Release 13 list
        // even if the first has room.
        int n10 = 0, n13 = 0;
        for (int i = 1; i < c->serv_cell_count; i++) {
            if (c->serv_cells[i]->serv_cell_index <= 7 && n10 < 4)
                n10++;
            else
                n13++;
        }
        if (n10) {
            as->sourceSCellConfigList_r10_present = 1;
            as->sourceSCellConfigList_r10.elems = static_cast<LteRrc_SCellToAddMod_r10 *>(
                    asn1_mallocz((size_t)n10 * sizeof(LteRrc_SCellToAddMod_r10)));
            as->sourceSCellConfigList_r10.capacity = (uint64_t)n10;
            if (level < RRC_EXT_V1020)
                level = RRC_EXT_V1020;
        }
        LteRrc_AS_Config_v1320 *a13 = nullptr;
        if (n13) {
            auto *e = v1320(r8);
            e->as_Config_v1320_present = 1;
            a13 = &e->as_Config_v1320;
            a13->sourceSCellConfigList_r13_present = 1;
            a13->sourceSCellConfigList_r13.elems = static_cast<LteRrc_SCellToAddModExt_r13 *>(
                    asn1_mallocz((size_t)n13 * sizeof(LteRrc_SCellToAddModExt_r13)));
            a13->sourceSCellConfigList_r13.capacity = (uint64_t)n13;
            if (level < RRC_EXT_V1310)
                level = RRC_EXT_V1310;
        }
        int k10 = 0;
        for (int i = 1; i < c->serv_cell_count; i++) {
            UeServCell *sc = c->serv_cells[i];
            // This has to split the SCells exactly as the counting loop did, or one of the arrays
            // would overflow. It does, as n10 is the number of indices up to 7, capped at 4, and
            // both loops run in the same order.
            if (sc->serv_cell_index <= 7 && k10 < n10) {
                ue_build_scell_add_entry(ue, sc,
                                         &as->sourceSCellConfigList_r10.elems[k10++], 1);
            } else if (a13) {
                auto &l = a13->sourceSCellConfigList_r13;
                ue_build_scell_add_entry_ext(ue, sc, &l.elems[l.count++], 1);
            }
        }
        as->sourceSCellConfigList_r10.count = (uint64_t)k10;
    }

    // Step 13: the release of this configuration.
    if (level > 0) {
        // ue-ConfigRelease-r9 indices: rel9 0, rel10 1, rel11 2, rel12 3,
        // v10j0 4, v11e0 5, v1280 6, rel13 7, rel14 8 ... rel18 12.
        static const uint32_t rel[11] = {0, 0, 1, 2, 3, 7, 8, 9, 10, 11, 12};
        // For example, level 5 gives 7, which is rel13. Levels above 10 use the last entry, 12, so
        // the table is never read beyond its end.
        uint32_t r = rel[level > 10 ? 10 : level];
        // Applies only if nothing newer has raised the level beyond V1020, since a later release
        // already covers v10j0.
        if (level == RRC_EXT_V1020 && four_layers)
            r = 4; // v10j0
        r8->nonCriticalExtension_present = 1;
        r8->nonCriticalExtension.ue_ConfigRelease_r9_present = 1;
        r8->nonCriticalExtension.ue_ConfigRelease_r9 = r;
    }

    // Step 14: re-establishment at the target.
    r8->as_Context_present = 1;
    r8->as_Context.reestablishmentInfo_present = 1;
    auto *ri = &r8->as_Context.reestablishmentInfo;
    ri->sourcePhysCellId = cell->dl_mod_cfg.n_id_cell;
    // The short MAC covers the target cell identity together with the source PCI and C-RNTI. The
    // target keeps the same three source values in ho_reest, so that it can recognise the UE if it
    // re-establishes there instead of completing the handover.
    const uint16_t mac = lte_compute_short_mac_i(&c->rbs, target_cell_id, cell->dl_mod_cfg.n_id_cell,
                                                 (uint16_t)c->rnti);
    set_bits16(&ri->targetCellShortMAC_I, mac, 16);

    // Step 15.
    uint8_t *b = nullptr;
    const int len = rrc_encode_pdu(c->enb, &b, asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
    asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
    *out = static_cast<uint8_t *>(tvk_malloc((size_t)(len > 0 ? len : 1)));
    memcpy(*out, b, (size_t)len);
    asn1_free(b);
    return len;
}

/* ---- Target side ---- */

namespace
{

// Logs, counts the failure and returns -1, so a caller can return its result directly. It does not
// free the decoded message; the caller does that first.
int
prep_error(LteUeCtx *ue, const char *text)
{
    ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "%s", text);
    cevent_inc(&ue->c.cell_common->counters, CEV_HANDOVER_PREPARATION_ERRORS);
    return -1;
}

// Algorithm n of a 16-bit mask (EEA or EIA half): bit 16 - n, n from 1.
bool
algo_supported(uint16_t mask, int n)
{
    // Algorithm 1 is the top bit: with mask 0x4000, n = 2 shifts by 14 and finds 1, while n = 1
    // shifts by 15 and finds 0. Number 0, the null algorithm, is refused here, so it can be chosen
    // only by the explicit fallback in the caller.
    return n >= 1 && n <= 15 && (mask >> (16 - n)) & 1;
}

// The replacement of the UE's stored capability message by the received
// containers.
void
store_containers(LteUeCtx *ue, const LteRrc_UE_CapabilityRAT_ContainerList *l)
{
    UECommon *c = &ue->c;
    auto *ci = static_cast<LteRrc_UECapabilityInformation *>(
            asn1_new_value(asn1_type_lte_rrc_UECapabilityInformation));
    ci->criticalExtensions.choice = 0;
    ci->criticalExtensions.u.c1.choice = 0;
    // Copied rather than referenced, because the stored capabilities must outlive the received
    // message.
    asn1_copy_value(asn1_type_lte_rrc_UE_CapabilityRAT_ContainerList,
                    &ci->criticalExtensions.u.c1.u.ueCapabilityInformation_r8
                             .ue_CapabilityRAT_ContainerList,
                    l);
    if (ue->cap_info)
        asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, ue->cap_info);
    ue->cap_info = ci;
    ue->cap_complete = 1;
    ue->cap_rat_mask = 0;
    // Each RAT type below 8 sets one bit of the 8-bit mask: containers of types 0 and 5 give 0x21.
    // Higher types would not fit and are left out of the mask, but are still passed to the decoder
    // below.
    for (uint64_t i = 0; i < l->count; i++)
        if (l->elems[i].rat_Type < 8)
            ue->cap_rat_mask = (uint8_t)(ue->cap_rat_mask | 1u << l->elems[i].rat_Type);
    ue_decode_rat_containers(c, l->elems, (int)l->count);
}

} // namespace

// Reads the container into the new UE context. On 0 the decoded message passes to the caller in
// *out, who must free it. On -1 (undecodable or unsuitable content) and -2 (no usable algorithm)
// it is freed here and *out is null. A return of -2 comes after capabilities, key and
// re-establishment data have been stored, so the context is then partly filled.
int
enb_decode_handover_preparation_information(LteUeCtx *ue, const uint8_t *data, int len,
                                            LteRrc_HandoverPreparationInformation **out,
                                            const uint8_t key[32], int ncc)
{
    UECommon *c = &ue->c;
    CellCommon *cc = c->cell_common;
    LteCell *cell = reinterpret_cast<LteCell *>(cc);
    *out = nullptr;
    cevent_inc(&cc->counters, CEV_HANDOVER_PREPARATION);
    void *v = nullptr;
    if (!data || len <= 0 ||
        asn1_uper_decode(&v, asn1_type_lte_rrc_HandoverPreparationInformation, data, (size_t)len,
                         nullptr) < 0) {
        // A failed decoding may leave a partial value behind, which has to be freed as well.
        if (v)
            asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, v);
        return prep_error(ue, "HandoverPreparationInformation: ASN1 decode error\n");
    }
    auto *hpi = static_cast<LteRrc_HandoverPreparationInformation *>(v);
    // The source configuration may be missing only for a handover from another system. The steps
    // below that read as-Config test for it again.
    if (hpi->criticalExtensions.choice != 0 || hpi->criticalExtensions.u.c1.choice != 0 ||
        (!hpi->criticalExtensions.u.c1.u.handoverPreparationInformation_r8.as_Config_present &&
         !ue->ho_inter_system)) {
        asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
        return prep_error(ue, "HandoverPreparationInformation: invalid content\n");
    }
    HpiR8 *r8 = &hpi->criticalExtensions.u.c1.u.handoverPreparationInformation_r8;
    // Each presence flag is tested before the next level is read; a null result means the source
    // sent no v9e0 part.
    const auto *v9e0p = r8->nonCriticalExtension_present &&
                                        r8->nonCriticalExtension.nonCriticalExtension_present &&
                                        r8->nonCriticalExtension.nonCriticalExtension
                                                .nonCriticalExtension_present
                                ? &r8->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                                : nullptr;

    // Step 3: the source carrier and measurement configuration.
    if (ue->ho_src_meas_config) {
        // An earlier preparation may have left a configuration in this context. It is dropped even
        // if the new message brings none, so stale source measurements are not used.
        asn1_free_value(asn1_type_lte_rrc_MeasConfig, ue->ho_src_meas_config);
        ue->ho_src_meas_config = nullptr;
    }
    if (!ue->ho_inter_system && r8->as_Config_present) {
        uint32_t f = r8->as_Config.sourceDl_CarrierFreq;
        // The reverse of step 9 at the source: 65535 alone is taken literally, and the extension
        // replaces it only when present.
        if (f == kMaxEarfcn16 && v9e0p && v9e0p->as_Config_v9e0_present)
            f = v9e0p->as_Config_v9e0.sourceDl_CarrierFreq_v9e0;
        ue->ho_src_dl_earfcn = f;
        // Duplicated because the message itself goes to the caller, who may free it while the
        // context lives on.
        ue->ho_src_meas_config =
                asn1_dup_value(asn1_type_lte_rrc_MeasConfig, &r8->as_Config.sourceMeasConfig);
    }

    // Step 4: capabilities.
    store_containers(ue, &r8->ue_RadioAccessCapabilityInfo);

    // Step 5: the key.
    uint8_t k[32];
    // For these types the target derives the key itself from its own PCI and carrier. For the
    // others, such as X2 and Xn, the received key is used unchanged.
    if (ue->ho_type == HO_TYPE_INTRA || ue->ho_type == HO_TYPE_S1 || ue->ho_type == HO_TYPE_NG) {
        // K_eNB* for the target PCI and DL EARFCN (TS 33.401 A.5); a 5GC
        // UE's K_NG-RAN* uses the same inputs.
        derive_kenb_star(k, key, cell->dl_mod_cfg.n_id_cell, (uint32_t)cc->dl_earfcn);
    } else {
        memcpy(k, key, 32);
    }
    memcpy(ue->k_enb, k, 32);
    ue->ncc = (uint8_t)ncc;
    ue->ho_ncc = (uint8_t)ncc;
    lte_log_bytes(c->log, LOG_LAYER_RRC, c->enb_ue_id, "K-enb", k, 32);

    // Step 6: re-establishment data.
    memset(&ue->ho_reest, 0, sizeof(ue->ho_reest));
    if (!ue->ho_inter_system && r8->as_Config_present) {
        ue->ho_reest.cipher_algo = (uint8_t)r8->as_Config.sourceSecurityAlgorithmConfig.cipheringAlgorithm;
        ue->ho_reest.integ_algo =
                (uint8_t)r8->as_Config.sourceSecurityAlgorithmConfig.integrityProtAlgorithm;
        memcpy(ue->ho_reest.key, key, 32);
        if (r8->as_Context_present && r8->as_Context.reestablishmentInfo_present) {
            const auto &ri = r8->as_Context.reestablishmentInfo;
            const ASN1BitString &m = ri.targetCellShortMAC_I;
            // The length is in bits, and the first byte is the high one: 0x12, 0x34 gives 0x1234.
            // A string shorter than 16 bits is not read and gives 0.
            ue->ho_reest.short_mac_i =
                    m.len >= 16 ? (uint16_t)(m.buf[0] << 8 | m.buf[1]) : (uint16_t)0;
            ue->ho_reest.pci = (uint16_t)ri.sourcePhysCellId;
            const ASN1BitString &id = r8->as_Config.sourceUE_Identity;
            ue->ho_reest.crnti = id.len >= 16 ? (uint16_t)(id.buf[0] << 8 | id.buf[1]) : (uint16_t)0;
        } else {
            // Not an error: the handover goes on with the PCI, C-RNTI and short MAC left at zero.
            ue_rrc_log(c, LOG_LEVEL_INFO,
                       "as-Context/reestablishmentInfo info not present, no reestablishment "
                       "possible\n");
        }
    }

    // Step 7: the algorithms.
    int cipher = 0, integ = 0;
    if (ue->sec_caps_present) {
        // Here -1 means that nothing has been found yet. The cell's preference list is walked in
        // order and the first algorithm the UE supports wins: with preferences 2, 1 and mask
        // 0x8000, 2 fails and 1 is taken.
        cipher = -1;
        integ = -1;
        for (int i = 0; i < cc->cipher_algo_count && cipher < 0; i++)
            if (algo_supported(ue->sec_caps_eea, cc->cipher_algo_pref[i]))
                cipher = cc->cipher_algo_pref[i];
        if (cipher < 0 && cc->cipher_algo_null_allowed)
            cipher = 0;
        for (int i = 0; i < cc->integ_algo_count && integ < 0; i++)
            if (algo_supported(ue->sec_caps_eia, cc->integ_algo_pref[i]))
                integ = cc->integ_algo_pref[i];
        // The null integrity algorithm is considered only when the cell allows it and a cipher has
        // been settled; otherwise the choice has failed anyway.
        if (integ < 0 && cc->integ_algo_null_allowed && cipher >= 0)
            integ = 0;
        if (cipher < 0 || integ < 0) {
            ue_rrc_log(c, LOG_LEVEL_WARN, "EEA0 or EIA0 usage forbidden\n");
            // Counted here and not through prep_error, as this failure is told apart from a bad
            // message by its own return value, -2.
            cevent_inc(&cc->counters, CEV_HANDOVER_PREPARATION_ERRORS);
            asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
            return -2;
        }
    }
    ue->cipher_algo = (uint8_t)cipher;
    ue->integ_algo = (uint8_t)integ;
    // Needs both the key of step 5 and the algorithms chosen above, so it cannot move ahead of
    // them. The flag is set afterwards, and it is what lets the operator's handover command accept
    // this LTE UE.
    rbs_set_security(&c->rbs, cipher, integ, ue->k_enb);
    ue->security_active = 1;

    // Step 8: a release this base station does not know asks for the full
    // configuration.
    if (r8->nonCriticalExtension_present && r8->nonCriticalExtension.ue_ConfigRelease_r9_present &&
        r8->nonCriticalExtension.ue_ConfigRelease_r9 > HO_UE_CONFIG_RELEASE_REL18)
        ue->ho_full_config = 1;
    *out = hpi;
    return 0;
}

// Builds the NR form of the container for an LTE UE going to an NR cell; it carries just the UE's
// capabilities. Returns the length, or -1 with *out null. The buffer comes from the ASN.1 encoder,
// so it is released with asn1_free, unlike the one from set_as_config.
int
nr_ho_prep_info_for_eps(LteUeCtx *ue, uint8_t **out)
{
    *out = nullptr;
    auto *hpi = static_cast<NrRrc_HandoverPreparationInformation *>(
            asn1_new_value(asn1_type_nr_rrc_HandoverPreparationInformation));
    if (!hpi)
        return -1;
    hpi->criticalExtensions.choice = 0;
    hpi->criticalExtensions.u.c1.choice = 0;
    NrRrc_HandoverPreparationInformation_IEs *ies =
            &hpi->criticalExtensions.u.c1.u.handoverPreparationInformation;
    // The containers the UE sent, E-UTRA RAT-Type values turned into the NR
    // ones (nr, eutra-nr, eutra); other RATs do not concern an NR target.
    bool ok = true;
    // Without stored capabilities the loop is skipped, and a message with an empty list is still
    // encoded.
    const auto *ci = static_cast<const LteRrc_UECapabilityInformation *>(ue->cap_info);
    if (ci && ci->criticalExtensions.choice == 0 && ci->criticalExtensions.u.c1.choice == 0) {
        const LteRrc_UE_CapabilityRAT_ContainerList &l =
                ci->criticalExtensions.u.c1.u.ueCapabilityInformation_r8
                        .ue_CapabilityRAT_ContainerList;
        enum {
            kEutra = 0,
            kNr = 5,
            kEutraNr = 6
        };
        enum {
            kNrNr = 0,
            kNrEutraNr = 1,
            kNrEutra = 2
        };
        NrRrc_UE_CapabilityRAT_ContainerList &dst = ies->ue_CapabilityRAT_List;
        for (uint64_t i = 0; ok && i < l.count; i++) {
            const uint32_t rat = l.elems[i].rat_Type;
            if (rat != kEutra && rat != kNr && rat != kEutraNr)
                continue;
            // Grows the list by one for each container that is kept. The count rises only after
            // this has succeeded, so it never covers an entry that was not allocated.
            ok = asn1_seq_of_grow(reinterpret_cast<void **>(&dst.elems), sizeof(*dst.elems),
                                  &dst.capacity, dst.count + 1, 1) == 0;
            if (!ok)
                break;
            NrRrc_UE_CapabilityRAT_Container &c = dst.elems[dst.count++];
            // Cleared before it is filled, so that if copying the bytes fails, the entry already
            // counted can still be freed with the message.
            memset(&c, 0, sizeof(c));
            // The two standards number the same technologies differently: 5 becomes 0 (nr), 6
            // becomes 1 (eutra-nr) and 0 becomes 2 (eutra). Passing the value through unchanged
            // would label the capabilities wrongly.
            c.rat_Type = rat == kNr ? kNrNr : rat == kEutraNr ? kNrEutraNr : kNrEutra;
            ok = asn1_set_octet_string_bytes(&c.ue_CapabilityRAT_Container,
                                             l.elems[i].ueCapabilityRAT_Container.buf,
                                             l.elems[i].ueCapabilityRAT_Container.len) == 0;
        }
    }
    // Stays -1 when a container could not be added, so that case shares the failure exit below
    // with a failed encoding.
    int64_t n = -1;
    if (ok)
        n = asn1_uper_encode(out, asn1_type_nr_rrc_HandoverPreparationInformation, hpi);
    asn1_free_value(asn1_type_nr_rrc_HandoverPreparationInformation, hpi);
    if (n <= 0) {
        asn1_free(*out);
        *out = nullptr;
        return -1;
    }
    return (int)n;
}
