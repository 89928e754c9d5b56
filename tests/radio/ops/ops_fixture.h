// A radio host on a chosen driver, with a console whose output is kept.
#pragma once

#include "host/trx_host.h"

#include "api/mon.h"
#include "common/json_parse.h"
#include "radio/trx.h"
#include "radio_ops/trx_cmd.h"

#include <string>
#include <vector>

struct OpsPort {
    int tx, rx, rate;
};

struct OpsHost {
    JSONParseContext *ctx = nullptr;
    JSONValue *cfg = nullptr;
    TrxDriverState *s = nullptr;
    TrxStartParams prm{};
    std::vector<TrxHostEvent> events;
    bool answer_time = false;

    static void on_event(void *opaque, TrxHostEvent *ev)
    {
        OpsHost *h = static_cast<OpsHost *>(opaque);
        if (ev->kind == TRX_EVENT_IQ_TIME && h->answer_time) {
            ev->answered = 1;
            ev->timestamp = 1000 + ev->port;
            ev->frame = 7;
            ev->slot = 3;
            ev->numerology = 1;
        }
        h->events.push_back(*ev);
    }

    // @p dir: driver directory relative to build/bin, or empty.
    OpsHost(const std::string &name, const std::string &json, const std::vector<OpsPort> &ports,
            const std::string &dir = "")
    {
        ctx = json_parse_ctx_new(0);
        cfg = json_parse(ctx, json.c_str(), "radio.cfg", 1, 1);
        std::string prog = std::string(NORVEX_BIN_DIR) + "/prog";
        TrxLoadRequest req{};
        req.prog_path = prog.c_str();
        req.name = name.c_str();
        req.path = dir.empty() ? nullptr : dir.c_str();
        req.event_cb = on_event;
        req.event_opaque = this;
        req.rf_driver = cfg;
        s = trx_driver_load(&req);
        if (!s)
            return;
        int tx = 0, rx = 0;
        for (auto &p : ports)
            tx += p.tx, rx += p.rx;
        trx_params_init(&prm, rx, tx, (int)ports.size());
        int ti = 0, ri = 0;
        for (size_t i = 0; i < ports.size(); i++) {
            prm.sample_rate[i] = {ports[i].rate, 1};
            prm.tx_port_channels[i] = ports[i].tx;
            prm.rx_port_channels[i] = ports[i].rx;
            for (int c = 0; c < ports[i].tx; c++, ti++) {
                prm.tx_gain[ti] = 10 + ti;
                prm.tx_freq[ti] = 2680000000LL + 20000000LL * (int64_t)i;
            }
            for (int c = 0; c < ports[i].rx; c++, ri++) {
                prm.rx_gain[ri] = 30 + ri;
                prm.rx_freq[ri] = 2560000000LL + 20000000LL * (int64_t)i;
            }
        }
        trx_set_params(s, &prm);
        trx_start(s);
    }
    ~OpsHost()
    {
        if (s) {
            trx_unregister(s);
            trx_driver_end(s);
        }
        trx_params_free(&prm);
        json_free(cfg);
        json_parse_ctx_free(ctx);
    }
};

struct OpsConsole {
    MonCtx *mon = nullptr;
    std::string out;

    static void hook(void *opaque, const char *fmt, va_list ap)
    {
        char buf[8192];
        vsnprintf(buf, sizeof(buf), fmt, ap);
        static_cast<OpsConsole *>(opaque)->out += buf;
    }
    explicit OpsConsole(TrxDriverState *s)
    {
        mon = mon_create(nullptr, 0, "(enb) ", nullptr);
        mon_set_output_hook(mon, hook, this);
        trx_register_console(mon, s);
    }
    ~OpsConsole()
    {
        mon_destroy(mon);
    }
    std::string run(const std::string &line)
    {
        out.clear();
        mon_exec(mon, line.c_str());
        return out;
    }
};
