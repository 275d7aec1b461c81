// The control socket's wire format, shared by the stand-in's server and every client.
//
// A request is one line: a verb and "key=value" words separated by spaces (no value holds a
// space). A reply is "OK <n>" followed by exactly n lines, or one line "ERR <message>".
// Lines end with '\n' and are at most kMaxLine bytes.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace VToken::Control {

constexpr size_t kMaxLine = 4096;

struct SRequest {
    std::string verb;
    std::map<std::string, std::string> args;

    const std::string* Get(const std::string& key) const
    {
        auto it = args.find(key);
        return it == args.end() ? nullptr : &it->second;
    }
};

struct SReply {
    bool ok = false;
    std::string error;
    std::vector<std::string> lines;

    static SReply Ok(std::vector<std::string> lines = {})
    {
        SReply r;
        r.ok = true;
        r.lines = std::move(lines);
        return r;
    }
    static SReply Err(std::string message)
    {
        SReply r;
        r.error = std::move(message);
        return r;
    }
    // The "key=value" words of one data line.
    std::map<std::string, std::string> Fields(size_t line = 0) const;
};

bool ParseRequest(const std::string& line, SRequest& out, std::string& error);
std::map<std::string, std::string> ParseFields(const std::string& line);
std::string FormatReply(const SReply& reply);

}  // namespace VToken::Control
