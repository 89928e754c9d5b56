// XnAP interface management: the dispatcher and events of the Xn
// associations, Xn Setup, NG-RAN Node Configuration Update, Xn Removal,
// Reset, the peer's served cells and the connection of the Xn peers after
// the first NG setup.
#include "network/xnap.h"

#include "../network/network_priv.h"

#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/band.h"
#include "common/cevent_ids.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// Runs the Xn associations with neighbouring NG-RAN nodes, from SCTP events down to the stored
// list of the peer's cells. xnap_event passes an event to the client or server callback, which
// hands received data to enb_recv_xnap_pdu; that decodes the PDU, calls a handler and frees the
// PDU. A handler's result of -1 or -2 travels back to the callback, which closes or ends the
// association. The shared state sits in XNode: its type picks the identity and cells announced,
// and setup_done must be set before procedures other than Xn Setup are accepted.
enum {
    IE_AMF_REGION_INFO = 4,
    IE_CAUSE = 7,
    IE_CONFIG_UPDATE_CHOICE = 9,
    IE_GLOBAL_NODE_ID = 14,
    IE_SERVED_CELLS_EUTRA = 18,
    IE_SERVED_CELLS_NR = 19,
    IE_RESET_REQUEST_TYPE = 56,
    IE_RESET_RESPONSE_TYPE = 57,
    IE_RESPONDING_NODE_ACK = 58,
    IE_CELLS_TO_UPDATE_EUTRA = 66,
    IE_CELLS_TO_UPDATE_NR = 68,
    IE_TAI_SUPPORT = 75,
    IE_AMF_REGION_TO_ADD = 118,
    IE_AMF_REGION_TO_DELETE = 119,
    EXT_BPLMN_ID_INFO_EUTRA = 128,
    EXT_NB_DL_OFFSET = 166,
    EXT_NB_UL_OFFSET = 167,
    EXT_NPN_SUPPORT = 223,
    PROC_XN_REMOVAL = 16,
    PROC_XN_SETUP = 17,
    PROC_CONFIG_UPDATE = 18,
    PROC_RESET = 20,
    BW1 = 6, ///< E-UTRATransmissionBandwidth bw1 (extension value)
};

// Appends one element to an ASN.1 list and returns it, or null when the list cannot grow. Growing
// may move the array, so a pointer from an earlier push on the same list must not be used after
// the next one.
template <typename L>
auto
push(L *l) -> decltype(l->elems)
{
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                         l->count + 1, 1) < 0)
        return nullptr;
    // The count rises only after the growth has succeeded, so a failed push leaves the list as it
    // was.
    return &l->elems[l->count++];
}

// Treats a typed extension container as a generic IE list. This holds only for containers that
// share the layout of ApIeList.
template <typename C>
ApIeList *
ext_list(C *container)
{
    return reinterpret_cast<ApIeList *>(container);
}

template <typename C>
const ApIeList *
ext_list_if(uint32_t present, const C *container)
{
    return present ? reinterpret_cast<const ApIeList *>(container) : nullptr;
}

// Adds an extension IE to a container and marks it present.
template <typename T>
T *
add_ext(uint32_t *present, ApIeList *list, int id, const ASN1Type *type, int crit)
{
    T *v = static_cast<T *>(xnap_add_ie(list, id, type, crit));
    // The flag is set only when the IE was created, so a failed add does not by itself mark the
    // container present.
    if (v)
        *present = 1;
    return v;
}

// The result can be null when no XnAP host is installed, so callers test it before use.
XnapHost *
host_of(const XNode *x)
{
    return x->net->xnap;
}

// The network's neighbour list can also hold associations of other types, so walks over it use
// this test to pick out the two Xn kinds.
bool
is_xn(const XNode *x)
{
    return x->type == X_TYPE_XnAP || x->type == X_TYPE_XnAP_NG_ENB;
}

// Maps a resource block count to the bandwidth enumeration index: 25 gives 2 and 75 gives 4. Any
// count not listed, 100 included, gives 5.
int
bw_index(int n_rb)
{
    switch (n_rb) {
    case 6:
        return 0;
    case 15:
        return 1;
    case 25:
        return 2;
    case 50:
        return 3;
    case 75:
        return 4;
    default:
        return 5;
    }
}

// The base station's identity on an association of @p type.
void
own_node_id(const XnapHost *h, XType type, XnNodeId *id)
{
    memset(id, 0, sizeof(*id));
    if (type == X_TYPE_XnAP) {
        // For a gNB, form holds the length of its identity in bits. xnap_peer_node_id relies on
        // this to tell a gNB from an ng-eNB.
        id->kind = 0;
        memcpy(id->plmn, h->gnb_plmn, 3);
        id->form = h->gnb_id_bits;
        id->id = h->gnb_id;
    } else {
        id->kind = 1;
        memcpy(id->plmn, h->enb_id.plmn, 3);
        // A home eNB has no ng-eNB form: its identity goes as a macro one.
        id->form = h->enb_id.enb_type <= 2 ? h->enb_id.enb_type : 1;
        id->id = h->enb_id.enb_id;
    }
}

// Each cell is unlinked before it is freed, because the link lives inside the cell. The list ends
// up empty and ready for reuse.
void
served_cells_free(XNode *x)
{
    while (!list_empty(&x->ncells)) {
        XServedCell *c = list_first_entry(&x->ncells, XServedCell, link);
        list_del(&c->link);
        x_served_cell_free(c);
    }
}

/* ---- Building ---- */

int
add_snssai(Xnap_SliceSupport_List *l, const CnSnssai *s)
{
    // On failure the half-filled element stays in the list, so the caller has to drop the whole
    // message.
    Xnap_S_NSSAI *e = push(l);
    if (!e || set_octet_string(&e->sst, 1, s->sst) < 0)
        return -1;
    // The SD is optional. When it is absent the flag stays unset and the S-NSSAI consists of the
    // SST alone.
    if (s->has_sd) {
        e->sd_present = 1;
        if (set_octet_string(&e->sd, 3, s->sd & 0xFFFFFF) < 0)
            return -1;
    }
    return 0;
}

// One BroadcastPLMNinTAISupport-Item per PLMN (per NID for an SNPN).
int
xnap_add_broadcast_plmn_slices(Xnap_TAISupport_Item *it, const NgTaEntry *ta, const uint8_t *plmn)
{
    Xnap_BroadcastPLMNinTAISupport_Item *b = push(&it->broadcastPLMNs);
    if (!b || ap_set_plmn(&b->plmn_id, plmn) < 0)
        return -1;
    for (int s = 0; s < ta->snssai.count; s++)
        if (add_snssai(&b->tAISliceSupport_List, &ta->snssai.item[s]) < 0)
            return -1;
    // A stand-alone non-public network is known by its PLMN together with a NID, so the NID
    // travels in an extension of the PLMN item. It is cut to the 44 bits of its field.
    if (ta->has_nid) {
        auto *npn = add_ext<Xnap_NPN_Support>(&b->iE_Extension_present, ext_list(&b->iE_Extension),
                                              EXT_NPN_SUPPORT, asn1_type_xnap_NPN_Support, 0);
        if (!npn)
            return -1;
        npn->choice = 0;
        if (asn1_set_bit_string_int(&npn->u.sNPN.nid, 44, ta->nid & 0xFFFFFFFFFFFull) < 0)
            return -1;
    }
    return 0;
}

bool
tai_item_has_plmn(const Xnap_TAISupport_Item *it, const uint8_t *plmn)
{
    for (uint64_t i = 0; i < it->broadcastPLMNs.count; i++) {
        uint8_t p[3];
        // Entries of another length are passed over, as they cannot be decoded into the 3-byte
        // buffer.
        if (it->broadcastPLMNs.elems[i].plmn_id.len != 3)
            continue;
        ap_get_plmn(p, &it->broadcastPLMNs.elems[i].plmn_id);
        if (!memcmp(p, plmn, 3))
            return true;
    }
    return false;
}

// Merges entries by tracking area code and adds a PLMN once per code. Entries (TAC 7: A, B) and
// (TAC 7: B, C) give one item for TAC 7 with A, B and C, where B carries the slices of the first
// entry. Repeated calls on the same list go on merging, which is how xnap_send_xn_setup collects
// the areas of several cells.
int
xnap_add_tai_support(Xnap_TAISupport_List *l, const NgTaEntry *tas, int count)
{
    for (int e = 0; e < count; e++) {
        const NgTaEntry *ta = &tas[e];
        // A PLMN is announced with its slices (at least one): an entry
        // without any is left out.
        if (ta->snssai.count <= 0 || ta->plmn_count <= 0)
            continue;
        Xnap_TAISupport_Item *it = nullptr;
        // The condition on it ends the search at the first match. If none is found, a new item is
        // appended below.
        for (uint64_t i = 0; i < l->count && !it; i++)
            if (l->elems[i].tac.len == 3 && get_octet_string(&l->elems[i].tac) == ta->tac)
                it = &l->elems[i];
        if (!it) {
            it = push(l);
            if (!it || set_octet_string(&it->tac, 3, ta->tac & 0xFFFFFF) < 0)
                return -1;
        }
        for (int p = 0; p < ta->plmn_count; p++) {
            if (tai_item_has_plmn(it, ta->plmns[p]))
                continue;
            if (xnap_add_broadcast_plmn_slices(it, ta, ta->plmns[p]) < 0)
                return -1;
        }
    }
    return 0;
}

int
add_amf_regions(Xnap_AMF_Region_Information *l, const NgAmfRegion *r, int n)
{
    // Regions beyond XNAP_MAX_AMF_REGIONS_SENT are left out without an error, so a result of 0
    // does not mean that all n were added. The limit is on the list's length and therefore
    // includes entries it already held.
    for (int i = 0; i < n && (int)l->count < XNAP_MAX_AMF_REGIONS_SENT; i++) {
        Xnap_GlobalAMF_Region_Information *e = push(l);
        if (!e || ap_set_plmn(&e->plmn_ID, r[i].plmn) < 0 ||
            set_bit_string(&e->amf_region_id, 8, r[i].region_id) < 0)
            return -1;
    }
    return 0;
}

// Fills one LTE cell of an Xn Setup message. The cell needs at least one tracking area entry,
// because the first one supplies the main TAC. A negative result can leave the item partly filled,
// and the caller then discards the PDU.
int
xnap_set_served_cell_info_eutra(Xnap_ServedCells_E_UTRA_Item *item, const XnapHost *h,
                                const XnapCell *xc)
{
    const X2apCell *c = &xc->radio;
    Xnap_ServedCellInformation_E_UTRA *info = &item->served_cell_info_E_UTRA;
    const NgTaEntry *first = &xc->tas[0];
    info->e_utra_pci = c->pci;
    if (xnap_set_eutra_cgi(&info->e_utra_cgi, h->enb_id.plmn, c->cell_id) < 0 ||
        set_octet_string(&info->tac, 3, first->tac & 0xFFFFFF) < 0)
        return -1;
    // A negative ranac means that none is configured, so the optional field is left out.
    if (xc->ranac >= 0) {
        info->ranac_present = 1;
        info->ranac = (uint32_t)xc->ranac;
    }
    for (int e = 0; e < xc->ta_count; e++)
        for (int p = 0; p < xc->tas[e].plmn_count; p++) {
            // The break leaves just the inner loop. Later entries hit the same test on their first
            // PLMN, so the list stays at its limit.
            if (info->broadcastPLMNs.count >= XNAP_MAX_CELL_PLMN)
                break;
            Xnap_ServedCellInformation_E_UTRA_perBPLMN *b = push(&info->broadcastPLMNs);
            if (!b || ap_set_plmn(&b->plmn_id, xc->tas[e].plmns[p]) < 0)
                return -1;
        }
    info->numberofAntennaPorts_present = 1;
    // Converts an antenna count to an enumeration index: 1 or fewer gives 0, 2 gives 1, and larger
    // counts such as 4 give 2.
    info->numberofAntennaPorts = c->n_antenna <= 1 ? 0 : c->n_antenna == 2 ? 1 : 2;
    Xnap_ServedCellInformation_E_UTRA_ModeInfo *mode = &info->e_utra_mode_info;
    // An NB-IoT cell takes the FDD branch even when its tdd flag is set, because the NB-IoT
    // bandwidth and channel offsets are written there.
    if (c->tdd && !c->nb) {
        mode->choice = 1;
        Xnap_ServedCellInformation_E_UTRA_TDDInfo *t = &mode->u.tdd;
        t->earfcn = c->dl_earfcn;
        t->e_utraTxBW = (uint32_t)bw_index(c->n_rb_dl);
        // Uplink-downlink assignments run from 0 to 6; a larger value is replaced by 0.
        t->subframeAssignmnet = c->subframe_assignment <= 6 ? c->subframe_assignment : 0;
        t->specialSubframeInfo.specialSubframePattern = c->special_subframe;
        t->specialSubframeInfo.cyclicPrefixDL = c->cp_dl_extended;
        t->specialSubframeInfo.cyclicPrefixUL = c->cp_ul_extended;
    } else {
        mode->choice = 0;
        Xnap_ServedCellInformation_E_UTRA_FDDInfo *f = &mode->u.fdd;
        f->ul_earfcn = c->ul_earfcn;
        f->dl_earfcn = c->dl_earfcn;
        if (c->nb) {
            f->ul_e_utraTxBW = f->dl_e_utraTxBW = BW1;
            const int offs[2] = {c->nb_dl_offset, c->nb_ul_offset};
            const int ids[2] = {EXT_NB_DL_OFFSET, EXT_NB_UL_OFFSET};
            // Runs twice, with the downlink offset first and the uplink offset second; each goes
            // into its own extension IE.
            for (int d = 0; d < 2; d++) {
                auto *e = add_ext<uint32_t>(&f->iE_Extensions_present, ext_list(&f->iE_Extensions),
                                            ids[d], asn1_type_xnap_OffsetOfNbiotChannelNumberToEARFCN,
                                            0);
                if (!e)
                    return -1;
                // The offset is clamped to -10..9 before it is turned into an enumeration index,
                // so -12 is sent as -10.
                const int o = offs[d] < -10 ? -10 : offs[d] > 9 ? 9 : offs[d];
                *e = (uint32_t)xnap_nb_offset_index(o);
            }
        } else {
            f->ul_e_utraTxBW = (uint32_t)bw_index(c->n_rb_ul);
            f->dl_e_utraTxBW = (uint32_t)bw_index(c->n_rb_dl);
        }
    }
    if (c->band_count > 0) {
        info->multibandInfo_present = 1;
        for (int i = 0; i < c->band_count && i < XNAP_MAX_BANDS; i++) {
            int32_t *b = push(&info->multibandInfo);
            if (!b)
                return -1;
            *b = c->bands[i];
        }
    }
    if (!c->nb && c->br_si) {
        info->bandwidthReducedSI_present = 1;
        info->bandwidthReducedSI = 0; // scheduled
    }
    // The PLMN list above is flat and has a single TAC. This extension repeats the PLMNs grouped
    // by tracking area, one item per entry, each with its own TAC and the cell identity.
    auto *bp = add_ext<Xnap_BPLMN_ID_Info_EUTRA>(&info->iE_Extensions_present,
                                                 ext_list(&info->iE_Extensions),
                                                 EXT_BPLMN_ID_INFO_EUTRA,
                                                 asn1_type_xnap_BPLMN_ID_Info_EUTRA, 1);
    if (!bp)
        return -1;
    for (int e = 0; e < xc->ta_count; e++) {
        const NgTaEntry *ta = &xc->tas[e];
        Xnap_BPLMN_ID_Info_EUTRA_Item *bi = push(bp);
        if (!bi || set_octet_string(&bi->tac, 3, ta->tac & 0xFFFFFF) < 0 ||
            set_bit_string(&bi->e_utraCI, 28, c->cell_id & 0xFFFFFFF) < 0)
            return -1;
        // Here the PLMN limit applies to one tracking area entry, whereas the flat list above
        // applies it to the whole cell.
        for (int p = 0; p < ta->plmn_count && p < XNAP_MAX_CELL_PLMN; p++) {
            ASN1OctetString *s = push(&bi->broadcastPLMNs);
            if (!s || ap_set_plmn(s, ta->plmns[p]) < 0)
                return -1;
        }
        // The RANAC goes with the first entry alone, the one whose TAC is also the cell's main
        // TAC.
        if (e == 0 && xc->ranac >= 0) {
            bi->ranac_present = 1;
            bi->ranac = (uint32_t)xc->ranac;
        }
    }
    // The present flag is set only when there is at least one neighbour, so an empty list is not
    // announced.
    if (!c->nb && xc->ncell_count > 0) {
        item->neighbour_info_E_UTRA_present = 1;
        for (int i = 0; i < xc->ncell_count; i++) {
            const XnapNeighbour *n = &xc->ncells[i];
            Xnap_NeighbourInformation_E_UTRA_Item *ni = push(&item->neighbour_info_E_UTRA);
            if (!ni || xnap_set_eutra_cgi(&ni->e_utra_cgi, n->plmn, n->cell_id) < 0 ||
                set_octet_string(&ni->tac, 3, n->tac & 0xFFFFFF) < 0)
                return -1;
            ni->e_utra_PCI = n->pci;
            ni->earfcn = n->earfcn;
        }
    }
    return 0;
}

// Rejects a peer's setup request; the caller is responsible for ending the association afterwards.
void
send_setup_failure(XNode *x)
{
    Xnap_XnAP_PDU *pdu =
            xnap_new_pdu(AP_UNSUCCESSFUL_OUTCOME, PROC_XN_SETUP, asn1_type_xnap_XnSetupFailure, 0);
    if (!pdu)
        return;
    xnap_add_cause(xnap_pdu_ies(pdu), XNAP_CAUSE_MISC, XNAP_MISC_UNSPECIFIED, 1);
    xnap_send_free(x, pdu, 0);
}

// Orders two global NG-RAN node identities (kind, PLMN, identity form,
// identity).
int
node_id_cmp(const XnNodeId *a, const XnNodeId *b)
{
    if (a->kind != b->kind)
        return a->kind < b->kind ? -1 : 1;
    // The raw memcmp result is returned, so callers may rely on its sign but not on it being -1 or
    // 1.
    if (int c = memcmp(a->plmn, b->plmn, 3))
        return c;
    if (a->form != b->form)
        return a->form < b->form ? -1 : 1;
    // Comparing rather than subtracting avoids wraparound with large identities.
    return a->id < b->id ? -1 : a->id > b->id ? 1 : 0;
}

// Whether this node's identity, as announced on @p x (gNB or ng-eNB by the
// association's kind), orders before the peer's (@p peer, from its message).
bool
own_id_smaller(const XNode *x, const XnapHost *h, const XnNodeId *peer)
{
    // Both ends compare the same two identities in the same order, so with distinct identities
    // exactly one of them finds its own smaller. This lets them settle crossed setups alike
    // without another message. Equal identities give false.
    XnNodeId own;
    own_node_id(h, x->type, &own);
    return node_id_cmp(&own, peer) < 0;
}

/* ---- Reading served cells ---- */

// Reads one served-cell list into the association (unreadable cells dropped).
void
store_eutra_cells(XNode *x, const Xnap_ServedCells_E_UTRA *l)
{
    // Parsed cells are appended without a check for duplicates, so a full reload has to empty the
    // list first.
    for (uint64_t i = 0; i < l->count; i++) {
        XServedCell *c = xnap_parse_served_cell_eutra(&l->elems[i].served_cell_info_E_UTRA);
        if (c)
            list_add_tail(&c->link, &x->ncells);
    }
}

// Does the same for NR cells; the parser also takes the association, which it needs for logging
// timing data it cannot decode.
void
store_nr_cells(XNode *x, const Xnap_ServedCells_NR *l)
{
    for (uint64_t i = 0; i < l->count; i++) {
        XServedCell *c = xnap_parse_served_cell_nr(x, &l->elems[i].served_cell_info_NR);
        if (c)
            list_add_tail(&c->link, &x->ncells);
    }
}

// Replaces @p old in its list by @p n (null: @p old is dropped).
void
replace_cell(XServedCell *old, XServedCell *n)
{
    if (n) {
        // The new cell takes over the old one's position: it copies both links, then its
        // neighbours are pointed at it. This must happen before the old cell is freed.
        n->link = old->link;
        n->link.prev->next = &n->link;
        n->link.next->prev = &n->link;
    } else {
        list_del(&old->link);
    }
    // The old cell is gone on either path, so callers must not touch it afterwards.
    x_served_cell_free(old);
}

/* ---- Handlers ---- */

int
enb_recv_xnap_xn_setup_request_or_response(XNode *x, const Xnap_XnAP_PDU *pdu, int response)
{
    // Handles both directions of Xn Setup. The result is 0 when the association is up, -1 for a
    // message that cannot be used and -2 when the association must end. The client callback
    // retries after -1 but not after -2.
    const char *what = response ? "response" : "request";
    const ApIeList *ies = xnap_pdu_ies(pdu);
    const auto *gid = static_cast<const Xnap_GlobalNG_RANNode_ID *>(
            xnap_find_ie(ies, IE_GLOBAL_NODE_ID, asn1_type_xnap_GlobalNG_RANNode_ID));
    XnNodeId id;
    if (!gid || xnap_get_global_ng_ran_node_id(&id, gid) < 0) {
        x_node_log(x, 1, "Invalid Xn setup %s\n", what);
        return -1;
    }
    XnapHost *h = host_of(x);
    XNode *other = find_xn_connection_by_node_id(x->net, &id);
    // The lookup finds only associations that are already set up, so a first setup does not match
    // itself. A request naming a node that is set up on another association is answered with a
    // failure. A response may instead be the second half of two crossed setups, and then the
    // comparison of identities helps decide whether this association stays.
    if (other) {
        x_node_log(x, 1, "Xn connection for same NG-RAN Node ID already setup\n");
        if (other != x &&
            !(response && h &&
              x_node_crossed_setup_keeps_own(
                      x, other, own_id_smaller(x, h, &id),
                      "Xn set up from both sides: keeping the association opened by this node\n"))) {
            if (!response)
                send_setup_failure(x);
            return -2;
        }
        // The peer has repeated its setup on the same association, so the earlier setup is cleared
        // before the new one is read.
        if (other == x)
            x_node_clear_setup(x);
    }
    if (!h)
        return -2;
    // The peer's kind decides which of this node's identities is used: an ng-eNB peer needs LTE
    // cells here, and a gNB peer needs a configured gNB identity. Without them the association
    // ends.
    if (id.kind == 1) {
        if (h->cell_count == 0)
            return -2;
        // The type must be set before the cells are stored and the response is built, because both
        // steps choose their contents by it.
        x->type = X_TYPE_XnAP_NG_ENB;
    } else if (!h->gnb_id_bits) {
        return -2;
    }
    memcpy(x->peer_plmn, id.plmn, 3);
    // The identity form is kept in peer_enb_type: a bit length for a gNB, a small index for an
    // ng-eNB. xnap_peer_node_id recovers the kind from that value.
    x->peer_enb_type = id.form;
    x->peer_enb_id = id.id;
    x->peer_id_set = 1;
    const auto *nr = static_cast<const Xnap_ServedCells_NR *>(
            xnap_find_ie(ies, IE_SERVED_CELLS_NR, asn1_type_xnap_ServedCells_NR));
    const auto *eutra = static_cast<const Xnap_ServedCells_E_UTRA *>(
            xnap_find_ie(ies, IE_SERVED_CELLS_EUTRA, asn1_type_xnap_ServedCells_E_UTRA));
    if (!nr && !eutra) {
        x_node_log(x, 1, "Invalid Xn setup %s\n", what);
        return -1;
    }
    // The old list is emptied first, so that a repeated setup does not store the peer's cells
    // twice.
    served_cells_free(x);
    // Only the list that matches the association's type is stored. A list of the other technology
    // satisfies the presence check above but is otherwise ignored.
    if (x->type == X_TYPE_XnAP && nr)
        store_nr_cells(x, nr);
    else if (x->type == X_TYPE_XnAP_NG_ENB && eutra)
        store_eutra_cells(x, eutra);
    if (!response) {
        // AMF regions that changed while the setup was in progress were just flagged. With no
        // previous list to compare against, the update sends all current regions as additions.
        xnap_send_xn_setup(x, 1);
    } else if (x->config_update_pending) {
        x->config_update_pending = 0;
        xnap_send_ngran_node_configuration_update(x, nullptr, 0);
    }
    // Set last: from here on the dispatcher accepts other procedures and the lookups can find this
    // association.
    x->setup_done = 1;
    return 0;
}

// Applies additions, then modifications, then deletions. A cell that appears in more than one part
// goes through them in that order, so one both added and deleted ends up removed.
void
update_cells_eutra(XNode *x, const Xnap_ServedCellsToUpdate_E_UTRA *u)
{
    if (u->served_Cells_ToAdd_E_UTRA_present)
        store_eutra_cells(x, &u->served_Cells_ToAdd_E_UTRA);
    if (u->served_Cells_ToModify_E_UTRA_present) {
        const Xnap_ServedCells_ToModify_E_UTRA *m = &u->served_Cells_ToModify_E_UTRA;
        for (uint64_t i = 0; i < m->count; i++) {
            uint8_t plmn[3];
            uint32_t cid;
            xnap_get_eutra_cgi(plmn, &cid, &m->elems[i].old_ECGI);
            // The cell is found by its old identity, since the modification may change it. Unknown
            // cells are skipped, and a replacement that cannot be parsed removes the old entry.
            XServedCell *old = x_node_find_served_cell(x, plmn, cid, 0);
            if (old)
                replace_cell(old, xnap_parse_served_cell_eutra(&m->elems[i].served_cell_info_E_UTRA));
        }
    }
    if (u->served_Cells_ToDelete_E_UTRA_present) {
        const auto *d = &u->served_Cells_ToDelete_E_UTRA;
        for (uint64_t i = 0; i < d->count; i++) {
            uint8_t plmn[3];
            uint32_t cid;
            xnap_get_eutra_cgi(plmn, &cid, &d->elems[i]);
            if (XServedCell *c = x_node_find_served_cell(x, plmn, cid, 0))
                replace_cell(c, nullptr);
        }
    }
}

// Works like update_cells_eutra, but looks cells up by the 64-bit NR identity and passes 1 so that
// only NR entries can match.
void
update_cells_nr(XNode *x, const Xnap_ServedCellsToUpdate_NR *u)
{
    if (u->served_Cells_ToAdd_NR_present)
        store_nr_cells(x, &u->served_Cells_ToAdd_NR);
    if (u->served_Cells_ToModify_NR_present) {
        const Xnap_ServedCells_ToModify_NR *m = &u->served_Cells_ToModify_NR;
        for (uint64_t i = 0; i < m->count; i++) {
            uint8_t plmn[3];
            uint64_t cid;
            xnap_get_nr_cgi(plmn, &cid, &m->elems[i].old_NR_CGI);
            XServedCell *old = x_node_find_served_cell(x, plmn, cid, 1);
            if (old)
                replace_cell(old, xnap_parse_served_cell_nr(x, &m->elems[i].served_cell_info_NR));
        }
    }
    if (u->served_Cells_ToDelete_NR_present) {
        const auto *d = &u->served_Cells_ToDelete_NR;
        for (uint64_t i = 0; i < d->count; i++) {
            uint8_t plmn[3];
            uint64_t cid;
            xnap_get_nr_cgi(plmn, &cid, &d->elems[i]);
            if (XServedCell *c = x_node_find_served_cell(x, plmn, cid, 1))
                replace_cell(c, nullptr);
        }
    }
}

void
enb_recv_xnap_ng_ran_node_config_update(XNode *x, const Xnap_XnAP_PDU *pdu)
{
    const ApIeList *ies = xnap_pdu_ies(pdu);
    const auto *ch = static_cast<const Xnap_ConfigurationUpdateInitiatingNodeChoice *>(
            xnap_find_ie(ies, IE_CONFIG_UPDATE_CHOICE,
                         asn1_type_xnap_ConfigurationUpdateInitiatingNodeChoice));
    // Without the mandatory choice nothing can be applied, so a failure is returned. If the
    // failure PDU could not be created, xnap_send_free accepts the null and sends nothing.
    if (!ch) {
        Xnap_XnAP_PDU *f = xnap_new_pdu(AP_UNSUCCESSFUL_OUTCOME, PROC_CONFIG_UPDATE,
                                        asn1_type_xnap_NGRANNodeConfigurationUpdateFailure, 0);
        if (f)
            xnap_add_cause(xnap_pdu_ies(f), XNAP_CAUSE_PROTOCOL,
                           XNAP_PROT_ABSTRACT_SYNTAX_ERROR_IGNORE_NOTIFY, 1);
        xnap_send_free(x, f, 0);
        return;
    }
    // Cells are updated only when the choice agrees with the kind of peer recorded at setup. A
    // mismatch changes no cells but is still acknowledged.
    if (ch->choice == 0 && x->type == X_TYPE_XnAP) {
        const auto *u = static_cast<const Xnap_ServedCellsToUpdate_NR *>(
                xnap_find_ie(reinterpret_cast<const ApIeList *>(&ch->u.gNB),
                             IE_CELLS_TO_UPDATE_NR, asn1_type_xnap_ServedCellsToUpdate_NR));
        if (u)
            update_cells_nr(x, u);
    } else if (ch->choice == 1 && x->type == X_TYPE_XnAP_NG_ENB) {
        const auto *u = static_cast<const Xnap_ServedCellsToUpdate_E_UTRA *>(
                xnap_find_ie(reinterpret_cast<const ApIeList *>(&ch->u.ng_eNB),
                             IE_CELLS_TO_UPDATE_EUTRA, asn1_type_xnap_ServedCellsToUpdate_E_UTRA));
        if (u)
            update_cells_eutra(x, u);
    }
    Xnap_XnAP_PDU *ack = xnap_new_pdu(AP_SUCCESSFUL_OUTCOME, PROC_CONFIG_UPDATE,
                                      asn1_type_xnap_NGRANNodeConfigurationUpdateAcknowledge, 0);
    auto *r = ack ? static_cast<Xnap_RespondingNodeTypeConfigUpdateAck *>(xnap_add_ie(
                            xnap_pdu_ies(ack), IE_RESPONDING_NODE_ACK,
                            asn1_type_xnap_RespondingNodeTypeConfigUpdateAck, 1))
                  : nullptr;
    if (r)
        r->choice = x->type == X_TYPE_XnAP_NG_ENB ? 0 : 1; // ng-eNB 0, gNB 1 (both empty)
    xnap_send_free(x, ack, 0);
}

void
enb_recv_xnap_xn_removal_request(XNode *x, const Xnap_XnAP_PDU *pdu)
{
    const auto *gid = static_cast<const Xnap_GlobalNG_RANNode_ID *>(xnap_find_ie(
            xnap_pdu_ies(pdu), IE_GLOBAL_NODE_ID, asn1_type_xnap_GlobalNG_RANNode_ID));
    XnNodeId id;
    if (!gid || xnap_get_global_ng_ran_node_id(&id, gid) < 0) {
        x_node_log(x, 1, "Invalid Xn removal request\n");
        return;
    }
    Xnap_XnAP_PDU *ans;
    // The named identity must lead back to the association that carried the request. One that is
    // unknown, or that belongs to another association, gets a removal failure, and no setup is
    // cleared.
    if (find_xn_connection_by_node_id(x->net, &id) == x) {
        x_node_clear_setup(x);
        ans = xnap_new_pdu(AP_SUCCESSFUL_OUTCOME, PROC_XN_REMOVAL,
                           asn1_type_xnap_XnRemovalResponse, 0);
        auto *g = ans ? static_cast<Xnap_GlobalNG_RANNode_ID *>(
                                xnap_add_ie(xnap_pdu_ies(ans), IE_GLOBAL_NODE_ID,
                                            asn1_type_xnap_GlobalNG_RANNode_ID, 0))
                      : nullptr;
        XnapHost *h = host_of(x);
        if (g && h) {
            XnNodeId own;
            own_node_id(h, x->type, &own);
            xnap_set_global_node_id(g, &own);
        }
    } else {
        x_node_log(x, 1, "no matching Xn connection found for this NG-RAN Node ID\n");
        ans = xnap_new_pdu(AP_UNSUCCESSFUL_OUTCOME, PROC_XN_REMOVAL,
                           asn1_type_xnap_XnRemovalFailure, 0);
        if (ans)
            xnap_add_cause(xnap_pdu_ies(ans), XNAP_CAUSE_MISC, XNAP_MISC_UNSPECIFIED, 1);
    }
    xnap_send_free(x, ans, 0);
}

// A UE named by a partial reset leaves the map and its handover is settled.
void
reset_one_ue(XNode *x, XUeLink *ue)
{
    // The UE is taken out of the map and detached from the peer before the host is told, so the
    // callback sees a UE that no longer belongs to this association.
    lte_hash_map_del(x->ue_map, &ue->node);
    ue->x_peer = nullptr;
    XnapHost *h = host_of(x);
    // The XnAP hook takes precedence; the X2AP hook is called only if there is no XnAP one, so a
    // UE is settled at most once.
    if (h && h->ops.reset_ue)
        h->ops.reset_ue(h->opaque, x, ue);
    else if (x->net->x2ap && x->net->x2ap->ops.reset_ue)
        x->net->x2ap->ops.reset_ue(x->net->x2ap->opaque, x, ue);
}

// Scans the whole map by the peer's UE identifier, so its cost grows with the number of UEs.
// enb_recv_xnap_reset_request uses it when the lookup by this node's own identifier finds nothing.
XUeLink *
find_ue_by_peer_id(XNode *x, uint32_t peer_id)
{
    LteHashMap *m = x->ue_map;
    if (!m)
        return nullptr;
    for (int b = 0; b < m->size; b++)
        for (LteHashEntry *e = m->buckets[b]; e; e = e->next) {
            XUeLink *ue = container_of(e, XUeLink, node);
            // The received identifier is widened to a signed 64-bit value, so a negative stored
            // peer_id cannot match it.
            if (ue->x_peer == x && ue->peer_id == (int64_t)peer_id)
                return ue;
        }
    return nullptr;
}

void
enb_recv_xnap_reset_request(XNode *x, const Xnap_XnAP_PDU *pdu)
{
    const auto *t = static_cast<const Xnap_ResetRequestTypeInfo *>(xnap_find_ie(
            xnap_pdu_ies(pdu), IE_RESET_REQUEST_TYPE, asn1_type_xnap_ResetRequestTypeInfo));
    // Choice 0 resets the whole association and choice 1 a list of UEs. Any other value is logged
    // and left unanswered.
    if (!t || t->choice > 1) {
        x_node_log(x, 1, "Invalid reset request message\n");
        return;
    }
    Xnap_XnAP_PDU *ans =
            xnap_new_pdu(AP_SUCCESSFUL_OUTCOME, PROC_RESET, asn1_type_xnap_ResetResponse, 0);
    // r is null if the answer could not be built. The reset is still carried out in that case,
    // which is why each write to the answer is guarded.
    auto *r = ans ? static_cast<Xnap_ResetResponseTypeInfo *>(
                            xnap_add_ie(xnap_pdu_ies(ans), IE_RESET_RESPONSE_TYPE,
                                        asn1_type_xnap_ResetResponseTypeInfo, 0))
                  : nullptr;
    if (t->choice == 0) {
        x_node_reset_ues(x);
        if (r)
            r->choice = 0;
    } else {
        const Xnap_ResetRequestPartialReleaseList *l = &t->u.partialReset.ue_contexts_ToBeReleasedList;
        if (r)
            r->choice = 1;
        for (uint64_t i = 0; i < l->count; i++) {
            const Xnap_ResetRequestPartialReleaseItem *it = &l->elems[i];
            // Node 1 is the sender of the reset and node 2 is this node. This node's own
            // identifier is tried first, then the peer's, since an item may carry just one of
            // them.
            XUeLink *ue = nullptr;
            if (it->ng_ran_node2UEXnAPID_present)
                ue = x_node_find_ue(x, it->ng_ran_node2UEXnAPID);
            if (!ue && it->ng_ran_node1UEXnAPID_present)
                ue = find_ue_by_peer_id(x, it->ng_ran_node1UEXnAPID);
            // The host's callback may dispose of the UE, so ue is not used after this call.
            if (ue)
                reset_one_ue(x, ue);
            // Each requested item is echoed with the identifiers as received, even when no UE
            // matched it, so the peer sees its whole list answered.
            if (r) {
                Xnap_ResetResponsePartialReleaseItem *o =
                        push(&r->u.partialReset.ue_contexts_AdmittedToBeReleasedList);
                if (o) {
                    o->ng_ran_node1UEXnAPID_present = it->ng_ran_node1UEXnAPID_present;
                    o->ng_ran_node1UEXnAPID = it->ng_ran_node1UEXnAPID;
                    o->ng_ran_node2UEXnAPID_present = it->ng_ran_node2UEXnAPID_present;
                    o->ng_ran_node2UEXnAPID = it->ng_ran_node2UEXnAPID;
                }
            }
        }
    }
    xnap_send_free(x, ans, 0);
}

// Passes a UE-related message to the host, or drops it when no handler is installed. The
// dispatcher frees the PDU right after this returns, so the handler must not keep pointers into
// it.
void
host_ue_pdu(XNode *x, const Xnap_XnAP_PDU *pdu, uint16_t stream)
{
    XnapHost *h = host_of(x);
    if (h && h->ops.ue_pdu)
        h->ops.ue_pdu(h->opaque, x, pdu, stream);
}

// Adapts the SCTP layer's log callback to the network log; opaque has to be the XNode given to
// sctp_comm_up_check.
void
x_sctp_logv(void *opaque, int level, const char *format, va_list ap)
{
    XNode *x = static_cast<XNode *>(opaque);
    enb_net_vlog(x->net, LOG_LAYER_XNAP, level, format, ap);
}

// The event handler of every neighbour association once XnAP is installed:
// Xn associations here, the others to the handler found installed.
void
xnap_event(XNode *x, SctpEvent *ev)
{
    XnapHost *h = host_of(x);
    if (!is_xn(x)) {
        if (h && h->prev_x_event)
            h->prev_x_event(x, ev);
        return;
    }
    // An ended association no longer shows its role in mode, so the server flag is consulted as
    // well. Its remaining events then still reach the callback of the right side.
    if (x->sctp.mode == SCTP_MODE_SERVER || (x->sctp.mode == SCTP_MODE_ENDED && x->sctp.server))
        xnap_server_event_cb(x, ev);
    else
        xnap_client_event_cb(x, ev);
}

// Non-Xn associations go back to the free routine that was installed before. Xn ones, and those
// with no earlier routine, are released directly.
void
xnap_x_free(XNode *x)
{
    XnapHost *h = host_of(x);
    if (is_xn(x) || !h || !h->prev_x_free)
        x_node_release(x);
    else
        h->prev_x_free(x);
}

} // namespace

/* ---- Install ---- */

void
enb_xnap_install(EnbNetwork *net, XnapHost *host)
{
    net->xnap = host;
    // The previous handlers are saved only if xnap_event is not installed yet. Otherwise a second
    // call would save xnap_event as its own predecessor, and an event of another association type
    // would recurse without end.
    if (net->proto.x_event != xnap_event) {
        host->prev_x_event = net->proto.x_event;
        host->prev_x_free = net->proto.x_free;
    }
    net->proto.x_event = xnap_event;
    net->proto.x_free = xnap_x_free;
}

// The new regions must already be in the NGAP host when this is called, because the update is
// worked out as the difference between them and prev. Associations still in setup are flagged, and
// the handler of the setup response sends the update later.
void
xnap_amf_regions_changed(EnbNetwork *net, const NgAmfRegion *prev, int prev_count)
{
    XNode *x;
    list_for_each_entry(x, &net->x_list, link)
    {
        if (!is_xn(x))
            continue;
        if (x->setup_done)
            xnap_send_ngran_node_configuration_update(x, prev, prev_count);
        else
            x->config_update_pending = 1;
    }
}

void
xnap_connect_peers(EnbNetwork *net)
{
    XnapHost *h = net->xnap;
    // The peer list is used up by the first effective call, so later calls stop here.
    if (!h || !net->xn_peer_count)
        return;
    // The ng-eNB role needs a core network connection of the ng-eNB type as well as LTE cells; the
    // gNB role needs a configured gNB identity.
    bool ng_enb = false;
    CnNode *n;
    list_for_each_entry(n, &net->cn_list, link)
    {
        if (n->type == CN_TYPE_AMF_NG_ENB)
            ng_enb = true;
    }
    // One peer address can get two associations, one for each role this node can take.
    for (int i = 0; i < net->xn_peer_count; i++) {
        if (h->gnb_id_bits)
            x_node_connect(net, &net->xn_peers[i], X_TYPE_XnAP);
        if (ng_enb && h->cell_count > 0)
            x_node_connect(net, &net->xn_peers[i], X_TYPE_XnAP_NG_ENB);
    }
    tvk_free(net->xn_peers);
    net->xn_peers = nullptr;
    net->xn_peer_count = 0;
}

// Takes ownership: the PDU is freed after sending and the caller must not use it again. Null is
// accepted, so callers can pass on the result of a failed allocation unchecked.
void
xnap_send_free(XNode *x, Xnap_XnAP_PDU *pdu, uint16_t stream)
{
    if (!pdu)
        return;
    enb_send_xnap_pdu(x, pdu, stream);
    asn1_free_value(asn1_type_xnap_XnAP_PDU, pdu);
}

/* ---- Lookups ---- */

void
xnap_peer_node_id(const XNode *x, XnNodeId *out)
{
    memset(out, 0, sizeof(*out));
    // gNB identities are 22 to 32 bits long, while ng-eNB forms are small indexes, so the stored
    // form also tells the kind: 24 means a gNB and 1 an ng-eNB.
    out->kind = x->peer_enb_type >= 22 ? 0 : 1;
    memcpy(out->plmn, x->peer_plmn, 3);
    out->form = x->peer_enb_type;
    out->id = x->peer_enb_id;
}

// Returns the first established association whose peer matches in kind, PLMN, form and value. The
// form matters because the same number in another length is a different node.
XNode *
find_xn_connection_by_node_id(EnbNetwork *net, const XnNodeId *id)
{
    XNode *x;
    list_for_each_entry(x, &net->x_list, link)
    {
        if (!is_xn(x) || !x->setup_done || !x->peer_id_set)
            continue;
        XnNodeId p;
        xnap_peer_node_id(x, &p);
        if (p.kind == id->kind && !memcmp(p.plmn, id->plmn, 3) && p.form == id->form &&
            p.id == id->id)
            return x;
    }
    return nullptr;
}

// nr selects the technology. LTE entries are compared on their 32-bit cell_id, NR entries on the
// 64-bit identity kept in the larger structure.
XServedCell *
x_node_find_served_cell(XNode *x, const uint8_t plmn[3], uint64_t cell_id, int nr)
{
    XServedCell *c;
    list_for_each_entry(c, &x->ncells, link)
    {
        if (memcmp(c->plmn, plmn, 3) != 0)
            continue;
        if (!nr && c->kind == 0 && c->cell_id == (uint32_t)cell_id)
            return c;
        // The cast relies on the common part standing at the start of XnServedCellNr, and is
        // reached only for kind 1, the entries allocated as that type.
        if (nr && c->kind == 1 && reinterpret_cast<XnServedCellNr *>(c)->nr_cell_id == cell_id)
            return c;
    }
    return nullptr;
}

// Searches only associations that are set up and whose type fits the technology. node is optional
// and is written on a match alone.
XServedCell *
find_xn_connection_by_cell(EnbNetwork *net, XNode **node, const uint8_t plmn[3], uint64_t cell_id,
                           int nr)
{
    XNode *x;
    list_for_each_entry(x, &net->x_list, link)
    {
        if (!x->setup_done || x->type != (nr ? X_TYPE_XnAP : X_TYPE_XnAP_NG_ENB))
            continue;
        XServedCell *c = x_node_find_served_cell(x, plmn, cell_id, nr);
        if (c) {
            if (node)
                *node = x;
            return c;
        }
    }
    return nullptr;
}

/* ---- Served cells ---- */

XServedCell *
xnap_parse_served_cell_eutra(const Xnap_ServedCellInformation_E_UTRA *info)
{
    const Xnap_ServedCellInformation_E_UTRA_ModeInfo *mode = &info->e_utra_mode_info;
    // The new cell belongs to the caller, which links it into a list or frees it. Null means that
    // the cell was rejected: an NB-IoT bandwidth or an unknown duplex mode.
    XServedCell *c = tvk_new<XServedCell>();
    c->kind = 0;
    c->csg_id = -1;
    c->pci = (uint16_t)info->e_utra_pci;
    xnap_get_eutra_cgi(c->plmn, &c->cell_id, &info->e_utra_cgi);
    c->tac = info->tac.len == 3 ? (int32_t)get_octet_string(&info->tac) : 0;
    if (mode->choice == 1) {
        if (mode->u.tdd.e_utraTxBW == BW1) {
            tvk_free(c);
            return nullptr;
        }
        c->duplex = 1;
        // TDD uses one carrier, so the same EARFCN is stored for both directions.
        c->dl_earfcn = c->ul_earfcn = (int32_t)mode->u.tdd.earfcn;
    } else if (mode->choice == 0) {
        if (mode->u.fdd.dl_e_utraTxBW == BW1) {
            tvk_free(c);
            return nullptr;
        }
        c->duplex = 0;
        c->dl_earfcn = (int32_t)mode->u.fdd.dl_earfcn;
        c->ul_earfcn = (int32_t)mode->u.fdd.ul_earfcn;
    } else {
        tvk_free(c);
        return nullptr;
    }
    int band = 0;
    // An EARFCN that maps to no band leaves 64 here.
    c->band = lte_earfcn_to_freq(&band, c->dl_earfcn) > 0 && band > 0 ? (int16_t)band : 64;
    // Further bands are stored until the cell's fixed array is full; the rest are ignored.
    if (info->multibandInfo_present)
        for (uint64_t i = 0; i < info->multibandInfo.count && c->band_count < X2AP_MAX_BANDS; i++)
            c->bands[c->band_count++] = (uint16_t)info->multibandInfo.elems[i];
    return c;
}

XServedCell *
xnap_parse_served_cell_nr(XNode *x, const Xnap_ServedCellInformation_NR *info)
{
    // The full NR structure is allocated, but callers receive a pointer to its common part. Error
    // paths must free n, the start of the allocation.
    XnServedCellNr *n = tvk_new<XnServedCellNr>();
    XServedCell *c = &n->c;
    c->kind = 1;
    c->csg_id = -1;
    c->pci = (uint16_t)info->nrPCI;
    xnap_get_nr_cgi(c->plmn, &n->nr_cell_id, &info->cellID);
    c->tac = info->tac.len == 3 ? (int32_t)get_octet_string(&info->tac) : 0;
    const Xnap_NRFrequencyBand_List *bl;
    if (info->nrModeInfo.choice == 1) {
        const Xnap_NRFrequencyInfo *f = &info->nrModeInfo.u.tdd.nrFrequencyInfo;
        c->duplex = 1;
        n->dl_arfcn = n->ul_arfcn = (int32_t)f->nrARFCN;
        bl = &f->frequencyBand_List;
    } else if (info->nrModeInfo.choice == 0) {
        c->duplex = 0;
        n->ul_arfcn = (int32_t)info->nrModeInfo.u.fdd.ulNRFrequencyInfo.nrARFCN;
        n->dl_arfcn = (int32_t)info->nrModeInfo.u.fdd.dlNRFrequencyInfo.nrARFCN;
        // For FDD the bands are taken from the downlink; the uplink's band list is not read.
        bl = &info->nrModeInfo.u.fdd.dlNRFrequencyInfo.frequencyBand_List;
    } else {
        tvk_free(n);
        return nullptr;
    }
    for (uint64_t i = 0; i < bl->count && n->band_count < XNAP_MAX_BANDS; i++)
        n->bands[n->band_count++] = (uint16_t)bl->elems[i].nr_frequency_band;
    // The ARFCNs are also copied into the common fields, so code that handles a plain XServedCell
    // finds a carrier there.
    c->dl_earfcn = n->dl_arfcn;
    c->ul_earfcn = n->ul_arfcn;
    void *v = nullptr;
    const ASN1OctetString *mtc = &info->measurementTimingConfiguration;
    if (asn1_uper_decode(&v, asn1_type_nr_rrc_MeasurementTimingConfiguration, mtc->buf, mtc->len,
                         nullptr) < 0 ||
        !v) {
        // A failed decode may still have produced a partial value, which has to be freed before
        // the cell is dropped.
        if (v)
            asn1_free_value(asn1_type_nr_rrc_MeasurementTimingConfiguration, v);
        x_node_log(x, 1, "MeasurementTimingConfiguration: ASN1 decode error\n");
        tvk_free(n);
        return nullptr;
    }
    const auto *m = static_cast<const NrRrc_MeasurementTimingConfiguration *>(v);
    const NrRrc_MeasTiming *t = nullptr;
    // Just the first measurement timing of the base message form is used. Other forms leave t
    // null, and the cell is then rejected.
    if (m->criticalExtensions.choice == 0 && m->criticalExtensions.u.c1.choice == 0) {
        const NrRrc_MeasurementTimingConfiguration_IEs *ies = &m->criticalExtensions.u.c1.u.measTimingConf;
        if (ies->measTiming_present && ies->measTiming.count > 0)
            t = &ies->measTiming.elems[0];
    }
    bool ok = t && t->frequencyAndTiming_present;
    if (ok) {
        const NrRrc_MeasTiming_frequencyAndTiming *ft = &t->frequencyAndTiming;
        n->ssb_arfcn = (int32_t)ft->carrierFreq;
        n->ssb_scs = (int32_t)ft->ssbSubcarrierSpacing;
        n->smtc_choice = (uint8_t)ft->ssb_MeasurementTimingConfiguration.periodicityAndOffset.choice;
        // The alternatives of this choice are integers at the same place, so reading through sf160
        // gives the offset whichever one was selected.
        n->smtc_offset = (uint8_t)ft->ssb_MeasurementTimingConfiguration.periodicityAndOffset.u.sf160;
        n->smtc_duration = (uint8_t)ft->ssb_MeasurementTimingConfiguration.duration;
    }
    // t points into the decoded value, so its fields are copied before this line and ok alone
    // carries the outcome past it.
    asn1_free_value(asn1_type_nr_rrc_MeasurementTimingConfiguration, v);
    if (!ok) {
        tvk_free(n);
        return nullptr;
    }
    return c;
}

namespace
{

// One NRFrequencyInfo: the ARFCN and the cell's bands.
int
set_nr_freq_info(Xnap_NRFrequencyInfo *f, int32_t arfcn, const XnapNrCell *c)
{
    // Called once for TDD and twice for FDD, where uplink and downlink carry the same band list.
    // Bands beyond XNAP_MAX_BANDS are left out.
    f->nrARFCN = (uint32_t)arfcn;
    for (int i = 0; i < c->band_count && i < XNAP_MAX_BANDS; i++) {
        Xnap_NRFrequencyBandItem *b = push(&f->frequencyBand_List);
        if (!b)
            return -1;
        b->nr_frequency_band = c->bands[i];
    }
    return 0;
}

// The cell's MeasurementTimingConfiguration (one measurement timing: the
// SSB frequency, its spacing and the SMTC), UPER-encoded into @p out.
int
encode_timing(ASN1OctetString *out, const XnapNrCell *c)
{
    auto *m = static_cast<NrRrc_MeasurementTimingConfiguration *>(
            asn1_new_value(asn1_type_nr_rrc_MeasurementTimingConfiguration));
    if (!m)
        return -1;
    m->criticalExtensions.choice = 0;      // c1
    m->criticalExtensions.u.c1.choice = 0; // measTimingConf
    NrRrc_MeasurementTimingConfiguration_IEs *ies = &m->criticalExtensions.u.c1.u.measTimingConf;
    // Starts as a failure and is changed only once the encoded bytes have been stored, so the
    // other paths can fall through to the common cleanup.
    int rc = -1;
    NrRrc_MeasTiming *t = push(&ies->measTiming);
    if (t) {
        ies->measTiming_present = 1;
        t->frequencyAndTiming_present = 1;
        NrRrc_MeasTiming_frequencyAndTiming *ft = &t->frequencyAndTiming;
        ft->carrierFreq = (uint32_t)c->ssb_arfcn;
        ft->ssbSubcarrierSpacing = c->ssb_scs;
        // Values outside the enumerations are replaced so that the message stays encodable: a
        // choice of 7 becomes 5, and a duration of 9 becomes 0.
        ft->ssb_MeasurementTimingConfiguration.periodicityAndOffset.choice =
                c->smtc_choice <= 5 ? c->smtc_choice : 5;
        // Every alternative is an integer at the same place.
        ft->ssb_MeasurementTimingConfiguration.periodicityAndOffset.u.sf160 = c->smtc_offset;
        ft->ssb_MeasurementTimingConfiguration.duration =
                c->smtc_duration <= 4 ? c->smtc_duration : 0;
        uint8_t *buf = nullptr;
        const int64_t n =
                asn1_uper_encode(&buf, asn1_type_nr_rrc_MeasurementTimingConfiguration, m);
        if (n > 0)
            rc = asn1_set_octet_string_bytes(out, buf, (uint64_t)n) < 0 ? -1 : 0;
        asn1_free(buf);
    }
    asn1_free_value(asn1_type_nr_rrc_MeasurementTimingConfiguration, m);
    return rc;
}

} // namespace

int
xnap_set_served_cell_info_nr(Xnap_ServedCellInformation_NR *info, const XnapHost *h,
                             const XnapNrCell *c)
{
    info->nrPCI = c->pci;
    // ta_count is tested first because the next condition reads the first tracking area entry.
    if (c->ta_count <= 0 || xnap_set_nr_cgi(&info->cellID, h->gnb_plmn, c->nr_cell_id) < 0 ||
        set_octet_string(&info->tac, 3, c->tas[0].tac & 0xFFFFFF) < 0)
        return -1;
    for (int e = 0; e < c->ta_count; e++)
        for (int p = 0; p < c->tas[e].plmn_count; p++) {
            if (info->broadcastPLMN.count >= XNAP_MAX_CELL_PLMN)
                break;
            ASN1OctetString *b = push(&info->broadcastPLMN);
            if (!b || ap_set_plmn(b, c->tas[e].plmns[p]) < 0)
                return -1;
        }
    Xnap_NRModeInfo *mode = &info->nrModeInfo;
    // Duplex is derived from the carriers: an uplink ARFCN that is missing or equal to the
    // downlink means TDD. Downlink 632628 with uplink 0 is announced as TDD, while downlink 428000
    // with uplink 390000 is FDD.
    if (c->ul_arfcn == c->dl_arfcn || c->ul_arfcn <= 0) {
        mode->choice = 1; // tdd
        Xnap_NRModeInfoTDD *t = &mode->u.tdd;
        if (set_nr_freq_info(&t->nrFrequencyInfo, c->dl_arfcn, c) < 0)
            return -1;
        t->nrTransmissonBandwidth.nRSCS = c->nr_scs;
        t->nrTransmissonBandwidth.nRNRB = c->nrb_dl;
    } else {
        mode->choice = 0; // fdd
        Xnap_NRModeInfoFDD *f = &mode->u.fdd;
        if (set_nr_freq_info(&f->ulNRFrequencyInfo, c->ul_arfcn, c) < 0 ||
            set_nr_freq_info(&f->dlNRFrequencyInfo, c->dl_arfcn, c) < 0)
            return -1;
        // One subcarrier spacing serves both directions; just the resource block counts differ.
        f->ulNRTransmissonBandwidth.nRSCS = f->dlNRTransmissonBandwidth.nRSCS = c->nr_scs;
        f->ulNRTransmissonBandwidth.nRNRB = c->nrb_ul;
        f->dlNRTransmissonBandwidth.nRNRB = c->nrb_dl;
    }
    if (encode_timing(&info->measurementTimingConfiguration, c) < 0)
        return -1;
    info->connectivitySupport.eNDC_Support = 1; // not-supported: stand-alone cells
    return 0;
}

/* ---- Xn Setup ---- */

void
xnap_send_xn_setup(XNode *x, int response)
{
    // Builds the request or, with response set, the answer to one. The association's type must
    // already be right, since it selects the identity and whether LTE or NR cells are listed.
    XnapHost *h = host_of(x);
    if (!h)
        return;
    Xnap_XnAP_PDU *pdu =
            response ? xnap_new_pdu(AP_SUCCESSFUL_OUTCOME, PROC_XN_SETUP,
                                    asn1_type_xnap_XnSetupResponse, 0)
                     : xnap_new_pdu(AP_INITIATING_MESSAGE, PROC_XN_SETUP,
                                    asn1_type_xnap_XnSetupRequest, 0);
    if (!pdu)
        return;
    ApIeList *ies = xnap_pdu_ies(pdu);
    XnNodeId own;
    own_node_id(h, x->type, &own);
    auto *gid = static_cast<Xnap_GlobalNG_RANNode_ID *>(
            xnap_add_ie(ies, IE_GLOBAL_NODE_ID, asn1_type_xnap_GlobalNG_RANNode_ID, 0));
    // ok runs through the steps below: the first failure skips the rest, and the PDU is freed in
    // one place at the end.
    bool ok = gid && xnap_set_global_node_id(gid, &own) == 0;
    const NgapHost *ng = x->net->ngap;
    // Without an NGAP host the count is 0, so ng is not dereferenced in the branches below.
    const int nreg = ng ? ng->region_count : 0;
    if (ok && x->type == X_TYPE_XnAP_NG_ENB) {
        // Tracking areas of the cells, then the regions, then the cells.
        Xnap_TAISupport_List tai = {};
        for (int i = 0; ok && i < h->cell_count; i++)
            ok = xnap_add_tai_support(&tai, h->cells[i].tas, h->cells[i].ta_count) == 0;
        // The list is gathered in a local first, so that the IE is added only if at least one
        // tracking area can be announced.
        if (ok && tai.count) {
            auto *l = static_cast<Xnap_TAISupport_List *>(
                    xnap_add_ie(ies, IE_TAI_SUPPORT, asn1_type_xnap_TAISupport_List, 0));
            ok = l != nullptr;
            if (ok) {
                *l = tai;
                // The assignment above copied just the pointers, so the PDU now owns the elements.
                // Clearing the local keeps the free below from releasing them a second time.
                tai = {};
            }
        }
        // Releases what was collected when a step failed before the hand-over; after it, the local
        // is empty.
        asn1_free_contents(asn1_type_xnap_TAISupport_List, &tai);
        if (ok && nreg > 0) {
            auto *r = static_cast<Xnap_AMF_Region_Information *>(xnap_add_ie(
                    ies, IE_AMF_REGION_INFO, asn1_type_xnap_AMF_Region_Information, 0));
            ok = r && add_amf_regions(r, ng->regions, nreg) == 0;
        }
        if (ok && h->cell_count > 0) {
            auto *cells = static_cast<Xnap_ServedCells_E_UTRA *>(xnap_add_ie(
                    ies, IE_SERVED_CELLS_EUTRA, asn1_type_xnap_ServedCells_E_UTRA, 0));
            ok = cells != nullptr;
            for (int i = 0; ok && i < h->cell_count; i++) {
                Xnap_ServedCells_E_UTRA_Item *it = push(cells);
                ok = it && xnap_set_served_cell_info_eutra(it, h, &h->cells[i]) == 0;
            }
        }
    } else if (ok && h->nr_cell_count > 0) {
        // The gNB side: the NR cells' tracking areas, the regions, the cells.
        Xnap_TAISupport_List tai = {};
        for (int i = 0; ok && i < h->nr_cell_count; i++)
            ok = xnap_add_tai_support(&tai, h->nr_cells[i].tas, h->nr_cells[i].ta_count) == 0;
        // The same hand-over as for LTE: once copied into the PDU, the local list is cleared
        // before it is freed.
        if (ok && tai.count) {
            auto *l = static_cast<Xnap_TAISupport_List *>(
                    xnap_add_ie(ies, IE_TAI_SUPPORT, asn1_type_xnap_TAISupport_List, 0));
            ok = l != nullptr;
            if (ok) {
                *l = tai;
                tai = {};
            }
        }
        asn1_free_contents(asn1_type_xnap_TAISupport_List, &tai);
        if (ok && nreg > 0) {
            auto *r = static_cast<Xnap_AMF_Region_Information *>(
                    xnap_add_ie(ies, IE_AMF_REGION_INFO, asn1_type_xnap_AMF_Region_Information, 0));
            ok = r && add_amf_regions(r, ng->regions, nreg) == 0;
        }
        if (ok) {
            auto *cells = static_cast<Xnap_ServedCells_NR *>(
                    xnap_add_ie(ies, IE_SERVED_CELLS_NR, asn1_type_xnap_ServedCells_NR, 0));
            ok = cells != nullptr;
            for (int i = 0; ok && i < h->nr_cell_count; i++) {
                Xnap_ServedCells_NR_Item *it = push(cells);
                ok = it && xnap_set_served_cell_info_nr(&it->served_cell_info_NR, h,
                                                        &h->nr_cells[i]) == 0;
            }
        }
    } else if (ok && nreg > 0) {
        // The gNB side without NR cells: no TAI support list, the regions
        // alone.
        auto *r = static_cast<Xnap_AMF_Region_Information *>(
                xnap_add_ie(ies, IE_AMF_REGION_INFO, asn1_type_xnap_AMF_Region_Information, 0));
        ok = r && add_amf_regions(r, ng->regions, nreg) == 0;
    }
    // The PDU is incomplete at this point, so it is freed and nothing is sent to the peer.
    if (!ok) {
        x_node_log(x, 1, "Xn setup %s: out of memory\n", response ? "response" : "request");
        asn1_free_value(asn1_type_xnap_XnAP_PDU, pdu);
        return;
    }
    xnap_send_free(x, pdu, 0);
}

/* ---- NG-RAN Node Configuration Update ---- */

void
xnap_send_ngran_node_configuration_update(XNode *x, const NgAmfRegion *prev, int prev_count)
{
    // Sends the difference between prev and the current regions. With prev null and a count of 0,
    // all current regions count as added. If nothing differs, the message still goes out with just
    // the node choice.
    const NgapHost *ng = x->net->ngap;
    Xnap_XnAP_PDU *pdu = xnap_new_pdu(AP_INITIATING_MESSAGE, PROC_CONFIG_UPDATE,
                                      asn1_type_xnap_NGRANNodeConfigurationUpdate, 0);
    if (!pdu)
        return;
    ApIeList *ies = xnap_pdu_ies(pdu);
    auto *ch = static_cast<Xnap_ConfigurationUpdateInitiatingNodeChoice *>(
            xnap_add_ie(ies, IE_CONFIG_UPDATE_CHOICE,
                        asn1_type_xnap_ConfigurationUpdateInitiatingNodeChoice, 1));
    bool ok = ch != nullptr;
    if (ok)
        ch->choice = x->type == X_TYPE_XnAP ? 0 : 1; // both containers empty
    // Regions are equal when both PLMN and region id match; the same id under another PLMN is a
    // different region.
    auto in = [](const NgAmfRegion &r, const NgAmfRegion *l, int n) {
        for (int i = 0; i < n; i++)
            if (!memcmp(l[i].plmn, r.plmn, 3) && l[i].region_id == r.region_id)
                return true;
        return false;
    };
    NgAmfRegion add[NGAP_MAX_AMF_REGIONS], del[NGAP_MAX_AMF_REGIONS];
    int nadd = 0, ndel = 0;
    // Compares in both directions: with regions 1 and 2 before and 2 and 3 now, 3 is added and 1
    // is deleted. The local arrays require region_count to stay within NGAP_MAX_AMF_REGIONS.
    for (int i = 0; ng && i < ng->region_count; i++)
        if (!in(ng->regions[i], prev, prev_count))
            add[nadd++] = ng->regions[i];
    for (int i = 0; ng && i < prev_count && i < NGAP_MAX_AMF_REGIONS; i++)
        if (!in(prev[i], ng->regions, ng->region_count))
            del[ndel++] = prev[i];
    if (ok && nadd) {
        auto *r = static_cast<Xnap_AMF_Region_Information *>(xnap_add_ie(
                ies, IE_AMF_REGION_TO_ADD, asn1_type_xnap_AMF_Region_Information, 0));
        ok = r && add_amf_regions(r, add, nadd) == 0;
    }
    if (ok && ndel) {
        auto *r = static_cast<Xnap_AMF_Region_Information *>(xnap_add_ie(
                ies, IE_AMF_REGION_TO_DELETE, asn1_type_xnap_AMF_Region_Information, 0));
        ok = r && add_amf_regions(r, del, ndel) == 0;
    }
    if (!ok) {
        asn1_free_value(asn1_type_xnap_XnAP_PDU, pdu);
        return;
    }
    xnap_send_free(x, pdu, 0);
}

/* ---- Events ---- */

void
xnap_client_event_cb(XNode *x, SctpEvent *ev)
{
    switch (ev->kind) {
    case SCTP_EVENT_ACTIVE:
        sctp_set_retry_delay(&x->sctp, x_node_retry_delay(x->net, x->net->xn_retry_delay), 0);
        break;
    case SCTP_EVENT_CONNECTED:
        // Starting values until the stream count is reported by the association. Node-level
        // messages in this code go out on stream 0, so next_stream starts at 1.
        x->out_streams = 2;
        x->next_stream = 1;
        // The side that opened the association sends the setup request; the server side waits for
        // it.
        xnap_send_xn_setup(x, 0);
        break;
    case SCTP_EVENT_CLOSED:
        x_node_lost(x);
        break;
    case SCTP_EVENT_DATA: {
        const int r = enb_recv_xnap_pdu(x, ev->u.data.data, ev->u.data.len, ev->u.data.stream);
        // -2 means that trying again would not help, so the node is ended. Other negative results
        // close the connection after a retry delay has been set.
        if (r == -2) {
            ev->u.data.stop = 1;
            x_node_end(x, 1);
        } else if (r < 0) {
            ev->u.data.stop = 1;
            sctp_set_retry_delay(&x->sctp, x_node_retry_delay(x->net, x->net->xn_retry_delay), 0);
            sctp_close(&x->sctp, 1, 0);
        }
        break;
    }
    case SCTP_EVENT_NOTIF:
        // The check receives out_streams by address, so it can replace the starting value with the
        // number of streams in use.
        ev->u.notif.result = sctp_comm_up_check(ev, &x->out_streams, x_sctp_logv, x);
        break;
    default:
        break;
    }
}

void
xnap_server_event_cb(XNode *x, SctpEvent *ev)
{
    switch (ev->kind) {
    case SCTP_EVENT_DATA:
        // A server does not open connections, so any negative result ends the association and no
        // retry delay is set.
        if (enb_recv_xnap_pdu(x, ev->u.data.data, ev->u.data.len, ev->u.data.stream) < 0) {
            ev->u.data.stop = 1;
            sctp_end(&x->sctp, 1);
        }
        break;
    case SCTP_EVENT_NOTIF:
        ev->u.notif.result = sctp_comm_up_check(ev, &x->out_streams, x_sctp_logv, x);
        break;
    case SCTP_EVENT_CLOSED:
        // Clearing the flag takes the closed association out of the lookups by node and by cell.
        x->setup_done = 0;
        break;
    default:
        break;
    }
}

/* ---- Dispatcher ---- */

int
enb_recv_xnap_pdu(XNode *x, const uint8_t *data, int len, uint16_t stream)
{
    EnbNetwork *net = x->net;
    void *v = nullptr;
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    // A success without a value is handled like a failure, and a partial value from a failed
    // decode is freed.
    if (asn1_aper_decode(&v, asn1_type_xnap_XnAP_PDU, data, (size_t)len, &err) < 0 || !v) {
        if (v)
            asn1_free_value(asn1_type_xnap_XnAP_PDU, v);
        for (CEventCounters *c = net->host.counters; c; c = c->next)
            if (c->counters)
                cevent_inc(c, CEV_XN_ASN1_DECODE_ERROR);
        x_node_log(x, 1, "ASN1 decode error at %d: %s\n", (int)err.bit_pos, err.message);
        xnap_log_pdu(net->host.log, 0, &x->sctp.remote_addr, data, len);
        // An undecodable message is counted and logged, but 0 keeps the association open.
        return 0;
    }
    Xnap_XnAP_PDU *pdu = static_cast<Xnap_XnAP_PDU *>(v);
    // Counting and logging come before the checks below, so messages that are then refused still
    // appear in both.
    xnap_count_pdu(net->host.counters, pdu, 1);
    xnap_log_pdu(net->host.log, 0, &x->sctp.remote_addr, data, len);
    const int kind = (int)pdu->choice;
    // Reads through initiatingMessage whatever the choice is, which relies on the three
    // alternatives having the same layout.
    const int code = (int)pdu->u.initiatingMessage.procedureCode;
    const ASN1OpenType *val = &pdu->u.initiatingMessage.value;
    static const char *const kinds[3] = {"initiatingMessage", "successfulOutcome",
                                         "unsuccessfulOutcome"};
    int ret = 0;
    // Until setup is complete other procedures are logged and dropped. The association stays open,
    // so the setup can still follow.
    if (!x->setup_done && code != PROC_XN_SETUP) {
        x_node_log(x, 1, "Unexpected message before setup\n");
    } else if (kind > 2) {
        x_node_log(x, 1, "unsupported message type\n");
    } else if (!val->type || !val->value) {
        x_node_log(x, 1, "%s: unknown value type\n", kinds[kind]);
    } else if (kind == 0) {
        switch (code) {
        case 0: // Handover Request
        case 1: // SN Status Transfer
        case 2: // Handover Cancel
        case 6: // UE Context Release
            host_ue_pdu(x, pdu, stream);
            break;
        case PROC_XN_REMOVAL:
            enb_recv_xnap_xn_removal_request(x, pdu);
            break;
        case PROC_XN_SETUP:
            ret = enb_recv_xnap_xn_setup_request_or_response(x, pdu, 0);
            break;
        case PROC_CONFIG_UPDATE:
            enb_recv_xnap_ng_ran_node_config_update(x, pdu);
            break;
        case PROC_RESET:
            enb_recv_xnap_reset_request(x, pdu);
            break;
        default:
            x_node_log(x, 1, "initiatingMessage: unsupported procedure code=%d\n", code);
            break;
        }
    } else if (kind == 1) {
        switch (code) {
        case 0: // Handover Request Acknowledge
            host_ue_pdu(x, pdu, stream);
            break;
        case PROC_XN_SETUP:
            ret = enb_recv_xnap_xn_setup_request_or_response(x, pdu, 1);
            break;
        // The acknowledgement needs no action, because no state is kept about an update that was
        // sent.
        case PROC_CONFIG_UPDATE:
            break;
        default:
            x_node_log(x, 1, "successfulOutcome: unsupported procedure code=%d\n", code);
            break;
        }
    } else {
        switch (code) {
        case 0: // Handover Preparation Failure
            host_ue_pdu(x, pdu, stream);
            break;
        case PROC_XN_SETUP:
            // The peer has refused the setup. -2 makes the client end the association instead of
            // trying again.
            ret = -2;
            break;
        case PROC_CONFIG_UPDATE:
            break;
        default:
            x_node_log(x, 1, "unsuccessfulOutcome: unsupported procedure code=%d\n", code);
            break;
        }
    }
    // The one place where a decoded PDU is released after dispatch, so handlers must copy what
    // they want to keep.
    asn1_free_value(asn1_type_xnap_XnAP_PDU, pdu);
    return ret;
}
