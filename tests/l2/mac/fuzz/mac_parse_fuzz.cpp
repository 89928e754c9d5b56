// libFuzzer driver over the uplink MAC PDU parser, the C-RNTI lookups, the
// Msg3 check and the PDU and RAR printers: each input is parsed as an LTE,
// an NB-IoT and an NR PDU (built with clang and -DNORVEX_FUZZ=ON; seeds in
// tests/l2/data/mac_parse_fuzz, replayed by the unit tests):
//   build-fuzz/bin/mac_parse_fuzz -max_total_time=60 CORPUS tests/l2/data/mac_parse_fuzz
#include "l2/mac_log.h"
#include "l2/mac_pdu.h"

#include <string.h>

namespace
{

void
ccch(void *, const uint8_t *, int)
{
}

void
deliver(void *, PacketBuf *first)
{
    pdcp_sdu_list_free(first);
}

RbParams
params(int rat, int type, int id, int lcid)
{
    RbParams p{};
    p.type = (uint8_t)type;
    p.identity = (uint8_t)id;
    p.lcid = (uint8_t)lcid;
    p.priority = (uint8_t)lcid;
    p.lcg = type == RB_TYPE_SRB ? 0 : 1;
    p.sr_id = RB_SR_ID_NONE;
    RlcConfig &r = p.rlc;
    r.rat = (uint8_t)rat;
    r.mode = RLC_AM;
    r.max_sdu_size = 9000;
    r.tx_sn_bits = r.rx_sn_bits = (uint8_t)(rat == RLC_RAT_LTE ? 10 : 12);
    r.tx_li_bits = r.rx_li_bits = (uint8_t)(rat == RLC_RAT_LTE ? 11 : 0);
    r.t_reassembly = 35;
    r.max_retx_threshold = 4;
    r.t_poll_retransmit = 45;
    p.pdcp_placement = RB_PDCP_OWN;
    PdcpConfig &c = p.pdcp;
    c.rat = (uint8_t)rat;
    c.mode = type == RB_TYPE_SRB ? PDCP_MODE_SRB : PDCP_MODE_DRB_RLC_AM;
    c.tx_sn_bits = c.rx_sn_bits = (uint8_t)(type == RB_TYPE_SRB && rat == PDCP_RAT_LTE ? 5 : 12);
    c.maci_present = type == RB_TYPE_SRB;
    c.t_reordering = rat == PDCP_RAT_NR ? 40 : -1;
    c.tx_fifo_size = 1 << 20;
    p.deliver = deliver;
    p.activity_mask = 3;
    return p;
}

struct Env {
    TimerWheel wheel{};
    LogCtx *log;
    Rbs sets[3];
    Env()
    {
        lte_timer_wheel_init(&wheel, 256, 0);
        log = lte_log_new(0);
        lte_log_open_file(log, "/dev/null");
        lte_log_set_level(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
        lte_log_set_level(log, LOG_LAYER_RLC, LOG_LEVEL_INFO);
        lte_log_set_max_size(log, LOG_LAYER_MAC, 64);
        for (int m = 0; m < 3; m++) {
            const int rat = m == 2 ? MAC_RAT_NR : MAC_RAT_LTE;
            RbsInit in{};
            in.rat = (uint8_t)rat;
            in.mac_flags = 0x7f;
            in.mac_flags2 = RBS_MAC_FLAG_EXT_LCID;
            in.nb_iot = (uint8_t)(m == 1);
            in.log = log;
            in.clock = &wheel;
            in.ccch_cb = ccch;
            rbs_init(&sets[m], &in);
            RbParams s = params(rat, RB_TYPE_SRB, 1, 1);
            RbParams d = params(rat, RB_TYPE_DRB, 1, 4);
            rb_alloc(&sets[m], &s);
            rb_alloc(&sets[m], &d);
        }
    }
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Env env;
    const int len = (int)size;
    for (int m = 0; m < 3; m++) {
        Rbs *r = &env.sets[m];
        MacRxPdu rx{};
        rx.data = data;
        rx.len = len;
        mac_parse_pdu(r, &rx);
        if (m == 2 && rx.pos != len)
            __builtin_trap();
        mac_find_crnti(data, len);
        mac_find_crnti_nr(data, len);
        int sz;
        mac_check_msg3_ccch_nr(r, data, len, &sz);
        mac_print_pdu_nr(env.log, r, m, data, len, 0);
        lte_log_start(env.log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
        mac_print_pdu_lte(env.log, data, len, m, m == 1, 1);
        mac_print_rar(env.log, data, len, 1, m == 0 ? 0 : m == 1 ? 6 : 7 + (len & 1));
        mac_print_rar(env.log, data, len, 0, 1 + (len & 3));
        lte_log_stop(env.log);
        mac_log_rar(env.log, data, len, 8, 0);
        mac_log_mch_rlc_headers(env.log, data, len);
    }
    lte_timer_wheel_run(&env.wheel, env.wheel.tick + 1);
    return 0;
}
