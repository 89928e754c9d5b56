// pcap recording of the radio interface: the configuration's `pcap` object,
// the console commands "pcap" and "pcap_stop" and the stop timer.
#include "enb/engine/engine.h"
#include "enb/lte_cell/pcap_rec.h"

#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static const char pcap_stop_hint[] = "Use pcap_stop to terminate recording\n";

int
enb_pcap_start(EnbCtx *enb, const EnbPcapOptions *opt)
{
    if (enb->pcap.writer)
        return -1;
    if (opt->use_pipe) {
        // The writer's pipe mode replaces whatever has the name: only an
        // existing named pipe (or nothing) may be taken.
        struct stat st;
        if (lstat(opt->filename, &st) == 0 && !S_ISFIFO(st.st_mode)) {
            fprintf(stderr, "Could not open pcap output '%s': it exists and is not a named pipe\n",
                    opt->filename);
            return -1;
        }
    }
    PcapParams p = {};
    p.path = opt->filename;
    p.linktype = LTE_PCAP_LINKTYPE_MAC_LTE;
    p.ue_side = 0;
    p.is_pipe = opt->use_pipe;
    p.max_payload = opt->max_data_len;
    PcapWriter *w = lte_pcap_open(&p);
    if (!w) {
        fprintf(stderr, "Could not open pcap output '%s'\n", opt->filename);
        return -1;
    }
    enb->pcap.writer = w;
    enb->pcap.bcch = opt->bcch;
    enb->pcap.filename = tvk_strdup(opt->filename);
    return 0;
}

void
enb_pcap_close(EnbCtx *enb)
{
    if (enb->pcap.stop_timer.wheel)
        lte_timer_stop(&enb->pcap.stop_timer);
    if (enb->pcap.writer) {
        lte_pcap_close(enb->pcap.writer);
        enb->pcap.writer = nullptr;
    }
    tvk_free(enb->pcap.filename);
    enb->pcap.filename = nullptr;
    enb->pcap.bcch = 0;
}

void
enb_pcap_stop(EnbCtx *enb)
{
    enb_pcap_close(enb);
    if (enb->mon)
        mon_printf(enb->mon, "Pcap recording stopped\n");
}

static void
pcap_stop_timer_cb(void *opaque, Timer *)
{
    enb_pcap_stop(static_cast<EnbCtx *>(opaque));
}

int
pcap_cmd(MonCtx *mon, int argc, char **argv)
{
    EnbCtx *enb = static_cast<EnbCtx *>(mon_get_opaque(mon));
    EnbPcapOptions opt = {};
    opt.filename = ENB_PCAP_DEFAULT_FILE;
    opt.max_data_len = ENB_PCAP_DEFAULT_DATA_LEN;
    int duration = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const int letter = a[0] == '-' && a[1] && !a[2] ? a[1] : 0;
        // An option that takes a value needs one more argument.
        const int needs_value = letter == 'w' || letter == 'l' || letter == 'd';
        if (!letter || (needs_value && i + 1 >= argc) || !strchr("wbpld", letter)) {
            mon_printf(mon, "Unknown argument %s\n", a);
            return -1;
        }
        switch (letter) {
        case 'w':
            opt.filename = argv[++i];
            break;
        case 'b':
            opt.bcch = 1;
            break;
        case 'p':
            opt.use_pipe = 1;
            break;
        case 'l': {
            const int v = atoi(argv[++i]);
            opt.max_data_len = v < 0 ? 0 : v;
            break;
        }
        case 'd': {
            const int v = atoi(argv[++i]);
            duration = v < 0 ? 0 : v;
            break;
        }
        }
    }
    if (enb_pcap_start(enb, &opt) < 0) {
        // A file that could not be opened was reported on standard error.
        if (enb->pcap.writer)
            mon_printf(mon, "Already recording pcap data to %s\n%s", enb->pcap.filename,
                       pcap_stop_hint);
        return -1;
    }
    if (duration > 0) {
        lte_timer_init(&enb->wheel, &enb->pcap.stop_timer, pcap_stop_timer_cb, enb);
        // From the clock, not from the wheel's last tick: that one lags while
        // the main thread is busy, and the recording would end early.
        const int64_t now = enb->wheel.tick > enb_wheel_clock_ms(enb) ? enb->wheel.tick
                                                                      : enb_wheel_clock_ms(enb);
        lte_timer_start(&enb->pcap.stop_timer, now + duration);
        mon_printf(mon, "Recording pcap data for %d ms to %s\n", duration, opt.filename);
    } else {
        mon_printf(mon, "Recording pcap data to %s\n%s", opt.filename, pcap_stop_hint);
    }
    return 0;
}

int
pcap_stop_cmd(MonCtx *mon, int, char **)
{
    enb_pcap_stop(static_cast<EnbCtx *>(mon_get_opaque(mon)));
    return 0;
}
