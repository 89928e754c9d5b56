// The base-station program with an accelerator plug-in configured: every
// start-up failure prints "[VRB] Device init failed" and ends the program
// with status 1, before the radio is touched.
#include "test_util.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "enb_test_config.h"

namespace
{

#ifdef __AVX2__
const std::string program = NORVEX_BIN_DIR "/norvex-avx2";
#else
const std::string program = NORVEX_BIN_DIR "/norvex-sse4_1";
#endif

const std::string failed = "[VRB] Device init failed\n";

struct ProgramRun {
    int status = -1;
    std::string out, err;
};

std::string
slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool
ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class VrbProgram : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (access(program.c_str(), X_OK) != 0)
            NORVEX_SKIP("" << program << " not built");
        char d[] = "/tmp/vrb_prog_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
    }
    void TearDown() override
    {
        if (!dir.empty())
            (void)!system(("rm -rf " + dir).c_str());
    }
    // Runs the program on a configuration with @p extra members.
    ProgramRun run(const std::string &extra, const std::string &env = "",
                   const std::string &opts = "")
    {
        std::ofstream(dir + "/enb.cfg") << "{\n  log_options: \"all.level=warn\",\n"
                                           "  log_filename: \""
                                        << dir << "/enb.log\",\n"
                                        << extra << "\n"
                                        << norvex_test::enb_min_keys << "\n}\n";
        const std::string cmd = env + " " + program + " " + opts + " " + dir + "/enb.cfg >" + dir +
                                "/out 2>" + dir + "/err </dev/null";
        ProgramRun r;
        const int st = system(cmd.c_str());
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(dir + "/out");
        r.err = slurp(dir + "/err");
        return r;
    }
    std::string dir;
};

TEST_F(VrbProgram, MissingLibrary)
{
    const ProgramRun r = run("vrb_lib_path: \"/nonexistent/fecoffload.so\",");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.out, failed)) << r.out;
    EXPECT_EQ(r.err.rfind("Could not load /nonexistent/fecoffload.so (", 0), 0u) << r.err;
}

TEST_F(VrbProgram, RelativePathFromProgramDirectoryWithoutInitExport)
{
    // The test libraries live in tests/, beside the programs' bin/.
    const std::string lib = VRB_NOINIT_PATH;
    const std::string rel = "../tests/" + lib.substr(lib.rfind('/') + 1);
    const ProgramRun r = run("vrb_lib_path: \"" + rel + "\",");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.out, failed)) << r.out;
    EXPECT_EQ(r.err, "Could not find fecoffload_init function in " NORVEX_BIN_DIR "/" + rel + "\n");
}

TEST_F(VrbProgram, DeviceStartFails)
{
    const ProgramRun r =
            run("vrb_lib_path: \"" VRB_TESTPLUG_PATH "\",", "VRB_TESTPLUG_MODE=slot0_fail");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("[VRB] test plug-in: -a0000:f7:00.1 "
                         "--vfio-vf-token=6b1f0e27-93ad-4c58-b7e2-05d9c4a3f816\n"
                         "[VRB] test plug-in: no device\n" +
                         failed),
              std::string::npos)
            << r.out;
}

TEST_F(VrbProgram, ConfiguredAddressAndTokenReachThePlugIn)
{
    const ProgramRun r =
            run("vrb_lib_path: \"" VRB_TESTPLUG_PATH "\", vrb_pcie_addr: \"0000:31:00.0\","
                " vrb_vfio_token: \"tok\",",
                "VRB_TESTPLUG_MODE=slot0_fail");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("[VRB] test plug-in: -a0000:31:00.0 --vfio-vf-token=tok\n"),
              std::string::npos)
            << r.out;
}

TEST_F(VrbProgram, MissingSlot)
{
    const ProgramRun r =
            run("vrb_lib_path: \"" VRB_TESTPLUG_PATH "\",", "VRB_TESTPLUG_MODE=missing_slot");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.out, failed)) << r.out;
}

TEST_F(VrbProgram, PoolCreationFails)
{
    const ProgramRun r =
            run("vrb_lib_path: \"" VRB_TESTPLUG_PATH "\",", "VRB_TESTPLUG_MODE=ops_pool_fail");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.out, "[VRB] Failed to create ops pool!\n" + failed)) << r.out;
}

TEST_F(VrbProgram, PoolSizeTooSmall)
{
    const ProgramRun r = run("vrb_lib_path: \"" VRB_TESTPLUG_PATH "\", vrb_pool_size: 510,");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.out, "[VRB] Pool size must be greater than 511\n" + failed)) << r.out;
}

// A dry run reads the settings but starts no device.
TEST_F(VrbProgram, DryRunStartsNoDevice)
{
    const ProgramRun r = run("vrb_lib_path: \"/nonexistent/fecoffload.so\", vrb_pool_size: 1023,"
                             " vrb_burst_size: 32, vrb_pcie_addr: \"0000:31:00.0\","
                             " vrb_vfio_token: \"tok\", rf_driver: { name: \"dummy\" },",
                             "", "-d");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("[VRB]"), std::string::npos) << r.out;
    EXPECT_TRUE(ends_with(r.out, "Dry run mode successful\n")) << r.out;
    EXPECT_EQ(r.err.find("vrb_"), std::string::npos) << r.err; // every key was read
}

// The real plug-in on a machine without an accelerator.
TEST_F(VrbProgram, RealPlugInWithoutDevice)
{
    const std::string lib = NORVEX_BIN_DIR "/fecoffload.so";
    if (access(lib.c_str(), R_OK) != 0)
        NORVEX_SKIP("" << lib << " not built");
    const ProgramRun r = run("vrb_lib_path: \"fecoffload.so\",");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.out, failed)) << r.out << r.err;
    // The plug-in says why first, on a line of its own.
    const size_t own = r.out.find("\n[VRB] ");
    EXPECT_LT(own, r.out.size() - failed.size() - 1) << r.out;
}

} // namespace
