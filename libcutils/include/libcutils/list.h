/// Intrusive doubly linked lists, embedded in the records they link.
///
/// An empty list head points to itself. The verbs follow the Linux kernel's
/// list.h. Iteration macros rely on decltype, so they are C++ only.
#pragma once

#include <stddef.h>

typedef struct ListHead {
    struct ListHead *next;
    struct ListHead *prev;
} ListHead;

#define LIST_HEAD_INIT(name) \
    {                        \
        &(name), &(name)     \
    }

static inline void
init_list_head(ListHead *h)
{
    h->next = h;
    h->prev = h;
}

static inline void
list_insert_between(ListHead *e, ListHead *prev, ListHead *next)
{
    next->prev = e;
    e->next = next;
    e->prev = prev;
    prev->next = e;
}

/// Inserts @p e at the front of @p head.
static inline void
list_add(ListHead *e, ListHead *head)
{
    list_insert_between(e, head, head->next);
}

/// Inserts @p e at the back of @p head.
static inline void
list_add_tail(ListHead *e, ListHead *head)
{
    list_insert_between(e, head->prev, head);
}

/// Unlinks @p e; its own pointers are cleared so that a second unlink faults.
static inline void
list_del(ListHead *e)
{
    e->next->prev = e->prev;
    e->prev->next = e->next;
    e->next = NULL;
    e->prev = NULL;
}

/// Unlinks @p e and leaves it as an empty list.
static inline void
list_del_init(ListHead *e)
{
    e->next->prev = e->prev;
    e->prev->next = e->next;
    init_list_head(e);
}

static inline int
list_empty(const ListHead *h)
{
    return h->next == h;
}

static inline int
list_is_singular(const ListHead *h)
{
    return h->next != h && h->next == h->prev;
}

/// Moves @p e from its list to the back of @p head.
static inline void
list_move_tail(ListHead *e, ListHead *head)
{
    e->next->prev = e->prev;
    e->prev->next = e->next;
    list_add_tail(e, head);
}

/// Appends every element of @p src to @p dst and leaves @p src empty.
static inline void
list_splice_tail_init(ListHead *src, ListHead *dst)
{
    if (list_empty(src))
        return;
    ListHead *first = src->next, *last = src->prev, *at = dst->prev;
    at->next = first;
    first->prev = at;
    last->next = dst;
    dst->prev = last;
    init_list_head(src);
}

/// Number of elements; walks the list.
static inline size_t
list_count(const ListHead *h)
{
    size_t n = 0;
    for (const ListHead *p = h->next; p != h; p = p->next)
        n++;
    return n;
}

#ifndef container_of
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#endif

#define list_entry(ptr, type, member)        container_of(ptr, type, member)
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_last_entry(head, type, member)  list_entry((head)->prev, type, member)

#ifdef __cplusplus
#include <type_traits>

#define LIST_ENTRY_TYPE_(pos) std::remove_reference_t<decltype(*(pos))>

/// for (pos over every entry of head), with pos a pointer to the record type.
#define list_for_each_entry(pos, head, member)                                                  \
    for (pos = list_entry((head)->next, LIST_ENTRY_TYPE_(pos), member); &pos->member != (head); \
         pos = list_entry(pos->member.next, LIST_ENTRY_TYPE_(pos), member))

/// As list_for_each_entry, but pos may be unlinked and freed inside the loop.
#define list_for_each_entry_safe(pos, n, head, member)                   \
    for (pos = list_entry((head)->next, LIST_ENTRY_TYPE_(pos), member),  \
        n = list_entry(pos->member.next, LIST_ENTRY_TYPE_(pos), member); \
         &pos->member != (head);                                         \
         pos = n, n = list_entry(n->member.next, LIST_ENTRY_TYPE_(n), member))
#endif
