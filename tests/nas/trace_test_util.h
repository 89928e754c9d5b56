// Helpers of the trace printer tests: hex, test data, the log output in
// memory and a pcap of exported PDUs read back by tshark.
#pragma once

#include "test_util.h"

#include "common/log.h"

#include <algorithm>
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace trace_test
{

using norvex_test::lines_of;
using norvex_test::read_file;
using norvex_test::run_command;

inline std::string
data_path(const std::string &name)
{
    return std::string(NORVEX_TEST_DATA_DIR) + "/" + name;
}

inline std::vector<std::string>
split(const std::string &line)
{
    std::vector<std::string> f;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && isspace((unsigned char)line[at]))
            at++;
        size_t end = at;
        while (end < line.size() && !isspace((unsigned char)line[end]))
            end++;
        if (end > at)
            f.push_back(line.substr(at, end - at));
        at = end;
    }
    return f;
}

inline std::vector<uint8_t>
from_hex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

inline std::string
to_hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline bool
have_tshark()
{
    int st = 0;
    run_command("command -v tshark >/dev/null 2>&1", &st);
    return st == 0;
}

/// The log file of a context, in memory.
class LogCapture
{
  public:
    void attach(LogCtx *log)
    {
        f_ = open_memstream(&buf_, &size_);
        log->file = f_;
    }
    void detach(LogCtx *log)
    {
        log->file = nullptr;
        fclose(f_);
        free(buf_);
        buf_ = nullptr;
    }
    std::string text()
    {
        fflush(f_);
        return std::string(buf_, size_).substr(start_);
    }
    void clear()
    {
        fflush(f_);
        start_ = size_;
    }

  private:
    FILE *f_ = nullptr;
    char *buf_ = nullptr;
    size_t size_ = 0;
    size_t start_ = 0;
};

/// A pcap of exported PDUs (link type 252), each tagged with the dissector
/// that reads it.
class PduPcap
{
  public:
    PduPcap()
    {
        put32(0xa1b2c3d4);
        file_.push_back(2); // version 2.4
        file_.push_back(0);
        file_.push_back(4);
        file_.push_back(0);
        put32(0);
        put32(0);
        put32(262144);
        put32(252);
    }
    void add(const char *dissector, const std::vector<uint8_t> &pdu)
    {
        const size_t n = strlen(dissector), padded = (n + 3) / 4 * 4;
        // protocol name tag, its padded name, the end of options, the PDU
        std::vector<uint8_t> r(4 + padded + 4 + pdu.size(), 0);
        r[1] = 12;
        r[2] = (uint8_t)(padded >> 8);
        r[3] = (uint8_t)padded;
        std::copy(dissector, dissector + n, r.begin() + 4);
        std::copy(pdu.begin(), pdu.end(), r.begin() + (long)(4 + padded + 4));
        put32(count_++);
        put32(0);
        put32((uint32_t)r.size());
        put32((uint32_t)r.size());
        file_.insert(file_.end(), r.begin(), r.end());
    }
    /// One row per frame: the fields, tab-separated in tshark's output.
    std::vector<std::vector<std::string>> fields(const std::vector<std::string> &names)
    {
        std::string cmd = "-T fields -E separator=/t -E occurrence=f";
        for (const std::string &n : names)
            cmd += " -e " + n;
        std::vector<std::vector<std::string>> rows;
        for (const std::string &l : lines_of(run(cmd))) {
            std::vector<std::string> row;
            size_t at = 0;
            for (;;) {
                size_t tab = l.find('\t', at);
                row.push_back(
                        l.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
                if (tab == std::string::npos)
                    break;
                at = tab + 1;
            }
            rows.push_back(row);
        }
        return rows;
    }

    /// The same with every occurrence of a field, joined by ','.
    std::vector<std::vector<std::string>> fields_all(const std::vector<std::string> &names)
    {
        std::string cmd = "-T fields -E separator=/t -E occurrence=a -E aggregator=,";
        for (const std::string &n : names)
            cmd += " -e " + n;
        std::vector<std::vector<std::string>> rows;
        for (const std::string &l : lines_of(run(cmd))) {
            std::vector<std::string> row;
            size_t at = 0;
            for (;;) {
                size_t tab = l.find('\t', at);
                row.push_back(
                        l.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
                if (tab == std::string::npos)
                    break;
                at = tab + 1;
            }
            rows.push_back(row);
        }
        return rows;
    }

  private:
    std::string run(const std::string &args)
    {
        std::string path = ::testing::TempDir() + "trace_" + std::to_string(getpid()) + ".pcap";
        FILE *f = fopen(path.c_str(), "wb");
        if (!f)
            return "";
        fwrite(file_.data(), 1, file_.size(), f);
        fclose(f);
        std::string out = run_command("tshark -n -r '" + path + "' " + args + " 2>/dev/null");
        unlink(path.c_str());
        return out;
    }
    void put32(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            file_.push_back((uint8_t)(v >> (8 * i)));
    }
    std::vector<uint8_t> file_;
    uint32_t count_ = 0;
};

} // namespace trace_test
