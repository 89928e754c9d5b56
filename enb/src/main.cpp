// Entry point of the base-station program (built once per processor variant).
#include "common/json_parse.h"
#include "enb/enb_loop.h"
#include "enb/startup.h"
#include "enb/version.h"
#include "libltephy/phy_lib.h"

#include <stdio.h>

int
main(int argc, char **argv)
{
    if (enb_alloc_option_parse(argc, argv) < 0)
        enb_usage();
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
    return 0;
}
