// A bare NR cell record (TDD DDDSU at 30 kHz, 106 UL RBs, one UL BWP) for
// the random-access, configured-grant and small-data readers, which read
// JSON texts into it; reader errors are checked in death statements.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "common/json_parse.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cg_cfg.h"
#include "enb/nr_cell/nr_prach_cfg.h"
#include "enb/nr_cell/nr_sdt_cfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace nr_ra_test
{

// Death statements stop in the middle of reading: what they allocated is
// not a leak of the reader.
inline void
no_leak_check()
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
}

// The keys of the main PRACH besides the index, in a `prach` object.
inline const std::string prach_keys =
        "msg1_fdm: 1, msg1_frequency_start: -1, zero_correlation_zone_config: 15,"
        " preamble_received_target_power: -110, preamble_trans_max: 7, power_ramping_step: 4,"
        " ra_response_window: 10, restricted_set_config: 'unrestricted_set',"
        " ra_contention_resolution_timer: 64, ssb_per_prach_occasion: '1',"
        " cb_preambles_per_ssb: 8";

class RaCell : public testing::Test
{
  protected:
    void SetUp() override
    {
        ctx = json_parse_ctx_new(1);
        cell = static_cast<NrCell *>(calloc(1, sizeof(NrCell)));
        bwps = static_cast<NrUlBwp *>(calloc(2, sizeof(NrUlBwp)));
        cell->mu = cell->ul_mu = 1;
        cell->prach_config_index = 159;
        cell->msg1_scs = 1;
        cell->ssb_l = 8;
        cell->ssb_bitmap = 1;
        cell->nz_ssb_index_count = 1;
        cell->n_rb_ul = 106;
        cell->inactivity_timer = 10000;
        cell->pusch.p0_nominal_with_grant = -84;
        cell->pusch.n_symb = 14;
        cell->pdsch.rar_mcs = 2;
        set_tdd({0, 0, 0, 2, 14});
        for (int k = 0; k < 2; k++) {
            NrUlBwp *b = &bwps[k];
            b->index = k;
            b->bwp_id = k;
            b->rb_count = 106;
            b->pucch.n_rb_max = 14;
            b->max_rank = 1;
            b->cb_srs_ports = 1;
            b->codebook_subset = 2;
            b->ra_type = 1;
            b->features.msga_cfg_idx = -1;
            NrPuschDmrs *d = &b->dmrs[0];
            d->present = 1;
            d->add_pos = 2;
            d->max_len = 1;
            d->scid[0] = d->scid[1] = -1;
            d->n_id_rs = -1;
            d->n_cdm_groups = 1;
            d->dmrs_len = 1;
        }
        bwps[0].has_prach = 1;
        cell->ul_bwp = bwps;
        cell->ul_bwp_count = 1;
    }
    void TearDown() override
    {
        nr_prach_free(cell);
        nr_rrc_inactive_free(cell);
        for (int k = 0; k < 2; k++)
            nr_cg_free(&bwps[k].cg_config);
        for (JSONValue *v : vals)
            json_free(v);
        json_parse_ctx_free(ctx);
        free(bwps);
        free(cell);
    }
    // TDD: slot i of the 20 ms holds ul[i % n] UL symbols, UL period n.
    void set_tdd(const std::vector<int> &ul)
    {
        cell->is_tdd = 1;
        cell->tdd.ul_period = (int)ul.size();
        cell->tdd.ul_symbs_max = 0;
        for (int i = 0; i < (20 << cell->ul_mu); i++) {
            cell->tdd.ul_symbs[i] = (uint8_t)ul[i % ul.size()];
            if (ul[i % ul.size()] > cell->tdd.ul_symbs_max)
                cell->tdd.ul_symbs_max = (uint8_t)ul[i % ul.size()];
        }
        cell->pusch.min_ul_symb = cell->tdd.ul_symbs_max;
    }
    JSONValue *parse(const std::string &t)
    {
        JSONValue *v = json_parse(ctx, t.c_str(), "t.cfg", 1, 1);
        EXPECT_NE(v, nullptr) << json_parse_ctx_get_error(ctx);
        vals.push_back(v);
        return v;
    }
    // The main PRACH of BWP #0 from `{root_sequence_index: 1, prach: {...}}`
    // (@p more keys in the prach object, @p bwp_more beside it).
    JSONValue *prach(const std::string &more = "", const std::string &bwp_more = "",
                     const std::string &keys = prach_keys)
    {
        nr_prach_free(cell);
        memset(&cell->prach, 0, sizeof(cell->prach));
        memset(&cell->two_step, 0, sizeof(cell->two_step));
        JSONValue *o = parse("{root_sequence_index: 1, prach: {" + keys + more + "}" + bwp_more +
                             "}");
        nr_parse_prach(cell, &bwps[0], o, json_object_get(o, "prach"));
        return o;
    }
    JSONParseContext *ctx = nullptr;
    std::vector<JSONValue *> vals;
    NrCell *cell = nullptr;
    NrUlBwp *bwps = nullptr;
};

} // namespace nr_ra_test
