// Core-network node selection: MME by GUMMEI, S-TMSI, MME code or weighted
// PLMN choice; AMF by PLMN with slices and NID, S-TMSI, AMF identifiers or
// GUAMI; and the service check behind the automatic cell barring.
#include "network/cn_select.h"

#include "common/rnd.h"
#include "libcutils/assert.h"
#include "network/network.h"
#include "network/s1ap.h"

#include <string.h>

namespace
{

bool
is_ng(int type)
{
    return type == CN_TYPE_AMF || type == CN_TYPE_AMF_NG_ENB;
}

// The candidate an association stands for in a pass: itself when set up,
// else its set-up backup; null when neither qualifies. Backups are never
// candidates in their own right.
CnNode *
candidate(CnNode *n, int type, int priority)
{
    if ((int)n->type != type || n->is_backup || n->priority != priority)
        return nullptr;
    if (n->setup_done)
        return n;
    if (n->backup && n->backup->setup_done)
        return n->backup;
    return nullptr;
}

bool
serves_plmn(const CnServed *s, const uint8_t plmn[3])
{
    for (int i = 0; i < s->plmn_count; i++)
        if (!memcmp(s->plmns[i], plmn, 3))
            return true;
    return false;
}

bool
has_group(const CnServed *s, uint16_t g)
{
    for (int i = 0; i < s->group_count; i++)
        if (s->group_ids[i] == g)
            return true;
    return false;
}

bool
has_code(const CnServed *s, uint8_t c)
{
    for (int i = 0; i < s->code_count; i++)
        if (s->codes[i] == c)
            return true;
    return false;
}

bool
s1_overloaded(CnNode *n, int cause, const ApGummei *g, int cp_ciot)
{
    return cause >= 0 && enb_s1_overload_reject(n, cause, g, cp_ciot);
}

bool
ng_overloaded(CnNode *n, int cause, const CnSnssaiList *snssai)
{
    return cause >= 0 && enb_ng_overload_reject_for_slices(n, cause, snssai);
}

struct Entry {
    CnNode *node;
    uint32_t weight;
    ApGummei gummei;
    CnGuami guami;
};

// One weighted draw over the entries (list order).
const Entry *
weighted_pick(EnbNetwork *net, const Entry *e, int count)
{
    if (count == 1)
        return &e[0];
    uint64_t total = 0;
    for (int i = 0; i < count; i++)
        total += e[i].weight;
    uint64_t r = rnd_next_u32(net->rnd) % total;
    for (int i = 0; i < count; i++) {
        if (r < e[i].weight)
            return &e[i];
        r -= e[i].weight;
    }
    const int tmp = 0;
    TVK_ASSERT(tmp);
    return nullptr;
}

enum {
    MAX_ENTRIES = 64
};

} // namespace

CnNode *
find_s1_connection_by_gummei(EnbNetwork *net, const ApGummei *gummei, int cause, int cp_ciot)
{
    for (int pass = 0; pass < 2; pass++) {
        CnNode *n;
        list_for_each_entry(n, &net->cn_list, link)
        {
            CnNode *c = candidate(n, CN_TYPE_MME, pass);
            if (!c || !serves_plmn(&c->served, gummei->plmn) ||
                !has_group(&c->served, gummei->mme_group_id) ||
                !has_code(&c->served, gummei->mme_code) || s1_overloaded(c, cause, gummei, cp_ciot))
                continue;
            return c;
        }
    }
    return nullptr;
}

static CnNode *
s1_by_code(EnbNetwork *net, const uint8_t *plmn, uint8_t mmec, int cause, int cp_ciot,
           ApGummei *out)
{
    for (int pass = 0; pass < 2; pass++) {
        CnNode *n;
        list_for_each_entry(n, &net->cn_list, link)
        {
            CnNode *c = candidate(n, CN_TYPE_MME, pass);
            if (!c || !has_code(&c->served, mmec) || (plmn && !serves_plmn(&c->served, plmn)))
                continue;
            const int np = plmn ? 1 : c->served.plmn_count;
            for (int p = 0; p < np; p++) {
                ApGummei g = {};
                memcpy(g.plmn, plmn ? plmn : c->served.plmns[p], 3);
                g.mme_code = mmec;
                for (int k = 0; k < c->served.group_count; k++) {
                    g.mme_group_id = c->served.group_ids[k];
                    if (s1_overloaded(c, cause, &g, cp_ciot))
                        continue;
                    if (out)
                        *out = g;
                    return c;
                }
            }
        }
    }
    return nullptr;
}

CnNode *
find_s1_connection_by_s_tmsi(EnbNetwork *net, const uint8_t plmn[3], uint8_t mmec, int cause,
                             int cp_ciot, ApGummei *gummei_out)
{
    return s1_by_code(net, plmn, mmec, cause, cp_ciot, gummei_out);
}

CnNode *
find_s1_connection_by_mmec(EnbNetwork *net, uint8_t mmec, int cause, ApGummei *gummei_out)
{
    return s1_by_code(net, nullptr, mmec, cause, 0, gummei_out);
}

CnNode *
find_s1_connection_by_plmn(EnbNetwork *net, const uint8_t plmn[3], int cause, int dcn_id,
                           int cp_ciot, ApGummei *gummei_out)
{
    for (int pass = 0; pass < 2; pass++) {
        Entry e[MAX_ENTRIES];
        int count = 0;
        CnNode *n;
        list_for_each_entry(n, &net->cn_list, link)
        {
            CnNode *c = candidate(n, CN_TYPE_MME, pass);
            if (!c || count == MAX_ENTRIES)
                continue;
            uint32_t w = c->relative_capacity;
            if (dcn_id >= 0) {
                w = 0;
                bool announced = false;
                for (int i = 0; i < c->served.dcn_count; i++)
                    if (c->served.dcns[i].dcn_id == dcn_id) {
                        announced = true;
                        w = c->served.dcns[i].capacity;
                    }
                if (!announced)
                    continue;
            }
            if (!w || !serves_plmn(&c->served, plmn))
                continue;
            bool found = false;
            ApGummei g = {};
            memcpy(g.plmn, plmn, 3);
            for (int k = 0; k < c->served.group_count && !found; k++)
                for (int m = 0; m < c->served.code_count && !found; m++) {
                    g.mme_group_id = c->served.group_ids[k];
                    g.mme_code = c->served.codes[m];
                    found = !s1_overloaded(c, cause, &g, cp_ciot);
                }
            if (!found)
                continue;
            e[count].node = c;
            e[count].weight = w;
            e[count].gummei = g;
            count++;
        }
        if (!count)
            continue;
        const Entry *pick = weighted_pick(net, e, count);
        if (gummei_out)
            *gummei_out = pick->gummei;
        return pick->node;
    }
    return nullptr;
}

/* ---- NG ---- */

int
cn_snssai_equal(const CnSnssai *a, const CnSnssai *b)
{
    if (a->sst != b->sst || a->has_sd != b->has_sd)
        return 0;
    return !a->has_sd || a->sd == b->sd;
}

int
enb_snssai_list_supported(const CnSnssaiList *requested, const CnSnssaiList *supported)
{
    if (!requested || requested->count == 0)
        return 1;
    if (!supported)
        return 0;
    for (int i = 0; i < requested->count; i++) {
        bool found = false;
        for (int k = 0; k < supported->count && !found; k++)
            found = cn_snssai_equal(&requested->item[i], &supported->item[k]);
        if (!found)
            return 0;
    }
    return 1;
}

int
enb_ng_overload_reject_for_slices(CnNode *amf, int cause, const CnSnssaiList *snssai)
{
    const CnServed *s = &amf->served;
    int action = s->overload_action;
    float reduction = s->overload_reduction;
    for (int i = 0; i < s->overload_slice_count; i++)
        if (enb_snssai_list_supported(snssai, &s->overload_slices[i].snssai)) {
            action = s->overload_slices[i].action;
            reduction = s->overload_slices[i].reduction;
            break;
        }
    return enb_ng_overload_reject(amf, cause, action, reduction);
}

static bool
npn_fits(const CnPlmnSupport *p, const uint64_t *nid)
{
    return p->has_nid ? nid && *nid == p->nid : !nid;
}

CnNode *
find_ng_connection_by_plmn(EnbNetwork *net, int ng_type, const uint8_t plmn[3], const uint64_t *nid,
                           const CnSnssaiList *snssai, int cause, CnGuami *guami_out)
{
    for (int pass = 0; pass < 2; pass++) {
        Entry e[MAX_ENTRIES];
        int count = 0;
        CnNode *n;
        list_for_each_entry(n, &net->cn_list, link)
        {
            CnNode *c = candidate(n, ng_type, pass);
            if (!c || !c->relative_capacity || count == MAX_ENTRIES)
                continue;
            const CnServed *s = &c->served;
            bool found = false;
            for (int i = 0; i < s->plmn_support_count && !found; i++) {
                const CnPlmnSupport *ps = &s->plmn_support[i];
                if (memcmp(ps->plmn, plmn, 3) || !enb_snssai_list_supported(snssai, &ps->snssai) ||
                    !npn_fits(ps, nid))
                    continue;
                for (int g = 0; g < s->guami_count && !found; g++) {
                    if (memcmp(s->guamis[g].plmn, plmn, 3) || ng_overloaded(c, cause, snssai))
                        continue;
                    found = true;
                    e[count].guami = s->guamis[g];
                }
            }
            if (!found)
                continue;
            e[count].node = c;
            e[count].weight = c->relative_capacity;
            count++;
        }
        if (!count)
            continue;
        const Entry *pick = weighted_pick(net, e, count);
        if (guami_out)
            *guami_out = pick->guami;
        return pick->node;
    }
    return nullptr;
}

static bool
has_plmn_support(const CnServed *s, const uint8_t plmn[3])
{
    for (int i = 0; i < s->plmn_support_count; i++)
        if (!memcmp(s->plmn_support[i].plmn, plmn, 3))
            return true;
    return false;
}

CnNode *
find_ng_connection_by_s_tmsi(EnbNetwork *net, int ng_type, const uint8_t plmn[3], uint16_t set_id,
                             uint8_t pointer, const CnSnssaiList *snssai, int cause,
                             CnGuami *guami_out)
{
    for (int pass = 0; pass < 2; pass++) {
        CnNode *n;
        list_for_each_entry(n, &net->cn_list, link)
        {
            CnNode *c = candidate(n, ng_type, pass);
            if (!c || !has_plmn_support(&c->served, plmn))
                continue;
            for (int g = 0; g < c->served.guami_count; g++) {
                const CnGuami *q = &c->served.guamis[g];
                if (memcmp(q->plmn, plmn, 3) || q->set_id != set_id || q->pointer != pointer)
                    continue;
                if (ng_overloaded(c, cause, snssai))
                    break;
                if (guami_out)
                    *guami_out = *q;
                return c;
            }
        }
    }
    return nullptr;
}

CnNode *
find_ng_connection_by_amf_id(EnbNetwork *net, int ng_type, uint16_t set_id, uint8_t pointer,
                             int cause, CnGuami *guami_out)
{
    for (int pass = 0; pass < 2; pass++) {
        CnNode *n;
        list_for_each_entry(n, &net->cn_list, link)
        {
            CnNode *c = candidate(n, ng_type, pass);
            if (!c)
                continue;
            for (int g = 0; g < c->served.guami_count; g++) {
                const CnGuami *q = &c->served.guamis[g];
                if (q->set_id != set_id || q->pointer != pointer)
                    continue;
                // The default overload action only: slices are not considered.
                if (cause >= 0 && enb_ng_overload_reject(c, cause, c->served.overload_action,
                                                         c->served.overload_reduction))
                    break;
                if (guami_out)
                    *guami_out = *q;
                return c;
            }
        }
    }
    return nullptr;
}

CnNode *
find_ng_connection_by_guami(EnbNetwork *net, int ng_type, const CnSnssaiList *snssai, int cause,
                            const CnGuami *guami)
{
    for (int pass = 0; pass < 2; pass++) {
        CnNode *n;
        list_for_each_entry(n, &net->cn_list, link)
        {
            CnNode *c = candidate(n, ng_type, pass);
            if (!c)
                continue;
            for (int g = 0; g < c->served.guami_count; g++) {
                const CnGuami *q = &c->served.guamis[g];
                if (memcmp(q->plmn, guami->plmn, 3) || q->region_id != guami->region_id ||
                    q->set_id != guami->set_id || q->pointer != guami->pointer)
                    continue;
                if (ng_overloaded(c, cause, snssai))
                    break;
                return c;
            }
        }
    }
    return nullptr;
}

/* ---- Cell service ---- */

int
enb_cn_plmns_served(EnbNetwork *net, int type, const uint8_t (*plmns)[3], int count)
{
    CnNode *n;
    list_for_each_entry(n, &net->cn_list, link)
    {
        if ((int)n->type != type || !n->setup_done)
            continue;
        for (int i = 0; i < count; i++) {
            if (!is_ng(type) && serves_plmn(&n->served, plmns[i]))
                return 1;
            if (is_ng(type) && has_plmn_support(&n->served, plmns[i]))
                return 1;
        }
    }
    return 0;
}

void
enb_cn_update_cell_barring(int type, EnbNetwork *net)
{
    if (net->s1ap && net->s1ap->ops.update_cell_barring)
        net->s1ap->ops.update_cell_barring(net->s1ap->opaque, type);
}
