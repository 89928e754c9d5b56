/// Poll-set event loop: the descriptors of one thread, served with poll(2).
///
/// Each descriptor is a PollEntry with the events it waits for, a callback and
/// an opaque pointer. Entries may be added, changed and removed at any time,
/// also from inside a callback the set is running; the poll arrays are
/// rebuilt only before the next poll after a change. A set belongs to one
/// thread and locks nothing.
#pragma once

#include "libcutils/list.h"

#include <poll.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PollEntry PollEntry;
typedef struct PollSet PollSet;

/// Descriptors from this number upward belong to the alternative socket back
/// end and are closed through it.
#define LTE_POLLFD_NETSTACK_BASE 0x4000000

/// Called for a ready descriptor.
/// @param opaque the pointer given at start
/// @param entry the entry; entry->stop points at the dispatch's stop flag
/// @param events the returned events masked with the requested ones
typedef void PollEntryFn(void *opaque, PollEntry *entry, int events);

struct PollSet {
    void *provider;         ///< alternative socket back end, or null for the kernel's sockets
    PollEntry **entries;    ///< entry of each pollfds slot
    int32_t pf_count;       ///< entries with non-zero events: slots the next poll uses
    int32_t capacity;       ///< allocated slots of entries and pollfds
    uint32_t dirty;         ///< an entry changed since the last rebuild
    uint32_t busy;          ///< 1 while callbacks run
    ListHead entry_list;    ///< every started entry, in start order
    struct pollfd *pollfds; ///< the poll array
};

struct PollEntry {
    ListHead link;        ///< place in the set's entry_list
    int32_t fd;           ///< the descriptor; -1 until started
    ListHead packet_list; ///< packets waiting to be written, filled and drained by the owner
    int32_t events;       ///< events requested in the next poll; 0: no slot
    PollEntryFn *cb;      ///< callback; null once removal is pending
    void *opaque;         ///< user pointer given at start
    int32_t index;        ///< slot after the last rebuild; -1 before the first
    int *stop;            ///< stop flag of the dispatch calling cb (valid during the call)
    PollSet *set;         ///< owning set
};

/// Creates an empty set. @param provider back-end handle, null for none
/// @return the set, or null when out of memory
PollSet *lte_pollset_new(void *provider);

/// Frees the set's arrays and the set. Entries still in it are not freed.
void lte_pollset_free(PollSet *set);

/// The set's back-end handle.
void *lte_pollset_get_provider(PollSet *set);

/// Creates an entry of the set, not started (fd -1, not linked). Start it with
/// lte_pollfd_start() or free it with lte_pollfd_destroy().
/// @return the entry, or null when out of memory
PollEntry *lte_pollfd_new(PollSet *set);

/// Creates an entry and starts it.
/// @return the entry, or null when out of memory
PollEntry *lte_pollfd_add(PollSet *set, int fd, int events, PollEntryFn *cb, void *opaque);

/// Starts an entry: stores fd, cb and opaque, links it last in the set and
/// applies @p events as lte_pollfd_set_events() does. fd >= 0 and a non-null
/// cb are asserted.
void lte_pollfd_start(PollEntry *entry, int fd, int events, PollEntryFn *cb, void *opaque);

/// Changes the requested events of a started entry. Non-zero events always
/// include POLLERR and POLLHUP, and POLLOUT while the packet list is not
/// empty; 0 takes the entry out of the poll until events are set again.
void lte_pollfd_set_events(PollEntry *entry, int events);

/// Removes an entry without closing its descriptor. While the set runs
/// callbacks a started entry stays linked, never called again, and is freed
/// by the next rebuild. An entry never started must have an empty packet list
/// (asserted).
void lte_pollfd_destroy(PollEntry *entry);

/// lte_pollfd_destroy() for a non-null entry.
void lte_pollfd_delete(PollEntry *entry);

/// Closes a started entry's descriptor (through the back end for descriptors
/// from LTE_POLLFD_NETSTACK_BASE upward) and destroys the entry. Null is
/// ignored.
void lte_pollfd_close(PollEntry *entry);

/// Polls every active entry without waiting and runs the callbacks of the
/// ready ones, until all ready descriptors have been seen or a callback sets
/// *stop. The caller owns the stop flag and clears it.
/// @return the poll result: ready descriptors, 0, or -1 with errno set
///         (ENOMEM when the poll array cannot grow)
int lte_pollset_poll_nowait(PollSet *set, int *stop);

/// Runs the callbacks for a positive poll result (internal to the poll).
void lte_pollset_dispatch(PollSet *set, int count, int *stop);

/// Rebuilds the poll arrays and frees removed entries (internal to the poll).
/// @return 0, or -1 when the arrays cannot grow (the set stays dirty)
int lte_pollfd_clean(PollSet *set);

#ifdef __cplusplus
}
#endif
