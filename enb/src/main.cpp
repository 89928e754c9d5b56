// Entry point of the base-station program (built once per processor variant).
#include "common/json_parse.h"
#include "enb/enb_loop.h"
#include "enb/startup.h"
#include "enb/version.h"
#include "libcutils/alloc.h"
#include "libcutils/thread.h"
#include "libltephy/phy_lib.h"

#include <alloca.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int
main(int argc, char **argv)
{
    // getopt permutes the vector it scans: the allocator's pre-scan gets a
    // copy (on the stack: no allocator exists yet), so that the program's own
    // pass below sees the command line as given.
    char **copy = static_cast<char **>(alloca(sizeof(char *) * ((size_t)argc + 1)));
    memcpy(copy, argv, sizeof(char *) * ((size_t)argc + 1));
    if (tvk_alloc_option_parse("norvex", argc, copy, ENB_OPTSTRING, 'm') < 0)
        enb_usage();
    // NORVEX_REALTIME=0 runs every thread without real-time scheduling, as
    // a dry run does: for hosts the base station shares with other work
    // (test machines, small virtual machines).
    enb_install_crash_report();
    const char *rt = getenv("NORVEX_REALTIME");
    if (rt && strcmp(rt, "0") == 0)
        dsu_set_realtime(0);
    JSONParseContext *ctx = json_parse_ctx_new(1);

    EnbOptions opts;
    enb_parse_options(ctx, argc, argv, &opts);

    enb_print_version(0);
    JSONValue *root = json_read_file(ctx, opts.conf_file);
    if (!root)
        json_parse_ctx_fatal(ctx);

    phy_lib_init();
    enb_loop(root, opts.radio_mode, argv[0], opts.monitor_cmd);

    json_free(root);
    json_parse_ctx_free(ctx);
    phy_lib_end();
    tvk_alloc_end();
    return 0;
}
