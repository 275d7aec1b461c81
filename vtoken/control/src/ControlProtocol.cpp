/*
 * Parses and formats the control protocol's text. Requests and data lines are split at whitespace
 * and "key=value" words become map entries; replies are rendered as one ERR line or an OK count
 * followed by that many lines. ParseRequest rejects a malformed word, while ParseFields skips it.
 */
#include "vtoken/ControlProtocol.h"

#include <sstream>

namespace VToken::Control {

std::map<std::string, std::string> ParseFields(const std::string& line)
{
    std::map<std::string, std::string> fields;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos)
            fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return fields;
}

std::map<std::string, std::string> SReply::Fields(size_t line) const
{
    // A line index past the end gives an empty map.
    return line < lines.size() ? ParseFields(lines[line]) : std::map<std::string, std::string>();
}

bool ParseRequest(const std::string& line, SRequest& out, std::string& error)
{
    if (line.size() > kMaxLine) {
        error = "request too long";
        return false;
    }
    std::istringstream in(line);
    SRequest r;
    if (!(in >> r.verb)) {
        error = "empty request";
        return false;
    }
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        // Rejects "=v" (empty key) and bare words; an empty value, as in "k=", is accepted.
        if (eq == 0 || eq == std::string::npos) {
            error = "expected key=value: " + word;
            return false;
        }
        r.args[word.substr(0, eq)] = word.substr(eq + 1);
    }
    // out is changed only when the whole line parsed.
    out = std::move(r);
    return true;
}

std::string FormatReply(const SReply& reply)
{
    if (!reply.ok) {
        std::string msg = reply.error;
        // A newline would split the single ERR line, so CR and LF become spaces.
        for (char& c : msg)
            if (c == '\n' || c == '\r')
                c = ' ';
        return "ERR " + msg + "\n";
    }
    std::string out = "OK " + std::to_string(reply.lines.size()) + "\n";
    // The client reads exactly the counted lines, so each line must hold no newline of its own.
    for (const std::string& l : reply.lines)
        out += l + "\n";
    return out;
}

}  // namespace VToken::Control
