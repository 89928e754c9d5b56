// The loopback radio (trx_loopback.so) driven from a transmit stream: what
// a stream writes is read back from the radio's receive side. The driver's
// rf_driver object (delay, freq_offset, noise, ...) may be given to open().
#pragma once

#include "common/json_parse.h"
#include "radio/lte_output.h"
#include "radio/trx.h"

#include <string>
#include <vector>

namespace dl_ref
{

struct Radio {
    JSONParseContext *ctx = nullptr;
    JSONValue *cfg = nullptr;
    TrxDriverState *s = nullptr;
    TrxStartParams prm{};
    int channels = 0;
    int64_t written = 0;

    bool open(int n_chan, int rate, const char *rf_driver = "{}")
    {
        channels = n_chan;
        ctx = json_parse_ctx_new(0);
        cfg = json_parse(ctx, rf_driver, "radio.cfg", 1, 1);
        if (!cfg)
            return false;
        std::string prog = std::string(NORVEX_BIN_DIR) + "/norvex-test";
        TrxLoadRequest req{};
        req.prog_path = prog.c_str();
        req.name = "loopback";
        req.rf_driver = cfg;
        s = trx_driver_load(&req);
        if (!s)
            return false;
        if (trx_params_init(&prm, n_chan, n_chan, 1) < 0)
            return false;
        prm.sample_rate[0] = {rate, 1};
        prm.tx_port_channels[0] = n_chan;
        prm.rx_port_channels[0] = n_chan;
        return trx_set_params(s, &prm) >= 0 && trx_start(s) >= 0;
    }
    static void write(void *opaque, const CFloat *const *smp, int count, int64_t ts, int flags)
    {
        Radio *r = static_cast<Radio *>(opaque);
        TrxWriteMeta meta{};
        meta.flags = (flags & LTE_OUTPUT_WRITE_PAD) ? TRX_WRITE_FLAG_NO_SAMPLES : 0;
        std::vector<const void *> p(r->channels, nullptr);
        for (int c = 0; smp && c < r->channels; c++)
            p[c] = smp[c];
        trx_write(r->s, ts, p.data(), count, 0, &meta, 0);
        r->written += count;
    }
    std::vector<std::vector<CFloat>> read(int count)
    {
        std::vector<std::vector<CFloat>> out(channels, std::vector<CFloat>(count));
        int done = 0;
        while (done < count) {
            std::vector<void *> p(channels);
            for (int c = 0; c < channels; c++)
                p[c] = out[c].data() + done;
            int64_t ts = 0;
            TrxReadMeta meta{};
            int n = trx_read(s, &ts, p.data(), count - done, 0, &meta);
            if (n <= 0)
                break;
            done += n;
        }
        out.resize(channels);
        for (auto &o : out)
            o.resize(done);
        return out;
    }
    ~Radio()
    {
        if (s)
            trx_driver_end(s);
        trx_params_free(&prm);
        json_free(cfg);
        json_parse_ctx_free(ctx);
    }
};

} // namespace dl_ref
