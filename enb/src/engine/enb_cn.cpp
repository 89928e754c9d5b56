// Cell service and UE lookup on behalf of the core-network associations.
#include "enb/engine/enb_cn.h"

#include "enb/lte_cell/lte_cell.h"
#include "enb/nr_cell/nr_cell.h"
#include "network/cn_select.h"

#include <string.h>

namespace
{

enum {
    MAX_CELL_PLMNS = 72
};

// The PLMN identities a cell offers to a core network of @p type; -1 when
// that type never serves this kind of cell.
int
cell_plmns(const CellCommon *cell, int type, uint8_t (*out)[3])
{
    int n = 0;
    auto add_info = [&](const PlmnInfo *list, int count) {
        for (int e = 0; e < count; e++)
            for (int i = 0; i < list[e].id_count && n < MAX_CELL_PLMNS; i++)
                memcpy(out[n++], list[e].ids[i].plmn, 3);
    };
    if (cell->type == CELL_TYPE_NR) {
        if (type != CN_TYPE_AMF)
            return -1;
        const NrCell *nr = reinterpret_cast<const NrCell *>(cell);
        add_info(nr->plmn_list, nr->plmn_count);
        return n;
    }
    switch (type) {
    case CN_TYPE_MME:
        for (int i = 0; i < cell->plmn_count && n < MAX_CELL_PLMNS; i++)
            memcpy(out[n++], cell->plmn_list[i].plmn, 3);
        return n;
    case CN_TYPE_AMF_NG_ENB:
        add_info(cell->plmn_5gc, cell->plmn_5gc_count);
        return n;
    default:
        return -1;
    }
}

bool
ue_has_cn_ue_id(const LteUeCtx *ue, const CnNode *node, uint64_t id)
{
    if (ue->cn_node != node)
        return false;
    if (node->type == CN_TYPE_MME)
        return !ue->c.cn_5gc && ue->mme_ue_id_known && ue->mme_ue_id == id;
    return ue->c.cn_5gc && ue->amf_ue_id_known && ue->amf_ue_id == id;
}

LteUeCtx *
find_in_cell(CellCommon *cell, const CnNode *node, uint64_t id)
{
    UECommon *c;
    list_for_each_entry(c, &cell->ue_list, link)
    {
        if (c->type != UE_TYPE_LTE && c->type != UE_TYPE_NBIOT)
            continue;
        if (ue_has_cn_ue_id(lte_ue(c), node, id))
            return lte_ue(c);
    }
    return nullptr;
}

} // namespace

int
enb_cn_cell_is_served(const CellCommon *cell, int type)
{
    // Before the network side starts (cell start) its list is not set up
    // yet: no core network serves the cell.
    if (!cell || !cell->enb || !cell->enb->net || !cell->enb->net->cn_list.next)
        return 0;
    uint8_t plmns[MAX_CELL_PLMNS][3];
    const int n = cell_plmns(cell, type, plmns);
    if (n <= 0)
        return 0;
    return enb_cn_plmns_served(cell->enb->net, type, plmns, n);
}

LteUeCtx *
enb_find_ue_by_cn_ue_id(EnbCtx *enb, const CnNode *node, uint64_t cn_ue_id)
{
    if (!enb || !node || node->type == CN_TYPE_AMF)
        return nullptr;
    for (int i = 0; i < enb->lte_cell_count; i++)
        if (LteUeCtx *ue = find_in_cell(&enb->lte_cells[i]->cell_common, node, cn_ue_id))
            return ue;
    for (ListHead *p = enb->nb_cell_list.next; p && p != &enb->nb_cell_list; p = p->next)
        if (LteUeCtx *ue = find_in_cell(list_entry(p, CellCommon, kind_link), node, cn_ue_id))
            return ue;
    return nullptr;
}
