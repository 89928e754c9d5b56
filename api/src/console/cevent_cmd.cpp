// The console command "cevent".
#include "api/cevent_mon.h"

#include <string.h>

static void
print_names(MonCtx *mon, const CEventCounters *c, int kind, const char *title)
{
    mon_printf(mon, "%s", title);
    for (uint32_t pos = 0; pos < c->count; pos++) {
        const int ev = cevent_type_event((int)c->ev_type, (int)pos);
        if (cevent_table[ev].kind == kind)
            mon_printf(mon, " %s", cevent_table[ev].name);
    }
    mon_printf(mon, "\n");
}

static void
print_header(MonCtx *mon)
{
    mon_printf(mon, "%-40s %6s\n", "EVENT", "COUNT");
}

int
cevent_print(MonCtx *mon, int argc, char **argv, const CEventCounters *c)
{
    if (argc < 2) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    const char *what = argv[1];
    if (!strcmp(what, "help")) {
        const int errors = argc < 3 || !strcmp(argv[2], "error");
        const int msgs = argc < 3 || !strcmp(argv[2], "msg");
        if (!errors && !msgs)
            return -1;
        if (errors)
            print_names(mon, c, CEVENT_KIND_ERROR, "Error events:");
        if (msgs)
            print_names(mon, c, CEVENT_KIND_MSG, "Message events:");
        return 0;
    }
    if (!strcmp(what, "error") || !strcmp(what, "msg")) {
        const int kind = what[0] == 'e' ? CEVENT_KIND_ERROR : CEVENT_KIND_MSG;
        print_header(mon);
        for (uint32_t pos = 0; pos < c->count; pos++) {
            const int ev = cevent_type_event((int)c->ev_type, (int)pos);
            if (cevent_table[ev].kind == kind && c->counters[pos])
                mon_printf(mon, "%-40s %6u\n", cevent_table[ev].name, c->counters[pos]);
        }
        return 0;
    }
    print_header(mon);
    const int ev = cevent_find(what);
    if (ev < 0 || cevent_table[ev].index[c->ev_type] < 0) {
        mon_printf(mon, "Unknown event: %s\n", what);
        return 0;
    }
    mon_printf(mon, "%-40s %6u\n", cevent_table[ev].name, cevent_get(c, ev));
    return 0;
}
