// Poll-set event loop.
//
// The poll arrays are a snapshot taken at the last rebuild. While callbacks
// run (busy), removed entries stay linked with a null callback so that the
// snapshot never points at freed memory; the next rebuild frees them.
#include "common/pollset.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/netstack.h"

#include <errno.h>
#include <type_traits>
#include <unistd.h>

static_assert(std::is_standard_layout_v<PollEntry>);
static_assert(LTE_POLLFD_NETSTACK_BASE == NETSTACK_FD_BASE);

PollSet *
lte_pollset_new(void *provider)
{
    PollSet *s = tvk_new<PollSet>();
    if (!s)
        return nullptr;
    s->provider = provider;
    init_list_head(&s->entry_list);
    return s;
}

void
lte_pollset_free(PollSet *set)
{
    if (!set)
        return;
    // Entries removed during the last dispatch are the set's own to free;
    // live entries belong to their owners.
    PollEntry *e, *n;
    list_for_each_entry_safe(e, n, &set->entry_list, link)
    {
        if (!e->cb) {
            list_del(&e->link);
            tvk_free(e);
        }
    }
    tvk_free(set->entries);
    tvk_free(set->pollfds);
    tvk_free(set);
}

void *
lte_pollset_get_provider(PollSet *set)
{
    return set->provider;
}

PollEntry *
lte_pollfd_new(PollSet *set)
{
    PollEntry *e = tvk_new<PollEntry>();
    if (!e)
        return nullptr;
    init_list_head(&e->link);
    e->fd = -1;
    init_list_head(&e->packet_list);
    e->index = -1;
    e->set = set;
    return e;
}

PollEntry *
lte_pollfd_add(PollSet *set, int fd, int events, PollEntryFn *cb, void *opaque)
{
    PollEntry *e = lte_pollfd_new(set);
    if (e)
        lte_pollfd_start(e, fd, events, cb, opaque);
    return e;
}

void
lte_pollfd_start(PollEntry *entry, int fd, int events, PollEntryFn *cb, void *opaque)
{
    TVK_ASSERT(fd >= 0 && cb);
    entry->fd = fd;
    entry->cb = cb;
    entry->opaque = opaque;
    list_add_tail(&entry->link, &entry->set->entry_list);
    lte_pollfd_set_events(entry, events);
}

void
lte_pollfd_set_events(PollEntry *entry, int events)
{
    PollSet *s = entry->set;
    if (events) {
        events |= POLLERR | POLLHUP;
        if (!list_empty(&entry->packet_list))
            events |= POLLOUT;
    }
    if (entry->events == 0 && events != 0)
        s->pf_count++;
    else if (entry->events != 0 && events == 0)
        s->pf_count--;
    if (events != 0 && events == entry->events)
        return;
    entry->events = events;
    s->dirty = 1;
}

void
lte_pollfd_destroy(PollEntry *c)
{
    if (c->fd < 0) {
        TVK_ASSERT(list_empty(&c->packet_list));
        tvk_free(c);
        return;
    }
    PollSet *s = c->set;
    if (c->events)
        s->pf_count--;
    c->events = 0;
    s->dirty = 1;
    if (s->busy) {
        c->cb = nullptr;
        return;
    }
    list_del(&c->link);
    tvk_free(c);
}

void
lte_pollfd_delete(PollEntry *entry)
{
    if (entry)
        lte_pollfd_destroy(entry);
}

void
lte_pollfd_close(PollEntry *entry)
{
    if (!entry)
        return;
    if (entry->fd >= 0) {
        if (entry->fd < LTE_POLLFD_NETSTACK_BASE)
            close(entry->fd);
        else
            netstack_close(entry->fd);
    }
    lte_pollfd_destroy(entry);
}

int
lte_pollfd_clean(PollSet *s)
{
    if (s->pf_count > s->capacity) {
        size_t n = (size_t)s->pf_count;
        PollEntry **entries =
                static_cast<PollEntry **>(tvk_realloc(s->entries, n * sizeof(*s->entries)));
        if (!entries)
            return -1;
        s->entries = entries;
        struct pollfd *fds =
                static_cast<struct pollfd *>(tvk_realloc(s->pollfds, n * sizeof(*s->pollfds)));
        if (!fds)
            return -1;
        s->pollfds = fds;
        s->capacity = s->pf_count;
    }
    int pf_count = 0;
    PollEntry *e, *n;
    list_for_each_entry_safe(e, n, &s->entry_list, link)
    {
        if (!e->cb) {
            list_del(&e->link);
            tvk_free(e);
            continue;
        }
        if (!e->events)
            continue;
        if (pf_count < s->capacity) {
            e->index = pf_count;
            s->entries[pf_count] = e;
            s->pollfds[pf_count].fd = e->fd;
            s->pollfds[pf_count].events = (short)e->events;
            s->pollfds[pf_count].revents = 0;
        }
        pf_count++;
    }
    TVK_ASSERT(pf_count == s->pf_count);
    s->dirty = 0;
    return 0;
}

void
lte_pollset_dispatch(PollSet *set, int count, int *stop)
{
    int local_stop = 0;
    if (!stop)
        stop = &local_stop;
    set->busy = 1;
    int seen = 0;
    // A poll result counts slots with returned events, all inside the polled
    // part of the arrays.
    for (int i = 0; i < set->capacity && seen < count; i++) {
        const int revents = set->pollfds[i].revents;
        if (!revents)
            continue;
        PollEntry *e = set->entries[i];
        const int masked = revents & e->events;
        if (masked && e->cb) {
            e->stop = stop;
            e->cb(e->opaque, e, masked);
        }
        seen++;
        if (*stop)
            break;
    }
    set->busy = 0;
}

int
lte_pollset_poll_nowait(PollSet *set, int *stop)
{
    if (set->dirty && lte_pollfd_clean(set) < 0) {
        errno = ENOMEM;
        return -1;
    }
    int n;
    if (set->provider)
        n = netstack_poll(set->provider, set->pollfds, (nfds_t)set->pf_count, 0);
    else
        n = poll(set->pollfds, (nfds_t)set->pf_count, 0);
    if (n > 0)
        lte_pollset_dispatch(set, n, stop);
    return n;
}
