// The base station's console commands run through the console itself on a
// base station whose cells and UEs are built by hand: texts, argument
// errors and edge cases.
#include "../lte_cell/ue_fixture.h"
#include "test_util.h"

#include "api/mon.h"
#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/enb_tables.h"
#include "enb/nb_cell/nb_cell.h"
#include "libcutils/cpu.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <stdarg.h>
#include <string>

namespace
{

// Output hook of the console: each piece of text it prints is formatted here and appended to the
// std::string behind opaque, so one command may print in several calls. A single piece longer than
// 8191 characters would be cut by vsnprintf, and the comparison with the expected text would then
// fail.
void
capture(void *opaque, const char *format, va_list ap)
{
    char buf[8192];
    vsnprintf(buf, sizeof(buf), format, ap);
    *static_cast<std::string *>(opaque) += buf;
}

// Console on a base station with the two LTE cells of UeRegistryFixture, whose ids are 1 and 2. A
// test changes cell or UE fields by hand, passes a command line to run() and compares the returned
// text. cc(i) and cells[i] count from 0, so cell id 2 is index 1.
struct EnbCmd : norvex_test::UeRegistryFixture {
    MonCtx *mon = nullptr;
    std::string out;
    RfPort port{};
    CellCommon *nb = nullptr;
    // The digits sit one per nibble with F as filler: 00 10 1F is listed as 00101 and 00 10 2F as
    // 00102. The 1 after the first entry's bytes shows up as "(r)" in the cell views.
    PlmnEntry plmns[2] = {{{0x00, 0x10, 0x1F}, 1, 0, 0, 0}, {{0x00, 0x10, 0x2F}, 0, 0, 0, 0}};

    void SetUp() override
    {
        UeRegistryFixture::SetUp();
        // The list heads have to be initialised before the loop below links cells into them.
        init_list_head(&enb->cell_list);
        init_list_head(&enb->lte_cell_list);
        init_list_head(&enb->nb_cell_list);
        init_list_head(&enb->nr_cell_list);
        ASSERT_EQ(cevent_init(&enb->counters, CEVENT_TYPE_ENB), 0);
        // Each cell is linked twice, through two separate link members: once in the list of all
        // cells and once in the list of its own kind. The order of insertion is the order in which
        // the commands print the cells.
        for (LteCell *c : cells) {
            list_add_tail(&c->cell_common.link, &enb->cell_list);
            list_add_tail(&c->cell_common.kind_link, &enb->lte_cell_list);
        }
        // The counts are kept by hand beside the lists. The second one covers LTE and NB-IoT
        // together, so add_nb() has to raise it as well.
        enb->lte_cell_count = 2;
        enb->lte_nb_cell_count = 2;
        mon = mon_create(enb_mon_cmds, 0, "(enb) ", nullptr);
        ASSERT_NE(mon, nullptr);
        // Two different pointers are registered: the base station is what the commands work on,
        // while the string given to the hook on the next line is what capture() appends to.
        mon_set_opaque(mon, enb);
        mon_set_output_hook(mon, capture, &out);
    }
    // Undoes SetUp() and whatever a test attached. The console goes first, while the base station
    // it points to still exists, and the base fixture is torn down last.
    void TearDown() override
    {
        mon_destroy(mon);
        if (nb) {
            list_del(&nb->link);
            list_del(&nb->kind_link);
            // The address freed is that of cell_common, not of the NbCell that was allocated, so
            // this relies on cell_common being the first member of the record.
            tvk_free(nb);
        }
        // These pointers may refer to the fixture's own plmns and port members or to a string
        // literal. They are cleared so that the base teardown finds no memory in the cells that
        // did not come from the allocator.
        for (LteCell *c : cells) {
            c->cell_common.plmn_list = nullptr;
            c->cell_common.label = nullptr;
            c->cell_common.rf_port = nullptr;
        }
        cevent_free(&enb->counters);
        UeRegistryFixture::TearDown();
    }
    // Clears the buffer first, so the result holds the text of this one command and nothing left
    // from the one before.
    std::string run(const std::string &line)
    {
        out.clear();
        mon_exec(mon, line.c_str());
        return out;
    }
    /// An NB-IoT carrier record with only its common head, after the LTE cells.
    CellCommon *add_nb(int cell_id)
    {
        // A whole carrier record, without physical layer: the commands read
        // the carrier's own fields.
        nb = &static_cast<NbCell *>(tvk_mallocz(sizeof(NbCell)))->cell_common;
        // nb remembers a single carrier for TearDown() to unlink and free, so a test may call
        // add_nb() once. The record is zeroed on allocation, which leaves the fields a test
        // doesn't set at 0 or null.
        nb->type = CELL_TYPE_NBIOT;
        nb->cell_id = (uint16_t)cell_id;
        init_list_head(&nb->ue_list);
        list_add_tail(&nb->link, &enb->cell_list);
        list_add_tail(&nb->kind_link, &enb->nb_cell_list);
        enb->lte_nb_cell_count++;
        return nb;
    }
    // Returns what "help" prints for a command. The commands answer malformed arguments with the
    // same text, so tests use it as the expected error.
    std::string syntax(const char *name)
    {
        std::string s = run(std::string("help ") + name);
        return s;
    }
};

// Checks the accepted range with both ends included, the number formats of the cell id, and that a
// refused command changes no gain. The syntax text is compared with a literal first, since the
// table then uses it as an expected value.
TEST_F(EnbCmd, CellGainRangeIdsAndSyntax)
{
    const std::string gain_syntax = syntax("cell_gain");
    ASSERT_EQ(gain_syntax, "Syntax: cell_gain cell_id gain\nSet the DL gain. The gain is in dB and "
                           "must be <= 0.\n");
    const struct {
        const char *line;
        std::string text;
        int cell; ///< index whose gain changes, -1 none
        double gain;
    } cases[] = {
            {"cell_gain 1 0.5", "The relative gain must be in [-200;0] range\n", -1, 0},
            {"cell_gain 1 -200.1", "The relative gain must be in [-200;0] range\n", -1, 0},
            {"cell_gain 1 -200", "", 0, -200},
            {"cell_gain 0x2 -3.5", "", 1, -3.5},
            {"cell_gain 02 0", "", 1, 0},
            {"cell_gain 9 -3", "Unknown cell id\n", -1, 0},
            {"cell_gain 1x -3", gain_syntax, -1, 0},
            {"cell_gain 1 -3dB", gain_syntax, -1, 0},
            {"cell_gain 1", gain_syntax, -1, 0},
            {"cell_gain 1 -3 4", gain_syntax, -1, 0},
    };
    for (const auto &c : cases) {
        // Both gains are read before each command, because a gain set by one row stays for the
        // next. After "cell_gain 0x2 -3.5", for instance, cell index 1 must hold -3.5 and index 0
        // must still hold the -200 of the row before.
        const double before[2] = {cc(0)->cell_gain, cc(1)->cell_gain};
        EXPECT_EQ(run(c.line), c.text) << c.line;
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(cc(i)->cell_gain, i == c.cell ? c.gain : before[i]) << c.line;
    }
}

// The flag is stored as 0 or 1, not as given: 5 is read back as 1. A negative number counts as a
// syntax error rather than as a non-zero flag, and the last check makes sure the refused lines
// left the stored flag at 0.
TEST_F(EnbCmd, CellUlDisableAnyNonZeroFlag)
{
    const std::string s = syntax("cell_ul_disable");
    ASSERT_EQ(s, "Syntax: cell_ul_disable cell flag\nDisable uplink for a given cell if flag != "
                 "0.\n");
    EXPECT_EQ(run("cell_ul_disable 0x2 5"), "");
    EXPECT_EQ(cc(1)->ul_disabled, 1);
    EXPECT_EQ(cc(0)->ul_disabled, 0);
    EXPECT_EQ(run("cell_ul_disable 2 0"), "");
    EXPECT_EQ(cc(1)->ul_disabled, 0);
    EXPECT_EQ(run("cell_ul_disable 3 1"), "Unknown cell id\n");
    EXPECT_EQ(run("cell_ul_disable 2 1x"), s);
    EXPECT_EQ(run("cell_ul_disable 2 -1"), s);
    EXPECT_EQ(cc(1)->ul_disabled, 0);
}

// Calls the two setters behind the commands directly. They return 0 when the id belongs to a cell
// of either kind and -1 when it is unknown. A flag of 3 is again reduced to 1.
TEST_F(EnbCmd, GainAndUplinkReachNbIotCarriers)
{
    CellCommon *n = add_nb(5);
    EXPECT_EQ(enb_cell_set_gain(enb, 5, -12), 0);
    EXPECT_EQ(n->cell_gain, -12);
    EXPECT_EQ(enb_cell_set_ul_disabled(enb, 5, 3), 0);
    EXPECT_EQ(n->ul_disabled, 1);
    EXPECT_EQ(enb_cell_set_gain(enb, 6, -1), -1);
    EXPECT_EQ(enb_cell_set_ul_disabled(enb, 6, 1), -1);
}

// The command prints the counters of the base station first and then those of each cell, every
// block under its own heading. The order is checked through the positions of the headings in the
// text.
TEST_F(EnbCmd, CeventGlobalThenEachCell)
{
    const std::string t = run("cevent error");
    const size_t g = t.find("# Global events:\n");
    const size_t c1 = t.find("# Cell 1 events:\n");
    const size_t c2 = t.find("# Cell 2 events:\n");
    EXPECT_EQ(g, 0u) << t;
    EXPECT_TRUE(c1 != std::string::npos && c2 != std::string::npos && g < c1 && c1 < c2) << t;
    // A bad argument for the global counters stops the command.
    const std::string bad = run("cevent");
    // rfind with position 0 can match at the start alone, so this is a prefix test. The global
    // heading is already printed when the argument error is found, which is why it comes before
    // the syntax text.
    EXPECT_EQ(bad.rfind("# Global events:\nSyntax: cevent ", 0), 0u) << bad;
    EXPECT_EQ(bad.find("# Cell"), std::string::npos) << bad;
}

// Follows two UEs, one on each cell, through the listing and then through the commands that take a
// UE id. The ids come from ue_alloc(), so the expected rows are built from the contexts instead of
// being fixed.
TEST_F(EnbCmd, UeListAndUeCommands)
{
    // Without a UE the heading is still printed.
    EXPECT_EQ(run("ue"), " RAN_UE_ID      CN_UE_ID  Cell   RNTI\n");
    LteUeCtx *a = ue_alloc(cells[0], 0x1234);
    LteUeCtx *b = ue_alloc(cells[1], 0x4601);
    ASSERT_TRUE(a && b);
    char want[256];
    snprintf(want, sizeof(want),
             " RAN_UE_ID      CN_UE_ID  Cell   RNTI\n%10d             - 0x001 0x1234\n"
             "%10d             - 0x002 0x4601\n",
             a->c.enb_ue_id, b->c.enb_ue_id);
    EXPECT_EQ(run("ue"), want);
    // The core network's identifier once it is known: the MME's for an EPC
    // UE, the AMF's (40 bits) for a UE of the 5G core.
    a->mme_ue_id = 77;
    a->mme_ue_id_known = 1;
    b->c.cn_5gc = 1;
    b->mme_ue_id_known = 1; // not the identifier of its core network
    // The largest 40-bit value, 2^40 - 1 = 1099511627775. It fills 13 columns, so the row also
    // shows that the identifier is neither cut to 32 bits nor pushes the next column away. It
    // stays "-" until amf_ue_id_known is set below.
    b->amf_ue_id = 0xFFFFFFFFFFull;
    snprintf(want, sizeof(want),
             " RAN_UE_ID      CN_UE_ID  Cell   RNTI\n%10d            77 0x001 0x1234\n"
             "%10d             - 0x002 0x4601\n",
             a->c.enb_ue_id, b->c.enb_ue_id);
    EXPECT_EQ(run("ue"), want);
    b->amf_ue_id_known = 1;
    snprintf(want, sizeof(want),
             " RAN_UE_ID      CN_UE_ID  Cell   RNTI\n%10d            77 0x001 0x1234\n"
             "%10d 1099511627775 0x002 0x4601\n",
             a->c.enb_ue_id, b->c.enb_ue_id);
    EXPECT_EQ(run("ue"), want);

    const std::string id = std::to_string(a->c.enb_ue_id);
    const std::string rlc = syntax("rlc_drop_rate");
    // The arguments are the UE id, the bearer id, the percentage and an optional flag that selects
    // SRBs instead of DRBs. 101 is just past the end of the range.
    EXPECT_EQ(run("rlc_drop_rate " + id + " 1 101"), "rate percentage not in [0;100] range\n");
    EXPECT_EQ(run("rlc_drop_rate 999999 1 50"), "UE context not found\n");
    EXPECT_EQ(run("rlc_drop_rate " + id + " 3 50"), "DRB 3 not found\n");
    // The bearer id may be hexadecimal, and with the flag set the message names SRB 2 where the
    // line above names a DRB.
    EXPECT_EQ(run("rlc_drop_rate " + id + " 0x2 50 1"), "SRB 2 not found\n");
    EXPECT_EQ(run("rlc_drop_rate " + id + " 1"), rlc);
    EXPECT_EQ(run("rlc_drop_rate " + id + " 1 5o"), rlc);

    const std::string order = "pdcch_order_prach " + id;
    EXPECT_EQ(run("pdcch_order_prach 999999"), "UE context not found\n");
    // A UE fresh from ue_alloc() isn't connected yet, so the order is refused. The lines that
    // follow remove one obstacle at a time: first the state, then the BL/CE refusal, until the
    // order goes through.
    EXPECT_EQ(run(order), "UE is not in a compatible state\n");
    enb_set_ue_state(&a->c, UE_STATE_CONNECTED);
    a->br = 1;
    EXPECT_EQ(run(order), "Not supported for BL/CE UEs\n");
    a->br = 0;
    EXPECT_EQ(run(order), "");
    // Success prints nothing; what the command leaves behind is this pending mark in the UE
    // context.
    EXPECT_EQ(a->pdcch_order_pending, 1);
    // The identifier is decimal.
    EXPECT_EQ(run("pdcch_order_prach 0x" + std::to_string(a->c.enb_ue_id)),
              syntax("pdcch_order_prach"));
    // The function behind the command returns its error as text, and it accepts a null context,
    // for which it gives the same message as an unknown id.
    EXPECT_STREQ(ue_trigger_pdcch_order_prach(nullptr), "UE context not found");
}

// With no bearer to show, not even the table heading is printed. An unknown option and a repeated
// -a both end in the syntax text.
TEST_F(EnbCmd, ErabListsNothingWithoutGbrBearers)
{
    LteUeCtx *a = ue_alloc(cells[0], 0x1234);
    ASSERT_NE(a, nullptr);
    enb_set_ue_state(&a->c, UE_STATE_CONNECTED);
    EXPECT_EQ(run("erab"), "");
    EXPECT_EQ(run("erab -a"), "");
    EXPECT_EQ(run("erab -b"), syntax("erab"));
    EXPECT_EQ(run("erab -a -a"), syntax("erab"));
}

// One bearer with a guaranteed rate and one without, on the same connected UE. The plain command
// lists the first and the cell totals; -a adds a short row for the second, and the totals stay the
// same.
TEST_F(EnbCmd, ErabGbrRowsAndCellTotals)
{
    LteUeCtx *a = ue_alloc(cells[0], 0x1234);
    ASSERT_NE(a, nullptr);
    enb_set_ue_state(&a->c, UE_STATE_CONNECTED);
    // Value initialisation zeroes both records. For best this leaves the gbr mark at 0, and that
    // is what keeps it out of the plain listing.
    Erab gbr{}, best{};
    gbr.type = best.type = CN_BEARER_MME;
    gbr.erab_id = 5;
    gbr.qci = 1;
    gbr.gbr = 1;
    gbr.dl_gbr = 1000000;
    gbr.ul_gbr = 64000;
    gbr.dl_mbr = 2000000;
    gbr.ul_mbr = 0;
    best.erab_id = 6;
    best.qci = 9;
    // Both bearers live on this function's stack and are linked into the UE's own list, so they
    // must be taken out again before the test returns.
    list_add_tail(&gbr.link, &a->c.erab_list);
    list_add_tail(&best.link, &a->c.erab_list);
    // DL: 2 bits per RE, capacity 1000000 / 0.5; UL: 1 bit per RE, 128000 / 0.5.
    cc(0)->gbr_dl_limit = 1000000;
    // Traced for the totals: DL needs 1000000 / 2 = 500k of a capacity of 1000000 / 0.5 = 2000000,
    // which is 25.0%. UL needs 64000 / 1 = 64.0k of 128000 / 0.5 = 256000, again 25.0%.
    cc(0)->gbr_ul_limit = 128000;
    cells[0]->gbr_dl_ratio = 0.5f;
    cells[0]->gbr_ul_ratio = 0.5f;
    char row[128];
    snprintf(row, sizeof(row), "%8d    5   1 2.00M 1.00M  500k     0 64.0k 64.0k \n",
             a->c.enb_ue_id);
    const std::string head = "                  --DL------------- --UL-------------\n"
                             "   UE_ID ERAB QCI   MBR   GBR GBRre   MBR   GBR GBRre\n";
    const std::string total = "[cell 001 GBRre: DL=500k (25.0%) UL=64.0k (25.0%)]\n";
    EXPECT_EQ(run("erab"), head + row + total);
    char other[64];
    snprintf(other, sizeof(other), "%8d    6   9 \n", a->c.enb_ue_id);
    EXPECT_EQ(run("erab -a"), head + row + other + total);
    // Only connected UEs are listed.
    enb_set_ue_state(&a->c, UE_STATE_DISCONNECTED);
    EXPECT_EQ(run("erab -a"), "");
    // Without these two calls the teardown of the UE would walk into bearers that no longer exist.
    list_del(&gbr.link);
    list_del(&best.link);
}

// Feeds chosen masks to the printing function, so the result doesn't depend on the processor
// running the test. The last two rows show that bits without a name, such as the lowest three,
// print nothing: a mask of all ones gives the same ten names.
TEST_F(EnbCmd, HwcapsNamesInOrder)
{
    std::string s;
    MonCtx *m = mon;
    const struct {
        uint32_t mask;
        const char *text;
    } cases[] = {
            {0, "CPU flags:\n"},
            {0x4F8 | 0x100 | 0x200, "CPU flags: ssse3 sse4_1 sse4_2 aes avx pclmulqdq fma avx2\n"},
            {0x2000 | 0x1000 | 0x7, "CPU flags: bmi2 avx512\n"},
            {0xFFFFFFFF, "CPU flags: ssse3 sse4_1 sse4_2 aes avx pclmulqdq fma avx2 bmi2 avx512\n"},
    };
    for (const auto &c : cases) {
        // The function is called directly and not through run(), so the buffer has to be emptied
        // here.
        out.clear();
        enb_hwcaps_print(m, c.mask);
        EXPECT_EQ(out, c.text) << std::hex << c.mask;
    }
}

// The listed features against the kernel's view of the processor.
TEST_F(EnbCmd, HwcapsMatchesProcCpuinfo)
{
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(f, line)) {
        // Reading stops after the first "flags" line, which describes one processor. Where the
        // kernel prints no such line the set stays empty and the test is skipped.
        if (line.rfind("flags", 0) != 0)
            continue;
        std::istringstream in(line.substr(line.find(':') + 1));
        for (std::string w; in >> w;)
            flags.insert(w);
        break;
    }
    if (flags.empty())
        NORVEX_SKIP("no flags line in /proc/cpuinfo");
    const std::string t = run("hwcaps");
    ASSERT_EQ(t.rfind("CPU flags:", 0), 0u);
    std::set<std::string> listed;
    // "CPU flags:" is 10 characters long; what follows are the names, separated by spaces.
    std::istringstream in(t.substr(10));
    for (std::string w; in >> w;)
        listed.insert(w);
    for (const char *name :
         {"ssse3", "sse4_1", "sse4_2", "aes", "avx", "pclmulqdq", "fma", "avx2", "bmi2"})
        EXPECT_EQ(listed.count(name), flags.count(name)) << name << "\n" << t;
    // The console has a single name for five kernel flags, so "avx512" is expected when all five
    // are present and must be missing if one of them is.
    const bool avx512 = flags.count("avx512f") && flags.count("avx512dq") &&
                        flags.count("avx512cd") && flags.count("avx512bw") &&
                        flags.count("avx512vl");
    EXPECT_EQ(listed.count("avx512") == 1, avx512) << t;
}

// The clock readings change from run to run, so their shape is matched by a regular expression,
// while the radio time is fixed through the first cell and checked digit by digit.
TEST_F(EnbCmd, TimeWithAndWithoutCells)
{
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d";
    const std::regex head("OS UTC time: " + stamp + "\nOS TAI time: " + stamp + "\n");
    // The first cell: its clock less its subframe advance, borrowing from
    // the frame and the hyper frame.
    cells[0]->clk.hfn = 0;
    cells[0]->clk.sfn = 0;
    cells[0]->clk.sf = 2;
    // Subframe 2 less 3 gives -1, which becomes subframe 9 of the frame before. Frame 0 then steps
    // back to 1023, and hyper frame 0 steps back to 1023 as well.
    cc(0)->subframe_offset = 3;
    const std::string with = run("time");
    EXPECT_TRUE(std::regex_match(
            with, std::regex("OS UTC time: " + stamp + "\nOS TAI time: " + stamp +
                             "\neNB RF time: " + stamp +
                             "\\.\\d{3} \\[hyper_frame=1023, frame=1023, subframe=9\\]\n"
                             "LTE SIB16 / NR SIB9 time source: OS clock\n")))
            << with;
    enb->internal_time_ref = 1;
    // Resetting the head empties the list without touching the cells. With no cell there is no
    // radio clock to show, so the RF time line disappears, while the time source line follows
    // internal_time_ref.
    init_list_head(&enb->cell_list);
    const std::string without = run("time");
    EXPECT_TRUE(std::regex_match(without,
                                 std::regex("OS UTC time: " + stamp + "\nOS TAI time: " + stamp +
                                            "\nLTE SIB16 / NR SIB9 time source: RF time\n")))
            << without;
    // Links the cells in again in their former order, which also overwrites the stale links left
    // by the reset above.
    for (LteCell *c : cells)
        list_add_tail(&c->cell_common.link, &enb->cell_list);
}

// The command itself just records the wish to stop in engine_state and prints nothing, so it can
// be run here without an engine loop.
TEST_F(EnbCmd, QuitSetsTheRunState)
{
    EXPECT_EQ(run("quit"), "");
    EXPECT_EQ(enb->engine_state, ENB_STATE_STOP);
}

// The status lines are printed when argc is 1, that is, for a bare "log". With any option the
// function stays silent and still returns 0. The arguments are arrays because argv takes writable
// strings.
TEST_F(EnbCmd, LogCompanionOnlyWithoutArguments)
{
    enb->mib_dump = 1;
    char name[] = "log", opt[] = "-h";
    char *one[] = {name};
    char *two[] = {name, opt};
    EXPECT_EQ(enb_mon_log_status(mon, 1, one), 0);
    EXPECT_EQ(out, "BCCH dump:   off\nMIB dump:    on\nSignal dump: off\n");
    out.clear();
    EXPECT_EQ(enb_mon_log_status(mon, 2, two), 0);
    EXPECT_EQ(out, "");
}

// Sets up by hand the state of a running display, with an empty prompt and suspended input.
// Stopping it must bring back all three: the status type, the prompt given to mon_create() and the
// input.
TEST_F(EnbCmd, DisplayStopEndsTheDisplay)
{
    enb->status_type = 2;
    mon_set_prompt(mon, "");
    mon_set_input_suspended(mon, 1);
    enb_mon_display_stop(mon);
    EXPECT_EQ(enb->status_type, 0);
    EXPECT_STREQ(mon->prompt, "(enb) ");
    EXPECT_EQ(mon->suspended, 0);
}

// Gives the first cell a distinct value for nearly every column, so a swapped column shows up in
// the text. The second cell gets little more than a band and a bandwidth, and stands for a cell
// without a label or RF port.
TEST_F(EnbCmd, CellViews)
{
    enb->enb_name = const_cast<char *>("enbA");
    enb->plmn[0] = 0x00;
    enb->plmn[1] = 0x10;
    enb->plmn[2] = 0x1F;
    enb->enb_id = 0x1A2D0;
    CellCommon *c = cc(0);
    c->band = 7;
    c->tac = 0x12;
    c->dl_earfcn = 3350;
    c->ul_earfcn = 21350;
    c->plmn_list = plmns;
    c->plmn_count = 2;
    c->label = const_cast<char *>("east");
    c->rf_port = &port;
    port.n_dl_ant = 2;
    port.n_ul_ant = 1;
    cells[0]->dl_mod_cfg.n_id_cell = 7;
    cells[0]->ul_demod_cfg.prach[0].root_sequence_index = 204;
    // 75 resource blocks appear as 15 MHz in the phy view, and the 6 of the second cell as 1.4
    // MHz.
    cells[0]->dl_mod_cfg.n_rb_dl = 75;
    cells[0]->dl_256qam = 1;
    cells[0]->ul_64qam = 1;
    cc(1)->band = 3;
    cells[1]->dl_mod_cfg.n_rb_dl = 6;

    const std::string id_line = "[enbA] PLMN=00101 eNB_ID=0x1a2d0\n";
    const std::string main_view = run("cell");
    EXPECT_EQ(main_view.rfind(id_line + "Cell    RAT BAND      TAC dl_arfcn  pci prach_seq dl_gain "
                                        "ul_dis plmn\n"
                                        "0x001   LTE    7   0x0012     3350    7       204     0.0 "
                                        "     N 00101(r) 00102 [east]\n",
                              0),
              0u)
            << main_view;
    // "main" is the name of the default view, so both forms must give the same text.
    EXPECT_EQ(run("cell main"), main_view);

    const std::string phy = run("cell phy");
    EXPECT_NE(
            phy.find("Cell    RAT BAND  BW P   ARFCN ANT NL SCS  QAM POW   ARCFN ANT NL SCS  QAM  "
                     " ARFCN SCS\n0x001   LTE    7  15 0    3350   2  2  15  256   0   21350   1 "
                     " 1  15   64       -   - [east]\n0x002   LTE    3 1.4 "),
            std::string::npos)
            << phy;

    const std::string ntn = run("cell ntn");
    EXPECT_NE(ntn.find("\n0x001   LTE    7  N/A [east]\n0x002   LTE    3  N/A\n"),
              std::string::npos)
            << ntn;

    // An unknown view and a surplus argument are both answered with the syntax text.
    EXPECT_EQ(run("cell foo"), "Syntax: cell [phy]\nlist available cells\n");
    EXPECT_EQ(run("cell phy x"), "Syntax: cell [phy]\nlist available cells\n");
}

// The carrier is added behind the LTE cells and has no label or RF port. Columns that have no
// value for NB-IoT, such as the PRACH sequence, must show "-" and keep their width.
TEST_F(EnbCmd, CellViewsWithAnNbIotCarrier)
{
    CellCommon *n = add_nb(0x10);
    n->band = 8;
    n->tac = 1;
    n->dl_earfcn = 3500;
    n->ul_earfcn = 21500;
    n->plmn_list = plmns;
    // The array has two entries, but the count decides: 00102 must not be listed.
    n->plmn_count = 1;
    const std::string m = run("cell");
    EXPECT_NE(m.find("\n0x010 NBIoT    8   0x0001     3500    -         -     0.0      N "
                     "00101(r)\n"),
              std::string::npos)
            << m;
    const std::string p = run("cell phy");
    EXPECT_NE(p.find("\n0x010 NBIoT    8 0.2 0    3500   0  1  15    4   -   21500   0  1   ~  "
                     "  4       -   -\n"),
              std::string::npos)
            << p;
    // TearDown() clears this pointer for the LTE cells alone, so the carrier's is dropped here.
    n->plmn_list = nullptr;
}

} // namespace
