// The console command "cevent".
#include "api/cevent_mon.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string>

namespace
{

CEventCounters *shown;

int
cmd_cevent(MonCtx *ctx, int argc, char **argv)
{
    return cevent_print(ctx, argc, argv, shown);
}

void
capture(void *opaque, const char *format, va_list ap)
{
    char buf[65536];
    vsnprintf(buf, sizeof(buf), format, ap);
    *static_cast<std::string *>(opaque) += buf;
}

const MonCmd rows[] = {
        {"cevent", CEVENT_CMD_ARGS, "Event counters", cmd_cevent, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
};

std::string
row(const char *name, unsigned v)
{
    char buf[128];
    snprintf(buf, sizeof(buf), "%-40s %6u\n", name, v);
    return buf;
}

class CEventCmd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(cevent_init(&enb, CEVENT_TYPE_ENB), 0);
        ASSERT_EQ(cevent_init(&cell, CEVENT_TYPE_ENB_CELL), 0);
        ctx = mon_create(rows, 0, "", nullptr);
        mon_set_output_hook(ctx, capture, &out);
        char buf[128];
        snprintf(buf, sizeof(buf), "%-40s %6s\n", "EVENT", "COUNT");
        header = buf;
    }
    void TearDown() override
    {
        mon_destroy(ctx);
        cevent_free(&enb);
        cevent_free(&cell);
    }
    std::string run(CEventCounters *c, const char *line)
    {
        shown = c;
        out.clear();
        mon_exec(ctx, line);
        return out;
    }
    CEventCounters enb{}, cell{};
    MonCtx *ctx = nullptr;
    std::string out, header;
};

TEST_F(CEventCmd, Syntax)
{
    EXPECT_EQ(run(&enb, "cevent"),
              "Syntax: cevent error|msg|<event>|help [error|msg]\nEvent counters\n");
}

TEST_F(CEventCmd, HelpListsTheTypesEvents)
{
    const std::string enb_errors = "Error events: s1_paging_drops s1_asn1_decode_error "
                                   "x2_asn1_decode_error ng_paging_drops ng_asn1_decode_error "
                                   "xn_asn1_decode_error m2_asn1_decode_error\n";
    EXPECT_EQ(run(&enb, "cevent help error"), enb_errors);
    const std::string msgs = run(&enb, "cevent help msg");
    EXPECT_EQ(msgs.rfind("Message events: s1_handover_required ", 0), 0u);
    EXPECT_EQ(msgs.find("prach"), std::string::npos); // a cell event
    EXPECT_NE(msgs.find(" lppa_asn1_decode_error "), std::string::npos);
    EXPECT_EQ(run(&enb, "cevent help"), enb_errors + msgs);
    EXPECT_EQ(run(&enb, "cevent help other"), "");
    const std::string cell_errors = run(&cell, "cevent help error");
    EXPECT_EQ(cell_errors.rfind("Error events: dcch_asn1_decode_error dcch_unknown_message ", 0),
              0u);
    EXPECT_NE(cell_errors.find(" rrc_connection_reestablishment_reject_security_mismatch\n"),
              std::string::npos);
}

TEST_F(CEventCmd, CountersByKindAndName)
{
    EXPECT_EQ(run(&cell, "cevent msg"), header);
    for (int i = 0; i < 3; i++)
        cevent_inc(&cell, CEV_RRC_PAGING);
    cevent_inc(&cell, CEV_PRACH);
    cevent_inc(&cell, CEV_DCCH_UNKNOWN_MESSAGE);
    EXPECT_EQ(run(&cell, "cevent msg"), header + row("prach", 1) + row("rrc_paging", 3));
    EXPECT_EQ(run(&cell, "cevent error"), header + row("dcch_unknown_message", 1));
    EXPECT_EQ(run(&cell, "cevent rrc_paging"), header + row("rrc_paging", 3));
    EXPECT_EQ(run(&cell, "cevent handover_preparation"), header + row("handover_preparation", 0));
    // Known to the table, but not counted for a cell.
    EXPECT_EQ(run(&cell, "cevent s1_paging_drops"), header + "Unknown event: s1_paging_drops\n");
    EXPECT_EQ(run(&enb, "cevent prach"), header + "Unknown event: prach\n");
    EXPECT_EQ(run(&enb, "cevent bogus"), header + "Unknown event: bogus\n");
}

} // namespace
