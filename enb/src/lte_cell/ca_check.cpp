// Carrier-aggregation checks of the base station's LTE cells.
#include "enb/lte_cell/ca_check.h"

#include "enb/lte_cell/enb_config.h"

static const CaCellInfo *
ca_find_cell(const CaCellInfo *cells, int n, int cell_id)
{
    for (int i = 0; i < n; i++)
        if (cells[i].cell_id == cell_id)
            return &cells[i];
    return nullptr;
}

static const CaScellRef *
ca_find_scell(const CaCellInfo *c, int cell_id)
{
    for (int k = 0; k < c->n_scells; k++)
        if (c->scells[k].cell_id == cell_id)
            return &c->scells[k];
    return nullptr;
}

void
enb_check_ca(const CaCellInfo *cells, int n, int automatic_bands, CaCapFilter *filter)
{
    for (int i = 0; i < n; i++) {
        const CaCellInfo *pc = &cells[i];
        for (int k = 0; k < pc->n_scells; k++) {
            const CaScellRef *ref = &pc->scells[k];
            const CaCellInfo *sc = ca_find_cell(cells, n, ref->cell_id);
            if (!sc)
                config_error_exit("Could not find secondary cell ID 0x%x", ref->cell_id);
            if (pc->is_tdd && sc->is_tdd && pc->uldl_config != sc->uldl_config)
                config_error_exit("TDD with serving cells of different UL/DL configuration is "
                                  "not supported");
            if (pc->subframe_offset != sc->subframe_offset)
                config_error_exit("CA forbidden between cells with different subframe_offset");
            const int sched = ref->scheduling_cell_id;
            if (sched >= 0 && sched != pc->cell_id && sched != ref->cell_id) {
                const CaScellRef *s = ca_find_scell(pc, sched);
                if (!s)
                    config_error_exit("Could not find scheduling cell ID 0x%x", sched);
                if (s->scheduling_cell_id >= 0 && s->scheduling_cell_id != s->cell_id)
                    config_error_exit("Scheduling cell 0x%x must not use cross carrier scheduling",
                                      sched);
            }
            if (sc->cqi_period > 0 &&
                (pc->scell_cqi_lcm_period == 0 || pc->scell_cqi_lcm_period % sc->cqi_period != 0))
                config_error_exit("scell_cqi_lcm_period of the PCELL shall be the least common "
                                  "multiple of scells' cqi_period values (found %d and %d)",
                                  sc->cqi_period, pc->scell_cqi_lcm_period);
            if (ref->initial) {
                for (int j = 0; j < k; j++) {
                    const CaScellRef *o = &pc->scells[j];
                    const CaCellInfo *oc = ca_find_cell(cells, n, o->cell_id);
                    if (o->initial && oc && oc->dl_earfcn == sc->dl_earfcn)
                        config_error_exit("secondary cell ID 0x%x set as rrc_configuration: "
                                          "\"initial\" while intra frequency secondary cell ID "
                                          "0x%x is already set as rrc_configuration: \"initial\"",
                                          ref->cell_id, o->cell_id);
                }
            }
            for (int a = 0; a < ref->n_a6 && a < CA_MAX_A6_CANDIDATES; a++) {
                const int id = ref->a6[a];
                if (!ca_find_scell(pc, id))
                    config_error_exit("Could not find A6 candidate ID 0x%x in scell_list array",
                                      id);
                const CaCellInfo *ac = ca_find_cell(cells, n, id);
                if (!ac || ac->dl_earfcn != sc->dl_earfcn)
                    config_error_exit("A6 candidate ID 0x%x is not on the same frequency as SCell",
                                      id);
            }
        }
        if (automatic_bands && pc->n_scells >= 5) {
            filter->request_reduced_format = 1;
            filter->request_skip_fallback_comb = 1;
            if (filter->requested_max_ccs < pc->n_scells + 1)
                filter->requested_max_ccs = pc->n_scells + 1;
        }
    }
}
