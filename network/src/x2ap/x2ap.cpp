// X2AP interface management: the dispatcher and events of the neighbour
// associations, X2 Setup, eNB Configuration Update, X2 Removal, Reset, the
// peer's served cells and the UE identifier map of an association.
#include "network/x2ap.h"

#include "../network/network_priv.h"

#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/band.h"
#include "common/rnd.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// Protocol IE and extension ids used when building and searching containers. A served cell written
// with one of the EXT_ ids by fill_served_cell is read back under the same id by
// x2ap_parse_served_cell, so the two functions must stay in step.
enum {
    IE_CAUSE = 5,
    IE_CRIT_DIAG = 17,
    IE_SERVED_CELLS = 20,
    IE_GLOBAL_ENB_ID = 21,
    IE_GU_GROUP_ID_LIST = 24,
    IE_SERVED_CELLS_TO_ADD = 25,
    IE_SERVED_CELLS_TO_MODIFY = 26,
    IE_SERVED_CELLS_TO_DELETE = 27,
    IE_GU_GROUP_ID_TO_ADD = 34,
    IE_GU_GROUP_ID_TO_DELETE = 35,
    EXT_N_ANTENNA = 41,
    EXT_CSG_ID = 70,
    EXT_MULTIBAND = 84,
    EXT_EARFCN = 94,
    EXT_UL_EARFCN = 95,
    EXT_DL_EARFCN = 96,
    EXT_NB_DL_OFFSET = 177,
    EXT_NB_UL_OFFSET = 178,
    EXT_BR_SI = 180,
    // Follows the root bandwidth values 0 to 5 returned by bw_index. It marks narrowband cells:
    // fill_served_cell writes it for them and x2ap_parse_served_cell refuses a cell that carries
    // it.
    BW1 = 6, ///< Transmission-Bandwidth bw1 (extension value)
};

// Appends one element to a generated SEQUENCE OF list, growing the array first and counting the
// element only once the growth succeeded. Growing may move the array, so a pointer from an earlier
// push on the same list must not be used after the next one. Returns null when the list cannot
// grow.
template <typename L>
auto
push(L *l) -> decltype(l->elems)
{
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                         l->count + 1, 1) < 0)
        return nullptr;
    return &l->elems[l->count++];
}

// Views a generated extension container as the generic IE list. This relies on both having the
// same layout, since the cast is not checked.
template <typename C>
ApIeList *
ext_list(C *container)
{
    return reinterpret_cast<ApIeList *>(container);
}

X2apHost *
host_of(XNode *x)
{
    return x->net->x2ap;
}

// Maps a resource block count to the Transmission-Bandwidth index: 6 gives 0, 25 gives 2, 75 gives
// 4. The default covers 100 blocks as well as a count that is not in the table, so an unexpected
// value is announced as the widest bandwidth.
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

/* ---- Served cells ---- */

void
served_cells_free(XNode *x)
{
    // The head is read anew on each pass because the entry is unlinked before it is freed. The
    // list ends up empty but still usable, so calling this twice does no harm.
    while (!list_empty(&x->ncells)) {
        XServedCell *c = list_first_entry(&x->ncells, XServedCell, link);
        list_del(&c->link);
        x_served_cell_free(c);
    }
}

// Adds an extension IE to a container and marks it present.
template <typename T>
T *
add_ext(uint32_t *present, ApIeList *list, int id, const ASN1Type *type, int crit)
{
    T *v = static_cast<T *>(x2ap_add_ie(list, id, type, crit));
    if (v)
        *present = 1;
    return v;
}

// Fills one served cell of a setup message from the host's cell description. The eNB's own PLMN
// goes into the cell's ECGI, while the broadcast PLMNs come from the cell. Returns -1 as soon as
// an allocation or a setter fails, leaving the item half filled; the caller then frees the whole
// PDU, which owns everything attached here.
int
fill_served_cell(X2ap_ServedCells_item *item, const ApGlobalEnbId *enb, const X2apCell *c)
{
    X2ap_ServedCell_Information *info = &item->servedCellInfo;
    info->pCI = c->pci;
    if (x2ap_set_ecgi(&info->cellId, enb->plmn, c->cell_id) < 0 ||
        set_octet_string(&info->tAC, 2, c->tac) < 0)
        return -1;
    for (int p = 0; p < c->plmn_count; p++) {
        ASN1OctetString *s = push(&info->broadcastPLMNs);
        if (!s || ap_set_plmn(s, c->plmns[p]) < 0)
            return -1;
    }
    ApIeList *ext = ext_list(&info->iE_Extensions);
    uint32_t *ant = add_ext<uint32_t>(&info->iE_Extensions_present, ext, EXT_N_ANTENNA,
                                      asn1_type_x2ap_Number_of_Antennaports, 1);
    if (!ant)
        return -1;
    *ant = c->n_antenna <= 1 ? 0 : c->n_antenna == 2 ? 1 : 2;
    // A negative csg_id means the cell has no closed subscriber group. The identity is 27 bits
    // long, hence the bit string length.
    if (!c->nb && c->csg_id >= 0) {
        auto *b = add_ext<ASN1BitString>(&info->iE_Extensions_present, ext, EXT_CSG_ID,
                                         asn1_type_x2ap_CSG_Id, 1);
        if (!b || set_bit_string(b, 27, (uint32_t)c->csg_id) < 0)
            return -1;
    }
    if (c->band_count > 0) {
        auto *l = add_ext<X2ap_MultibandInfoList>(&info->iE_Extensions_present, ext, EXT_MULTIBAND,
                                                  asn1_type_x2ap_MultibandInfoList, 1);
        if (!l)
            return -1;
        for (int i = 0; i < c->band_count && i < X2AP_MAX_BANDS; i++) {
            X2ap_BandInfo *bi = push(l);
            if (!bi)
                return -1;
            bi->freqBandIndicator = c->bands[i];
        }
    }
    X2ap_EUTRA_Mode_Info *mode = &info->eUTRA_Mode_Info;
    // A narrowband cell takes the FDD branch even if its tdd flag is set, because the narrowband
    // bandwidth and channel offsets are written there.
    if (c->tdd && !c->nb) {
        mode->choice = 1;
        X2ap_TDD_Info *t = &mode->u.tDD;
        // The base field holds at most 65535. A larger EARFCN is sent as 65535 plus an extension
        // with the real value: 66000 becomes 65535 here and 66000 in EXT_EARFCN. Exactly 65535
        // fits and gets no extension. The FDD and neighbour fields below follow the same rule.
        t->eARFCN = c->dl_earfcn < 65535 ? c->dl_earfcn : 65535;
        t->transmission_Bandwidth = (uint32_t)bw_index(c->n_rb_dl);
        t->subframeAssignment = c->subframe_assignment;
        t->specialSubframe_Info.specialSubframePatterns = c->special_subframe;
        t->specialSubframe_Info.cyclicPrefixDL = c->cp_dl_extended;
        t->specialSubframe_Info.cyclicPrefixUL = c->cp_ul_extended;
        if (c->dl_earfcn > 65535) {
            auto *e = add_ext<int32_t>(&t->iE_Extensions_present, ext_list(&t->iE_Extensions),
                                       EXT_EARFCN, asn1_type_x2ap_EARFCNExtension, 0);
            if (!e)
                return -1;
            *e = (int32_t)c->dl_earfcn;
        }
    } else {
        mode->choice = 0;
        X2ap_FDD_Info *f = &mode->u.fDD;
        f->uL_EARFCN = c->ul_earfcn < 65535 ? c->ul_earfcn : 65535;
        f->dL_EARFCN = c->dl_earfcn < 65535 ? c->dl_earfcn : 65535;
        ApIeList *fe = ext_list(&f->iE_Extensions);
        if (c->nb) {
            f->uL_Transmission_Bandwidth = f->dL_Transmission_Bandwidth = BW1;
        } else {
            f->uL_Transmission_Bandwidth = (uint32_t)bw_index(c->n_rb_ul);
            f->dL_Transmission_Bandwidth = (uint32_t)bw_index(c->n_rb_dl);
        }
        if (c->ul_earfcn > 65535) {
            auto *e = add_ext<int32_t>(&f->iE_Extensions_present, fe, EXT_UL_EARFCN,
                                       asn1_type_x2ap_EARFCNExtension, 0);
            if (!e)
                return -1;
            *e = (int32_t)c->ul_earfcn;
        }
        if (c->dl_earfcn > 65535) {
            auto *e = add_ext<int32_t>(&f->iE_Extensions_present, fe, EXT_DL_EARFCN,
                                       asn1_type_x2ap_EARFCNExtension, 0);
            if (!e)
                return -1;
            *e = (int32_t)c->dl_earfcn;
        }
        if (c->nb) {
            // OffsetOfNbiotChannelNumberToEARFCN: minusTen .. minusOne,
            // minusZeroDotFive, zero .. nine.
            const int offs[2] = {c->nb_dl_offset, c->nb_ul_offset};
            const int ids[2] = {EXT_NB_DL_OFFSET, EXT_NB_UL_OFFSET};
            // The first pass writes the downlink offset, the second the uplink one. The
            // enumeration has an extra entry for -0.5 at index 10, so negative offsets are shifted
            // by 10 and the others by 11: -10 gives 0, -1 gives 9, 0 gives 11 and 9 gives 20.
            // Index 10 itself is not produced from an integer offset.
            for (int d = 0; d < 2; d++) {
                auto *e = add_ext<uint32_t>(&f->iE_Extensions_present, fe, ids[d],
                                            asn1_type_x2ap_OffsetOfNbiotChannelNumberToEARFCN, 0);
                if (!e)
                    return -1;
                *e = (uint32_t)(offs[d] < 0 ? offs[d] + 10 : offs[d] + 11);
            }
        }
    }
    if (!c->nb && c->br_si) {
        auto *e = add_ext<uint32_t>(&info->iE_Extensions_present, ext, EXT_BR_SI,
                                    asn1_type_x2ap_BandwidthReducedSI, 1);
        if (!e)
            return -1;
        *e = 0; // scheduled
    }
    if (!c->nb && c->ncell_count > 0) {
        // The presence flag is set before the elements are pushed, which is fine because a failure
        // below makes the caller drop the PDU.
        item->neighbour_Info_present = 1;
        for (int i = 0; i < c->ncell_count; i++) {
            const X2apNeighbour *n = &c->ncells[i];
            X2ap_Neighbour_Information_item *ni = push(&item->neighbour_Info);
            if (!ni || x2ap_set_ecgi(&ni->eCGI, n->plmn, n->cell_id) < 0)
                return -1;
            ni->pCI = n->pci;
            ni->eARFCN = n->earfcn < 65535 ? n->earfcn : 65535;
            if (n->earfcn > 65535) {
                auto *e = add_ext<int32_t>(&ni->iE_Extensions_present,
                                           ext_list(&ni->iE_Extensions), EXT_EARFCN,
                                           asn1_type_x2ap_EARFCNExtension, 0);
                if (!e)
                    return -1;
                *e = (int32_t)n->earfcn;
            }
        }
    }
    return 0;
}

// Appends one group to a list; the MME group id is written as two octets. A -1 may leave a partly
// filled element in the list, so callers give up the PDU on failure.
int
add_gu_group(X2ap_GUGroupIDList *l, const X2apGuGroup *g)
{
    X2ap_GU_Group_ID *e = push(l);
    return !e || ap_set_plmn(&e->pLMN_Identity, g->plmn) < 0 ||
                           set_octet_string(&e->mME_Group_ID, 2, g->mme_group_id) < 0
                   ? -1
                   : 0;
}

bool
gu_equal(const X2apGuGroup *a, const X2apGuGroup *b)
{
    return !memcmp(a->plmn, b->plmn, 3) && a->mme_group_id == b->mme_group_id;
}

// Linear search comparing PLMN and group id. With n of 0 the list is not touched and may be null,
// which x2_update_gu_group_ids relies on for its first entry.
bool
gu_in(const X2apGuGroup *g, const X2apGuGroup *list, int n)
{
    for (int i = 0; i < n; i++)
        if (gu_equal(g, &list[i]))
            return true;
    return false;
}

// Answers a setup request that is turned down because another association to the same eNB is
// already set up. Running out of memory for the PDU just means no answer is sent.
void
send_setup_failure(XNode *x)
{
    X2ap_X2AP_PDU *pdu = x2ap_new_pdu(AP_UNSUCCESSFUL_OUTCOME, 6, asn1_type_x2ap_X2SetupFailure, 0);
    if (!pdu)
        return;
    x2ap_add_cause(x2ap_pdu_ies(pdu), X2AP_CAUSE_MISC, X2AP_CAUSE_MISC_UNSPECIFIED, 1);
    x2ap_send_free(x, pdu, 0);
}

// Orders two global eNB identities (PLMN, type, identity).
int
global_enb_id_cmp(const ApGlobalEnbId *a, const ApGlobalEnbId *b)
{
    // Three PLMN bytes are compared first, then the type, then the identity. Both eNBs must reach
    // the same ordering, since it decides which of two crossed associations survives.
    if (int c = memcmp(a->plmn, b->plmn, 3))
        return c;
    if (a->enb_type != b->enb_type)
        return a->enb_type < b->enb_type ? -1 : 1;
    return a->enb_id < b->enb_id ? -1 : a->enb_id > b->enb_id ? 1 : 0;
}

// An X2 Setup Request or Response. @return 0, -1 or -2 (dispatcher results)
int
enb_recv_x2ap_x2_setup_request_or_response(XNode *x, const X2ap_X2AP_PDU *pdu, int response)
{
    const char *what = response ? "response" : "request";
    const ApIeList *ies = x2ap_pdu_ies(pdu);
    const auto *gid = static_cast<const X2ap_GlobalENB_ID *>(
            x2ap_find_ie(ies, IE_GLOBAL_ENB_ID, asn1_type_x2ap_GlobalENB_ID));
    if (!gid) {
        x_node_log(x, 1, "invalid X2 setup %s\n", what);
        return -1;
    }
    ApGlobalEnbId id;
    x2ap_get_global_enb_id(&id, gid);
    X2apHost *h = host_of(x);
    // The lookup matches associations whose setup is done. It therefore finds either a second
    // association to this eNB, or x itself when the peer repeats the setup on a live association.
    XNode *other = find_x2_connection_by_enb_id(x->net, &id);
    if (other) {
        x_node_log(x, 1, "X2 connection for same eNB already setup\n");
        // Both eNBs may connect to each other at once. When the response arrives on the
        // association this eNB opened, while the one opened by the peer is already up, the smaller
        // global identity keeps its own. With A smaller than B, A continues with its client
        // association and B returns -2 for its own, so both sides are left with the one A opened.
        if (other != x &&
            !(response && h &&
              x_node_crossed_setup_keeps_own(
                      x, other, global_enb_id_cmp(&h->enb_id, &id) < 0,
                      "X2 set up from both sides: keeping the association opened by this eNB\n"))) {
            if (!response)
                send_setup_failure(x);
            return -2;
        }
        // A repeated setup on the same association starts over: the old served cells and UE links
        // are dropped before the new contents are stored.
        if (other == x)
            x_node_clear_setup(x);
    }
    // Without a host or a cell of its own this eNB has nothing to announce, and the result -2 ends
    // the association instead of retrying it.
    if (!h || h->cell_count == 0)
        return -2;
    const auto *cells = static_cast<const X2ap_ServedCells *>(
            x2ap_find_ie(ies, IE_SERVED_CELLS, asn1_type_x2ap_ServedCells));
    if (!cells) {
        x_node_log(x, 1, "invalid X2 setup %s\n", what);
        return -1;
    }
    // From here on the message is accepted, so cells left from an earlier attempt are replaced and
    // not merged.
    served_cells_free(x);
    for (uint64_t i = 0; i < cells->count; i++) {
        const X2ap_ServedCells_item *it = &cells->elems[i];
        XServedCell *c = x2ap_parse_served_cell(&it->servedCellInfo);
        // A cell that cannot be parsed, such as a narrowband one, is skipped and does not make the
        // setup fail.
        if (!c)
            continue;
        if (it->neighbour_Info_present && it->neighbour_Info.count) {
            const int n = (int)it->neighbour_Info.count;
            // The records come zeroed. The PLMN and cell identity are filled in below; the other
            // neighbour values in the message are not stored.
            c->ncells = static_cast<decltype(c->ncells)>(
                    tvk_mallocz(sizeof(*c->ncells) * (size_t)n));
            for (int k = 0; k < n; k++)
                x2ap_get_ecgi(c->ncells[k].plmn, &c->ncells[k].cell_id,
                              &it->neighbour_Info.elems[k].eCGI);
            c->ncell_count = n;
        }
        list_add_tail(&c->link, &x->ncells);
    }
    memcpy(x->peer_plmn, id.plmn, 3);
    x->peer_enb_type = id.enb_type;
    x->peer_enb_id = id.enb_id;
    x->peer_id_set = 1;
    if (!response) {
        // A request is answered with the current GU groups, so no update is needed after it. For a
        // response, the groups may have changed since our request was sent; x2_update_gu_group_ids
        // then set the pending flag, and the update is sent now with the full list because no
        // previous list is given.
        x2ap_send_x2_setup(x, 1);
    } else if (x->config_update_pending) {
        x2ap_send_enb_configuration_update(x, nullptr, 0);
    }
    // Set after the peer's identity and cells are stored, as find_x2_connection_by_enb_id and
    // x2_find_cell_any_peer take this flag as leave to use them. The host callback follows, so it
    // sees a complete association.
    x->setup_done = 1;
    if (h->icic_dynamic && h->ops.setup_done)
        h->ops.setup_done(h->opaque, x);
    return 0;
}

// Applies the peer's served cell changes in the order add, modify, delete, then acknowledges. A
// cell added and deleted by the same message therefore ends up deleted. Entries that cannot be
// parsed or found do not turn the answer into a failure.
void
enb_recv_x2ap_enb_configuration_update(XNode *x, const X2ap_X2AP_PDU *pdu)
{
    const ApIeList *ies = x2ap_pdu_ies(pdu);
    const auto *add = static_cast<const X2ap_ServedCells *>(
            x2ap_find_ie(ies, IE_SERVED_CELLS_TO_ADD, asn1_type_x2ap_ServedCells));
    if (add) {
        for (uint64_t i = 0; i < add->count; i++) {
            XServedCell *c = x2ap_parse_served_cell(&add->elems[i].servedCellInfo);
            if (c)
                list_add_tail(&c->link, &x->ncells);
        }
    }
    const auto *mod = static_cast<const X2ap_ServedCellsToModify *>(
            x2ap_find_ie(ies, IE_SERVED_CELLS_TO_MODIFY, asn1_type_x2ap_ServedCellsToModify));
    if (mod) {
        for (uint64_t i = 0; i < mod->count; i++) {
            uint8_t plmn[3];
            uint32_t cid;
            // The lookup uses the old identity, as the new cell information may carry a different
            // one.
            x2ap_get_ecgi(plmn, &cid, &mod->elems[i].old_ecgi);
            XServedCell *old = x2_find_served_cell(x, plmn, cid);
            if (!old)
                continue;
            XServedCell *n = x2ap_parse_served_cell(&mod->elems[i].servedCellInfo);
            // The new description is one this code does not keep, so the old record goes too;
            // otherwise a stale cell would remain in the list.
            if (!n) {
                list_del(&old->link);
                x_served_cell_free(old);
                continue;
            }
            // The record is read again: its neighbour list stays.
            n->ncells = old->ncells;
            n->ncell_count = old->ncell_count;
            // Ownership of the neighbour array moves to the new record. Clearing the old pointer
            // keeps x_served_cell_free from freeing the array that is now in use.
            old->ncells = nullptr;
            old->ncell_count = 0;
            // The new record takes the old one's place in the list: it copies both links, then the
            // two list neighbours are pointed at it. The old record may be freed only after that,
            // and without list_del, which would act on links that are no longer its own.
            n->link = old->link;
            n->link.prev->next = &n->link;
            n->link.next->prev = &n->link;
            x_served_cell_free(old);
        }
    }
    const auto *del = static_cast<const X2ap_Old_ECGIs *>(
            x2ap_find_ie(ies, IE_SERVED_CELLS_TO_DELETE, asn1_type_x2ap_Old_ECGIs));
    if (del) {
        for (uint64_t i = 0; i < del->count; i++) {
            uint8_t plmn[3];
            uint32_t cid;
            x2ap_get_ecgi(plmn, &cid, &del->elems[i]);
            XServedCell *c = x2_find_served_cell(x, plmn, cid);
            if (c) {
                list_del(&c->link);
                x_served_cell_free(c);
            }
        }
    }
    X2ap_X2AP_PDU *ack = x2ap_new_pdu(AP_SUCCESSFUL_OUTCOME, 8,
                                      asn1_type_x2ap_ENBConfigurationUpdateAcknowledge, 0);
    x2ap_send_free(x, ack, 0);
}

// Accepts a removal when the identity in the request is that of the peer on this very association;
// otherwise a failure is returned and the state stays as it was. Accepting clears the setup but
// does not close the association, so the dispatcher then lets through just setup messages
// (procedure 6) until a new setup completes.
void
enb_recv_x2ap_x2_removal_request(XNode *x, const X2ap_X2AP_PDU *pdu)
{
    const auto *gid = static_cast<const X2ap_GlobalENB_ID *>(
            x2ap_find_ie(x2ap_pdu_ies(pdu), IE_GLOBAL_ENB_ID, asn1_type_x2ap_GlobalENB_ID));
    if (!gid) {
        x_node_log(x, 1, "invalid X2 removal request\n");
        return;
    }
    ApGlobalEnbId id;
    x2ap_get_global_enb_id(&id, gid);
    X2ap_X2AP_PDU *ans;
    if (find_x2_connection_by_enb_id(x->net, &id) == x) {
        x_node_clear_setup(x);
        ans = x2ap_new_pdu(AP_SUCCESSFUL_OUTCOME, 18, asn1_type_x2ap_X2RemovalResponse, 0);
        X2apHost *h = host_of(x);
        auto *g = ans ? static_cast<X2ap_GlobalENB_ID *>(x2ap_add_ie(
                                x2ap_pdu_ies(ans), IE_GLOBAL_ENB_ID, asn1_type_x2ap_GlobalENB_ID, 0))
                      : nullptr;
        if (g && h)
            x2ap_set_global_enb_id(g, &h->enb_id);
    } else {
        x_node_log(x, 1, "no matching X2 connection found for this global eNB ID\n");
        ans = x2ap_new_pdu(AP_UNSUCCESSFUL_OUTCOME, 18, asn1_type_x2ap_X2RemovalFailure, 0);
        if (ans)
            x2ap_add_cause(x2ap_pdu_ies(ans), X2AP_CAUSE_MISC, X2AP_CAUSE_MISC_UNSPECIFIED, 1);
    }
    x2ap_send_free(x, ans, 0);
}

void
enb_recv_x2ap_reset_request(XNode *x)
{
    // The UE links are dropped before the response goes out. The setup itself and the served cells
    // survive a reset.
    x_node_reset_ues(x);
    x2ap_send_free(x, x2ap_new_pdu(AP_SUCCESSFUL_OUTCOME, 7, asn1_type_x2ap_ResetResponse, 0), 0);
}

// Handover procedures go to the base station's UE signalling.
void
host_ue_pdu(XNode *x, const X2ap_X2AP_PDU *pdu, uint16_t stream)
{
    X2apHost *h = host_of(x);
    if (h && h->ops.ue_pdu)
        h->ops.ue_pdu(h->opaque, x, pdu, stream);
}

void
x_sctp_logv(void *opaque, int level, const char *format, va_list ap)
{
    XNode *x = static_cast<XNode *>(opaque);
    enb_net_vlog(x->net, x->type == X_TYPE_X2AP ? LOG_LAYER_X2AP : LOG_LAYER_XNAP, level, format,
                 ap);
}

// The events of an Xn association until XnAP installs its own handling.
void
xn_default_event(XNode *x, SctpEvent *ev)
{
    switch (ev->kind) {
    case SCTP_EVENT_CONNECTED:
        x->out_streams = 2;
        x->next_stream = 1;
        break;
    case SCTP_EVENT_NOTIF:
        sctp_comm_up_check(ev, &x->out_streams, x_sctp_logv, x);
        break;
    case SCTP_EVENT_CLOSED:
        x->setup_done = 0;
        break;
    case SCTP_EVENT_DATA:
        x_node_log(x, 4, "%d bytes on stream %d: no protocol handler\n", ev->u.data.len,
                   ev->u.data.stream);
        break;
    default:
        break;
    }
}

// Routes an event by protocol and role. An ended endpoint no longer shows its role in the mode, so
// its server pointer tells whether it was an accepted association.
void
x2ap_event(XNode *x, SctpEvent *ev)
{
    if (x->type != X_TYPE_X2AP)
        xn_default_event(x, ev);
    else if (x->sctp.mode == SCTP_MODE_SERVER ||
             (x->sctp.mode == SCTP_MODE_ENDED && x->sctp.server))
        x2ap_server_event_cb(x, ev);
    else
        x2ap_client_event_cb(x, ev);
}

void
x2ap_x_free(XNode *x)
{
    x_node_release(x);
}

} // namespace

/* ---- Logs ---- */

void
x_node_log(XNode *x, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    enb_net_vlog(x->net, x->type == X_TYPE_X2AP ? LOG_LAYER_X2AP : LOG_LAYER_XNAP, level, format,
                 ap);
    va_end(ap);
}

// Sends a PDU and frees it, so the caller must not use it afterwards. Null is accepted, which lets
// callers pass the result of x2ap_new_pdu straight in and send nothing when the allocation failed.
void
x2ap_send_free(XNode *x, X2ap_X2AP_PDU *pdu, uint16_t stream)
{
    if (!pdu)
        return;
    enb_send_x2ap_pdu(x, pdu, stream);
    asn1_free_value(asn1_type_x2ap_X2AP_PDU, pdu);
}

/* ---- Install ---- */

void
enb_x2ap_install(EnbNetwork *net, X2apHost *host)
{
    net->x2ap = host;
    net->proto.x_event = x2ap_event;
    net->proto.x_free = x2ap_x_free;
}

/* ---- Retry delay ---- */

int32_t
x_node_retry_delay(EnbNetwork *net, int32_t base)
{
    if (base <= 0)
        return 0;
    const uint32_t b = (uint32_t)base, half = b / 2;
    const uint32_t w = rnd_next_u32(net->rnd);
    return (int32_t)(b * 3 / 4 + (half ? w % half : 0));
}

/* ---- Served cells ---- */

void
x_served_cell_free(XServedCell *c)
{
    if (!c)
        return;
    tvk_free(c->ncells);
    tvk_free(c);
}

// Builds a record from a peer's cell information, or returns null for a narrowband bandwidth or an
// unknown duplex mode. The caller owns the record and links it into a list itself. Neighbours are
// not read here, since they sit outside this structure; the setup handler adds them and the modify
// step carries them over.
XServedCell *
x2ap_parse_served_cell(const X2ap_ServedCell_Information *info)
{
    const X2ap_EUTRA_Mode_Info *mode = &info->eUTRA_Mode_Info;
    XServedCell *c = tvk_new<XServedCell>();
    c->kind = 0;
    c->pci = (uint16_t)info->pCI;
    x2ap_get_ecgi(c->plmn, &c->cell_id, &info->cellId);
    // A tracking area code that is not two octets long is stored as 0.
    c->tac = info->tAC.len == 2 ? (int32_t)get_octet_string(&info->tAC) : 0;
    if (mode->choice == 1) {
        const X2ap_TDD_Info *t = &mode->u.tDD;
        if (t->transmission_Bandwidth == BW1) {
            tvk_free(c);
            return nullptr;
        }
        c->duplex = 1;
        const ApIeList *te = t->iE_Extensions_present
                                     ? reinterpret_cast<const ApIeList *>(&t->iE_Extensions)
                                     : nullptr;
        const auto *e = static_cast<const int32_t *>(
                x2ap_find_ie(te, EXT_EARFCN, asn1_type_x2ap_EARFCNExtension));
        // The extension wins over the base field, which is just a 65535 placeholder for larger
        // values. TDD uses one carrier, so both directions get the same number.
        c->dl_earfcn = c->ul_earfcn = e ? *e : (int32_t)t->eARFCN;
    } else if (mode->choice == 0) {
        const X2ap_FDD_Info *f = &mode->u.fDD;
        if (f->dL_Transmission_Bandwidth == BW1) {
            tvk_free(c);
            return nullptr;
        }
        c->duplex = 0;
        // The container is searched when its presence flag is set; otherwise a null list is passed
        // and the base EARFCN fields are used.
        const ApIeList *fe = f->iE_Extensions_present
                                     ? reinterpret_cast<const ApIeList *>(&f->iE_Extensions)
                                     : nullptr;
        const auto *dl = static_cast<const int32_t *>(
                x2ap_find_ie(fe, EXT_DL_EARFCN, asn1_type_x2ap_EARFCNExtension));
        const auto *ul = static_cast<const int32_t *>(
                x2ap_find_ie(fe, EXT_UL_EARFCN, asn1_type_x2ap_EARFCNExtension));
        c->dl_earfcn = dl ? *dl : (int32_t)f->dL_EARFCN;
        c->ul_earfcn = ul ? *ul : (int32_t)f->uL_EARFCN;
    } else {
        tvk_free(c);
        return nullptr;
    }
    int band = 0;
    // If the EARFCN maps to no band, 64 is stored so that the field still holds a positive number.
    c->band = lte_earfcn_to_freq(&band, c->dl_earfcn) > 0 && band > 0 ? (int16_t)band : 64;
    const ApIeList *ext = info->iE_Extensions_present
                                  ? reinterpret_cast<const ApIeList *>(&info->iE_Extensions)
                                  : nullptr;
    const auto *mb = static_cast<const X2ap_MultibandInfoList *>(
            x2ap_find_ie(ext, EXT_MULTIBAND, asn1_type_x2ap_MultibandInfoList));
    // Bands beyond X2AP_MAX_BANDS are dropped, which keeps the writes inside the fixed array.
    if (mb)
        for (uint64_t i = 0; i < mb->count && c->band_count < X2AP_MAX_BANDS; i++)
            c->bands[c->band_count++] = (uint16_t)mb->elems[i].freqBandIndicator;
    uint32_t csg;
    // -1 stands for a cell without a CSG identity, the same convention fill_served_cell tests when
    // sending.
    c->csg_id = x2ap_get_csg_id(&csg, ext) ? (int32_t)csg : -1;
    return c;
}

XServedCell *
x2_find_served_cell(XNode *x, const uint8_t plmn[3], uint32_t cell_id)
{
    XServedCell *c;
    list_for_each_entry(c, &x->ncells, link)
    {
        // The kind test keeps other sorts of records in this list from matching;
        // x2ap_parse_served_cell gives its cells kind 0.
        if (c->kind == 0 && c->cell_id == cell_id && !memcmp(c->plmn, plmn, 3))
            return c;
    }
    return nullptr;
}

// Searches the X2 associations that are set up and returns the first match, storing its
// association through node if that is given. On a miss, node is left untouched. The result belongs
// to the association and dies with its cell list, so it should not be kept across a configuration
// update or a lost connection.
XServedCell *
x2_find_cell_any_peer(EnbNetwork *net, const uint8_t plmn[3], uint32_t cell_id, XNode **node)
{
    if (!net || !net->x_list.next)
        return nullptr; // the network has not started
    XNode *x;
    list_for_each_entry(x, &net->x_list, link)
    {
        if (x->type != X_TYPE_X2AP || !x->setup_done)
            continue;
        XServedCell *c = x2_find_served_cell(x, plmn, cell_id);
        if (c) {
            if (node)
                *node = x;
            return c;
        }
    }
    return nullptr;
}

// Returns the first association that is set up with the given identity. PLMN, type and identity
// must all agree, because the same number under another eNB type is another eNB.
XNode *
find_x2_connection_by_enb_id(EnbNetwork *net, const ApGlobalEnbId *id)
{
    XNode *x;
    list_for_each_entry(x, &net->x_list, link)
    {
        if (x->type == X_TYPE_X2AP && x->setup_done && x->peer_id_set &&
            !memcmp(x->peer_plmn, id->plmn, 3) && x->peer_enb_type == id->enb_type &&
            x->peer_enb_id == id->enb_id)
            return x;
    }
    return nullptr;
}

/* ---- Association life ---- */

void
x_node_reset_ues(XNode *x)
{
    X2apHost *h = host_of(x);
    LteHashMap *m = x->ue_map;
    if (!m)
        return;
    // Each UE leaves the map before the host settles it.
    for (int b = 0; b < m->size; b++) {
        // The bucket head is read again after each callback, so the loop does not depend on a next
        // pointer that the host may have invalidated by freeing the UE. Removing the entry first
        // is also what makes the loop end.
        while (m->buckets[b]) {
            XUeLink *ue = container_of(m->buckets[b], XUeLink, node);
            lte_hash_map_del(m, &ue->node);
            ue->x_peer = nullptr;
            if (h && h->ops.reset_ue)
                h->ops.reset_ue(h->opaque, x, ue);
        }
    }
}

bool
x_node_crossed_setup_keeps_own(XNode *x, const XNode *other, bool own_smaller, const char *kept)
{
    // x must be the association this eNB opened and other the one it accepted; two associations
    // opened from the same side are not a crossing, and the result is then false whatever the
    // identities are.
    if (x->sctp.mode != SCTP_MODE_CLIENT || other->sctp.mode != SCTP_MODE_SERVER || !own_smaller)
        return false;
    x_node_log(x, 1, "%s", kept);
    return true;
}

// Returns an association to its state before setup without closing it. The cells go before the
// UEs, so a host callback that looks for a cell of this peer finds none, although setup_done is
// still set at that moment.
void
x_node_clear_setup(XNode *x)
{
    served_cells_free(x);
    x_node_reset_ues(x);
    x->setup_done = 0;
}

void
x_node_lost(XNode *x)
{
    // The endpoint hands its descriptor to "SCTP_TX" itself (close_fd_cb),
    // behind the messages already queued for it.
    x->setup_done = 0;
    served_cells_free(x);
    x_node_reset_ues(x);
}

void
x_node_release(XNode *x)
{
    X2apHost *h = host_of(x);
    // The host hears of the release while the cells and UE links still exist; the UEs are then
    // handed to reset_ue one by one.
    if (h && h->ops.node_freed)
        h->ops.node_freed(h->opaque, x);
    served_cells_free(x);
    x_node_reset_ues(x);
}

void
x_node_end(XNode *x, int error)
{
    // The role is read before sctp_end, since an ended endpoint has a mode of its own. A client
    // record is freed here, so the caller must not touch x afterwards; a server record is left to
    // the network.
    const bool client = x->sctp.mode == SCTP_MODE_CLIENT;
    sctp_end(&x->sctp, error);
    if (client)
        x_node_free(x);
}

/* ---- Events ---- */

void
x2ap_client_event_cb(XNode *x, SctpEvent *ev)
{
    switch (ev->kind) {
    case SCTP_EVENT_ACTIVE:
        // Draws a fresh delay on becoming active, so that it is in place if the connection attempt
        // fails.
        sctp_set_retry_delay(&x->sctp, x_node_retry_delay(x->net, x->net->x2_retry_delay), 0);
        break;
    case SCTP_EVENT_CONNECTED:
        // Starts with two outgoing streams, to be corrected by the notification check below. The
        // procedures in this file that do not concern a UE are sent on stream 0, and the stream
        // choice for UEs starts from 1.
        x->out_streams = 2;
        x->next_stream = 1;
        x2ap_send_x2_setup(x, 0);
        break;
    case SCTP_EVENT_CLOSED:
        x_node_lost(x);
        break;
    case SCTP_EVENT_DATA: {
        const int r = enb_recv_x2ap_pdu(x, ev->u.data.data, ev->u.data.len, ev->u.data.stream);
        // -2 means that trying again is pointless, for instance after a setup failure or a
        // duplicate association, so the association ends. Other negative results close it and let
        // it reconnect. The stop flag is set before x_node_end, which may free x.
        if (r == -2) {
            ev->u.data.stop = 1;
            x_node_end(x, 1);
        } else if (r < 0) {
            ev->u.data.stop = 1;
            // Reconnect after a drawn delay.
            sctp_set_retry_delay(&x->sctp, x_node_retry_delay(x->net, x->net->x2_retry_delay), 0);
            sctp_close(&x->sctp, 1, 0);
        }
        break;
    }
    case SCTP_EVENT_NOTIF:
        ev->u.notif.result = sctp_comm_up_check(ev, &x->out_streams, x_sctp_logv, x);
        break;
    default:
        break;
    }
}

void
x2ap_server_event_cb(XNode *x, SctpEvent *ev)
{
    switch (ev->kind) {
    case SCTP_EVENT_DATA:
        // An accepted association cannot reconnect from this side, so -1 and -2 are treated alike
        // and both end it.
        if (enb_recv_x2ap_pdu(x, ev->u.data.data, ev->u.data.len, ev->u.data.stream) < 0) {
            ev->u.data.stop = 1;
            sctp_end(&x->sctp, 1); // its event 2 frees the record
        }
        break;
    case SCTP_EVENT_NOTIF:
        ev->u.notif.result = sctp_comm_up_check(ev, &x->out_streams, x_sctp_logv, x);
        break;
    default:
        // Closed: the endpoint gives its descriptor to "SCTP_TX"; ended:
        // the network frees the record.
        break;
    }
}

/* ---- Dispatcher ---- */

int
enb_recv_x2ap_pdu(XNode *x, const uint8_t *data, int len, uint16_t stream)
{
    EnbNetwork *net = x->net;
    void *v = nullptr;
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    if (asn1_aper_decode(&v, asn1_type_x2ap_X2AP_PDU, data, (size_t)len, &err) < 0 || !v) {
        if (v)
            asn1_free_value(asn1_type_x2ap_X2AP_PDU, v);
        for (CEventCounters *c = net->host.counters; c; c = c->next)
            if (c->counters)
                cevent_inc(c, CEV_X2_ASN1_DECODE_ERROR);
        x_node_log(x, 1, "ASN1 decode error at %d: %s\n", (int)err.bit_pos, err.message);
        x2ap_log_pdu(net->host.log, 0, &x->sctp.remote_addr, data, len);
        // An undecodable message is counted and logged but does not cost the association.
        return 0;
    }
    X2ap_X2AP_PDU *pdu = static_cast<X2ap_X2AP_PDU *>(v);
    x2ap_count_pdu(net->host.counters, pdu, 1);
    x2ap_log_pdu(net->host.log, 0, &x->sctp.remote_addr, data, len);
    const int kind = (int)pdu->choice;
    // The code and value are read through initiatingMessage whatever the choice is, which relies
    // on the three alternatives sharing one layout.
    const int code = (int)pdu->u.initiatingMessage.procedureCode;
    const ASN1OpenType *val = &pdu->u.initiatingMessage.value;
    static const char *const kinds[3] = {"initiatingMessage", "successfulOutcome",
                                         "unsuccessfulOutcome"};
    X2apHost *h = net->x2ap;
    int ret = 0;
    // Before the setup is done, procedure 6 is the one that passes, in any of its three kinds. The
    // other messages are logged and dropped with result 0.
    if (!x->setup_done && code != 6) {
        x_node_log(x, 1, "Unexpected message before setup\n");
    } else if (kind > 2) {
        x_node_log(x, 1, "unsupported message type\n");
    } else if (!val->type || !val->value) {
        x_node_log(x, 1, "%s: unknown value type\n", kinds[kind]);
    } else if (kind == 0) {
        switch (code) {
        case 0:
            TVK_ASSERT(val->type == asn1_type_x2ap_HandoverRequest);
            host_ue_pdu(x, pdu, stream);
            break;
        case 1:
            TVK_ASSERT(val->type == asn1_type_x2ap_HandoverCancel);
            host_ue_pdu(x, pdu, stream);
            break;
        case 4:
            TVK_ASSERT(val->type == asn1_type_x2ap_SNStatusTransfer);
            host_ue_pdu(x, pdu, stream);
            break;
        case 5:
            TVK_ASSERT(val->type == asn1_type_x2ap_UEContextRelease);
            host_ue_pdu(x, pdu, stream);
            break;
        case 2:
            TVK_ASSERT(val->type == asn1_type_x2ap_LoadInformation);
            // Load information is passed on just when the host coordinates interference
            // dynamically; otherwise it is dropped without a log.
            if (h && h->icic_dynamic && h->ops.load_information)
                h->ops.load_information(h->opaque, x, pdu);
            break;
        case 6:
            TVK_ASSERT(val->type == asn1_type_x2ap_X2SetupRequest);
            ret = enb_recv_x2ap_x2_setup_request_or_response(x, pdu, 0);
            break;
        case 7:
            TVK_ASSERT(val->type == asn1_type_x2ap_ResetRequest);
            enb_recv_x2ap_reset_request(x);
            break;
        case 8:
            TVK_ASSERT(val->type == asn1_type_x2ap_ENBConfigurationUpdate);
            enb_recv_x2ap_enb_configuration_update(x, pdu);
            break;
        case 18:
            TVK_ASSERT(val->type == asn1_type_x2ap_X2RemovalRequest);
            enb_recv_x2ap_x2_removal_request(x, pdu);
            break;
        default:
            x_node_log(x, 1, "initiatingMessage: unsupported procedure code=%d\n", code);
            break;
        }
    } else if (kind == 1) {
        switch (code) {
        case 0:
            TVK_ASSERT(val->type == asn1_type_x2ap_HandoverRequestAcknowledge);
            host_ue_pdu(x, pdu, stream);
            break;
        case 6:
            TVK_ASSERT(val->type == asn1_type_x2ap_X2SetupResponse);
            ret = enb_recv_x2ap_x2_setup_request_or_response(x, pdu, 1);
            break;
        case 8:
            break;
        default:
            x_node_log(x, 1, "successfulOutcome: unsupported procedure code=%d\n", code);
            break;
        }
    } else {
        switch (code) {
        case 0:
            TVK_ASSERT(val->type == asn1_type_x2ap_HandoverPreparationFailure);
            host_ue_pdu(x, pdu, stream);
            break;
        case 6:
            // The peer refused the setup, so the association ends instead of asking again.
            ret = -2;
            break;
        case 8:
            break;
        default:
            x_node_log(x, 1, "unsuccessfulOutcome: unsupported procedure code=%d\n", code);
            break;
        }
    }
    asn1_free_value(asn1_type_x2ap_X2AP_PDU, pdu);
    return ret;
}

/* ---- UE identifiers ---- */

XUeLink *
x_node_find_ue(XNode *x, uint32_t id)
{
    // The hash key is the four bytes of the local id. The rest of the chain is walked too, as it
    // may hold entries with other ids, and both the id and the owner are compared.
    LteHashEntry *e = lte_hash_map_find(x->ue_map, &id, 4);
    for (; e; e = e->next) {
        XUeLink *ue = container_of(e, XUeLink, node);
        if (ue->local_id == id && ue->x_peer == x)
            return ue;
    }
    return nullptr;
}

void
ue_detach_x_peer(XUeLink *ue)
{
    // Does nothing for a UE without a peer, so callers may detach without asking first. The
    // identifiers and the stream keep their last values.
    if (!ue->x_peer)
        return;
    lte_hash_map_del(ue->x_peer->ue_map, &ue->node);
    ue->x_peer = nullptr;
}

// Gives the UE a free local id on x and links it into the map. The search starts at next_ue_id, so
// a released id is not reused until the counter comes round again. On -1 the UE is left without a
// peer, since its former link was already dropped.
int
x_node_alloc_ue_id(XUeLink *ue, XNode *x)
{
    ue_detach_x_peer(ue);
    const bool x2 = x->type == X_TYPE_X2AP;
    const uint32_t start = x2 ? x->next_ue_id % X2AP_UE_ID_COUNT : x->next_ue_id;
    uint32_t cand = start;
    for (;;) {
        const uint32_t v = cand;
        // X2 ids stay below X2AP_UE_ID_COUNT: after the last one the search goes on at 0. Other
        // associations use the full 32 bits, where the unsigned addition wraps to 0 by itself.
        cand = x2 ? (v + 1) % X2AP_UE_ID_COUNT : v + 1;
        if (!x_node_find_ue(x, v)) {
            x->next_ue_id = cand;
            ue->local_id = v;
            // The id is written before the entry is added, because it is the key under which
            // x_node_find_ue will look for it.
            lte_hash_map_add(x->ue_map, &ue->node, &ue->local_id, 4);
            ue->x_peer = x;
            ue->stream = enb_next_sctp_stream(&x->out_streams, &x->next_stream);
            return 0;
        }
        // The search is back where it began, so every id is taken.
        if (cand == start) {
            x->next_ue_id = cand;
            return -1;
        }
    }
}

// Moves an association from one UE record to another, keeping the stream and both identifiers, so
// the peer notices nothing. If the old record has no peer, the new one simply ends up detached.
void
ue_take_x_peer(XUeLink *new_ue, XUeLink *old_ue)
{
    ue_detach_x_peer(new_ue);
    XNode *x = old_ue->x_peer;
    if (!x)
        return;
    new_ue->stream = old_ue->stream;
    new_ue->local_id = old_ue->local_id;
    new_ue->peer_id = old_ue->peer_id;
    // The old entry leaves the map before the new one enters, so the same id is not in it twice.
    ue_detach_x_peer(old_ue);
    lte_hash_map_add(x->ue_map, &new_ue->node, &new_ue->local_id, 4);
    new_ue->x_peer = x;
}

/* ---- X2 Setup ---- */

void
x2ap_send_x2_setup(XNode *x, int response)
{
    X2apHost *h = host_of(x);
    if (!h)
        return;
    X2ap_X2AP_PDU *pdu =
            response ? x2ap_new_pdu(AP_SUCCESSFUL_OUTCOME, 6, asn1_type_x2ap_X2SetupResponse, 0)
                     : x2ap_new_pdu(AP_INITIATING_MESSAGE, 6, asn1_type_x2ap_X2SetupRequest, 0);
    if (!pdu)
        return;
    ApIeList *ies = x2ap_pdu_ies(pdu);
    auto *gid = static_cast<X2ap_GlobalENB_ID *>(
            x2ap_add_ie(ies, IE_GLOBAL_ENB_ID, asn1_type_x2ap_GlobalENB_ID, 0));
    auto *cells = static_cast<X2ap_ServedCells *>(
            x2ap_add_ie(ies, IE_SERVED_CELLS, asn1_type_x2ap_ServedCells, 0));
    bool ok = gid && cells && x2ap_set_global_enb_id(gid, &h->enb_id) == 0;
    for (int i = 0; ok && i < h->cell_count; i++) {
        X2ap_ServedCells_item *it = push(cells);
        ok = it && fill_served_cell(it, &h->enb_id, &h->cells[i]) == 0;
    }
    // The group list is optional and is left out when empty. Groups beyond X2AP_MAX_GU_GROUPS_SENT
    // are not announced.
    if (ok && h->gu_group_count > 0) {
        auto *l = static_cast<X2ap_GUGroupIDList *>(
                x2ap_add_ie(ies, IE_GU_GROUP_ID_LIST, asn1_type_x2ap_GUGroupIDList, 0));
        ok = l != nullptr;
        for (int i = 0; ok && i < h->gu_group_count && i < X2AP_MAX_GU_GROUPS_SENT; i++)
            ok = add_gu_group(l, &h->gu_groups[i]) == 0;
    }
    if (!ok) {
        x_node_log(x, 1, "X2 setup %s: out of memory\n", response ? "response" : "request");
        asn1_free_value(asn1_type_x2ap_X2AP_PDU, pdu);
        return;
    }
    x2ap_send_free(x, pdu, 0);
}

/* ---- eNB Configuration Update and the GU group list ---- */

void
x2ap_send_enb_configuration_update(XNode *x, const X2apGuGroup *prev, int prev_count)
{
    X2apHost *h = host_of(x);
    if (!h)
        return;
    X2ap_X2AP_PDU *pdu =
            x2ap_new_pdu(AP_INITIATING_MESSAGE, 8, asn1_type_x2ap_ENBConfigurationUpdate, 0);
    if (!pdu)
        return;
    ApIeList *ies = x2ap_pdu_ies(pdu);
    X2ap_GUGroupIDList *add = nullptr, *del = nullptr;
    bool ok = true;
    for (int i = 0; ok && i < h->gu_group_count; i++) {
        if (prev_count && gu_in(&h->gu_groups[i], prev, prev_count))
            continue;
        // The IE is created at the first new group, so a message without additions carries no
        // empty list. The delete list below works the same way.
        if (!add)
            add = static_cast<X2ap_GUGroupIDList *>(
                    x2ap_add_ie(ies, IE_GU_GROUP_ID_TO_ADD, asn1_type_x2ap_GUGroupIDList, 1));
        ok = add != nullptr;
        // Once the list is full, further groups are passed over without an error and the message
        // is still sent.
        if (ok && add->count < X2AP_MAX_GU_GROUPS_SENT)
            ok = add_gu_group(add, &h->gu_groups[i]) == 0;
    }
    for (int i = 0; ok && i < prev_count; i++) {
        if (gu_in(&prev[i], h->gu_groups, h->gu_group_count))
            continue;
        if (!del)
            del = static_cast<X2ap_GUGroupIDList *>(
                    x2ap_add_ie(ies, IE_GU_GROUP_ID_TO_DELETE, asn1_type_x2ap_GUGroupIDList, 1));
        ok = del != nullptr;
        if (ok && del->count < X2AP_MAX_GU_GROUPS_SENT)
            ok = add_gu_group(del, &prev[i]) == 0;
    }
    if (!ok) {
        asn1_free_value(asn1_type_x2ap_X2AP_PDU, pdu);
        return;
    }
    x2ap_send_free(x, pdu, 0);
}

// Rebuilds the GU group list from the connected core nodes and, if it changed, informs the X2
// peers. Those not set up yet are marked, and receive the list after their setup response.
void
x2_update_gu_group_ids(EnbNetwork *net)
{
    X2apHost *h = net->x2ap;
    if (!h)
        return;
    X2apGuGroup *list = nullptr;
    int n = 0, cap = 0;
    CnNode *cn;
    list_for_each_entry(cn, &net->cn_list, link)
    {
        if (cn->type != CN_TYPE_MME)
            continue;
        const CnServed *s = &cn->served;
        // Each PLMN of an MME is paired with each of its group ids: 2 PLMNs and 3 groups give 6
        // entries. Pairs already present, perhaps from another MME, are skipped.
        for (int p = 0; p < s->plmn_count; p++)
            for (int g = 0; g < s->group_count; g++) {
                X2apGuGroup e = {};
                memcpy(e.plmn, s->plmns[p], 3);
                e.mme_group_id = s->group_ids[g];
                if (gu_in(&e, list, n))
                    continue;
                if (n == cap) {
                    // The capacity runs 8, 16, 32 and so on, so the array is not reallocated for
                    // each entry.
                    cap = cap ? cap * 2 : 8;
                    list = static_cast<X2apGuGroup *>(
                            tvk_realloc(list, sizeof(X2apGuGroup) * (size_t)cap));
                }
                list[n++] = e;
            }
    }
    bool same = n == h->gu_group_count;
    // Compared position by position, so the same groups in another order count as a change.
    for (int i = 0; same && i < n; i++)
        same = gu_equal(&list[i], &h->gu_groups[i]);
    if (same) {
        tvk_free(list);
        return;
    }
    // The host takes over the new array before the updates are sent, since
    // x2ap_send_enb_configuration_update reads the current groups from it. The old array serves as
    // the previous list and is freed after the last peer has been handled.
    X2apGuGroup *old = h->gu_groups;
    const int old_n = h->gu_group_count;
    h->gu_groups = list;
    h->gu_group_count = n;
    XNode *x;
    list_for_each_entry(x, &net->x_list, link)
    {
        if (x->type != X_TYPE_X2AP)
            continue;
        if (x->setup_done)
            x2ap_send_enb_configuration_update(x, old, old_n);
        else
            x->config_update_pending = 1;
    }
    tvk_free(old);
}
