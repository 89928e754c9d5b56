// Poll set over real descriptors (eventfd, pipes, socketpairs, loopback TCP
// and UDP), compared with what plain poll(2) reports for the same descriptors,
// plus the rules for changing the set while it dispatches.
#include "common/pollset.h"
#include "libcutils/netstack.h"

#include "common/deadline_queue.h"

#include <arpa/inet.h>
#include <atomic>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Counts close() calls on back-end descriptor numbers, then forwards to the
// next definition (the C library's, or a sanitizer's interceptor).
static std::atomic<int> g_backend_closes{0};

extern "C" int
close(int fd)
{
    using CloseFn = int (*)(int);
    static CloseFn next = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
    if (fd >= LTE_POLLFD_NETSTACK_BASE)
        g_backend_closes++;
    return next(fd);
}

namespace
{

struct Calls {
    std::vector<std::pair<int, int>> seen; // (entry id, events)
    std::function<void(int, PollEntry *)> action;
};

struct Tag {
    int id;
    Calls *calls;
};

void
record(void *opaque, PollEntry *e, int events)
{
    auto *t = static_cast<Tag *>(opaque);
    t->calls->seen.push_back({t->id, events});
    if (t->calls->action)
        t->calls->action(t->id, e);
}

bool
fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

int
make_eventfd(uint64_t value)
{
    int fd = eventfd(0, EFD_NONBLOCK);
    EXPECT_GE(fd, 0);
    if (value) {
        EXPECT_EQ(write(fd, &value, sizeof(value)), (ssize_t)sizeof(value));
    }
    return fd;
}

// Each case prepares descriptors in a given state; the set's callback events
// must equal poll(2)'s returned events masked with what the entry requests.
struct FdCase {
    const char *name;
    int events;
    // Returns the descriptor to watch and fills the ones to close afterwards.
    std::function<int(std::vector<int> &)> make;
};

int
pipe_with(bool data, bool close_write, bool close_read_keep_write, std::vector<int> &fds)
{
    int p[2];
    EXPECT_EQ(pipe2(p, O_NONBLOCK), 0);
    if (data) {
        EXPECT_EQ(write(p[1], "x", 1), 1);
    }
    if (close_read_keep_write) {
        ::close(p[0]);
        fds.push_back(p[1]);
        return p[1];
    }
    if (close_write)
        ::close(p[1]);
    else
        fds.push_back(p[1]);
    fds.push_back(p[0]);
    return p[0];
}

int
tcp_pair(std::vector<int> &fds, bool want_listener)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(l, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    fds.push_back(l);
    fds.push_back(c);
    if (want_listener)
        return l;
    // Wait for the accept queue, then return the accepted side with data.
    pollfd p{l, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    int s = accept(l, nullptr, nullptr);
    EXPECT_GE(s, 0);
    fds.push_back(s);
    EXPECT_EQ(send(c, "hello", 5, 0), 5);
    pollfd q{s, POLLIN, 0};
    EXPECT_EQ(poll(&q, 1, 2000), 1);
    return s;
}

int
udp_with_datagram(std::vector<int> &fds)
{
    int r = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(r, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(r, reinterpret_cast<sockaddr *>(&a), &len);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(sendto(s, "d", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 1);
    fds.push_back(r);
    fds.push_back(s);
    pollfd p{r, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    return r;
}

const FdCase kFdCases[] = {
        {"EventfdWritten", POLLIN,
         [](std::vector<int> &f) {
             f.push_back(make_eventfd(3));
             return f.back();
         }},
        {"EventfdEmpty", POLLIN,
         [](std::vector<int> &f) {
             f.push_back(make_eventfd(0));
             return f.back();
         }},
        {"EventfdWritable", POLLOUT,
         [](std::vector<int> &f) {
             f.push_back(make_eventfd(0));
             return f.back();
         }},
        {"PipeWithData", POLLIN,
         [](std::vector<int> &f) { return pipe_with(true, false, false, f); }},
        {"PipeWriterGone", POLLIN,
         [](std::vector<int> &f) { return pipe_with(false, true, false, f); }},
        {"PipeReaderGone", POLLOUT,
         [](std::vector<int> &f) { return pipe_with(false, false, true, f); }},
        {"SocketpairPeerShutdown", POLLIN | POLLRDHUP,
         [](std::vector<int> &f) {
             int sv[2];
             EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
             EXPECT_EQ(write(sv[1], "ab", 2), 2);
             shutdown(sv[1], SHUT_WR);
             f.push_back(sv[0]);
             f.push_back(sv[1]);
             return sv[0];
         }},
        {"SocketpairIdle", POLLIN,
         [](std::vector<int> &f) {
             int sv[2];
             EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
             f.push_back(sv[0]);
             f.push_back(sv[1]);
             return sv[0];
         }},
        {"TcpListenerWithPendingConnection", POLLIN,
         [](std::vector<int> &f) {
             int l = tcp_pair(f, true);
             pollfd p{l, POLLIN, 0};
             EXPECT_EQ(poll(&p, 1, 2000), 1);
             return l;
         }},
        {"TcpConnectedReadableWritable", POLLIN | POLLOUT,
         [](std::vector<int> &f) { return tcp_pair(f, false); }},
        {"UdpDatagram", POLLIN, [](std::vector<int> &f) { return udp_with_datagram(f); }},
};

class PollSetFd : public ::testing::TestWithParam<FdCase>
{
};

TEST_P(PollSetFd, MatchesPlainPoll)
{
    const FdCase &c = GetParam();
    std::vector<int> fds;
    int fd = c.make(fds);
    ASSERT_GE(fd, 0);

    pollfd ref{fd, (short)(c.events | POLLERR | POLLHUP), 0};
    int ref_n = poll(&ref, 1, 0);
    ASSERT_GE(ref_n, 0);

    PollSet *set = lte_pollset_new(nullptr);
    Calls calls;
    Tag tag{1, &calls};
    PollEntry *e = lte_pollfd_add(set, fd, c.events, record, &tag);
    int stop = 0;
    int n = lte_pollset_poll_nowait(set, &stop);
    EXPECT_EQ(n, ref_n);
    int masked = ref.revents & (c.events | POLLERR | POLLHUP);
    if (masked) {
        ASSERT_EQ(calls.seen.size(), 1u);
        EXPECT_EQ(calls.seen[0].second, masked) << std::hex << "poll(2) returned " << ref.revents;
        EXPECT_EQ(e->stop, &stop);
    } else {
        EXPECT_TRUE(calls.seen.empty());
    }
    lte_pollfd_delete(e);
    lte_pollset_free(set);
    for (int f : fds)
        ::close(f);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, PollSetFd, ::testing::ValuesIn(kFdCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(PollSet, AllDescriptorsInOneSetMatchPlainPoll)
{
    // Every case at once, in one set: each callback gets its own descriptor's
    // events, in start order.
    std::vector<int> fds;
    std::vector<pollfd> ref;
    PollSet *set = lte_pollset_new(nullptr);
    Calls calls;
    std::vector<Tag> tags(std::size(kFdCases));
    std::vector<PollEntry *> entries;
    for (size_t i = 0; i < std::size(kFdCases); i++) {
        int fd = kFdCases[i].make(fds);
        ref.push_back({fd, (short)(kFdCases[i].events | POLLERR | POLLHUP), 0});
        tags[i] = {(int)i, &calls};
        entries.push_back(lte_pollfd_add(set, fd, kFdCases[i].events, record, &tags[i]));
    }
    int ref_n = poll(ref.data(), ref.size(), 0);
    int stop = 0;
    EXPECT_EQ(lte_pollset_poll_nowait(set, &stop), ref_n);
    std::vector<std::pair<int, int>> expected;
    for (size_t i = 0; i < ref.size(); i++) {
        if (ref[i].revents & ref[i].events)
            expected.push_back({(int)i, ref[i].revents & ref[i].events});
    }
    EXPECT_EQ(calls.seen, expected);
    for (PollEntry *e : entries)
        lte_pollfd_delete(e);
    lte_pollset_free(set);
    for (int f : fds)
        ::close(f);
}

struct Set {
    PollSet *set = lte_pollset_new(nullptr);
    Calls calls;
    std::vector<Tag> tags = std::vector<Tag>(16);
    std::vector<int> fds;
    int stop = 0;
    ~Set()
    {
        lte_pollset_free(set);
        for (int f : fds)
            ::close(f);
    }
    PollEntry *add(int id, int fd, int events)
    {
        tags[id] = {id, &calls};
        return lte_pollfd_add(set, fd, events, record, &tags[id]);
    }
    int ready_eventfd()
    {
        fds.push_back(make_eventfd(1));
        return fds.back();
    }
    int poll()
    {
        stop = 0;
        return lte_pollset_poll_nowait(set, &stop);
    }
};

TEST(PollSet, EntryWithoutEventsTakesNoSlot)
{
    Set s;
    PollEntry *a = s.add(0, s.ready_eventfd(), 0);
    PollEntry *b = s.add(1, s.ready_eventfd(), POLLIN);
    EXPECT_EQ(s.poll(), 1);
    EXPECT_EQ(s.set->pf_count, 1);
    EXPECT_EQ(a->index, -1);
    EXPECT_EQ(b->index, 0);
    EXPECT_EQ(s.calls.seen, (std::vector<std::pair<int, int>>{{1, POLLIN}}));
    lte_pollfd_set_events(a, POLLIN);
    EXPECT_EQ(s.poll(), 2);
    EXPECT_EQ(a->index, 0); // start order
    EXPECT_EQ(b->index, 1);
    lte_pollfd_set_events(b, 0);
    EXPECT_EQ(s.set->pf_count, 1);
    EXPECT_EQ(s.poll(), 1);
    lte_pollfd_delete(a);
    lte_pollfd_delete(b);
}

TEST(PollSet, QueuedPacketsRequestPollout)
{
    Set s;
    PollEntry *e = s.add(0, s.ready_eventfd(), POLLIN);
    EXPECT_EQ(e->events, POLLIN | POLLERR | POLLHUP);
    s.poll();
    EXPECT_EQ(s.set->dirty, 0u);
    lte_pollfd_set_events(e, POLLIN); // unchanged: no rebuild needed
    EXPECT_EQ(s.set->dirty, 0u);
    ListHead pkt;
    list_add_tail(&pkt, &e->packet_list);
    lte_pollfd_set_events(e, POLLIN);
    EXPECT_EQ(e->events, POLLIN | POLLOUT | POLLERR | POLLHUP);
    EXPECT_EQ(s.set->dirty, 1u);
    s.calls.seen.clear();
    s.poll();
    EXPECT_EQ(s.calls.seen, (std::vector<std::pair<int, int>>{{0, POLLIN | POLLOUT}}));
    list_del_init(&pkt);
    lte_pollfd_set_events(e, POLLIN);
    EXPECT_EQ(e->events, POLLIN | POLLERR | POLLHUP);
    lte_pollfd_delete(e);
}

TEST(PollSet, CallbackDestroysAnotherReadyEntry)
{
    Set s;
    PollEntry *e[3];
    for (int i = 0; i < 3; i++)
        e[i] = s.add(i, s.ready_eventfd(), POLLIN);
    s.calls.action = [&](int id, PollEntry *) {
        if (id == 0 && e[1]) {
            lte_pollfd_delete(e[1]);
            e[1] = nullptr;
        }
    };
    EXPECT_EQ(s.poll(), 3);
    EXPECT_EQ(s.calls.seen, (std::vector<std::pair<int, int>>{{0, POLLIN}, {2, POLLIN}}));
    EXPECT_EQ(list_count(&s.set->entry_list), 3u); // freed by the next rebuild
    EXPECT_EQ(s.set->pf_count, 2);
    s.calls.seen.clear();
    EXPECT_EQ(s.poll(), 2);
    EXPECT_EQ(list_count(&s.set->entry_list), 2u);
    EXPECT_EQ(s.calls.seen, (std::vector<std::pair<int, int>>{{0, POLLIN}, {2, POLLIN}}));
    lte_pollfd_delete(e[0]);
    lte_pollfd_delete(e[2]);
}

TEST(PollSet, CallbackDestroysItsOwnEntryAndAddsOne)
{
    Set s;
    PollEntry *a = s.add(0, s.ready_eventfd(), POLLIN);
    PollEntry *b = s.add(1, s.ready_eventfd(), POLLIN);
    PollEntry *added = nullptr;
    int fd_new = s.ready_eventfd();
    s.calls.action = [&](int id, PollEntry *self) {
        if (id == 0) {
            lte_pollfd_delete(self);
            EXPECT_EQ(self->cb, nullptr); // still readable until the next rebuild
            added = s.add(2, fd_new, POLLIN);
        }
    };
    EXPECT_EQ(s.poll(), 2);
    EXPECT_EQ(s.calls.seen, (std::vector<std::pair<int, int>>{{0, POLLIN}, {1, POLLIN}}));
    s.calls.action = nullptr;
    s.calls.seen.clear();
    EXPECT_EQ(s.poll(), 2);
    EXPECT_EQ(s.calls.seen, (std::vector<std::pair<int, int>>{{1, POLLIN}, {2, POLLIN}}));
    EXPECT_EQ(list_count(&s.set->entry_list), 2u);
    lte_pollfd_delete(b);
    lte_pollfd_delete(added);
    (void)a;
}

TEST(PollSet, StopFlagEndsDispatch)
{
    Set s;
    PollEntry *e[3];
    for (int i = 0; i < 3; i++)
        e[i] = s.add(i, s.ready_eventfd(), POLLIN);
    bool once = true;
    s.calls.action = [&](int id, PollEntry *self) {
        if (id == 1 && once) {
            *self->stop = 1;
            once = false;
        }
    };
    EXPECT_EQ(s.poll(), 3);
    EXPECT_EQ(s.stop, 1);
    EXPECT_EQ(s.calls.seen, (std::vector<std::pair<int, int>>{{0, POLLIN}, {1, POLLIN}}));
    s.calls.seen.clear();
    EXPECT_EQ(s.poll(), 3); // the rest is reported again
    EXPECT_EQ(s.calls.seen,
              (std::vector<std::pair<int, int>>{{0, POLLIN}, {1, POLLIN}, {2, POLLIN}}));
    for (PollEntry *x : e)
        lte_pollfd_delete(x);
}

TEST(PollSet, ArraysGrowAndNeverShrink)
{
    Set s;
    std::vector<PollEntry *> e;
    for (int i = 0; i < 10; i++)
        e.push_back(s.add(i, s.ready_eventfd(), POLLIN));
    EXPECT_EQ(s.poll(), 10);
    EXPECT_EQ(s.set->capacity, 10);
    for (int i = 0; i < 10; i += 2)
        lte_pollfd_delete(e[i]);
    EXPECT_EQ(s.poll(), 5);
    EXPECT_EQ(s.set->capacity, 10);
    EXPECT_EQ(s.set->pf_count, 5);
    for (int i = 1; i < 10; i += 2)
        EXPECT_EQ(e[i]->index, i / 2);
    for (int i = 1; i < 10; i += 2)
        lte_pollfd_delete(e[i]);
    EXPECT_EQ(s.poll(), 0);
    EXPECT_EQ(s.set->pf_count, 0);
}

TEST(PollSet, CloseUsesTheRightClose)
{
    Set s;
    int fd = make_eventfd(0);
    PollEntry *e = s.add(0, fd, POLLIN);
    lte_pollfd_close(e);
    EXPECT_FALSE(fd_open(fd));
    lte_pollfd_close(nullptr);
    lte_pollfd_delete(nullptr);

    // A back-end descriptor goes to the back end's close, which closes nothing.
    PollEntry *b = s.add(1, LTE_POLLFD_NETSTACK_BASE + 5, 0);
    int before = g_backend_closes.load();
    lte_pollfd_close(b);
    EXPECT_EQ(g_backend_closes.load(), before);
    EXPECT_EQ(s.poll(), 0);
    EXPECT_TRUE(list_empty(&s.set->entry_list));
}

TEST(PollSet, BackEndSetFailsWithoutBackEnd)
{
    NetstackOps dummy = {}; // a back end without a poll operation
    PollSet *set = lte_pollset_new(&dummy);
    EXPECT_EQ(lte_pollset_get_provider(set), &dummy);
    Calls calls;
    Tag tag{0, &calls};
    int fd = make_eventfd(1);
    PollEntry *e = lte_pollfd_add(set, fd, POLLIN, record, &tag);
    int stop = 0;
    errno = 0;
    EXPECT_EQ(lte_pollset_poll_nowait(set, &stop), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_TRUE(calls.seen.empty());
    lte_pollfd_close(e);
    lte_pollset_free(set);
}

TEST(PollSet, UnstartedEntry)
{
    Set s;
    PollEntry *e = lte_pollfd_new(s.set);
    EXPECT_EQ(e->fd, -1);
    EXPECT_EQ(e->index, -1);
    lte_pollfd_destroy(e);
    PollEntry *f = lte_pollfd_new(s.set);
    Tag t{0, &s.calls};
    lte_pollfd_start(f, s.ready_eventfd(), POLLIN, record, &t);
    EXPECT_EQ(s.poll(), 1);
    EXPECT_EQ(s.calls.seen.size(), 1u);
    lte_pollfd_delete(f);
}

TEST(PollSetDeathTest, InvariantsStopTheProcess)
{
    EXPECT_DEATH(
            {
                PollSet *set = lte_pollset_new(nullptr);
                lte_pollfd_add(set, -1, POLLIN, record, nullptr);
            },
            "fd >= 0 && cb");
    EXPECT_DEATH(
            {
                PollSet *set = lte_pollset_new(nullptr);
                lte_pollfd_add(set, 0, POLLIN, nullptr, nullptr);
            },
            "fd >= 0 && cb");
    EXPECT_DEATH(
            {
                PollSet *set = lte_pollset_new(nullptr);
                PollEntry *e = lte_pollfd_new(set);
                static ListHead pkt;
                list_add_tail(&pkt, &e->packet_list);
                lte_pollfd_destroy(e);
            },
            "list_empty\\(&c->packet_list\\)");
}

// The engine's arrangement: a standing item of the deadline queue polls the
// set without waiting on every wait; another thread wakes a descriptor.
struct PollItem {
    DeadlineItem di;
    PollSet *set;
    int polls;
};

int
poll_item_run(DeadlineItem *di, LteDeadlineQueue *)
{
    auto *p = reinterpret_cast<PollItem *>(di);
    int stop = 0;
    lte_pollset_poll_nowait(p->set, &stop);
    p->polls++;
    return DEADLINE_RUN_KEEP;
}

void
drain_eventfd(void *opaque, PollEntry *e, int)
{
    uint64_t v;
    if (read(e->fd, &v, sizeof(v)) == (ssize_t)sizeof(v))
        *static_cast<uint64_t *>(opaque) += v;
}

TEST(PollSet, DrivenByDeadlineQueue)
{
    LteDeadlineQueue q;
    lte_deadline_queue_init(&q);
    PollItem item{};
    item.set = lte_pollset_new(nullptr);
    item.di.run = poll_item_run;
    lte_deadline_queue_push_nolock(&q, &item.di);
    int efd = make_eventfd(0);
    uint64_t total = 0;
    PollEntry *e = lte_pollfd_add(item.set, efd, POLLIN, drain_eventfd, &total);
    std::thread waker([&] {
        for (int i = 0; i < 5; i++) {
            uint64_t one = 1;
            EXPECT_EQ(write(efd, &one, sizeof(one)), (ssize_t)sizeof(one));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (total < 5 && std::chrono::steady_clock::now() < limit)
        lte_deadline_queue_wait(&q, 1, nullptr);
    waker.join();
    EXPECT_EQ(total, 5u);
    EXPECT_GT(item.polls, 0);
    lte_deadline_queue_end(&q);
    lte_pollfd_close(e);
    lte_pollset_free(item.set);
}

} // namespace
