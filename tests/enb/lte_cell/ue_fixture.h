// A base station and LTE cells built zeroed with their UE-registry maps, the
// way the base-station and cell creation make them, for the registry tests.
#pragma once

#include "common/cevent.h"
#include "common/log.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "libcutils/alloc.h"
#include "libcutils/hash_map.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace norvex_test
{

// Gives each registry test one zeroed EnbCtx and two LTE cells that share its log, RNTI allocator,
// identifier maps and timer wheel. SetUp() builds the base station first, because make_cell()
// copies the enb and log pointers into each cell. TearDown() goes the other way: UE contexts,
// cells, then maps, wheel and log. Log checks take two steps: capture_log() remembers the current
// file position, and logged() reads back from there.
struct UeRegistryFixture : ::testing::Test {
    EnbCtx *enb = nullptr;
    LteCell *cells[2] = {};
    RaPreambleTable preambles[2] = {};
    // mkstemp() overwrites the X characters in place, so this has to be a writable array;
    // log_lines() and unlink() then use the resulting name.
    char log_path[32] = "/tmp/ue_registry_XXXXXX";
    long log_mark = 0;

    void SetUp() override
    {
        enb = static_cast<EnbCtx *>(calloc(1, sizeof(EnbCtx)));
        ASSERT_NE(enb, nullptr);
        enb->log = lte_log_new(0);
        ASSERT_NE(enb->log, nullptr);
        lte_log_set_level(enb->log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
        lte_log_set_level(enb->log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
        int fd = mkstemp(log_path);
        ASSERT_GE(fd, 0);
        // mkstemp() is needed just for a unique name, since the log opens the file by its path.
        close(fd);
        ASSERT_EQ(lte_log_open_file(enb->log, log_path), 0);
        ASSERT_EQ(lte_timer_wheel_init(&enb->wheel, 1024, 0), 0);
        enb->ue_id_map = lte_hash_map_new(6);
        enb->erab_map = lte_hash_map_new(6);
        ASSERT_NE(enb->ue_id_map, nullptr);
        for (int i = 0; i < 2; i++)
            cells[i] = make_cell(i + 1, &preambles[i]);
    }

    LteCell *make_cell(int cell_id, RaPreambleTable *pt)
    {
        LteCell *cell = tvk_new<LteCell>(); // cell_common_end() frees it
        CellCommon *c = &cell->cell_common;
        c->type = CELL_TYPE_LTE;
        c->enb = enb;
        c->log = enb->log;
        init_list_head(&c->ue_list);
        c->rnti_map = lte_hash_map_new(6);
        // High enough that the limits stay out of the way unless a test lowers them.
        c->ue_ctx_count_max = 1000;
        c->ue_count_max = 1000;
        c->erab_count_max = 1000;
        c->cell_id = (uint16_t)cell_id;
        c->test_mode_rnti = CELL_NO_TEST_RNTI;
        c->gbr_init_ul_bits_per_re = 1.0f;
        c->gbr_init_dl_bits_per_re = 2.0f;
        cevent_init(&c->counters, CEVENT_TYPE_ENB_CELL);
        cell->dl_mod_cfg.n_rb_dl = 25;
        cell->ul_demod_cfg.n_rb_ul = 25;
        ra_preamble_table_init(pt, 12, 52);
        cell->ra_preambles = pt;
        return cell;
    }

    CellCommon *cc(int i = 0)
    {
        return &cells[i]->cell_common;
    }

    /// Lines written to the log from now on (checked through logged()).
    void capture_log()
    {
        fflush(enb->log->file);
        log_mark = ftell(enb->log->file);
    }
    std::vector<std::string> log_lines() const
    {
        // The file is read through a second stream, which would miss lines still held in the log's
        // stdio buffer.
        fflush(enb->log->file);
        std::ifstream f(log_path);
        f.seekg(log_mark);
        std::vector<std::string> lines;
        for (std::string line; std::getline(f, line);)
            lines.push_back(line);
        return lines;
    }
    /// Number of lines since capture_log() whose message text is @p text.
    int logged(const std::string &text) const
    {
        int n = 0;
        // Matches the text as a line ending with a space before it, so "enabling scell 1" does not
        // match a line ending in "enabling scell 11". The strict size test keeps the index of that
        // space in range.
        for (const std::string &l : log_lines())
            if (l.size() > text.size() &&
                l.compare(l.size() - text.size(), text.size(), text) == 0 &&
                l[l.size() - text.size() - 1] == ' ')
                n++;
        return n;
    }

    void free_all_ues()
    {
        for (LteCell *cell : cells) {
            CellCommon *c = &cell->cell_common;
            // ue_free() unlinks the context, so the loop takes the new first entry until none is
            // left.
            while (!list_empty(&c->ue_list)) {
                UECommon *ue = list_first_entry(&c->ue_list, UECommon, link);
                ue_free(lte_ue(ue));
            }
        }
    }

    void TearDown() override
    {
        if (!enb)
            return;
        // Contexts go before cells, because cell_common_end() asserts that the per-state UE counts
        // are zero.
        free_all_ues();
        for (LteCell *&cell : cells) {
            if (cell)
                cell_common_end(&cell->cell_common);
            cell = nullptr;
        }
        lte_hash_map_free(enb->ue_id_map);
        lte_hash_map_free(enb->erab_map);
        lte_timer_wheel_end(&enb->wheel);
        lte_log_free(enb->log);
        unlink(log_path);
        free(enb);
        enb = nullptr;
    }
};

} // namespace norvex_test
