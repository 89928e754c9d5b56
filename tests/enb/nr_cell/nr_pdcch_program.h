// Runs the real program in dry-run mode on variants of the shipped
// standalone NR configuration, several at a time, for the BWP and PDCCH
// tests. Each variant replaces texts of the file.
#pragma once

#include "test_program.h"
#include "test_util.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

namespace nr_pdcch_test
{

using Edits = std::vector<std::pair<std::string, std::string>>;

struct Case {
    const char *name;
    Edits edits;
    int status;
    std::string text; ///< expected in the error output (or, with status 0, "" or a warning)
};

struct Result {
    int status = -1;
    std::string out, err, log;
};

class NrPdcchProgram : public testing::Test
{
  protected:
    void SetUp() override
    {
        char d[] = "/tmp/norvex_nrpdcch_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        text = norvex_test::read_file(std::string(NORVEX_SOURCE_DIR) + "/config/gnb-sa.cfg");
        ASSERT_FALSE(text.empty());
    }
    void TearDown() override
    {
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }
    /// @p args: the program options ("-d" for a dry run).
    Result run(const Edits &edits, const std::string &sub, const std::string &args = "-d")
    {
        const std::string d = dir + "/" + sub;
        mkdir(d.c_str(), 0700);
        std::string t = text;
        for (const auto &e : edits) {
            const size_t p = t.find(e.first);
            EXPECT_NE(p, std::string::npos) << sub << ": " << e.first;
            if (p != std::string::npos)
                t.replace(p, e.first.size(), e.second);
        }
        const std::string log = "log_filename: \"/tmp/gnb.log\"";
        t.replace(t.find(log), log.size(), "log_filename: \"" + d + "/gnb.log\"");
        std::ofstream(d + "/gnb.cfg") << t;
        const std::string cmd = "cd " + d + " && " + norvex_test::program_path() +
                                " " + args +
                                " -D COM_ADDR=127.0.0.1:0 -D GTP_ADDR=127.0.1.1:0 -D "
                                "SCTP_UDP_PORT=0 gnb.cfg >out 2>err </dev/null";
        Result r;
        const int st = system(cmd.c_str());
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = norvex_test::read_file(d + "/out");
        r.err = norvex_test::read_file(d + "/err");
        r.log = norvex_test::read_file(d + "/gnb.log");
        return r;
    }
    void run_cases(const std::vector<Case> &cases)
    {
        std::vector<Result> res(cases.size());
        for (size_t first = 0; first < cases.size(); first += 3) {
            std::vector<std::thread> th;
            for (size_t i = first; i < cases.size() && i < first + 3; i++)
                th.emplace_back([&, i] { res[i] = run(cases[i].edits, cases[i].name); });
            for (std::thread &t : th)
                t.join();
        }
        for (size_t i = 0; i < cases.size(); i++) {
            const Case &c = cases[i];
            EXPECT_EQ(res[i].status, c.status) << c.name << ": " << res[i].err << res[i].out;
            if (c.status == 0) {
                EXPECT_NE(res[i].out.find("Dry run mode successful"), std::string::npos)
                        << c.name << ": " << res[i].out;
            }
            if (!c.text.empty()) {
                EXPECT_NE(res[i].err.find(c.text), std::string::npos)
                        << c.name << ": " << res[i].err;
            }
        }
    }
    std::string dir, text;
};

// Keys added to the cell object and to its pdcch object.
inline Edits
cell_keys(const std::string &k)
{
    return {{"t304: 1000,", "t304: 1000, " + k}};
}

inline Edits
pdcch_keys(const std::string &k)
{
    return {{"        al_index: 1,", "        al_index: 1, " + k}};
}

// The two search-space lists of a dedicated BWP.
inline const std::string bwp_ss = "css: {n_candidates: [0, 0, 1, 0, 0]},"
                                  " uss: {n_candidates: [0, 2, 1, 0, 0]}";

} // namespace nr_pdcch_test
