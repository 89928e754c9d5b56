// Shared set-up of the NR uplink receiver tests: a receive stream fed with
// samples built in the test, and a receiver whose owner callback records
// every event and may hand work in for the slot it announces.
#pragma once

#include "libcutils/alloc.h"
#include "libcutils/stack.h"
#include "libltephy/nr_dec.h"
#include "radio/lte_input.h"

#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace nrdec_test
{
struct Ev {
    NrDemodEvent e;
    NrDemodStatus st; // receiver state when the event came
};

struct Rx {
    LteInputConfig in_cfg{};
    LteInput *in = nullptr;
    NrDemodConfig cfg{};
    NrDemod *d = nullptr;
    std::vector<Ev> ev;
    // Called on every kind-3 event, after the receiver's state was recorded.
    std::function<void(const NrDemodEvent &)> on_slot;
    int64_t pushed = 0;

    Rx(int rate_mult, int mu, int n_ant, int n_rb, int radio_rate = 0)
    {
        if (!dsu_stack_state())
            dsu_stack_init();
        lte_input_stream_config_init(&in_cfg);
        in_cfg.sample_rate = radio_rate ? radio_rate : rate_mult * 1920000;
        in_cfg.rate_mult = rate_mult;
        in_cfg.mu = mu;
        in_cfg.n_ant = n_ant;
        in = lte_input_init1(&in_cfg);
        nr_demod_config_init(&cfg);
        cfg.is_uplink = 1;
        cfg.n_ant = n_ant;
        cfg.mu = (uint8_t)mu;
        cfg.n_rb = n_rb;
        cfg.input = in;
        cfg.owner = this;
        cfg.event_cb = &Rx::cb;
    }
    static void cb(void *owner, NrDemodEvent *e)
    {
        Rx *r = static_cast<Rx *>(owner);
        Ev x;
        x.e = *e;
        nr_demod_get_status(r->d, &x.st);
        if (e->kind == NR_DEMOD_EV_SLOT && r->on_slot)
            r->on_slot(*e);
        r->ev.push_back(x);
    }
    bool create()
    {
        d = nr_demod_init(&cfg);
        return d != nullptr;
    }
    // Pushes n samples of every antenna (zeros, or x when given).
    void push(int n, const std::vector<std::vector<CFloat>> *x = nullptr, int chunk = 960)
    {
        std::vector<CFloat> zeros((size_t)chunk);
        std::vector<const CFloat *> p((size_t)in_cfg.n_ant);
        for (int off = 0; off < n; off += chunk) {
            int c = std::min(chunk, n - off);
            for (int a = 0; a < in_cfg.n_ant; a++)
                p[(size_t)a] = x ? (*x)[(size_t)a].data() + off : zeros.data();
            lte_input_push_samples(in, p.data(), c);
        }
        pushed += n;
    }
    std::vector<Ev> of_kind(int k) const
    {
        std::vector<Ev> r;
        for (const Ev &x : ev)
            if (x.e.kind == k)
                r.push_back(x);
        return r;
    }
    ~Rx()
    {
        if (in)
            lte_input_stop(in);
        if (d) {
            NrDemodDrain dr;
            nr_demod_end_slot(d, &dr);
            nr_demod_end(d);
        }
        if (in)
            lte_input_end(in);
    }
};
} // namespace nrdec_test
