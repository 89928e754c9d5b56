// The data-hook plug-in host: path rule, loading failures, the hook context
// and points, and the copy function, with a plug-in built as C from the
// interface header alone.
#include "enb/engine/data_hook.h"

#include "../lte_cell/child_exit.h"
#include "test_program.h"
#include "test_util.h"

#include "common/json_parse.h"
#include "libcutils/alloc.h"

#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>

namespace
{

using enb_test::Exit;
using enb_test::run_child;

const std::string plugin = TVK_HOOK_TEST_PLUGIN;

TEST(DataHook, PathRule)
{
    struct {
        const char *prog, *path, *full;
    } cases[] = {
            {"/opt/enb/norvex-sse4_1", "hook.so", "/opt/enb/hook.so"},
            {"./norvex", "lib/hook.so", "./lib/hook.so"},
            {"/opt/enb/norvex", "/usr/lib/hook.so", "/usr/lib/hook.so"},
            {"norvex", "hook.so", "hook.so"},
            {"/norvex", "hook.so", "/hook.so"},
    };
    for (auto &k : cases) {
        char *p = enb_data_hook_path(k.prog, k.path);
        EXPECT_STREQ(p, k.full) << k.prog << " " << k.path;
        tvk_free(p);
    }
}

class DataHookLoad : public testing::Test
{
  protected:
    void TearDown() override
    {
        json_free(root);
        json_parse_ctx_free(ctx);
        unsetenv("TVK_HOOK_TEST_MODE");
    }
    JSONValue *config(const std::string &path)
    {
        json_free(root);
        json_parse_ctx_free(ctx);
        ctx = json_parse_ctx_new(1);
        root = json_parse(ctx, ("{data_hook: '" + path + "'}").c_str(), "t.cfg", 1, 1);
        return root;
    }
    // The plug-in's exported variable @p name.
    int *plugin_var(const char *name)
    {
        void *lib = dlopen(plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(lib, nullptr);
        int *v = lib ? static_cast<int *>(dlsym(lib, name)) : nullptr;
        if (lib)
            dlclose(lib);
        return v;
    }
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
};

TEST_F(DataHookLoad, NoKeyNoContext)
{
    ctx = json_parse_ctx_new(1);
    root = json_parse(ctx, "{}", "t.cfg", 1, 1);
    EXPECT_EQ(enb_data_hook_load(root, "/x/norvex"), nullptr);
}

TEST_F(DataHookLoad, Failures)
{
    const std::string dir = NORVEX_BIN_DIR;
    const std::string text = dir + "/../tests/enb_hook_not_a_library.so";
    std::ofstream(text) << "not a shared library\n";
    struct {
        std::string path, mode, err;
        bool prefix;
    } cases[] = {
            {"/nonexistent/hook.so", "", "Could not find '/nonexistent/hook.so'\n", false},
            {text, "", "Could not load '" + text + "' (", true},
            {dir + "/trx_loopback.so", "",
             "Could not find tvk_hook_init function in " + dir + "/trx_loopback.so\n", false},
            {plugin, "fail", "Error during " + plugin + " init\n", false},
            {plugin, "v0", "Incompatible version 0 for " + plugin + ", expected version 2\n",
             false},
    };
    for (auto &k : cases) {
        config(k.path);
        Exit e = run_child([&] {
            if (!k.mode.empty())
                setenv("TVK_HOOK_TEST_MODE", k.mode.c_str(), 1);
            enb_data_hook_load(root, "/x/norvex");
        });
        EXPECT_EQ(e.status, 1) << k.path << " " << k.mode;
        if (k.prefix) {
            EXPECT_EQ(e.err.rfind(k.err, 0), 0u) << e.err;
        } else {
            EXPECT_EQ(e.err, k.err);
        }
    }
    unlink(text.c_str());
}

TEST_F(DataHookLoad, HooksReplaceAndObserveData)
{
    config(plugin);
    TvkHookCtx *h = enb_data_hook_load(root, "/x/norvex");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->host_version, 2);
    EXPECT_EQ(h->plugin_version, 2);
    EXPECT_EQ(h->host_opaque, nullptr);
    EXPECT_EQ(*plugin_var("tvk_hook_test_host_version"), 2);
    ASSERT_NE(h->modify, nullptr);
    ASSERT_NE(h->observe, nullptr);

    // Modify: the plug-in replaces the data through the copy function; the
    // caller's buffer is left alone.
    uint8_t buf[8] = {'a', 'b', 'c'};
    TvkHookPoint pt;
    hook_point_init(&pt, TVK_HOOK_LTE_RAR, buf, 3, 8);
    EXPECT_EQ(h->modify(h, &pt), 0);
    ASSERT_NE(pt.data, buf);
    EXPECT_TRUE(hook_point_data_is_copy(&pt));
    EXPECT_EQ(pt.data_len, 5);
    EXPECT_EQ(std::string((const char *)pt.data, 5), "abchk");
    EXPECT_EQ(std::string((const char *)buf, 3), "abc");
    tvk_free(pt.data);

    // Two copies on one point: the first copy's buffer is the host's to free.
    hook_point_init(&pt, TVK_HOOK_LTE_MAC_PDU, buf, 3, -1);
    EXPECT_EQ(h->modify(h, &pt), 0);
    EXPECT_EQ(pt.data_len, 5);
    EXPECT_EQ(std::string((const char *)pt.data, 5), "abchk");
    tvk_free(pt.data);

    // A read-only point has no copy function: the plug-in cannot replace it.
    hook_point_init(&pt, TVK_HOOK_LTE_RAR, buf, 3, 0);
    EXPECT_EQ(pt.copy, nullptr);
    EXPECT_EQ(h->modify(h, &pt), -1);
    EXPECT_EQ(pt.data, buf);

    int *observed = plugin_var("tvk_hook_test_observed");
    const int before = *observed;
    hook_point_init(&pt, TVK_HOOK_LTE_PRACH, nullptr, 0, -1);
    pt.data_len = 7;
    h->observe(h, &pt);
    EXPECT_EQ(*observed - before, 7);

    int *released = plugin_var("tvk_hook_test_released");
    const int rel = *released;
    tvk_hook_ctx_free(h);
    EXPECT_EQ(*released - rel, 1);
    tvk_hook_ctx_free(nullptr);
}

TEST_F(DataHookLoad, HooksLeftNullAreNotSet)
{
    setenv("TVK_HOOK_TEST_MODE", "observe", 1);
    config(plugin);
    TvkHookCtx *h = enb_data_hook_load(root, "/x/norvex");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->modify, nullptr);
    EXPECT_NE(h->observe, nullptr);
    tvk_hook_ctx_free(h);
}

TEST(DataHookPoint, CopyFunction)
{
    struct {
        int max_len, new_len, result, data_len;
    } cases[] = {
            {4, 5, -1, 3}, // beyond a positive maximum: unchanged
            {4, 4, 0, 4},    {-1, 1000, 0, 1000}, {-1, 2, 0, 2}, // shorter: cut
            {-1, -1, -1, 3},
    };
    for (auto &k : cases) {
        uint8_t buf[3] = {1, 2, 3};
        TvkHookPoint pt;
        hook_point_init(&pt, 7, buf, 3, k.max_len);
        for (uint8_t b : pt.info)
            EXPECT_EQ(b, 0);
        EXPECT_EQ(pt.id, 7);
        ASSERT_NE(pt.copy, nullptr);
        EXPECT_EQ(pt.copy(&pt, k.new_len), k.result) << k.max_len << " " << k.new_len;
        EXPECT_EQ(pt.data_len, k.data_len);
        if (k.result < 0) {
            EXPECT_EQ(pt.data, buf);
            continue;
        }
        for (int i = 0; i < k.data_len; i++)
            EXPECT_EQ(pt.data[i], i < 3 ? i + 1 : 0) << i;
        // A second copy keeps the content and frees the first copy (ASan
        // reports a leak otherwise), never the caller's buffer.
        ASSERT_EQ(pt.copy(&pt, k.data_len + 1),
                  k.max_len > 0 && k.data_len + 1 > k.max_len ? -1 : 0);
        EXPECT_EQ(pt.data[0], 1);
        EXPECT_EQ(buf[0], 1);
        tvk_free(pt.data);
    }
}

} // namespace

namespace
{

const std::string program = norvex_test::program_path();

// The real program: a relative data_hook is taken from the program's
// directory.
TEST(DataHookProgram, RelativePathAndVersionCheck)
{
    char d[] = "/tmp/norvex_hook_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    // The shipped configuration with the key added.
    std::string text = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/enb-default.cfg");
    const size_t at = text.rfind('}');
    ASSERT_NE(at, std::string::npos);
    // GTP-U socket buffers within any system's cap: no warning on stderr.
    text.insert(at, "  data_hook: \"../tests/tvk_hook_test.so\",\n  gtp_socket_size: 65536,\n");
    // A log of its own, not the shared default one.
    const size_t log_at = text.find("\"/tmp/enb.log\"");
    ASSERT_NE(log_at, std::string::npos);
    text.replace(log_at, 14, "\"" + dir + "/enb.log\"");
    std::ofstream(dir + "/hook.cfg") << text;
    // with the system-information file it names beside it
    std::ofstream(dir + "/sib23.asn") << norvex_test::read_file(NORVEX_SOURCE_DIR "/config/sib23.asn");
    // Loaded from the program's directory: the dry run ends normally. (The
    // refusals, with their texts and status 1, are checked in-process above:
    // an exit while the worker threads are still setting up can crash in
    // libnuma.)
    const std::string cmd = program + " -d " + dir + "/hook.cfg >/dev/null 2>" + dir + "/err";
    const int st = system(cmd.c_str());
    const std::string err = norvex_test::read_file(dir + "/err");
    EXPECT_EQ(WEXITSTATUS(st), 0) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

} // namespace
