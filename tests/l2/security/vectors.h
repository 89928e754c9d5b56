// Reader of the key=value test-vector files of the 3GPP security data
// (tests/l2/data/3gpp/security).
#pragma once

#include "test_util.h"

#include <map>
#include <sstream>
#include <stdint.h>
#include <string>
#include <vector>

namespace sec_test
{

using Record = std::map<std::string, std::string>;

/// Records of a file: blank-line separated blocks of key=value lines, "#" comments.
inline std::vector<Record>
read_records(const std::string &path)
{
    std::vector<Record> out;
    std::istringstream in(norvex_test::read_file(path));
    std::string line;
    Record cur;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty()) {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
            continue;
        }
        if (line[0] == '#')
            continue;
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            cur[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

/// Records whose SET name starts with @p prefix.
inline std::vector<Record>
select(const std::vector<Record> &all, const std::string &prefix)
{
    std::vector<Record> out;
    for (const Record &r : all) {
        auto it = r.find("SET");
        if (it != r.end() && it->second.compare(0, prefix.size(), prefix) == 0)
            out.push_back(r);
    }
    return out;
}

inline std::vector<uint8_t>
hex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
    return v;
}

inline uint32_t
num(const Record &r, const std::string &key, int base = 16)
{
    return (uint32_t)std::stoul(r.at(key), nullptr, base);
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

inline std::string
to_hex(const std::vector<uint8_t> &v)
{
    return to_hex(v.data(), v.size());
}

/// Name of a security data file for NORVEX_REQUIRE_DATA.
inline std::string
rel(const std::string &name)
{
    return "3gpp/security/" + name;
}

} // namespace sec_test
